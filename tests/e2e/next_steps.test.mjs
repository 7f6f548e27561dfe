// What a person tries after the first run: searching while a job works,
// choosing another folder while a sync runs, and closing the program while a
// summary is being written.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { appendFile, readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { fixtureFiles, invoices } from './documents.mjs'
import {
  childrenNamed,
  gate,
  launchBrowser,
  llamaFolder,
  missingPrerequisite,
  openApp,
  placeEmbeddingModel,
  placeSummaryModel,
  processAlive,
  removeDir,
  startBridge,
  startDownloadServer,
  startUpRead,
  tempDir,
  until,
  writeFiles,
} from './support.mjs'

const skip = missingPrerequisite()

async function search(page, query) {
  const box = page.getByRole('searchbox')
  await box.fill(query)
  await box.press('Enter')
}

describe('a second run whose sync must fetch the model again', { skip: skip ?? false }, () => {
  // First run: index folder A with the model in place. Second run on the same
  // data folder, with the model files gone and A changed: the start-up sync
  // has to download the model, and the download is held halfway.
  let root, first, second, dataDir, downloads, bridge, browser, page, context, errors
  const modelGate = gate()

  before(async () => {
    root = await tempDir('next')
    first = join(root, 'Archivio')
    second = join(root, 'Fatture')
    dataDir = join(root, 'data')
    await writeFiles(first, fixtureFiles())
    await writeFiles(second, invoices)
    await placeEmbeddingModel(dataDir)
    const firstRun = await startBridge({ dataDir })
    assert.ok((await firstRun.invoke('set_directory', { path: first })).ok)
    assert.ok((await firstRun.invoke('start_indexing')).ok)
    await until(async () => (await firstRun.invoke('index_job_status')).ok.phase === 'complete', 'the first index')
    await firstRun.stop()

    await removeDir(join(dataDir, 'models', 'orvandale'))
    await appendFile(join(first, 'lettere', 'lettera-01.md'), '\nPS: il contratto è stato firmato ieri.\n')
    downloads = await startDownloadServer({ holds: { 'model_optimized.onnx': modelGate } })
    bridge = await startBridge({ dataDir, downloadBase: downloads.downloadBase })
    browser = await launchBrowser()
    ;({ page, context, errors } = await openApp(browser, bridge.url))
  })

  after(async () => {
    modelGate.open()
    await context?.close()
    await browser?.close()
    await bridge?.stop()
    await downloads?.close()
    if (root) await removeDir(root)
  })

  test('while the sync fetches the model, another folder is chosen and a search waits for the model', async () => {
    await modelGate.reached
    const panel = page.locator('.index-progress')
    await panel.getByText('Scarico il motore di ricerca locale').waitFor()
    await panel.getByText(/^\d+% scaricato$/).waitFor()
    for (const button of await page.getByRole('button', { name: 'Scegli cartella' }).all())
      assert.equal(await button.isDisabled(), true, 'the page locks the folder choice during a job')

    // A folder choice that reaches the native side anyway (as a racing call
    // would) is stored at once; the running sync keeps its own folder.
    const chosen = await page.evaluate((path) => window.__qzShell.invoke('set_directory', { path }), second)
    assert.equal(chosen.selected_directory, second)
    const during = await bridge.invoke('index_job_status')
    assert.equal(during.ok.running, true)
    assert.equal(during.ok.operation, 'sync')

    await search(page, 'contratto di locazione')
    // The search waits for the model the sync is fetching; the page stays busy.
    await page.waitForFunction(() => document.querySelector('input[type=search]').disabled)
    assert.equal(await page.locator('.result-item').count(), 0)
    modelGate.open()
    await page.getByText(/^8\/\d+ risultati$/).waitFor({ timeout: 60000 })
    // The sync indexed the changed letter of the old folder, and the folder
    // chosen meanwhile is synced as soon as it ends: its files in, the old
    // folder's out. The page announces that second sync.
    await page.locator('.alert').getByText(/^Indice aggiornato: 3 file indicizzati, [1-9]\d* rimossi/).waitFor({ timeout: 60000 })
    const followed = (await bridge.invoke('index_job_status')).ok
    assert.equal(followed.operation, 'sync')
    assert.equal(followed.summary.indexed_documents, Object.keys(invoices).length)
    assert.equal(followed.summary.removed_documents, Object.keys(fixtureFiles()).length)
  })

  test('the next index uses the newly chosen folder only', async () => {
    await page.locator('.folder-path').getByText(second).waitFor()
    await page.locator('.side-panel').getByRole('button', { name: 'Reindicizza' }).click()
    await page.locator('.alert').getByText('Indice pronto. Puoi cercare nei documenti selezionati.').waitFor({ timeout: 60000 })
    await search(page, 'contratto di locazione invoice')
    await page.getByText(/^\d+\/\d+ risultati$/).waitFor()
    const names = await page.locator('.result-filename').allTextContents()
    assert.ok(names.length > 0 && names.every((n) => Object.keys(invoices).some((k) => k.endsWith(n))), names.join(', '))
    assert.deepEqual(errors, [])
  })
})

describe('ending the program while a summary is being written', { skip: skip ?? false }, () => {
  let root, bridge, browser, page, context

  before(async () => {
    root = await tempDir('end')
    const folder = join(root, 'Documenti')
    const dataDir = join(root, 'data')
    await writeFiles(folder, invoices)
    await placeEmbeddingModel(dataDir)
    await placeSummaryModel(dataDir)
    // The stand-in answers its health check but never finishes the summary.
    const llama = await llamaFolder(root, { completions: [{ hang_ms: 240000, content: 'never' }], requests_file: join(root, 'requests.jsonl') })
    bridge = await startBridge({ dataDir, folder, executableDir: llama.dir, env: { QZ_FAKE_LLAMA_SCRIPT: llama.scriptPath } })
    browser = await launchBrowser()
    ;({ page, context } = await openApp(browser, bridge.url))
  })

  after(async () => {
    await context?.close()
    await browser?.close()
    await bridge?.stop()
    if (root) await removeDir(root)
  })

  test('the llama-server child goes with the bridge', async () => {
    await startUpRead(page)
    await page.getByRole('button', { name: 'Scegli cartella' }).click()
    await page.locator('.alert').getByText('Indice pronto. Puoi cercare nei documenti selezionati.').waitFor({ timeout: 60000 })
    await search(page, 'invoice')
    await page.getByText(/^\d+\/\d+ risultati$/).waitFor()
    await page.getByRole('button', { name: 'Riassumi risultati' }).click()
    const [child] = await until(() => {
      const found = childrenNamed(bridge.pid, 'llama-server')
      return found.length ? found : null
    }, 'the llama-server child')
    await until(async () => {
      try {
        return (await readFile(join(root, 'requests.jsonl'), 'utf8')).length > 0
      } catch {
        return false
      }
    }, 'the chat request')
    await page.locator('.summary-panel').waitFor()

    const [code, signal] = await bridge.stop()
    assert.equal(signal, null)
    assert.equal(code, 0)
    await until(() => !processAlive(child), 'the llama-server child to end', 5000)
  })
})
