// The page against the real native side, the way a person first uses it:
// choose a folder, index it (downloading the embedding model), search in both
// languages, page and open results, summarise, look at the document lists,
// change the folder on disk, and see the update offer.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { appendFile, copyFile, readFile } from 'node:fs/promises'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { damagedWord, fixtureFiles } from './documents.mjs'
import {
  extractionFixtureDir,
  gate,
  launchBrowser,
  llamaFolder,
  missingPrerequisite,
  openApp,
  removeDir,
  startBridge,
  startDownloadServer,
  startUpRead,
  summaryModelName,
  tempDir,
  until,
  writeFiles,
} from './support.mjs'

const skip = missingPrerequisite()
const summaryAnswer = 'Il contratto di locazione scade a marzo e si rinnova da solo.'

describe('main road through the real native side', { skip: skip ?? false }, () => {
  let root, folder, downloads, bridge, browser, page, context, errors, llama
  const modelGate = gate()
  const summaryGate = gate()

  before(async () => {
    root = await tempDir('road')
    folder = join(root, 'Documenti')
    await writeFiles(folder, fixtureFiles())
    await copyFile(join(extractionFixtureDir, 'scan_all_blank.pdf'), join(folder, 'scansione.pdf'))
    llama = await llamaFolder(root, { completions: [{ content: summaryAnswer, finish_reason: 'stop' }], args_file: join(root, 'llama-args.jsonl') })
    downloads = await startDownloadServer({
      holds: { 'model_optimized.onnx': modelGate, [summaryModelName]: summaryGate },
      manifest: {
        latest_version: '9.1.0',
        download_url: 'https://downloads.example/quillmere-zaro-9.1.0.exe',
        message: { it: 'Ricerca più veloce.', en: 'Faster search.' },
      },
    })
    bridge = await startBridge({
      dataDir: join(root, 'data'),
      folder,
      downloadBase: downloads.downloadBase,
      manifestUrl: downloads.manifestUrl,
      executableDir: llama.dir,
      env: { QZ_FAKE_LLAMA_SCRIPT: llama.scriptPath },
    })
    browser = await launchBrowser()
    ;({ page, context, errors } = await openApp(browser, bridge.url))
  })

  after(async () => {
    modelGate.open()
    summaryGate.open()
    await context?.close()
    await browser?.close()
    await bridge?.stop()
    await downloads?.close()
    if (root) await removeDir(root)
  })

  test('the update offer from the manifest shows and its link goes to the system', async () => {
    const banner = page.locator('.update-banner')
    await banner.getByText('Aggiornamento disponibile').waitFor()
    await banner.getByText('Ricerca più veloce.').waitFor()
    await banner.getByText('Versione 9.1.0').waitFor()
    await banner.getByRole('button', { name: 'Scarica aggiornamento' }).click()
    // Polled against the bridge's own record: a wait inside the page once
    // let the check run before the second action had arrived.
    const urls = await until(async () => {
      const opened = await bridge.openedUrls()
      return opened.length >= 1 && opened
    }, 'the update link opened')
    assert.deepEqual(urls, ['https://downloads.example/quillmere-zaro-9.1.0.exe'])
  })

  test('choosing the folder downloads the model with progress and indexes it', async () => {
    assert.equal(await page.locator('.initial-panel').count(), 1)
    await startUpRead(page)
    await page.getByRole('button', { name: 'Scegli cartella' }).click()
    const panel = page.locator('.index-progress')
    await modelGate.reached
    // The first half of the model file is in: the panel shows a percentage from the real events.
    await panel.getByText('Scarico il motore di ricerca locale').waitFor()
    await panel.getByText(/^\d+% scaricato$/).waitFor()
    assert.equal(await page.locator('.side-panel').getByRole('button', { name: 'Scegli cartella' }).isDisabled(), true)
    modelGate.open()

    await page.locator('.alert').getByText('Indice pronto. Puoi cercare nei documenti selezionati.').waitFor({ timeout: 90000 })
    await panel.getByText('Indice pronto').waitFor()
    assert.equal(await page.locator('.alert').getAttribute('class'), 'alert success')
    await page.locator('.folder-path').getByText(folder).waitFor()
    // 10 letters, the long lease, 3 English notes and the Word file are indexed;
    // the blank scan has no readable text.
    const metrics = page.locator('.metrics-grid .metric-value')
    assert.deepEqual((await metrics.allTextContents()).map((s) => s.trim()), ['15', '0/1', '0'])
  })

  test('an Italian search pages through the results; a card shows its passages and opens its file', async () => {
    const box = page.getByRole('searchbox')
    await box.fill('contratto di locazione')
    await box.press('Enter')
    await page.getByText(/^8\/1[1-2] risultati$/).waitFor()
    const total = Number((await page.getByText(/^8\/\d+ risultati$/).textContent()).split('/')[1].split(' ')[0])
    const names = await page.locator('.result-filename').allTextContents()
    assert.ok(names.every((n) => /^(lettera-\d\d\.md|contratto-completo\.txt)$/.test(n)), names.join(', '))

    await page.getByRole('button', { name: 'Mostra altri risultati' }).click()
    await page.getByText(`${total}/${total} risultati`).waitFor()
    const allNames = await page.locator('.result-filename').allTextContents()
    assert.equal(new Set(allNames).size, allNames.length, 'no document twice across pages')
    assert.ok(!allNames.some((n) => n.startsWith('invoice')), 'an English invoice is no lease')

    const card = page.locator('.result-item', { has: page.getByText('contratto-completo.txt', { exact: true }) })
    await card.locator('.passage-badge').getByText(/^\d+ passaggi trovati$/).waitFor()
    await card.getByRole('button', { name: /^Mostra altri \d+$/ }).click()
    assert.ok((await card.locator('.result-match').count()) >= 1)
    await card.getByRole('button', { name: 'Apri contratto-completo.txt', exact: true }).click()
    await card.getByRole('button', { name: 'Apri cartella' }).click()
    const longLease = join(folder, 'contratti', 'contratto-completo.txt')
    const opened = await until(async () => {
      const documents = await bridge.openedDocuments()
      return documents.length >= 2 && documents
    }, 'the document opened and revealed')
    assert.deepEqual(opened, [
      { action: 'open', path: longLease },
      { action: 'reveal', path: longLease },
    ])
  })

  test('an English search finds the invoices first', async () => {
    const box = page.getByRole('searchbox')
    await box.fill('invoice payment')
    await box.press('Enter')
    await page.getByText(/^\d+\/\d+ risultati$/).waitFor()
    await page.waitForFunction(() => document.querySelector('.result-filename')?.textContent.startsWith('invoice-'))
    const names = await page.locator('.result-filename').allTextContents()
    assert.deepEqual(names.slice(0, 2).sort(), ['invoice-april.txt', 'invoice-march.txt'])
  })

  test('a summary downloads its model with progress, starts llama-server and shows the answer', async () => {
    const box = page.getByRole('searchbox')
    await box.fill('contratto di locazione')
    await box.press('Enter')
    await page.getByText(/^8\/\d+ risultati$/).waitFor()
    await page.getByRole('button', { name: 'Riassumi risultati' }).click()
    const panel = page.locator('.summary-panel')
    await summaryGate.reached
    await panel.getByText('Scarico i moduli aggiuntivi').waitFor()
    await panel.getByText(/^\d+% scaricato$/).waitFor()
    summaryGate.open()
    await panel.getByText('Riassunto pronto').waitFor({ timeout: 60000 })
    assert.equal(await panel.locator('.summary-text').textContent(), summaryAnswer)
    // The stand-in was started the way the program starts llama-server.
    const [args] = (await readFile(join(root, 'llama-args.jsonl'), 'utf8')).trim().split('\n').map((l) => JSON.parse(l))
    assert.ok(args.includes('--port') && args[args.indexOf('-m') + 1].endsWith(summaryModelName), args.join(' '))
    assert.ok(existsSync(join(root, 'data', 'models', 'summary', summaryModelName)))
  })

  test('a file changed and a damaged Word file added on disk are announced as one sync by the watcher', async () => {
    await appendFile(join(folder, 'english', 'meeting-notes.md'), '\nThe zeppelin exhibition opens in June.\n')
    await writeFiles(folder, { 'rotto.docx': damagedWord() })
    const alert = page.locator('.alert')
    await alert.getByText(/^Indice aggiornato:/).waitFor({ timeout: 60000 })
    assert.equal((await alert.textContent()).trim(), 'Indice aggiornato: 1 file indicizzati, 0 rimossi, 0 letti con OCR, 0 non leggibili, 1 saltati.')
    const box = page.getByRole('searchbox')
    await box.fill('zeppelin')
    await box.press('Enter')
    await page.waitForFunction(() => document.querySelector('.result-filename')?.textContent === 'meeting-notes.md')
  })

  test('the three document dialogs list what the index holds', async () => {
    const metrics = page.locator('.metrics-grid .metric-value')
    await metrics.nth(0).click()
    const indexed = page.getByRole('dialog', { name: 'File indicizzati' })
    await indexed.getByText('15/15 file indicizzati').waitFor()
    await indexed.locator('.document-name').getByText('relazione.docx', { exact: true }).waitFor()
    await indexed.getByRole('button', { name: 'Chiudi' }).click()

    await metrics.nth(1).click()
    const ocr = page.getByRole('dialog', { name: 'File non leggibili con OCR' })
    await ocr.locator('.document-name').getByText('scansione.pdf', { exact: true }).waitFor()
    assert.equal((await ocr.locator('.status-badge.requires_ocr').textContent()).trim(), 'Richiede OCR')
    await ocr.getByRole('button', { name: 'Chiudi' }).click()

    await metrics.nth(2).click()
    const skipped = page.getByRole('dialog', { name: 'File saltati' })
    await skipped.locator('.document-name').getByText('rotto.docx', { exact: true }).waitFor()
    assert.equal((await skipped.locator('.skipped-reason').textContent()).replace(/\s+/g, ' ').trim(), 'Motivo: Dettaglio tecnico: Unrecognized archive format')
    await skipped.getByRole('button', { name: 'Chiudi' }).click()
    assert.equal(await page.getByRole('dialog').count(), 0)
  })

  test('a watched folder deleted from disk: its files cannot be opened and a new index is refused plainly', async () => {
    const box = page.getByRole('searchbox')
    await box.fill('invoice')
    await box.press('Enter')
    await page.waitForFunction(() => document.querySelector('.result-filename')?.textContent.startsWith('invoice-'))
    await removeDir(folder)
    await page.locator('.result-item').first().getByRole('button', { name: /^Apri invoice-/ }).click()
    await page.getByText('Il file non è più disponibile. Aggiorna l’indice e riprova.').waitFor()

    await page.locator('.side-panel').getByRole('button', { name: 'Reindicizza' }).click()
    await page.locator('.alert.error').getByText('Directory non valida.').waitFor()
    // The native side keeps answering.
    const state = await bridge.invoke('load_state')
    assert.equal(state.ok.selected_directory, folder)
    assert.deepEqual(errors, [])
  })
})
