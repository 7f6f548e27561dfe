import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir } from 'node:fs/promises'
import { join } from 'node:path'
import { calls, launchBrowser, openPage, screenshotDir, startServer } from './harness.mjs'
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
  noUpdate,
  result,
  threeDocumentSummary,
} from './fixtures.mjs'

let server
let browser

before(async () => {
  server = await startServer()
  browser = await launchBrowser()
  await mkdir(screenshotDir, { recursive: true })
})

after(async () => {
  await browser?.close()
  await server?.close()
})

async function shot(page, name) {
  await page.screenshot({ path: join(screenshotDir, `${name}.png`), fullPage: true })
}

describe('outside the desktop shell', () => {
  test('shows the initial panel, no banner, and a folder choice changes nothing', async () => {
    const { page, context, errors } = await openPage(browser, server.url)
    const choose = page.getByRole('button', { name: 'Scegli cartella' })
    await choose.waitFor()
    assert.equal(await page.locator('.initial-panel').count(), 1)
    assert.equal(await page.locator('.layout').count(), 0)
    assert.equal(await page.locator('.update-banner').count(), 0)
    await shot(page, 'initial-1100')
    await choose.click()
    await page.waitForTimeout(200)
    assert.equal(await page.locator('.alert').count(), 0)
    assert.equal(await page.locator('.initial-panel').count(), 1)
    // The footer link still works: the licenses dialog is the page's own.
    await page.getByRole('button', { name: 'Licenze' }).click()
    await page.getByRole('dialog', { name: 'Licenze' }).getByText('THIRD_PARTY_NOTICES.md').waitFor()
    await shot(page, 'licenses-1100')
    await page.getByRole('dialog').getByRole('button', { name: 'Chiudi' }).click()
    assert.equal(await page.getByRole('dialog').count(), 0)
    assert.deepEqual(errors, [])
    await context.close()
  })
})

describe('inside the desktop shell', () => {
  test('a folder choice starts a full job, follows its progress and announces it', async () => {
    const folder = '/home/ada/Documenti'
    const summary = threeDocumentSummary
    const running = { running: true, operation: 'full' }
    const { page, context, errors } = await openPage(browser, server.url, {
      shell: {
        dialogAnswer: folder,
        commands: firstRunCommands(folder),
        job: [
          job({ ...running, phase: 'preparing_model' }),
          job({ ...running, phase: 'scanning' }),
          job({ ...running, phase: 'indexing', processed_files: 1, total_files: 3, current_file: 'note/riunione.md', indexed_documents: 1, embedded_chunks: 3 }),
          job({ operation: 'full', phase: 'complete', processed_files: 3, total_files: 3, indexed_documents: 3, total_chunks: 9, embedded_chunks: 9, summary }),
        ],
      },
    })
    await page.getByRole('button', { name: 'Scegli cartella' }).click()
    const panel = page.locator('.index-progress')
    await panel.getByText('Preparo il motore di ricerca locale').waitFor()
    assert.match(await panel.getAttribute('class'), /indeterminate/)
    assert.equal((await calls(page, 'start_indexing')).length, 1)
    assert.equal((await calls(page, 'start_index_sync')).length, 1, 'only the start-up sync, none after the choice')

    // Controls stay locked while the job runs.
    assert.equal(await page.locator('.side-panel').getByRole('button', { name: 'Scegli cartella' }).isDisabled(), true)

    await page.evaluate(() => window.__qzTest.advanceJob())
    await panel.getByText('Leggo la cartella selezionata').waitFor()
    await page.evaluate(() => window.__qzTest.advanceJob())
    await panel.getByText('Sto elaborando note/riunione.md').waitFor()
    await panel.getByText('1/3 file').waitFor()
    assert.doesNotMatch(await panel.getAttribute('class'), /indeterminate/)
    assert.equal(await panel.locator('.progress-fill').evaluate((el) => el.style.width), '33%')
    await shot(page, 'indexing-1100')

    await page.evaluate(() => window.__qzTest.advanceJob())
    await page.locator('.alert').getByText('Indice pronto. Puoi cercare nei documenti selezionati.').waitFor()
    await panel.getByText('La ricerca locale è aggiornata. Puoi cercare nei documenti.').waitFor()
    assert.equal(await page.locator('.alert').getAttribute('class'), 'alert success')
    assert.equal(await page.locator('.metrics-grid .metric-value').first().textContent().then((s) => s.trim()), '3')
    assert.equal(await page.locator('.side-panel').getByRole('button', { name: 'Reindicizza' }).isEnabled(), true)
    // A later poll with the same finished job does not announce it again.
    const loadsAfterAnnouncement = (await calls(page, 'load_state')).length
    await page.waitForFunction(
      (n) => window.__qzTest.calls.filter((c) => c.command === 'index_job_status').length > n,
      (await calls(page, 'index_job_status')).length,
    )
    assert.equal((await calls(page, 'load_state')).length, loadsAfterAnnouncement)
    assert.deepEqual(errors, [])
    await context.close()
  })

  // The first screen's button works while start-up still waits for its sync;
  // the job chosen there ends and is announced before start-up reads the
  // library, which may be the library from before the choice or the new one.
  const indexedFirstRun = (folder) =>
    library({ selected_directory: folder, total_documents: 3, indexed_documents: 3, total_chunks: 9, embedded_chunks: 9, last_indexed_at: '2026-03-14T09:30:00+00:00' })
  for (const [read, startupLibrary] of [
    ['the library from before the choice', () => emptyLibrary],
    ['the new library', indexedFirstRun],
  ]) {
    test(`a job from the first screen that ends while start-up waits stays announced when start-up then reads ${read}`, async () => {
      const folder = '/home/ada/Documenti'
      const { page, context, errors } = await openPage(browser, server.url, {
        shell: {
          dialogAnswer: folder,
          commands: {
            ...firstRunCommands(folder),
            load_state: [indexedFirstRun(folder), startupLibrary(folder)],
            start_index_sync: { hold: true, value: job() },
          },
          job: [
            job({ running: true, operation: 'full', phase: 'scanning' }),
            job({ operation: 'full', phase: 'complete', processed_files: 3, total_files: 3, indexed_documents: 3, total_chunks: 9, embedded_chunks: 9, summary: threeDocumentSummary }),
          ],
        },
      })
      await page.waitForFunction(() => window.__qzTest.isHeld('start_index_sync'))
      await page.locator('.initial-panel').getByRole('button', { name: 'Scegli cartella' }).click()
      await page.locator('.index-progress').getByText('Leggo la cartella selezionata').waitFor()
      await page.evaluate(() => window.__qzTest.advanceJob())
      const announced = page.locator('.alert.success').getByText('Indice pronto. Puoi cercare nei documenti selezionati.')
      await announced.waitFor()

      // Start-up ends by warming up the summary engine, as the announcement did.
      const warmUps = (await calls(page, 'summary_model_status')).length
      await page.evaluate(() => window.__qzTest.release('start_index_sync'))
      await page.waitForFunction((n) => window.__qzTest.calls.filter((c) => c.command === 'summary_model_status').length > n, warmUps)
      assert.equal((await calls(page, 'load_state')).length, 2)
      assert.equal(await announced.count(), 1)
      await page.locator('.folder-path').getByText(folder).waitFor()
      assert.equal((await page.locator('.metrics-grid .metric-value').first().textContent()).trim(), '3')
      await page.locator('.index-progress').getByText('La ricerca locale è aggiornata. Puoi cercare nei documenti.').waitFor()
      assert.equal((await calls(page, 'start_index_sync')).length, 1)
      assert.deepEqual(errors, [])
      await context.close()
    })
  }

  test('a search pages by 8, expands a card, and opens a document', async () => {
    const firstPage = { results: Array.from({ length: 8 }, (_, i) => result(i + 1, i === 0 ? 3 : 1)), total: 10, limit: 8, offset: 0, has_more: true }
    const longName = { ...result(9), filename: `${'verbale_assemblea_condominiale_'.repeat(6)}.pdf` }
    const secondPage = { results: [longName, result(10, 2)], total: 10, limit: 8, offset: 8, has_more: false }
    for (const width of [1100, 970]) {
      const shell = indexedShell({ open_document: [{ error: { code: 'document_unavailable' } }] })
      shell.searchPages = { 0: firstPage, 8: secondPage }
      const { page, context, errors } = await openPage(browser, server.url, { shell, width })
      const box = page.getByRole('searchbox')
      await box.fill('  contratto di locazione  ')
      await box.press('Enter')
      await page.getByText('8/10 risultati').waitFor()
      assert.deepEqual((await calls(page, 'search_documents'))[0].args, { query: 'contratto di locazione', limit: 8, offset: 0 })

      const first = page.locator('.result-item').first()
      assert.equal(await first.locator('.passage-badge').textContent().then((s) => s.trim()), '3 passaggi trovati')
      assert.equal(await first.locator('.score-badge').textContent().then((s) => s.trim()), 'Punteggio 86.3%')
      assert.equal(await page.locator('.result-item').nth(1).locator('.link-button').count(), 0)
      await first.getByRole('button', { name: 'Mostra altri 2' }).click()
      assert.equal(await first.locator('.result-match').count(), 2)
      await first.getByRole('button', { name: 'Nascondi passaggi' }).waitFor()
      await first.getByRole('button', { name: 'Mostra altri 2' }).isHidden()

      await page.getByRole('button', { name: 'Mostra altri risultati' }).click()
      await page.getByText('10/10 risultati').waitFor()
      assert.deepEqual((await calls(page, 'search_documents'))[1].args, { query: 'contratto di locazione', limit: 8, offset: 8 })
      assert.equal(await page.locator('.result-item').count(), 10)
      assert.equal(await first.locator('.result-match').count(), 2, 'load-more keeps expanded cards')
      assert.equal(await page.getByRole('button', { name: 'Mostra altri risultati' }).count(), 0)

      await first.getByRole('button', { name: 'Nascondi passaggi' }).click()
      await first.getByRole('button', { name: 'Apri documento-1.pdf', exact: true }).click()
      await page.getByText('Il file non è più disponibile. Aggiorna l’indice e riprova.').waitFor()
      assert.deepEqual((await calls(page, 'open_document'))[0].args, { documentId: 1 })
      if (width === 1100) await first.getByRole('button', { name: 'Mostra altri 2' }).click()
      await shot(page, `results-${width}`)

      // Long unbroken names and paths wrap inside their panels instead of widening them.
      for (const selector of ['.side-panel', '.main-panel', '.result-item:nth-child(9)']) {
        const fits = await page.locator(selector).evaluate((el) => el.scrollWidth <= el.clientWidth)
        assert.ok(fits, `${selector} overflows at ${width} px`)
      }
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true)

      // Side by side at 1,100 px, stacked at 970 px.
      const side = await page.locator('.side-panel').boundingBox()
      const main = await page.locator('.main-panel').boundingBox()
      if (width === 1100) assert.ok(main.x > side.x + side.width, 'panels side by side')
      else assert.ok(main.y > side.y + side.height, 'panels stacked')
      const metricTops = await page.locator('.metric-card').evaluateAll((cards) => cards.map((c) => c.getBoundingClientRect().top))
      if (width === 970) assert.ok(metricTops[0] === metricTops[1] && metricTops[2] > metricTops[0], 'two metrics per row')
      assert.deepEqual(errors, [])
      await context.close()
    }
  })

  test('a summary downloads the model with progress, starts the engine and completes', async () => {
    const shell = indexedShell({
      summary_model_status: [modelMissing, modelMissing, modelIdle, modelIdle],
      download_summary_model: { hold: true, value: modelIdle },
      start_summary_server: { downloaded: true, runtime_available: true, server_ready: true },
      summarize_results: { hold: true, value: { summary: 'Il contratto scade a marzo.\nRinnovo automatico.' } },
    })
    shell.searchPages = { 0: { results: [result(1, 2), result(2)], total: 2, limit: 8, offset: 0, has_more: false } }
    const { page, context, errors } = await openPage(browser, server.url, { shell })
    await page.getByRole('searchbox').fill('contratto')
    await page.getByRole('searchbox').press('Enter')
    await page.getByRole('button', { name: 'Riassumi risultati' }).click()

    const panel = page.locator('.summary-panel')
    await panel.getByText('Scarico i moduli aggiuntivi').waitFor()
    await page.waitForFunction(() => window.__qzTest.isHeld('download_summary_model'))
    assert.match(await panel.locator('.summary-track').getAttribute('class'), /indeterminate/)
    await page.evaluate(() => window.__qzTest.emit('summary-download-progress', { downloaded_bytes: 42, total_bytes: 100, percent: 42 }))
    await panel.getByText('42% scaricato').waitFor()
    assert.doesNotMatch(await panel.locator('.summary-track').getAttribute('class'), /indeterminate/)
    assert.equal(await panel.locator('.progress-fill').evaluate((el) => el.style.width), '42%')
    await shot(page, 'summary-download-1100')

    await page.evaluate(() => window.__qzTest.release('download_summary_model'))
    await panel.getByText('Preparo il riassunto dai passaggi trovati.').waitFor()
    assert.equal((await calls(page, 'start_summary_server')).length, 1)
    // The text shows as the engine starts, before the summary is asked for: a
    // release before the call is held would leave the call held for good.
    await page.waitForFunction(() => window.__qzTest.isHeld('summarize_results'))
    await page.evaluate(() => window.__qzTest.release('summarize_results'))
    await panel.getByText('Riassunto pronto').waitFor()
    assert.equal(await panel.locator('.summary-text').textContent(), 'Il contratto scade a marzo.\nRinnovo automatico.')
    assert.match(await panel.getAttribute('class'), /complete/)
    const [request] = await calls(page, 'summarize_results')
    assert.equal(request.args.query, 'contratto')
    assert.equal(request.args.language, 'it')
    assert.deepEqual(request.args.results.map((r) => r.document_id), [1, 2])
    assert.equal(request.args.results[0].matches.length, 2)
    assert.deepEqual(errors, [])
    await context.close()
  })

  test('the three document dialogs list, page and close', async () => {
    const indexedFirst = Array.from({ length: 100 }, (_, i) => document(i + 1, i === 0 ? { extraction_source: 'ocr', ocr_pages: 3 } : {}))
    const { page, context, errors } = await openPage(browser, server.url, {
      shell: indexedShell({
        list_indexed_documents: [documentPage(indexedFirst, 101, 0, 100), documentPage([document(101)], 101, 100, 100)],
        list_requires_ocr_documents: documentPage([document(200, { status: 'requires_ocr', extraction_source: 'ocr', ocr_pages: 2, error: 'ocr_empty' })], 1, 0, 50),
        list_skipped_documents: documentPage([document(300, { status: 'skipped', error: null }), document(301, { status: 'skipped', error: 'zip: broken archive' })], 2, 0, 50),
      }),
    })
    const metrics = page.locator('.metrics-grid .metric-value')
    await page.locator('.metric-ocr.warning').waitFor()
    assert.equal(await page.locator('.metric-ocr').getAttribute('title'), '2 file letti correttamente con OCR su 3. Non leggibili con OCR: 1.')
    assert.equal((await metrics.nth(1).textContent()).trim(), '2/3')

    await metrics.nth(0).click()
    const indexed = page.getByRole('dialog', { name: 'File indicizzati' })
    await indexed.getByText('100/101 file indicizzati').waitFor()
    const firstEntry = indexed.locator('.document-item').first()
    assert.equal((await firstEntry.locator('.status-badge.source').textContent()).trim(), 'OCR 3')
    assert.equal(await firstEntry.locator('.status-badge.indexed').getAttribute('title'), null)
    await shot(page, 'indexed-dialog-1100')
    await indexed.getByRole('button', { name: 'Mostra altri file indicizzati' }).click()
    await indexed.getByText('101/101 file indicizzati').waitFor()
    assert.deepEqual((await calls(page, 'list_indexed_documents')).map((c) => c.args), [{ limit: 100, offset: 0 }, { limit: 100, offset: 100 }])
    await page.mouse.click(5, 5) // the backdrop, outside the panel
    assert.equal(await page.getByRole('dialog').count(), 0)

    await metrics.nth(1).click()
    const ocr = page.getByRole('dialog', { name: 'File non leggibili con OCR' })
    const badge = ocr.locator('.status-badge.requires_ocr')
    await badge.waitFor()
    assert.equal((await badge.textContent()).trim(), 'Richiede OCR')
    assert.equal(await badge.getAttribute('title'), 'L’OCR è stato eseguito, ma non ha trovato testo utile.')
    await ocr.getByRole('button', { name: 'Chiudi' }).click()

    await metrics.nth(2).click()
    const skipped = page.getByRole('dialog', { name: 'File saltati' })
    await skipped.getByText('2/2 file saltati').waitFor()
    const reasons = await skipped.locator('.skipped-reason').allTextContents()
    assert.deepEqual(reasons.map((r) => r.replace(/\s+/g, ' ').trim()), [
      'Motivo: Dettaglio errore non disponibile.',
      'Motivo: Dettaglio tecnico: zip: broken archive',
    ])
    await shot(page, 'skipped-dialog-1100')
    await skipped.getByRole('button', { name: 'Chiudi' }).click()
    assert.equal(await page.getByRole('dialog').count(), 0)
    assert.deepEqual(errors, [])
    await context.close()
  })

  test('the language switch follows at once and is remembered across loads', async () => {
    const shell = indexedShell({
      check_app_update: { ...noUpdate, available: true, latest_version: '0.2.0', download_url: 'https://downloads.example/qz-0.2.0.exe', message_it: 'Nuove funzioni.', message_en: 'New features.' },
    })
    const { page, context, errors } = await openPage(browser, server.url, { shell })
    await page.getByText('Aggiornamento disponibile').waitFor()
    await page.getByText('Nuove funzioni.').waitFor()
    await page.getByRole('button', { name: 'Richiedi una funzione' }).click()
    assert.equal(await page.evaluate(() => localStorage.getItem('quillmere-lite-locale')), null, 'not stored before a switch')

    await page.getByLabel('Lingua').selectOption('en')
    await page.getByText('Update available').waitFor()
    await page.getByText('New features.').waitFor()
    await page.getByText('Version 0.2.0').waitFor()
    await page.getByText('Local library').waitFor()
    assert.equal(await page.getByRole('button', { name: 'Reindex' }).count(), 1)
    await page.getByRole('button', { name: 'Request a feature' }).click()
    const opened = await page.evaluate(() => window.__qzTest.openedUrls)
    assert.equal(opened[0], 'https://www.orvandale.com/it/prodotti/quillmere/feature-request?question=Vorrei%20richiedere%20una%20funzione%20per%20Quillmere%20Pro')
    assert.equal(opened[1], 'https://www.orvandale.com/en/products/quillmere/feature-request?question=I%20would%20like%20to%20request%20a%20feature%20for%20Quillmere%20Pro.')
    await page.getByRole('button', { name: 'Download update' }).click()
    assert.equal(await page.evaluate(() => window.__qzTest.openedUrls[2]), 'https://downloads.example/qz-0.2.0.exe')
    await page.getByRole('button', { name: 'Hide update' }).click()
    assert.equal(await page.locator('.update-banner').count(), 0)

    await page.reload()
    await page.getByText('Local library').waitFor()
    assert.equal(await page.getByLabel('Language').inputValue(), 'en')
    await page.getByText('Update available').waitFor() // dismissal lasts only for one page load
    assert.deepEqual(errors, [])
    await context.close()
  })
})
