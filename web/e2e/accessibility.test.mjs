// Keyboard and screen-reader use of the built page in Chromium: dialogs, progress
// bars, the names of card and metric buttons, and failure alerts.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { accessibleNodes, launchBrowser, openPage, startServer } from './harness.mjs'
import { document, documentPage, indexedShell, job, modelIdle, modelMissing, result } from './fixtures.mjs'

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

// What has focus: the dialog it sits in (null outside any) and a short label.
function focused(page) {
  return page.evaluate(() => {
    const element = document.activeElement
    const label =
      element === document.body
        ? 'body'
        : element.getAttribute('aria-label') || (element.tagName === 'UL' ? 'list' : element.textContent.trim())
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
    // The tab stops of each dialog in order; its scrolling list is one of them.
    const dialogs = [
      { opener: 'Mostra i file indicizzati (5)', name: 'File indicizzati', stops: ['Chiudi', 'list', 'Mostra altri file indicizzati'] },
      { opener: 'Mostra i file non leggibili con OCR (Letti con OCR 2/3)', name: 'File non leggibili con OCR', stops: ['Chiudi', 'list'] },
      { opener: 'Mostra i file saltati (2)', name: 'File saltati', stops: ['Chiudi', 'list'] },
      { opener: 'Licenze', name: 'Licenze', stops: ['Chiudi'] },
    ]
    for (const { opener: openerName, name, stops } of dialogs) {
      const opener = page.getByRole('button', { name: openerName, exact: true })
      await opener.focus()
      await page.keyboard.press('Enter')
      const dialog = page.getByRole('dialog', { name })
      await dialog.waitFor()
      if (stops.includes('list')) await dialog.locator('li').first().waitFor()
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
    const opener = page.getByRole('button', { name: 'Mostra i file indicizzati (5)' })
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
    shell.searchPages = { 0: { results: [result(1), result(2)], total: 2, limit: 8, offset: 0, has_more: false } }
    const { page, context, errors } = await openPage(browser, server.url, { shell })
    await page.getByRole('searchbox').fill('contratto')
    await page.getByRole('searchbox').press('Enter')
    await page.locator('.result-item').nth(1).waitFor()
    const named = async (pattern) =>
      (await accessibleNodes(page, 'button')).map((node) => node.name).filter((name) => pattern.test(name))

    const cards = /documento-\d\.pdf$/
    const metrics = /\(.*\)$|OCR \d/
    assert.deepEqual(await named(cards), [
      'Apri documento-1.pdf',
      'Apri cartella documento-1.pdf',
      'Apri documento-2.pdf',
      'Apri cartella documento-2.pdf',
    ])
    assert.deepEqual((await named(metrics)).sort(), [
      'Mostra i file indicizzati (5)',
      'Mostra i file non leggibili con OCR (Letti con OCR 2/3)',
      'Mostra i file saltati (2)',
    ])

    await page.getByLabel('Lingua').selectOption('en')
    await page.getByText('Local library').waitFor()
    assert.deepEqual(await named(cards), [
      'Open documento-1.pdf',
      'Open folder documento-1.pdf',
      'Open documento-2.pdf',
      'Open folder documento-2.pdf',
    ])
    assert.deepEqual((await named(metrics)).sort(), [
      'Show files not readable with OCR (Read with OCR 2/3)',
      'Show indexed files (5)',
      'Show skipped files (2)',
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
