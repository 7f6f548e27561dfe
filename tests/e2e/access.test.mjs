// Keyboard, screen reader and a narrow window, against the real native side:
// where focus is while an action works and afterwards (never on the body, not
// even for a frame), what is inert behind a dialog, where a dialog's own
// failure shows, what the live region says, and how the document dialogs
// and the metrics fit at 320 px with long file names.
//
// Commands are held in the browser where a test must look at the page while
// one works (the native side answers them once let go); an index job is held
// at the database's write lock, which the bridge takes on request.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { appendFile, mkdir, rename, rm } from 'node:fs/promises'
import { join } from 'node:path'
import { bodyFocusMoments, recordBodyFocus } from '../../web/e2e/bodyFocus.mjs'
import { invoices, leaseLetter } from './documents.mjs'
import {
  extractionFixtureDir,
  gate,
  holdCalls,
  indexFolder,
  launchBrowser,
  llamaFolder,
  missingPrerequisite,
  openApp,
  placeEmbeddingModel,
  removeDir,
  sourceDir,
  startBridge,
  startDownloadServer,
  startUpRead,
  summaryModelName,
  tempDir,
  writeFiles,
} from './support.mjs'

const skip = missingPrerequisite()
const screenshotDir = join(sourceDir, 'web', 'e2e', 'screenshots')
const pad = (n) => String(n).padStart(2, '0')
const longName = 'verbale_assemblea_condominiale_straordinaria_del_quattordici_marzo_duemilaventisei_con_allegati'
const damagedPdf = () => readFileSync(join(extractionFixtureDir, 'damaged.pdf'))

// 24 letters about a lease (three pages of results), 51 empty files (the
// skipped list is two pages), a damaged PDF (not readable with OCR), the
// invoices, and two files with long names.
function libraryFiles() {
  const files = { ...invoices }
  for (let i = 0; i < 24; i++) files[`lettere/lettera-${pad(i + 1)}.md`] = `${leaseLetter(i % 10)}\nPratica ${i + 1}.\n`
  for (let i = 0; i < 51; i++) files[`vuoti/vuoto-${pad(i + 1)}.txt`] = ''
  files['scansioni/rotta.pdf'] = damagedPdf()
  files[`lunghi/${longName}.md`] = 'Verbale della riunione: presenti tutti i condomini, approvato il bilancio.\n'
  files[`lunghi/${longName}_scansione.pdf`] = damagedPdf()
  return files
}

const button = (page, name) => page.getByRole('button', { name, exact: true })
const region = (page, name) => page.getByRole('region', { name, exact: true })

// Keyboard use: Enter on a control once it can take it.
async function press(page, control) {
  await page.waitForFunction((element) => !element.disabled, await control.elementHandle())
  await control.focus()
  await page.keyboard.press('Enter')
}

// Whether focus reaches the element `locator` finds.
async function focusReaches(page, locator) {
  await locator.waitFor()
  return page
    .waitForFunction((element) => element === document.activeElement, await locator.elementHandle(), { timeout: 15000 })
    .then(() => true, () => false)
}

function focused(page) {
  return page.evaluate(() => {
    const element = document.activeElement
    if (element === document.body) return 'body'
    return (
      element.getAttribute('aria-label') ||
      document.getElementById(element.getAttribute('aria-labelledby'))?.textContent.trim() ||
      element.textContent.trim().slice(0, 60)
    )
  })
}

async function search(page, query = 'contratto') {
  const box = page.getByRole('searchbox')
  await box.fill(query)
  await press(page, box)
  await page.locator('.result-item').first().waitFor()
}

// The page loaded again, its start-up over and the summary engine settled.
async function reload(page) {
  await page.reload()
  await page.locator('.layout').waitFor()
  await page.waitForFunction(() => !document.querySelector('.side-panel .button.primary')?.disabled)
}

describe('keyboard and screen reader against the real native side', { skip: skip ?? false }, () => {
  let root, folder, dataDir, downloads, bridge, browser, page, context, errors
  const summaryGate = gate()

  before(async () => {
    root = await tempDir('access')
    folder = join(root, 'Archivio')
    dataDir = join(root, 'data')
    await writeFiles(folder, libraryFiles())
    await placeEmbeddingModel(dataDir)
    const llama = await llamaFolder(root, { completions: [{ content: 'Il contratto scade a marzo.', finish_reason: 'stop' }] })
    downloads = await startDownloadServer({
      holds: { [summaryModelName]: summaryGate },
      manifest: { latest_version: '9.1.0', download_url: 'https://downloads.example/qz-9.1.0.exe', message: { it: 'Ricerca più veloce.', en: 'Faster search.' } },
    })
    bridge = await startBridge({
      dataDir,
      downloadBase: downloads.downloadBase,
      manifestUrl: downloads.manifestUrl,
      executableDir: llama.dir,
      env: { QZ_FAKE_LLAMA_SCRIPT: llama.scriptPath },
    })
    await indexFolder(bridge, folder)
    browser = await launchBrowser()
    ;({ page, context, errors } = await openApp(browser, bridge.url))
    await page.locator('.layout').waitFor()
  })

  after(async () => {
    summaryGate.open()
    await context?.close()
    await browser?.close()
    await bridge?.stop()
    await downloads?.close()
    if (root) await removeDir(root)
  })

  // The accessibility tree outside the open dialog and the live region: what
  // browse mode could wander into. Ancestors of the dialog are the page's frame.
  async function reachableOutside() {
    const cdp = await page.context().newCDPSession(page)
    try {
      const { nodes } = await cdp.send('Accessibility.getFullAXTree')
      const byId = new Map(nodes.map((node) => [node.nodeId, node]))
      const inside = new Set()
      const mark = (id) => {
        if (inside.has(id)) return
        inside.add(id)
        for (const child of byId.get(id)?.childIds ?? []) mark(child)
      }
      const frame = new Set()
      for (const node of nodes) {
        const live = node.properties?.some((property) => property.name === 'live')
        if (node.role?.value !== 'dialog' && !live) continue
        mark(node.nodeId)
        for (let up = node.parentId; up; up = byId.get(up)?.parentId) frame.add(up)
      }
      return nodes
        .filter((node) => !node.ignored && !inside.has(node.nodeId) && !frame.has(node.nodeId))
        .filter((node) => !['generic', 'none', 'InlineTextBox'].includes(node.role?.value))
        .map((node) => `${node.role?.value} ${node.name?.value ?? ''}`.trim())
    } finally {
      await cdp.detach()
    }
  }

  describe('dialogs', () => {
    const dialogs = [
      { opener: 'Licenze', name: 'Licenze' },
      { opener: /^\d+ File indicizzati$/, name: 'File indicizzati' },
      { opener: /^\d+\/\d+ Letti con OCR$/, name: 'File non leggibili con OCR' },
      { opener: /^\d+ Saltati$/, name: 'File saltati' },
    ]
    for (const { opener, name } of dialogs) {
      test(`while the ${name} dialog is open, nothing outside it can be reached`, async () => {
        await reload(page)
        assert.ok((await reachableOutside()).includes('button Licenze'), 'the page is reachable before')
        const control = page.getByRole('button', { name: opener })
        await press(page, control)
        const dialog = page.getByRole('dialog', { name })
        await dialog.getByRole('button', { name: 'Chiudi' }).waitFor()
        assert.deepEqual(await reachableOutside(), [])
        // Tab, Shift+Tab and a click outside stay with the dialog.
        for (const key of ['Tab', 'Shift+Tab', 'Tab', 'Tab']) {
          await page.keyboard.press(key)
          assert.equal(await page.evaluate(() => !!document.activeElement.closest('[role="dialog"]')), true, `${key} left the dialog`)
        }
        await page.keyboard.press('Escape')
        await dialog.waitFor({ state: 'detached' })
        assert.ok(await focusReaches(page, control), `after closing, focus is on ${await focused(page)}`)
        assert.ok((await reachableOutside()).includes('button Licenze'), 'the page is reachable again')
        assert.equal(await page.locator('[inert]').count(), 0)
        assert.deepEqual(errors, [])
      })
    }

    test('what a sync announces while a dialog is open arrives inert behind it, and the live region says it', async () => {
      await reload(page)
      await press(page, page.getByRole('button', { name: /^\d+ File indicizzati$/ }))
      const dialog = page.getByRole('dialog', { name: 'File indicizzati' })
      await dialog.locator('li').first().waitFor()
      await appendFile(join(folder, 'lettere', 'lettera-03.md'), '\nPS: il contratto è stato registrato.\n')
      const success = page.locator('.alert.success')
      await success.waitFor({ state: 'attached', timeout: 60000 })
      assert.equal(await success.evaluate((line) => line.closest('[inert]') !== null), true, 'the alert line is inert')
      assert.deepEqual(await reachableOutside(), [])
      await page.waitForFunction(() => /^Indice aggiornato:/.test(document.querySelector('[aria-live]').textContent.trim()))
      await page.keyboard.press('Escape')
      await dialog.waitFor({ state: 'detached' })
      assert.equal(await success.evaluate((line) => line.closest('[inert]') === null), true)
      assert.deepEqual(errors, [])
    })

    test('a page of the list that fails shows inside the dialog, keeps focus, and reaches the alert line once closed', async () => {
      await reload(page)
      await press(page, page.getByRole('button', { name: /^\d+ Saltati$/ }))
      const dialog = page.getByRole('dialog', { name: 'File saltati' })
      await dialog.locator('li').first().waitFor()
      const more = dialog.getByRole('button', { name: 'Mostra altri file saltati' })
      // The database cannot be opened while a folder stands in its place.
      const database = join(dataDir, 'quillmere-lite.sqlite')
      await rename(database, `${database}.via`)
      await mkdir(database)
      try {
        await recordBodyFocus(page)
        await press(page, more)
        const alert = dialog.getByRole('alert')
        await alert.getByText('Errore runtime.').waitFor()
        const seen = await alert.evaluate((line) => {
          const box = line.getBoundingClientRect()
          const panel = line.closest('.modal-panel').getBoundingClientRect()
          return box.top >= panel.top && box.bottom <= panel.bottom && box.top >= 0 && box.bottom <= window.innerHeight
        })
        assert.equal(seen, true, 'the failure is in view inside the panel')
        assert.ok(await focusReaches(page, more), `after the failure, focus is on ${await focused(page)}`)
        assert.equal(await page.locator('.app-shell > .alert').count(), 0, 'nothing on the alert line behind the dialog')
        assert.deepEqual(await bodyFocusMoments(page), [])
        await page.keyboard.press('Escape')
        await page.locator('.app-shell > .alert.error').getByText('Errore runtime.').waitFor()
      } finally {
        await rm(database, { recursive: true, force: true })
        await rename(`${database}.via`, database)
      }
      // Once the database is back, the next page comes in and no failure is left.
      await press(page, page.getByRole('button', { name: /^\d+ Saltati$/ }))
      await dialog.locator('li').first().waitFor()
      await press(page, more)
      await dialog.getByText('51/51 file saltati').waitFor()
      assert.equal(await dialog.getByRole('alert').count(), 0)
      await page.keyboard.press('Escape')
      assert.deepEqual(errors, [])
    })
  })

  describe('a narrow window', () => {
    // Long names in both document dialogs at 320 px, and the metrics with
    // WCAG's text spacing, in both languages.
    for (const locale of ['it-IT', 'en-GB']) {
      const language = locale.slice(0, 2)
      test(`at 320 px in ${language} long file names keep the row's width and the metric labels stay in their cards`, async () => {
        const narrow = await openApp(browser, bridge.url, { locale, width: 320, height: 640 })
        const p = narrow.page
        try {
          await p.locator('.layout').waitFor()
          for (const n of [0, 1]) {
            await p.locator('.metrics-grid .metric-value').nth(n).click()
            const rows = p.locator('.modal-document-list .document-item')
            await rows.first().waitFor()
            const layout = await rows.evaluateAll((items) =>
              items.map((item) => {
                const inner = item.clientWidth - 24
                const names = item.querySelector('.document-names').getBoundingClientRect()
                const badges = item.querySelector('.document-badges').getBoundingClientRect()
                return {
                  name: item.querySelector('.document-name').textContent,
                  share: names.width / inner,
                  under: badges.top >= names.bottom - 0.5,
                  fits: item.scrollWidth <= item.clientWidth && badges.right <= item.getBoundingClientRect().right,
                }
              }),
            )
            for (const row of layout) {
              assert.ok(row.share > 0.95, `${row.name}: the name has ${Math.round(row.share * 100)}% of the row`)
              assert.ok(row.under, `${row.name}: the badges are beside the name`)
              assert.ok(row.fits, `${row.name}: the row overflows`)
            }
            assert.ok(layout.some((row) => row.name.startsWith(longName)), 'a long name is listed')
            await p.screenshot({ path: join(screenshotDir, `native-documents-${n}-320-${language}.png`) })
            await p.keyboard.press('Escape')
            await p.getByRole('dialog').waitFor({ state: 'detached' })
          }

          await p.addStyleTag({
            content: '* { line-height: 1.5 !important; letter-spacing: 0.12em !important; word-spacing: 0.16em !important; } p { margin-bottom: 2em !important; }',
          })
          const labels = await p.locator('.metric-label').evaluateAll((spans) =>
            spans.map((span) => {
              const card = span.closest('.metric-card').getBoundingClientRect()
              const box = span.getBoundingClientRect()
              return { label: span.textContent, inside: box.left >= card.left && box.right <= card.right && span.scrollWidth <= span.clientWidth }
            }),
          )
          for (const { label, inside } of labels) assert.ok(inside, `"${label}" runs over its card`)
          await p.locator('.metrics-grid').screenshot({ path: join(screenshotDir, `native-metrics-text-spacing-320-${language}.png`) })
          assert.deepEqual(narrow.errors, [])
        } finally {
          await narrow.context.close()
        }
      })
    }

    test('at 1100 px the badges stand beside the name', async () => {
      await reload(page)
      await page.locator('.metrics-grid .metric-value').first().click()
      const rows = page.locator('.modal-document-list .document-item')
      await rows.first().waitFor()
      const beside = await rows.evaluateAll((items) =>
        items.every((item) => {
          const names = item.querySelector('.document-names').getBoundingClientRect()
          const badges = item.querySelector('.document-badges').getBoundingClientRect()
          return badges.left >= names.right && badges.top < names.bottom
        }),
      )
      assert.equal(beside, true)
      await page.keyboard.press('Escape')
    })
  })

  test('a job tried again is named by its new state before focus reaches its panel', async () => {
    await reload(page)
    // The first try waits at the write lock until the database gives up on it.
    await bridge.writeLock(true)
    try {
      await press(page, button(page, 'Reindicizza'))
      await page.locator('.alert.error').getByText('Errore runtime.').waitFor({ timeout: 60000 })
      const panel = page.locator('.index-progress')
      await panel.getByText('Indicizzazione interrotta').waitFor()
      // Every time focus lands on the progress panel, the name it had then.
      await page.evaluate(() => {
        window.qzPanelNames = []
        document.addEventListener('focusin', (event) => {
          if (!event.target.matches('.index-progress')) return
          window.qzPanelNames.push(document.getElementById(event.target.getAttribute('aria-labelledby')).textContent.trim())
        })
      })
      await recordBodyFocus(page)
      const start = await holdCalls(page, 'start_indexing')
      try {
        await press(page, button(page, 'Reindicizza'))
        await start.arrived
        assert.ok(await focusReaches(page, region(page, 'Archivio locale')), `while asked, focus is on ${await focused(page)}`)
      } finally {
        await start.release()
      }
      assert.ok(await focusReaches(page, panel), `while the job runs, focus is on ${await focused(page)}`)
      const names = await page.evaluate(() => window.qzPanelNames)
      assert.ok(names.length > 0 && !names.includes('Indicizzazione interrotta'), `the panel was named ${JSON.stringify(names)}`)
    } finally {
      await bridge.writeLock(false)
    }
    await page.locator('.alert.success').waitFor({ timeout: 60000 })
    assert.ok(await focusReaches(page, button(page, 'Reindicizza')), `afterwards, focus is on ${await focused(page)}`)
    assert.deepEqual(await bodyFocusMoments(page), [])
    assert.deepEqual(errors, [])
  })

  // Each action disables or removes the control it was started from. While
  // `held` (a command held in the browser, or the index job held at the
  // write lock) works, focus is on `whileHeld`; afterwards on `after`. At no
  // moment in between is it on the body. Run in this order: the first
  // summary fetches the summary model, the later ones find it.
  const actions = [
    {
      action: '"Riassumi risultati" that first fetches the model',
      prepare: search,
      control: (p) => button(p, 'Riassumi risultati'),
      hold: async () => ({ arrived: summaryGate.reached, release: async () => summaryGate.open() }),
      once: true,
      whileHeld: (p) => region(p, 'Scarico i moduli aggiuntivi'),
      after: (p) => button(p, 'Riassumi risultati'),
      settled: (p) => p.locator('.summary-panel.complete').waitFor({ timeout: 60000 }),
    },
    {
      action: '"Riassumi risultati"',
      prepare: search,
      control: (p) => button(p, 'Riassumi risultati'),
      hold: (p) => holdCalls(p, 'summarize_results'),
      whileHeld: (p) => region(p, 'Preparo il riassunto'),
      after: (p) => button(p, 'Riassumi risultati'),
    },
    {
      action: 'Enter in the search box',
      prepare: (p) => p.getByRole('searchbox').fill('contratto'),
      control: (p) => p.getByRole('searchbox'),
      hold: (p) => holdCalls(p, 'search_documents'),
      whileHeld: (p) => p.getByRole('search', { name: 'Cerca' }),
      after: (p) => p.getByRole('searchbox'),
    },
    {
      action: 'the search button',
      prepare: (p) => p.getByRole('searchbox').fill('contratto'),
      control: (p) => button(p, 'Cerca'),
      hold: (p) => holdCalls(p, 'search_documents'),
      whileHeld: (p) => p.getByRole('search', { name: 'Cerca' }),
      after: (p) => button(p, 'Cerca'),
    },
    {
      action: '"Mostra altri risultati" with more to come',
      prepare: search,
      control: (p) => button(p, 'Mostra altri risultati'),
      hold: (p) => holdCalls(p, 'search_documents'),
      whileHeld: (p) => region(p, 'Risultati'),
      after: (p) => button(p, 'Mostra altri risultati'),
    },
    {
      action: '"Mostra altri risultati" for the last page, which removes it',
      async prepare(p) {
        await search(p)
        await press(p, button(p, 'Mostra altri risultati'))
        await p.locator('.result-item').nth(8).waitFor()
      },
      control: (p) => button(p, 'Mostra altri risultati'),
      hold: (p) => holdCalls(p, 'search_documents'),
      whileHeld: (p) => region(p, 'Risultati'),
      after: (p) => p.locator('.result-item').nth(16),
    },
    {
      action: 'closing the update banner',
      prepare: (p) => p.locator('.update-banner').waitFor(),
      control: (p) => button(p, 'Nascondi aggiornamento'),
      after: (p) => button(p, 'Richiedi una funzione'),
    },
    {
      action: '"Reindicizza" that starts a job',
      control: (p) => button(p, 'Reindicizza'),
      hold: async () => {
        await bridge.writeLock(true)
        return { arrived: Promise.resolve(), release: () => bridge.writeLock(false) }
      },
      whileHeld: (p) => p.locator('.index-progress'),
      after: (p) => button(p, 'Reindicizza'),
      settled: (p) => p.locator('.alert.success').waitFor({ timeout: 60000 }),
    },
    {
      action: '"Mostra altri file saltati" for the last page, in its dialog',
      async prepare(p) {
        await press(p, button(p, '51 Saltati'))
        await p.getByRole('dialog', { name: 'File saltati' }).locator('li').first().waitFor()
      },
      control: (p) => button(p, 'Mostra altri file saltati'),
      hold: (p) => holdCalls(p, 'list_skipped_documents'),
      whileHeld: (p) => p.getByRole('list', { name: 'File saltati' }),
      after: (p) => p.getByRole('list', { name: 'File saltati' }),
      said: '51/51 file saltati',
      done: (p) => p.keyboard.press('Escape'),
    },
    {
      action: 'a focused metric button that a sync leaves with nothing to list',
      control: (p) => button(p, '51 Saltati'),
      // Not pressed: the files behind it go from the folder, and the watcher's sync empties its list.
      act: () => removeDir(join(folder, 'vuoti')),
      // The count beside it, not the footer that follows the counts.
      after: (p) => p.getByRole('button', { name: /^\d+\/\d+ Letti con OCR$/ }),
      settled: (p) => p.getByRole('button', { name: '0 Saltati' }).waitFor({ timeout: 60000 }),
    },
    {
      action: '"Reindicizza" when the folder is gone',
      prepare: () => rename(folder, `${folder}-via`),
      control: (p) => button(p, 'Reindicizza'),
      hold: (p) => holdCalls(p, 'start_indexing'),
      whileHeld: (p) => region(p, 'Archivio locale'),
      after: (p) => button(p, 'Reindicizza'),
      settled: (p) => p.locator('.alert.error').getByText('Directory non valida.').waitFor(),
      done: () => rename(`${folder}-via`, folder),
    },
  ]

  // Each action that can be held runs twice: held, to see where focus waits,
  // and answered as fast as the native side goes, where the page's own
  // timing decides (the first summary's model download can happen once).
  const runs = actions.flatMap((row) =>
    row.hold && !row.once ? [{ ...row, holding: true }, { ...row, holding: false }] : [{ ...row, holding: !!row.hold }],
  )
  for (const row of runs) {
    const how = row.hold ? (row.holding ? ', held while it works' : ', answered at once') : ''
    test(`${row.action}${how}: focus is never on the body`, async () => {
      await reload(page)
      await row.prepare?.(page)
      const control = row.control(page)
      await page.waitForFunction((element) => !element.disabled, await control.elementHandle())
      await control.focus()
      await recordBodyFocus(page)
      const held = row.holding ? await row.hold(page) : null
      try {
        if (row.act) await row.act(page)
        else await page.keyboard.press('Enter')
        if (held) {
          // A press that never reaches the native side fails here rather than
          // holding the whole file until its time runs out.
          await Promise.race([
            held.arrived,
            new Promise((_, reject) => setTimeout(() => reject(new Error('the held call never came')), 60000).unref()),
          ])
          assert.ok(await focusReaches(page, row.whileHeld(page)), `while it works, focus is on ${await focused(page)}`)
        }
      } finally {
        await held?.release()
      }
      await row.settled?.(page)
      if (row.said) await page.waitForFunction((text) => document.querySelector('[aria-live]').textContent.trim() === text, row.said)
      assert.ok(await focusReaches(page, row.after(page)), `afterwards, focus is on ${await focused(page)}`)
      assert.deepEqual(await bodyFocusMoments(page), [])
      await row.done?.(page)
      assert.deepEqual(errors, [])
    })
  }
})

describe('a document dialog whose focused list a sync empties', { skip: skip ?? false }, () => {
  let root, browser

  before(async () => {
    root = await tempDir('emptied')
    browser = await launchBrowser()
  })

  after(async () => {
    await browser?.close()
    if (root) await removeDir(root)
  })

  // Three letters (indexed), three empty files (skipped) and a damaged PDF
  // (not readable with OCR, so that count stays beside the emptied one).
  const files = () => ({
    ...Object.fromEntries([0, 1, 2].map((i) => [`lettere/lettera-${pad(i + 1)}.md`, leaseLetter(i)])),
    ...Object.fromEntries([1, 2, 3].map((i) => [`vuoti/vuoto-${pad(i)}.txt`, ''])),
    'scansioni/rotta.pdf': damagedPdf(),
  })
  // The list whose files go from the folder while it has focus; the
  // watcher's sync then leaves it, and the count that opened it, empty.
  const lists = [
    { list: 'skipped', opener: /^\d+ Saltati$/, dialog: 'File saltati', gone: 'vuoti', note: 'Nessun file saltato.' },
    { list: 'indexed', opener: /^\d+ File indicizzati$/, dialog: 'File indicizzati', gone: 'lettere', note: 'Nessun file indicizzato.' },
  ]
  const closings = [
    { closing: 'Escape', close: (p) => p.keyboard.press('Escape') },
    {
      closing: 'its close button',
      async close(p) {
        // From the note, Tab goes round to the dialog's one control.
        await p.keyboard.press('Tab')
        assert.equal(await focused(p), 'Chiudi')
        await p.keyboard.press('Enter')
      },
    },
  ]
  for (const { list, opener, dialog: name, gone, note } of lists) {
    for (const { closing, close } of closings) {
      test(`the ${list} list emptied while it has focus, then the dialog closed with ${closing}: focus is never on the body`, async () => {
        const folder = join(root, `${list}-${closing.split(' ').at(-1)}`)
        const dataDir = `${folder}-data`
        await writeFiles(folder, files())
        await placeEmbeddingModel(dataDir)
        const bridge = await startBridge({ dataDir })
        const { page, context, errors } = await openApp(browser, bridge.url)
        try {
          await indexFolder(bridge, folder)
          await reload(page)
          const control = page.getByRole('button', { name: opener })
          const openerElement = await control.elementHandle()
          await press(page, control)
          const dialog = page.getByRole('dialog', { name })
          await dialog.locator('li').first().waitFor()
          await page.keyboard.press('Tab')
          assert.ok(await focusReaches(page, dialog.getByRole('list', { name })), `before, focus is on ${await focused(page)}`)
          await recordBodyFocus(page)

          await removeDir(join(folder, gone))
          const emptyNote = dialog.getByText(note, { exact: true })
          await emptyNote.waitFor({ timeout: 60000 })
          assert.ok(await focusReaches(page, emptyNote), `once the list is empty, focus is on ${await focused(page)}`)
          await page.waitForFunction((element) => element.disabled, openerElement)

          await close(page)
          await dialog.waitFor({ state: 'detached' })
          const neighbour = page.getByRole('button', { name: /^\d+\/\d+ Letti con OCR$/ })
          assert.ok(await focusReaches(page, neighbour), `after closing, focus is on ${await focused(page)}`)
          assert.deepEqual(await bodyFocusMoments(page), [])
          assert.deepEqual(errors, [])
        } finally {
          await context.close()
          await bridge.stop()
        }
      })
    }
  }
})

describe('choosing a folder against the real native side', { skip: skip ?? false }, () => {
  let root, browser
  const folders = {}

  before(async () => {
    root = await tempDir('choose')
    for (const name of ['Fatture', 'Lettere']) {
      folders[name] = join(root, name)
      await writeFiles(folders[name], name === 'Fatture' ? invoices : { 'lettera.md': leaseLetter(0) })
    }
    browser = await launchBrowser()
  })

  after(async () => {
    await browser?.close()
    if (root) await removeDir(root)
  })

  // A new data folder for each run; `indexed` is indexed before the page opens.
  // The folder dialog answers `chosen`, a folder never indexed; the choice
  // starts a job with `starts` (a full one for an empty library, else a sync),
  // which is held at the write lock while focus is looked at.
  const choices = [
    {
      from: 'the first screen',
      indexed: null,
      chosen: 'Fatture',
      starts: 'start_indexing',
      control: (p) => p.locator('.initial-panel').getByRole('button', { name: 'Scegli cartella' }),
    },
    {
      from: 'the side panel',
      indexed: 'Fatture',
      chosen: 'Lettere',
      starts: 'start_index_sync',
      control: (p) => p.locator('.side-panel').getByRole('button', { name: 'Scegli cartella' }),
    },
  ]
  for (const choice of choices) {
    for (const holding of [true, false]) {
      test(`"Scegli cartella" on ${choice.from}${holding ? ', held while it works' : ', answered at once'}: focus is never on the body`, async () => {
        const dataDir = await tempDir('choose-data')
        await placeEmbeddingModel(dataDir)
        const bridge = await startBridge({ dataDir })
        const { page, context, errors } = await openApp(browser, bridge.url)
        try {
          if (choice.indexed) {
            await indexFolder(bridge, folders[choice.indexed])
            await page.reload()
          }
          await bridge.setFolder(folders[choice.chosen])
          await startUpRead(page)
          const control = choice.control(page)
          await page.waitForFunction((element) => !element.disabled, await control.elementHandle())
          await control.focus()
          await recordBodyFocus(page)
          const chosen = holding ? await holdCalls(page, 'set_directory') : null
          const started = holding ? await holdCalls(page, choice.starts) : null
          try {
            await page.keyboard.press('Enter')
            if (holding) {
              await chosen.arrived
              assert.ok(await focusReaches(page, region(page, 'Archivio locale')), `while the folder is set, focus is on ${await focused(page)}`)
              await chosen.release()
              // The folder is stored; the job it starts waits at the write lock.
              await started.arrived
              await bridge.writeLock(true)
              try {
                await started.release()
                assert.ok(await focusReaches(page, page.locator('.index-progress')), `while the job runs, focus is on ${await focused(page)}`)
              } finally {
                await bridge.writeLock(false)
              }
            }
          } finally {
            await chosen?.release()
            await started?.release()
          }
          await page.locator('.alert.success').waitFor({ timeout: 60000 })
          await page.locator('.folder-path').getByText(folders[choice.chosen]).waitFor()
          const after = page.locator('.side-panel').getByRole('button', { name: 'Scegli cartella' })
          assert.ok(await focusReaches(page, after), `afterwards, focus is on ${await focused(page)}`)
          assert.deepEqual(await bodyFocusMoments(page), [])
          assert.deepEqual(errors, [])
        } finally {
          await context.close()
          await bridge.stop()
          await removeDir(dataDir)
        }
      })
    }
  }
})
