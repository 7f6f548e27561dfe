// Keyboard and screen-reader use of the built page in Chromium: dialogs, progress
// bars, the names of card and metric buttons, failure alerts, where focus goes
// after an action, what the live region says, the page zoomed or narrow, and
// axe-core over the main states.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { bodyFocusMoments, recordBodyFocus } from './bodyFocus.mjs'
import { accessibleNodes, launchBrowser, openPage, seriousAxeViolations, startServer } from './harness.mjs'
import {
  document,
  documentPage,
  emptyLibrary,
  firstRunCommands,
  indexedLibrary,
  indexedShell,
  job,
  library,
  modelIdle,
  modelMissing,
  modelReady,
  noUpdate,
  result,
  threeDocumentSummary,
} from './fixtures.mjs'

let server
let browser

before(async () => {
  server = await startServer()
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await server?.close()
})

// What has focus: the dialog it sits in (null outside any) and a short label;
// a list is labelled "list: " and its accessible name.
function focused(page) {
  return page.evaluate(() => {
    const element = document.activeElement
    const label =
      element === document.body
        ? 'body'
        : element.tagName === 'UL'
          ? `list: ${element.getAttribute('aria-label')}`
          : element.getAttribute('aria-label') ||
            document.getElementById(element.getAttribute('aria-labelledby'))?.textContent.trim() ||
            element.textContent.trim()
    return { dialog: element.closest('[role="dialog"]')?.getAttribute('aria-label') ?? null, label }
  })
}

function hasFocus(locator) {
  return locator.evaluate((element) => element === document.activeElement)
}

describe('dialogs from the keyboard', () => {
  test('each dialog takes focus, keeps Tab inside, closes on Escape and gives focus back', async () => {
    const firstHundred = documentPage(Array.from({ length: 100 }, (_, i) => document(i + 1)), 101, 0, 100)
    const { page, context, errors } = await openPage(browser, server.url, {
      shell: indexedShell({
        list_indexed_documents: [firstHundred, firstHundred, documentPage([document(101)], 101, 100, 100)],
        list_requires_ocr_documents: documentPage([document(200, { status: 'requires_ocr', error: 'ocr_empty' })], 1, 0, 50),
        list_skipped_documents: documentPage([document(300, { status: 'skipped' })], 1, 0, 50),
      }),
    })
    // The tab stops of each dialog in order; its scrolling list, named after
    // the dialog, is one of them.
    const dialogs = [
      { opener: '5 File indicizzati', name: 'File indicizzati', stops: ['Chiudi', 'list: File indicizzati', 'Mostra altri file indicizzati'] },
      { opener: '2/3 Letti con OCR', name: 'File non leggibili con OCR', stops: ['Chiudi', 'list: File non leggibili con OCR'] },
      { opener: '2 Saltati', name: 'File saltati', stops: ['Chiudi', 'list: File saltati'] },
      { opener: 'Licenze', name: 'Licenze', stops: ['Chiudi'] },
    ]
    for (const { opener: openerName, name, stops } of dialogs) {
      const opener = page.getByRole('button', { name: openerName, exact: true })
      await opener.focus()
      await page.keyboard.press('Enter')
      const dialog = page.getByRole('dialog', { name })
      await dialog.waitFor()
      if (stops.some((stop) => stop.startsWith('list'))) await dialog.locator('li').first().waitFor()
      assert.deepEqual(await focused(page), { dialog: name, label: 'Chiudi' }, `${name}: focus on opening`)

      const walk = []
      for (let i = 0; i < stops.length; i += 1) {
        await page.keyboard.press('Tab')
        walk.push(await focused(page))
      }
      const around = [...stops.slice(1), stops[0]].map((label) => ({ dialog: name, label }))
      assert.deepEqual(walk, around, `${name}: Tab goes round the dialog and comes back`)
      await page.keyboard.press('Shift+Tab')
      assert.deepEqual(await focused(page), { dialog: name, label: stops.at(-1) }, `${name}: Shift+Tab wraps backwards`)

      await page.keyboard.press('Escape')
      assert.equal(await page.getByRole('dialog').count(), 0, `${name}: Escape closes`)
      assert.ok(await hasFocus(opener), `${name}: focus back on ${openerName}`)
    }

    // Loading the last page removes the focused load-more button; Tab still
    // stays inside the dialog instead of resuming in the page behind it.
    const opener = page.getByRole('button', { name: '5 File indicizzati' })
    await opener.focus()
    await page.keyboard.press('Enter')
    const indexed = page.getByRole('dialog', { name: 'File indicizzati' })
    const more = indexed.getByRole('button', { name: 'Mostra altri file indicizzati' })
    await more.focus()
    await page.keyboard.press('Enter')
    await indexed.getByText('101/101 file indicizzati').waitFor()
    assert.equal(await more.count(), 0)
    await page.keyboard.press('Tab')
    assert.equal((await focused(page)).dialog, 'File indicizzati')

    // Closing with the mouse, on the backdrop, also gives focus back.
    await page.mouse.click(5, 5)
    assert.equal(await page.getByRole('dialog').count(), 0)
    assert.ok(await hasFocus(opener))
    assert.deepEqual(errors, [])
    await context.close()
  })
})

describe('the accessibility tree', () => {
  test('progress bars expose a value only while determinate', async () => {
    const running = { running: true, operation: 'full', embedded_chunks: 40 }
    const shell = indexedShell({
      summary_model_status: modelMissing,
      download_summary_model: { hold: true, value: modelIdle },
    })
    shell.searchPages = { 0: { results: [result(1)], total: 1, limit: 8, offset: 0, has_more: false } }
    shell.job = [job({ ...running, phase: 'scanning' }), job({ ...running, phase: 'indexing', processed_files: 1, total_files: 3 })]
    const { page, context, errors } = await openPage(browser, server.url, { shell })
    const bars = () => accessibleNodes(page, 'progressbar')

    await page.getByRole('searchbox').fill('contratto')
    await page.getByRole('searchbox').press('Enter')
    await page.getByRole('button', { name: 'Riassumi risultati' }).click()
    await page.waitForFunction(() => window.__qzTest.isHeld('download_summary_model'))
    assert.deepEqual(await bars(), [{ name: 'Scarico i moduli aggiuntivi', description: undefined, value: undefined }])
    await page.evaluate(() => window.__qzTest.emit('summary-download-progress', { downloaded_bytes: 42, total_bytes: 100, percent: 42 }))
    await page.getByText('42% scaricato').waitFor()
    assert.deepEqual(await bars(), [{ name: 'Scarico i moduli aggiuntivi', description: undefined, value: 42 }])

    await page.getByRole('button', { name: 'Reindicizza' }).click()
    await page.getByText('Leggo la cartella selezionata', { exact: true }).waitFor()
    assert.deepEqual(await bars(), [{ name: 'Leggo la cartella selezionata', description: undefined, value: undefined }])
    await page.evaluate(() => window.__qzTest.advanceJob())
    await page.getByText('1/3 file').waitFor()
    assert.deepEqual(await bars(), [{ name: 'Indicizzo i documenti', description: undefined, value: 33 }])
    assert.deepEqual(errors, [])
    await context.close()
  })

  test('card actions and metric values are named after what they act on, in both languages', async () => {
    const shell = indexedShell()
    shell.searchPages = { 0: { results: [result(1, 3), result(2)], total: 2, limit: 8, offset: 0, has_more: false } }
    const { page, context, errors } = await openPage(browser, server.url, { shell })
    await page.getByRole('searchbox').fill('contratto')
    await page.getByRole('searchbox').press('Enter')
    await page.locator('.result-item').nth(1).waitFor()
    const described = async (pattern) =>
      (await accessibleNodes(page, 'button'))
        .filter((node) => pattern.test(node.name))
        .map((node) => (node.description === undefined ? node.name : [node.name, node.description]))

    const cards = /documento-\d\.pdf$/
    // A metric's name begins with the number it shows; what it opens is its description.
    const metrics = /^\d+(\/\d+)? /
    assert.deepEqual(await described(cards), [
      'Apri documento-1.pdf',
      'Apri cartella documento-1.pdf',
      'Apri documento-2.pdf',
      'Apri cartella documento-2.pdf',
    ])
    assert.deepEqual((await described(metrics)).sort(), [
      ['2 Saltati', 'Mostra i file saltati'],
      ['2/3 Letti con OCR', 'Mostra i file non leggibili con OCR'],
      ['5 File indicizzati', 'Mostra i file indicizzati'],
    ])
    const shown = await page.locator('.metric-value').evaluateAll((buttons) =>
      buttons.map((button) => button.getAttribute('aria-label').startsWith(button.textContent.trim())),
    )
    assert.deepEqual(shown, [true, true, true], 'each name begins with the text on its button')

    // The passage toggle tells whether the passages are shown.
    await page.getByRole('button', { name: 'Mostra altri 2', expanded: false }).click()
    await page.getByRole('button', { name: 'Nascondi passaggi', expanded: true }).waitFor()

    await page.getByLabel('Lingua').selectOption('en')
    await page.getByText('Local library').waitFor()
    assert.deepEqual(await described(cards), [
      'Open documento-1.pdf',
      'Open folder documento-1.pdf',
      'Open documento-2.pdf',
      'Open folder documento-2.pdf',
    ])
    assert.deepEqual((await described(metrics)).sort(), [
      ['2 Skipped', 'Show skipped files'],
      ['2/3 Read with OCR', 'Show files not readable with OCR'],
      ['5 Indexed files', 'Show indexed files'],
    ])
    assert.deepEqual(errors, [])
    await context.close()
  })
})

describe('failure alerts', () => {
  test('a failure from the last card is an alert, brought into view each time it is raised', async () => {
    const shell = indexedShell({
      open_document: { error: { code: 'document_unavailable' } },
      reveal_document: { error: { code: 'reveal_document_failed' } },
    })
    shell.searchPages = { 0: { results: Array.from({ length: 8 }, (_, i) => result(i + 1)), total: 8, limit: 8, offset: 0, has_more: false } }
    const { page, context, errors } = await openPage(browser, server.url, { shell, width: 1100, height: 760 })
    await page.getByRole('searchbox').fill('contratto')
    await page.getByRole('searchbox').press('Enter')
    const alert = page.getByRole('alert')
    const alertInView = () =>
      page.evaluate(() => {
        const box = document.querySelector('[role="alert"]')?.getBoundingClientRect()
        // Layout in fractions of a pixel may leave half of one above the edge.
        return box ? box.top > -1 && box.bottom < window.innerHeight + 1 : null
      })

    // The same failure twice, then another one, each from the bottom of the page.
    const raised = [
      ['Apri documento-8.pdf', 'Il file non è più disponibile. Aggiorna l’indice e riprova.'],
      ['Apri documento-8.pdf', 'Il file non è più disponibile. Aggiorna l’indice e riprova.'],
      ['Apri cartella documento-8.pdf', 'Non sono riuscito ad aprire la cartella del file.'],
    ]
    for (const [n, [button, message]] of raised.entries()) {
      const action = page.getByRole('button', { name: button, exact: true })
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight))
      await action.focus()
      assert.notEqual(await alertInView(), true, 'the line starts out of view')
      // A screen reader announces an alert when its element appears, so a repeated
      // failure must bring a new element, not leave the old one standing.
      await page.evaluate(() => {
        const line = document.querySelector('[role="alert"]')
        if (line) line.qzSeen = true
      })
      await page.keyboard.press('Enter')
      await page.waitForFunction(
        (count) => window.__qzTest.calls.filter((c) => /^(open|reveal)_document$/.test(c.command)).length === count,
        n + 1,
      )
      await alert.getByText(message).waitFor()
      await page.waitForFunction(() => {
        const box = document.querySelector('[role="alert"]').getBoundingClientRect()
        return box.top > -1 && box.bottom < window.innerHeight + 1
      })
      assert.ok(await hasFocus(action), `${button}: focus stays on the card's button`)
      assert.equal(await alert.evaluate((line) => line.qzSeen ?? false), false, `${button}: a new alert element`)
    }
    assert.equal(await page.getByRole('status').count(), 0)
    assert.deepEqual(errors, [])
    await context.close()
  })
})

const folder = '/home/ada/Documenti'
const held = (value) => ({ hold: true, value })
const numbers = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => from + i)
const searchPage = (ids, total, offset) => ({
  results: ids.map((id) => result(id, id === 1 ? 3 : 1)),
  total,
  limit: 8,
  offset,
  has_more: offset + ids.length < total,
})
const updateOffer = {
  ...noUpdate,
  available: true,
  latest_version: '0.2.0',
  download_url: 'https://downloads.example/qz-0.2.0.exe',
  message_it: 'Nuove funzioni.',
  message_en: 'New features.',
}
const running = { running: true, operation: 'full' }
const fullJobDone = job({
  operation: 'full',
  phase: 'complete',
  processed_files: 3,
  total_files: 3,
  indexed_documents: 3,
  embedded_chunks: 9,
  summary: threeDocumentSummary,
})
const runtimeMissing = { downloaded: true, runtime_available: false, server_ready: false }

// A library never indexed: the first screen, whose folder choice starts a full job.
function firstRunShell(commands = {}) {
  return {
    dialogAnswer: folder,
    commands: { ...firstRunCommands(folder), ...commands },
    job: [job({ ...running, phase: 'scanning' }), fullJobDone],
  }
}

// A full job started from the index button, one step from its end.
function jobShell(commands = {}) {
  return { ...indexedShell(commands), job: [job({ ...running, phase: 'scanning' }), fullJobDone] }
}

async function called(page, command) {
  await page.waitForFunction((name) => window.__qzTest.calls.some((c) => c.command === name), command)
}

async function search(page) {
  await page.getByRole('searchbox').fill('contratto')
  await page.getByRole('searchbox').press('Enter')
  await page.locator('.results-panel').waitFor()
}

// Keyboard use: Enter on a control once it can take it.
async function press(page, control) {
  await page.waitForFunction((element) => !element.disabled, await control.elementHandle())
  await control.focus()
  await page.keyboard.press('Enter')
}

const button = (page, name) => page.getByRole('button', { name, exact: true })
const region = (page, name) => page.getByRole('region', { name, exact: true })

describe('focus after an action', () => {
  // Each action disables or removes the control it was started from while it
  // works. At every stage focus must be somewhere a keyboard user can go on
  // from, never on the page body: on the named region `whileHeld` while the
  // command `held` waits, on the progress panel `whileJobRuns` while an index
  // job it started runs, and afterwards on the same control or its successor.
  const cases = [
    {
      action: '"Scegli cartella" on the first screen, whose panel goes',
      shell: firstRunShell({ set_directory: held(library({ selected_directory: folder })) }),
      control: (page) => page.locator('.initial-panel').getByRole('button', { name: 'Scegli cartella' }),
      held: 'set_directory',
      whileHeld: (page) => region(page, 'Archivio locale'),
      whileJobRuns: (page) => region(page, 'Leggo la cartella selezionata'),
      focus: (page) => page.locator('.side-panel').getByRole('button', { name: 'Scegli cartella' }),
    },
    {
      action: '"Scegli cartella" in the side panel, for a folder not yet indexed',
      shell: {
        ...indexedShell({ set_directory: held(library({ selected_directory: folder })) }),
        dialogAnswer: folder,
        job: [job({ ...running, phase: 'scanning' }), fullJobDone],
      },
      control: (page) => page.locator('.side-panel').getByRole('button', { name: 'Scegli cartella' }),
      held: 'set_directory',
      whileHeld: (page) => region(page, 'Archivio locale'),
      whileJobRuns: (page) => region(page, 'Leggo la cartella selezionata'),
      focus: (page) => page.locator('.side-panel').getByRole('button', { name: 'Scegli cartella' }),
    },
    {
      action: 'Enter in the search box',
      shell: indexedShell({ search_documents: held(searchPage(numbers(1, 8), 10, 0)) }),
      prepare: (page) => page.getByRole('searchbox').fill('contratto'),
      control: (page) => page.getByRole('searchbox'),
      held: 'search_documents',
      whileHeld: (page) => page.getByRole('search', { name: 'Cerca' }),
      focus: (page) => page.getByRole('searchbox'),
    },
    {
      action: 'the search button',
      shell: indexedShell({ search_documents: held(searchPage(numbers(1, 8), 10, 0)) }),
      prepare: (page) => page.getByRole('searchbox').fill('contratto'),
      control: (page) => button(page, 'Cerca'),
      held: 'search_documents',
      whileHeld: (page) => page.getByRole('search', { name: 'Cerca' }),
      focus: (page) => button(page, 'Cerca'),
    },
    {
      action: '"Mostra altri risultati" with more to come',
      shell: indexedShell({ search_documents: [searchPage(numbers(1, 8), 20, 0), held(searchPage(numbers(9, 16), 20, 8))] }),
      prepare: search,
      control: (page) => button(page, 'Mostra altri risultati'),
      held: 'search_documents',
      whileHeld: (page) => region(page, 'Risultati'),
      focus: (page) => button(page, 'Mostra altri risultati'),
    },
    {
      action: '"Mostra altri risultati" for the last page, which removes it',
      shell: indexedShell({ search_documents: [searchPage(numbers(1, 8), 10, 0), held(searchPage([9, 10], 10, 8))] }),
      prepare: search,
      control: (page) => button(page, 'Mostra altri risultati'),
      held: 'search_documents',
      whileHeld: (page) => region(page, 'Risultati'),
      focus: (page) => page.locator('.result-item').nth(8),
    },
    {
      action: '"Riassumi risultati"',
      shell: indexedShell({
        search_documents: searchPage([1, 2], 2, 0),
        summary_model_status: modelReady,
        summarize_results: held({ summary: 'Il contratto scade a marzo.' }),
      }),
      prepare: search,
      control: (page) => button(page, 'Riassumi risultati'),
      held: 'summarize_results',
      whileHeld: (page) => region(page, 'Preparo il riassunto'),
      focus: (page) => button(page, 'Riassumi risultati'),
    },
    {
      action: '"Riassumi risultati" that first fetches the model',
      shell: indexedShell({
        search_documents: searchPage([1, 2], 2, 0),
        summary_model_status: [modelMissing, modelMissing, modelReady],
        download_summary_model: held(modelIdle),
        summarize_results: { summary: 'Il contratto scade a marzo.' },
      }),
      prepare: search,
      control: (page) => button(page, 'Riassumi risultati'),
      held: 'download_summary_model',
      whileHeld: (page) => region(page, 'Scarico i moduli aggiuntivi'),
      focus: (page) => button(page, 'Riassumi risultati'),
    },
    {
      action: '"Reindicizza" when the folder is gone',
      shell: indexedShell({ start_indexing: { hold: true, error: { code: 'invalid_directory' } } }),
      control: (page) => button(page, 'Reindicizza'),
      held: 'start_indexing',
      whileHeld: (page) => region(page, 'Archivio locale'),
      focus: (page) => button(page, 'Reindicizza'),
    },
    {
      action: '"Reindicizza" that starts a job',
      shell: jobShell(),
      control: (page) => button(page, 'Reindicizza'),
      whileJobRuns: (page) => region(page, 'Leggo la cartella selezionata'),
      focus: (page) => button(page, 'Reindicizza'),
    },
    {
      action: 'closing the update banner',
      shell: indexedShell({ check_app_update: updateOffer }),
      control: (page) => button(page, 'Nascondi aggiornamento'),
      focus: (page) => button(page, 'Richiedi una funzione'),
    },
    {
      action: '"Mostra altri file saltati" for the last page, in its dialog',
      shell: indexedShell({
        list_skipped_documents: [
          documentPage(numbers(1, 50).map((id) => document(id, { status: 'skipped' })), 51, 0, 50),
          held(documentPage([document(51, { status: 'skipped' })], 51, 50, 50)),
        ],
      }),
      async prepare(page) {
        await press(page, button(page, '2 Saltati'))
        await page.getByRole('dialog').locator('li').first().waitFor()
      },
      control: (page) => button(page, 'Mostra altri file saltati'),
      held: 'list_skipped_documents',
      whileHeld: (page) => page.getByRole('list', { name: 'File saltati' }),
      focus: (page) => page.getByRole('list', { name: 'File saltati' }),
    },
    {
      action: 'a focused metric button that a sync leaves with nothing to list',
      shell: indexedShell({
        index_job_status: [job({ operation: 'sync' }), held(job({ operation: 'sync', phase: 'complete', summary: { ...threeDocumentSummary, removed_documents: 2 } }))],
        load_state: [indexedLibrary, { ...indexedLibrary, skipped_documents: 0 }],
      }),
      control: (page) => button(page, '2 Saltati'),
      // Not pressed: the slow poll brings the sync's end, and its list is empty.
      act: (page) => page.waitForFunction(() => window.__qzTest.isHeld('index_job_status')),
      held: 'index_job_status',
      // The count beside it, not the footer that follows the counts.
      focus: (page) => button(page, '2/3 Letti con OCR'),
    },
  ]

  // Whether focus reaches the element `locator` finds (which must be shown).
  async function focusReaches(page, locator) {
    await locator.waitFor()
    return page
      .waitForFunction((element) => element === window.document.activeElement, await locator.elementHandle(), { timeout: 5000 })
      .then(() => true, () => false)
  }

  for (const row of cases) {
    test(`${row.action} leaves focus on a control, never on the body`, async () => {
      const { page, context, errors } = await openPage(browser, server.url, { shell: row.shell })
      await row.prepare?.(page)
      const control = row.control(page)
      await page.waitForFunction((element) => !element.disabled, await control.elementHandle())
      await control.focus()
      await recordBodyFocus(page)
      if (row.act) await row.act(page)
      else await page.keyboard.press('Enter')
      if (row.held) {
        await page.waitForFunction((command) => window.__qzTest.isHeld(command), row.held)
        if (row.whileHeld) {
          assert.ok(await control.isDisabled(), 'the control is disabled while the action works')
          assert.ok(await focusReaches(page, row.whileHeld(page)), `while it works, focus is on ${JSON.stringify(await focused(page))}`)
        }
        await page.evaluate((command) => window.__qzTest.release(command), row.held)
      }
      if (row.whileJobRuns) {
        await called(page, 'start_indexing')
        const panel = row.whileJobRuns(page)
        assert.ok(await focusReaches(page, panel), `while the job runs, focus is on ${JSON.stringify(await focused(page))}`)
        assert.ok(await row.focus(page).isDisabled(), 'the control that takes focus afterwards is disabled while the job runs')
        await page.evaluate(() => window.__qzTest.advanceJob())
      }
      assert.ok(await focusReaches(page, row.focus(page)), `afterwards, focus is on ${JSON.stringify(await focused(page))}`)
      assert.deepEqual(await bodyFocusMoments(page), [])
      assert.deepEqual(errors, [])
      await context.close()
    })
  }

  test('focus that the user moves on while a job runs stays where they put it', async () => {
    const { page, context, errors } = await openPage(browser, server.url, { shell: jobShell() })
    await press(page, button(page, 'Reindicizza'))
    const panel = region(page, 'Leggo la cartella selezionata')
    assert.ok(await focusReaches(page, panel))
    await page.keyboard.press('Tab')
    const next = button(page, 'Richiedi una funzione')
    assert.ok(await hasFocus(next), `Tab from the progress panel went to ${JSON.stringify(await focused(page))}`)
    await page.evaluate(() => window.__qzTest.advanceJob())
    await page.waitForFunction(() => !window.document.querySelector('.side-panel .button.primary').disabled)
    // Timers run in order: once this one has, the page has looked at focus after the change.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)))
    assert.ok(await hasFocus(next), `after the job, focus is on ${JSON.stringify(await focused(page))}`)
    assert.deepEqual(errors, [])
    await context.close()
  })
})

describe('the live region', () => {
  // `said` is what the live region carries afterwards; a failure (`alert`)
  // is an alert of its own and leaves the region silent.
  const cases = [
    {
      event: 'the end of an index job',
      shell: jobShell(),
      async act(page) {
        await press(page, button(page, 'Reindicizza'))
        await called(page, 'start_indexing')
        await page.evaluate(() => window.__qzTest.advanceJob())
      },
      said: 'Indice pronto. Puoi cercare nei documenti selezionati.',
    },
    {
      event: 'a search done, with its count',
      shell: indexedShell({ search_documents: searchPage(numbers(1, 8), 10, 0) }),
      act: search,
      said: 'Risultati trovati: 10. Mostrati: 8.',
    },
    {
      event: 'a search without results',
      shell: indexedShell({ search_documents: searchPage([], 0, 0) }),
      act: search,
      said: 'Nessun risultato per questa ricerca.',
    },
    {
      event: 'more results loaded',
      shell: indexedShell({ search_documents: [searchPage(numbers(1, 8), 10, 0), searchPage([9, 10], 10, 8)] }),
      async act(page) {
        await search(page)
        await press(page, button(page, 'Mostra altri risultati'))
      },
      said: 'Altri risultati caricati. Mostrati: 10 di 10.',
    },
    {
      event: 'a summary ready',
      shell: indexedShell({ search_documents: searchPage([1, 2], 2, 0), summary_model_status: modelReady, summarize_results: { summary: 'Il contratto scade a marzo.' } }),
      async act(page) {
        await search(page)
        await press(page, button(page, 'Riassumi risultati'))
      },
      said: 'Riassunto pronto',
    },
    {
      event: 'a summary failed',
      shell: indexedShell({ search_documents: searchPage([1, 2], 2, 0), summary_model_status: runtimeMissing }),
      async act(page) {
        await search(page)
        await press(page, button(page, 'Riassumi risultati'))
      },
      said: 'Riassunto non disponibile: Non sono riuscito a preparare il riassunto. Puoi comunque consultare i risultati trovati.',
    },
    {
      event: 'a refused index',
      shell: indexedShell({ start_indexing: { error: { code: 'invalid_directory' } } }),
      act: (page) => press(page, button(page, 'Reindicizza')),
      alert: 'Directory non valida.',
    },
  ]

  for (const row of cases) {
    test(`${row.event} reaches the live region that was there before it`, async () => {
      const { page, context, errors } = await openPage(browser, server.url, { shell: row.shell })
      const region = page.locator('[aria-live]')
      assert.equal(await region.count(), 1)
      assert.equal(await region.getAttribute('aria-live'), 'polite')
      await region.evaluate((element) => {
        element.qzFromLoad = true
      })
      await row.act(page)
      const heard = () =>
        page.evaluate(() => {
          const live = window.document.querySelector('[aria-live]')
          return { fromLoad: live?.qzFromLoad === true, said: live?.textContent.trim() }
        })
      if (row.said) {
        const arrived = await page
          .waitForFunction((text) => window.document.querySelector('[aria-live]')?.textContent.trim() === text, row.said, { timeout: 5000 })
          .then(() => true, () => false)
        assert.ok(arrived, `the region says ${JSON.stringify((await heard()).said)}`)
        assert.deepEqual(await heard(), { fromLoad: true, said: row.said })
      } else {
        await page.getByRole('alert').getByText(row.alert).waitFor()
        assert.deepEqual(await heard(), { fromLoad: true, said: '' })
      }
      assert.deepEqual(errors, [])
      await context.close()
    })
  }
})

describe('a zoomed or narrow window', () => {
  // Where the element stands: inside the window and its dialog panel's visible box.
  const shown = (element) => {
    const box = element.getBoundingClientRect()
    const panel = element.closest('.modal-panel').getBoundingClientRect()
    return box.top >= panel.top - 0.5 && box.bottom <= panel.bottom + 0.5 && box.top >= 0 && box.bottom <= window.innerHeight + 0.5
  }
  const inView = (locator) => locator.evaluate(shown)

  for (const [width, height] of [
    [560, 380],
    [320, 568],
  ]) {
    test(`at ${width}×${height} the licenses dialog scrolls to its last entry and the page behind stays put`, async () => {
      const { page, context, errors } = await openPage(browser, server.url, { width, height })
      assert.ok(await page.evaluate(() => window.document.documentElement.scrollHeight > window.innerHeight), 'the page itself could scroll')
      await press(page, button(page, 'Licenze'))
      const dialog = page.getByRole('dialog', { name: 'Licenze' })
      const last = dialog.locator('.modal-note')
      await last.waitFor()
      assert.equal(await inView(last), false, 'the dialog is taller than the window')
      // Focus is on the close button; the keyboard scrolls the panel around it.
      await page.keyboard.press('End')
      await page.waitForFunction(() => window.document.querySelector('.modal-panel').scrollTop > 0)
      // The keyboard scrolls smoothly: the entry is in the window before it has
      // passed the panel's lower edge, so wait for both.
      const arrived = await page
        .waitForFunction(`(${shown})(document.querySelector('.modal-panel .modal-note'))`, null, { timeout: 5000 })
        .then(() => true, () => false)
      assert.equal(arrived, true, 'the last entry never came into view')
      assert.equal(await inView(last), true)
      const scrolled = await page.evaluate(() => window.scrollY)
      await page.mouse.move(3, 3)
      await page.mouse.wheel(0, 600)
      await page.mouse.move(Math.round(width / 2), Math.round(height / 2))
      await page.mouse.wheel(0, 600)
      await page.waitForTimeout(200)
      assert.equal(await page.evaluate(() => window.scrollY), scrolled, 'the page behind the dialog scrolled')
      assert.deepEqual(errors, [])
      await context.close()
    })
  }

  const screens = [
    ['the first screen', { commands: { load_state: emptyLibrary, start_index_sync: job(), index_job_status: job(), check_app_update: updateOffer, summary_model_status: modelMissing } }],
    ['the library', indexedShell({ check_app_update: updateOffer })],
  ]
  for (const [screen, shell] of screens) {
    test(`at 320 px in Italian ${screen} with the update banner is no wider than the window`, async () => {
      const { page, context, errors } = await openPage(browser, server.url, { shell, width: 320, height: 640 })
      await page.locator('.update-banner').waitFor()
      await page.locator(screen === 'the first screen' ? '.initial-panel' : '.layout').waitFor()
      const layout = await page.evaluate(() => {
        const rect = (selector) => window.document.querySelector(selector).getBoundingClientRect()
        const text = rect('.update-copy')
        const download = rect('.update-actions .primary')
        const overlap = download.left < text.right && text.left < download.right && download.top < text.bottom && text.top < download.bottom
        return { pageWidth: window.document.documentElement.scrollWidth, bannerRight: rect('.update-banner').right, overlap }
      })
      assert.ok(layout.pageWidth <= 320, `the page is ${layout.pageWidth} px wide`)
      assert.ok(layout.bannerRight <= 320, `the banner ends at ${layout.bannerRight} px`)
      assert.equal(layout.overlap, false, 'the download button covers the banner text')
      assert.deepEqual(errors, [])
      await context.close()
    })
  }
})

describe('the page language and the focus ring', () => {
  test('main[lang] follows the chosen language; the document keeps its own', async () => {
    for (const [locale, first, second] of [
      ['it-IT', 'it', 'en'],
      ['en-GB', 'en', 'it'],
    ]) {
      const { page, context, errors } = await openPage(browser, server.url, { shell: indexedShell(), locale })
      const languages = () =>
        page.evaluate(() => ({ main: window.document.querySelector('main').lang, html: window.document.documentElement.lang }))
      await page.locator('.layout').waitFor()
      assert.deepEqual(await languages(), { main: first, html: 'it' }, locale)
      await page.locator('select[name="language"]').selectOption(second)
      assert.deepEqual(await languages(), { main: second, html: 'it' }, `${locale} switched`)
      assert.deepEqual(errors, [])
      await context.close()
    }
  })

  test('the focused search box has a ring of at least 3:1 against white', async () => {
    const { page, context, errors } = await openPage(browser, server.url, { shell: indexedShell() })
    await press(page, page.getByRole('searchbox'))
    const ring = await page.evaluate(() => {
      const style = getComputedStyle(window.document.activeElement)
      return { style: style.outlineStyle, width: parseFloat(style.outlineWidth), color: style.outlineColor }
    })
    const [r, g, b, a = 1] = ring.color.match(/[\d.]+/g).map(Number)
    // The ring over white, then WCAG's relative luminance and contrast ratio.
    const channel = (value) => {
      const c = (value * a + 255 * (1 - a)) / 255
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4
    }
    const luminance = 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b)
    const contrast = 1.05 / (luminance + 0.05)
    assert.equal(ring.style, 'solid')
    assert.ok(ring.width >= 2, `the ring is ${ring.width} px`)
    assert.ok(contrast >= 3, `the ring ${ring.color} is ${contrast.toFixed(2)}:1 against white`)
    assert.deepEqual(errors, [])
    await context.close()
  })
})

describe('axe-core', () => {
  // The main states of the page; each must have no violation of impact
  // serious or critical.
  const lists = {
    list_indexed_documents: documentPage([document(1, { extraction_source: 'ocr', ocr_pages: 3 }), document(2)], 2, 0, 100),
    list_requires_ocr_documents: documentPage([document(200, { status: 'requires_ocr', extraction_source: 'ocr', ocr_pages: 2, error: 'ocr_empty' })], 1, 0, 50),
    list_skipped_documents: documentPage([document(300, { status: 'skipped' }), document(301, { status: 'skipped', error: 'zip: broken archive' })], 2, 0, 50),
  }
  const states = [
    { state: 'the first screen', shell: null, act: (page) => button(page, 'Scegli cartella').waitFor() },
    {
      state: 'the licenses dialog',
      shell: null,
      async act(page) {
        await press(page, button(page, 'Licenze'))
        await page.getByRole('dialog').waitFor()
      },
    },
    {
      state: 'a job indexing, with the update banner',
      shell: { ...indexedShell({ check_app_update: updateOffer }), job: [job({ ...running, phase: 'indexing', processed_files: 1, total_files: 3, current_file: 'note/riunione.md' })] },
      async act(page) {
        await page.locator('.update-banner').waitFor()
        await press(page, button(page, 'Reindicizza'))
        await page.locator('.index-progress .progress-meta').waitFor()
      },
    },
    {
      state: 'results with passages shown and a failure alert',
      shell: indexedShell({ search_documents: searchPage(numbers(1, 8), 10, 0), open_document: { error: { code: 'document_unavailable' } } }),
      async act(page) {
        await search(page)
        await button(page, 'Mostra altri 2').click()
        await button(page, 'Apri documento-1.pdf').click()
        await page.getByRole('alert').waitFor()
      },
    },
    {
      state: 'a summary downloading',
      shell: indexedShell({ search_documents: searchPage([1, 2], 2, 0), download_summary_model: held(modelIdle) }),
      async act(page) {
        await search(page)
        await press(page, button(page, 'Riassumi risultati'))
        await page.waitForFunction(() => window.__qzTest.isHeld('download_summary_model'))
        await page.evaluate(() => window.__qzTest.emit('summary-download-progress', { downloaded_bytes: 42, total_bytes: 100, percent: 42 }))
        await page.getByText('42% scaricato').waitFor()
      },
    },
    {
      state: 'a summary ready',
      shell: indexedShell({ search_documents: searchPage([1, 2], 2, 0), summary_model_status: modelReady, summarize_results: { summary: 'Il contratto scade a marzo.' } }),
      async act(page) {
        await search(page)
        await press(page, button(page, 'Riassumi risultati'))
        await page.locator('.summary-panel.complete').waitFor()
      },
    },
    {
      state: 'a summary failed',
      shell: indexedShell({ search_documents: searchPage([1, 2], 2, 0), summary_model_status: runtimeMissing }),
      async act(page) {
        await search(page)
        await press(page, button(page, 'Riassumi risultati'))
        await page.locator('.summary-panel.error').waitFor()
      },
    },
    ...[
      ['the indexed files dialog', '5 File indicizzati'],
      ['the files not readable with OCR dialog', '2/3 Letti con OCR'],
      ['the skipped files dialog', '2 Saltati'],
    ].map(([state, opener]) => ({
      state,
      shell: indexedShell(lists),
      async act(page) {
        await press(page, button(page, opener))
        await page.getByRole('dialog').getByRole('listitem').first().waitFor()
      },
    })),
    {
      state: 'a document dialog whose focused list a sync emptied',
      shell: indexedShell({
        ...lists,
        index_job_status: [job({ operation: 'sync' }), held(job({ operation: 'sync', phase: 'complete', summary: { ...threeDocumentSummary, removed_documents: 2 } }))],
        load_state: [indexedLibrary, { ...indexedLibrary, skipped_documents: 0 }],
        list_skipped_documents: [lists.list_skipped_documents, documentPage([], 0, 0, 50)],
      }),
      async act(page) {
        await press(page, button(page, '2 Saltati'))
        await page.getByRole('dialog').getByRole('listitem').first().waitFor()
        await page.keyboard.press('Tab')
        await page.waitForFunction(() => window.__qzTest.isHeld('index_job_status'))
        await page.evaluate(() => window.__qzTest.release('index_job_status'))
        await page.waitForFunction(() => window.document.activeElement?.matches('.empty-note'))
      },
    },
    {
      state: 'the library in English at 320 px',
      shell: indexedShell({ check_app_update: updateOffer }),
      locale: 'en-GB',
      width: 320,
      act: (page) => page.locator('.update-banner').waitFor(),
    },
  ]

  for (const { state, shell, act, locale, width } of states) {
    test(`finds nothing serious in ${state}`, async () => {
      const { page, context, errors } = await openPage(browser, server.url, { shell, locale, width })
      await act(page)
      assert.deepEqual(await seriousAxeViolations(page), [])
      assert.deepEqual(errors, [])
      await context.close()
    })
  }
})
