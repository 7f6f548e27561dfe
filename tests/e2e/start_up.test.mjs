// The library the page shows after start-up, against the real native side:
// the setup hook begins a sync of a changed folder before the page loads, and
// that sync may end before, between or after the page's first two calls
// ("load_state" and "start_index_sync", in whichever order the page makes
// them). Once no job runs, the page must show what the database holds.
//
// The sync is held at the database's write lock, which the bridge takes
// before its setup hook runs; the page's calls are held in the browser until
// the sync has been let go and has ended.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { invoices } from './documents.mjs'
import {
  deferred,
  indexFolder,
  jobEnded,
  launchBrowser,
  missingPrerequisite,
  openApp,
  placeEmbeddingModel,
  removeDir,
  startBridge,
  tempDir,
  until,
  writeFiles,
} from './support.mjs'

const skip = missingPrerequisite()
const firstCalls = ['load_state', 'start_index_sync']

// What the page shows of the library: the indexed count and the last index.
function shownLibrary(page) {
  return page.evaluate(() => {
    const lastIndex = [...document.querySelectorAll('.side-panel dt')].find((dt) => dt.textContent === 'Ultimo indice')
    return {
      indexed: document.querySelector('.metrics-grid .metric-value')?.textContent.trim(),
      lastIndex: lastIndex?.nextElementSibling.textContent.trim(),
    }
  })
}

describe('the library shown after start-up', { skip: skip ?? false }, () => {
  let root, folder, dataDir, browser

  before(async () => {
    root = await tempDir('start')
    folder = join(root, 'Documenti')
    dataDir = join(root, 'data')
    await writeFiles(folder, invoices)
    await placeEmbeddingModel(dataDir)
    const first = await startBridge({ dataDir })
    await indexFolder(first, folder)
    await first.stop()
    browser = await launchBrowser()
  })

  after(async () => {
    await browser?.close()
    if (root) await removeDir(root)
  })

  // `releasedAfter`: how many of the page's two first calls the native side
  // has answered when the start-up sync is let go; the next one waits for its end.
  const rows = [
    { when: 'before the first of the page\'s calls', releasedAfter: 0 },
    { when: 'between the page\'s two calls', releasedAfter: 1 },
    { when: 'after both calls', releasedAfter: 2 },
  ]

  // One start of the program and the page. The program's writers wait 5 s at
  // most for the lock: on a machine so busy that the page's calls come later
  // than that, the sync fails instead, and the start says nothing of the page
  // (answered "inconclusive", to be tried again).
  async function start(row, note) {
    // A new file for the start-up sync to index.
    await writeFiles(folder, { [note]: `${note}: il pagamento della fattura è arrivato.\n` })
    // The page is ready before the program starts, so the lock is held no longer than needed.
    const context = await browser.newContext({ viewport: { width: 1100, height: 900 }, locale: 'it-IT' })
    const page = await context.newPage()
    const errors = []
    page.on('pageerror', (error) => errors.push(error))
    let sent = 0
    let answered = 0
    const syncEnded = deferred()
    await page.route('**/__qz/invoke', async (route) => {
      const { command } = JSON.parse(route.request().postData())
      if (!firstCalls.includes(command) || sent >= 2) return route.continue()
      const mine = sent++
      if (mine === row.releasedAfter) await syncEnded.promise
      const response = await route.fetch()
      await route.fulfill({ response })
      answered += 1
    })
    const bridge = await startBridge({ dataDir, holdWriteLock: true })
    try {
      const before = (await bridge.invoke('load_state')).ok
      assert.equal((await bridge.invoke('index_job_status')).ok.running, true, 'the start-up sync waits at the lock')
      const loaded = page.goto(bridge.url)
      await until(() => answered >= row.releasedAfter, `the page's first ${row.releasedAfter} calls`, 20000)
      await bridge.writeLock(false)
      const ended = await jobEnded(bridge, 'the start-up sync to end')
      syncEnded.resolve()
      await loaded
      if (ended.phase === 'failed') return 'inconclusive'
      assert.equal(ended.phase, 'complete')
      // The new file (and any an inconclusive start before left unindexed).
      assert.ok(ended.summary.indexed_documents >= 1)

      await until(() => answered === 2, 'the page\'s two calls')
      await jobEnded(bridge, 'no job running')
      const held = (await bridge.invoke('load_state')).ok
      assert.equal(held.indexed_documents, before.indexed_documents + ended.summary.indexed_documents)
      const expected = {
        indexed: String(held.indexed_documents),
        lastIndex: await page.evaluate(
          (text) => new Intl.DateTimeFormat('it-IT', { dateStyle: 'short', timeStyle: 'short' }).format(new Date(text)),
          held.last_indexed_at,
        ),
      }
      // Polls may still be on their way; the page has at most a few seconds to catch up.
      const caughtUp = await page
        .waitForFunction(
          (want) => {
            const lastIndex = [...document.querySelectorAll('.side-panel dt')].find((dt) => dt.textContent === 'Ultimo indice')
            return (
              document.querySelector('.metrics-grid .metric-value')?.textContent.trim() === want.indexed &&
              lastIndex?.nextElementSibling.textContent.trim() === want.lastIndex
            )
          },
          expected,
          { timeout: 15000 },
        )
        .then(() => true, () => false)
      assert.ok(caughtUp, `the page shows ${JSON.stringify(await shownLibrary(page))}, the database ${JSON.stringify(expected)}`)
      assert.deepEqual(errors, [])
      return 'shown'
    } finally {
      await context.close()
      await bridge.writeLock(false).catch(() => {})
      await bridge.stop()
    }
  }

  for (const [n, row] of rows.entries()) {
    test(`a start-up sync that ends ${row.when} is shown once no job runs`, async () => {
      const outcomes = []
      for (let attempt = 1; attempt <= 3 && outcomes.at(-1) !== 'shown'; attempt += 1)
        outcomes.push(await start(row, `nota-${n}-${attempt}.txt`))
      assert.equal(outcomes.at(-1), 'shown', `every start was too slow for the lock: ${outcomes.join(', ')}`)
    })
  }
})
