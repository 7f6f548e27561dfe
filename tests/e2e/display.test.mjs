// The page under the display preferences a person may set on their desktop,
// against the real native side: forced colours (a high-contrast theme), where
// the progress bar must still show its value and every drawn button and
// dialog panel its edge; and reduced motion, where nothing moves for ever.
// Screenshots land in web/e2e/screenshots; the pixel checks read them.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { appendFile, mkdir } from 'node:fs/promises'
import { join } from 'node:path'
import { leaseLetter } from './documents.mjs'
import {
  colourDistance,
  extractionFixtureDir,
  gate,
  holdCalls,
  indexFolder,
  launchBrowser,
  llamaFolder,
  missingPrerequisite,
  openApp,
  pixelsAt,
  placeEmbeddingModel,
  placeSummaryModel,
  removeDir,
  sourceDir,
  startBridge,
  startDownloadServer,
  tempDir,
  writeFiles,
} from './support.mjs'

const skip = missingPrerequisite()
const screenshotDir = join(sourceDir, 'web', 'e2e', 'screenshots')
const forced = { forcedColors: 'active' }
// Apart enough to tell at a glance (of 255 a channel).
const visible = 64

const button = (page, name) => page.getByRole('button', { name, exact: true })

// The page's screenshot (saved as `name`) and its colours at the points that
// `where` answers in the page, by name.
async function shotAndColours(browser, page, name, where) {
  const points = await page.evaluate(where)
  const png = await page.screenshot({ path: join(screenshotDir, `${name}.png`), fullPage: true })
  const names = Object.keys(points)
  const colours = await pixelsAt(browser, png, names.map((key) => points[key]))
  return Object.fromEntries(names.map((key, i) => [key, colours[i]]))
}

// Points of a progress bar in page pixels: the middle of its fill, of the
// unfilled track, its upper edge over the unfilled part, and the panel just
// above that edge. An animated fill is first stopped halfway.
function barPoints(trackSelector) {
  return `(() => {
    for (const animation of document.getAnimations()) {
      animation.pause()
      animation.currentTime = 600
    }
    const track = document.querySelector(${JSON.stringify(trackSelector)}).getBoundingClientRect()
    const fill = document.querySelector(${JSON.stringify(`${trackSelector} .progress-fill`)}).getBoundingClientRect()
    const y = Math.floor(track.top + track.height / 2) + window.scrollY
    const left = Math.max(fill.left, track.left)
    const right = Math.min(fill.right, track.right)
    const gap = right < track.right - 8 ? [right, track.right] : [track.left, left]
    const x = (from, to) => Math.floor((from + to) / 2) + window.scrollX
    return {
      fill: [x(left, right), y],
      track: [x(gap[0], gap[1]), y],
      // The top edge falls on one of the two rows its fraction of a pixel touches.
      edge: [x(gap[0], gap[1]), Math.floor(track.top) + window.scrollY],
      edgeBelow: [x(gap[0], gap[1]), Math.floor(track.top) + 1 + window.scrollY],
      above: [x(gap[0], gap[1]), Math.floor(track.top) - 3 + window.scrollY],
    }
  })()`
}

// Of each element that `selector` finds and that is shown: its left edge at
// mid-height and a point 4 px inside it, in page pixels, by its name.
function edgePoints(selector) {
  return `(() => {
    const points = {}
    for (const element of document.querySelectorAll(${JSON.stringify(selector)})) {
      const box = element.getBoundingClientRect()
      if (box.width === 0 || element.closest('[inert]')) continue
      const name = (element.getAttribute('aria-label') || element.textContent.trim() || element.className).slice(0, 40)
      const y = Math.floor(box.top + box.height / 2) + window.scrollY
      // The left edge falls on one of the two columns its fraction of a pixel touches.
      const x = Math.floor(box.left) + window.scrollX
      points[name + ' edge'] = [x, y]
      points[name + ' edgeRight'] = [x + 1, y]
      points[name + ' inside'] = [x + 5, y]
    }
    return points
  })()`
}

function assertEdges(colours) {
  const names = Object.keys(colours).filter((key) => key.endsWith(' edge')).map((key) => key.slice(0, -5))
  assert.ok(names.length > 0, 'nothing was looked at')
  for (const name of names) {
    const inside = colours[`${name} inside`]
    const distance = Math.max(colourDistance(colours[`${name} edge`], inside), colourDistance(colours[`${name} edgeRight`], inside))
    assert.ok(distance >= visible, `"${name}" has no visible edge (${JSON.stringify(colours[`${name} edge`])} against ${JSON.stringify(colours[`${name} inside`])})`)
  }
}

function assertBarReadable(colours, what) {
  assert.ok(colourDistance(colours.fill, colours.track) >= visible, `${what}: the fill ${colours.fill} is the track's colour ${colours.track}`)
  const edge = Math.max(colourDistance(colours.edge, colours.above), colourDistance(colours.edgeBelow, colours.above))
  assert.ok(edge >= visible, `${what}: the track has no edge (${colours.edge}, ${colours.edgeBelow} against ${colours.above})`)
}

describe('display preferences against the real native side', { skip: skip ?? false }, () => {
  // First run: the library is indexed with the model in place. Second run,
  // with the model gone and a letter changed: the start-up sync downloads
  // the model again, held halfway, so its bar stands at a value.
  let root, folder, dataDir, downloads, bridge, browser
  const modelGate = gate()

  before(async () => {
    await mkdir(screenshotDir, { recursive: true })
    root = await tempDir('display')
    folder = join(root, 'Archivio')
    dataDir = join(root, 'data')
    await writeFiles(folder, {
      ...Object.fromEntries([0, 1, 2, 3].map((i) => [`lettere/lettera-0${i + 1}.md`, leaseLetter(i)])),
      'vuoti/vuoto-01.txt': '',
      'vuoti/vuoto-02.txt': '',
      'scansioni/rotta.pdf': readFileSync(join(extractionFixtureDir, 'damaged.pdf')),
    })
    await placeEmbeddingModel(dataDir)
    await placeSummaryModel(dataDir)
    const firstRun = await startBridge({ dataDir })
    await indexFolder(firstRun, folder)
    await firstRun.stop()

    await removeDir(join(dataDir, 'models', 'orvandale'))
    await appendFile(join(folder, 'lettere', 'lettera-01.md'), '\nPS: il contratto è stato firmato ieri.\n')
    const llama = await llamaFolder(root, { completions: [{ content: 'Il contratto scade a marzo.', finish_reason: 'stop' }] })
    downloads = await startDownloadServer({
      holds: { 'model_optimized.onnx': modelGate },
      manifest: { latest_version: '9.1.0', download_url: 'https://downloads.example/qz-9.1.0.exe', message: { it: 'Ricerca più veloce.', en: 'Faster search.' } },
    })
    bridge = await startBridge({
      dataDir,
      downloadBase: downloads.downloadBase,
      manifestUrl: downloads.manifestUrl,
      executableDir: llama.dir,
      env: { QZ_FAKE_LLAMA_SCRIPT: llama.scriptPath },
    })
    browser = await launchBrowser()
  })

  after(async () => {
    modelGate.open()
    await browser?.close()
    await bridge?.stop()
    await downloads?.close()
    if (root) await removeDir(root)
  })

  // The page loaded with `media`, its start-up over and the summary engine
  // settled (the index button enabled).
  async function settledApp(media) {
    const app = await openApp(browser, bridge.url, { media })
    await app.page.locator('.layout').waitFor()
    await app.page.waitForFunction(() => !document.querySelector('.side-panel .button.primary')?.disabled)
    return app
  }

  // A full job started from the index button, whose status polls the
  // browser holds while `look` runs: the page shows the job's first,
  // indeterminate state. The button is pressed once a poll is held, so that
  // no answer from before the job can arrive after the job's own (at most
  // one poll is in flight). Then the polls go on until the job is announced.
  async function whileJobHeld(page, look) {
    const polls = await holdCalls(page, 'index_job_status')
    try {
      await polls.arrived
      await button(page, 'Reindicizza').click()
      // Whichever phase the job's answer is in (the model is loaded already, so
      // it may have passed "preparing_model"), it runs and its bar is indeterminate.
      await page.waitForFunction(
        () =>
          document.querySelector('.index-progress')?.classList.contains('indeterminate') &&
          document.querySelector('.side-panel .button.primary').disabled,
      )
      await look()
    } finally {
      await polls.release()
    }
    await page.locator('.alert.success').waitFor({ timeout: 60000 })
    await page.waitForFunction(() => !document.querySelector('.side-panel .button.primary')?.disabled)
  }

  test('under forced colours the bar of a download at a value shows its fill apart from its track', async () => {
    const { page, context, errors } = await openApp(browser, bridge.url, { media: forced })
    try {
      await modelGate.reached
      const panel = page.locator('.index-progress')
      await panel.getByText(/^\d+% scaricato$/).waitFor({ timeout: 60000 })
      assert.doesNotMatch(await panel.getAttribute('class'), /indeterminate/)
      const width = await panel.locator('.progress-fill').evaluate((fill) => parseFloat(fill.style.width))
      assert.ok(width > 10 && width < 90, `the bar stands at ${width}%`)
      assertBarReadable(await shotAndColours(browser, page, 'native-forced-colors-progress-value', barPoints('.index-progress .progress-track')), 'at a value')
      modelGate.open()
      await page.locator('.alert.success').waitFor({ timeout: 60000 })
      assert.deepEqual(errors, [])
    } finally {
      modelGate.open()
      await context.close()
    }
  })

  test('under forced colours the indeterminate bar, the main view and a dialog keep their edges', async () => {
    const { page, context, errors } = await settledApp(forced)
    try {
      await page.locator('.update-banner').waitFor()
      await page.getByRole('searchbox').fill('contratto')
      const drawn = '.button'
      assertEdges(await shotAndColours(browser, page, 'native-forced-colors-main', edgePoints(drawn)))
      for (const name of ['Reindicizza', 'Cerca', 'Scarica aggiornamento', 'Scegli cartella', 'Licenze'])
        assert.equal(await button(page, name).count(), 1, `${name} is on the page`)

      await page.getByRole('searchbox').press('Enter')
      await page.locator('.result-item').first().waitFor()
      assertEdges(await shotAndColours(browser, page, 'native-forced-colors-results', edgePoints(drawn)))

      await page.getByRole('button', { name: /^\d+ Saltati$/ }).click()
      const dialog = page.getByRole('dialog', { name: 'File saltati' })
      await dialog.locator('li').first().waitFor()
      const colours = await shotAndColours(browser, page, 'native-forced-colors-dialog', edgePoints('.modal-panel, .modal-panel .button'))
      assert.ok(Object.keys(colours).some((key) => key.startsWith('Chiudi')), 'the close button was looked at')
      assertEdges(colours)
      await page.keyboard.press('Escape')
      await dialog.waitFor({ state: 'detached' })

      await whileJobHeld(page, async () =>
        assertBarReadable(await shotAndColours(browser, page, 'native-forced-colors-progress-indeterminate', barPoints('.index-progress .progress-track')), 'indeterminate'),
      )
      assert.deepEqual(errors, [])
    } finally {
      await context.close()
    }
  })

  // With reduced motion nothing animates at all, and an indeterminate bar
  // stands still across its whole track, striped; without it, the bar sweeps.
  for (const reducedMotion of ['reduce', 'no-preference']) {
    test(`with ${reducedMotion} motion the indeterminate bars of a job and of a summary ${reducedMotion === 'reduce' ? 'stand still' : 'sweep'}`, async () => {
      const { page, context, errors } = await settledApp({ reducedMotion })
      // Under reduced motion no animation at all; otherwise the one sweep
      // that never ends (beside, perhaps, a short change of width).
      const animations = async () => {
        const running = await page.evaluate(() =>
          document.getAnimations().map((animation) => ({
            name: animation.animationName ?? animation.transitionProperty,
            iterations: animation.effect.getTiming().iterations,
          })),
        )
        return reducedMotion === 'reduce' ? running : running.filter(({ iterations }) => iterations === Infinity)
      }
      const expected = reducedMotion === 'reduce' ? [] : [{ name: 'progress-sweep', iterations: Infinity }]
      try {
        await whileJobHeld(page, async () => {
          assert.deepEqual(await animations(), expected, 'the job')
          if (reducedMotion === 'reduce') {
            const still = await page.locator('.index-progress .progress-fill').evaluate((fill) => {
              const track = fill.parentElement.getBoundingClientRect()
              const box = fill.getBoundingClientRect()
              return { spans: Math.abs(box.left - track.left) < 1 && Math.abs(box.right - track.right) < 1, y: Math.floor(box.top + box.height / 2) + window.scrollY, left: box.left, right: box.right }
            })
            assert.ok(still.spans, 'the still bar fills its track')
            // Stripes: along the middle of the bar, more than one colour.
            const xs = Array.from({ length: 24 }, (_, i) => Math.floor(still.left + 4 + i))
            const png = await page.screenshot({ path: join(screenshotDir, 'native-reduced-motion-progress-indeterminate.png'), fullPage: true })
            const colours = await pixelsAt(browser, png, xs.map((x) => [x, still.y]))
            assert.ok(colours.some((colour) => colourDistance(colour, colours[0]) >= 32), 'the still bar is striped')
          }
          assert.equal(await page.locator('.index-progress [role="progressbar"]').getAttribute('aria-valuenow'), null)
        })

        await page.getByRole('searchbox').fill('contratto')
        await page.getByRole('searchbox').press('Enter')
        await page.locator('.result-item').first().waitFor()
        const summary = await holdCalls(page, 'summarize_results')
        try {
          await button(page, 'Riassumi risultati').click()
          await summary.arrived
          await page.locator('.summary-track.indeterminate').waitFor()
          assert.deepEqual(await animations(), expected, 'the summary')
        } finally {
          await summary.release()
        }
        await page.locator('.summary-panel.complete').waitFor({ timeout: 60000 })
        assert.deepEqual(errors, [])
      } finally {
        await context.close()
      }
    })
  }
})
