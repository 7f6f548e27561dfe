// The real window under Xvfb: the program on a fresh home whose models folder
// already holds the fixture model and whose library already names the fixture
// folder (stored beforehand through the command harness, the same commands the
// page uses). The shell's test-script hook then presses the index button and
// searches like a person would; the shell's call trace shows the answers.
// Leaves a screenshot of the results in the build folder for a look by eye.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFile, spawn } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import { mkdir } from 'node:fs/promises'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { fixtureFiles } from './documents.mjs'
import { binDir, missingPrerequisite, placeEmbeddingModel, removeDir, tempDir, until, writeFiles } from './support.mjs'

const run = promisify(execFile)

function missingWindowPrerequisite() {
  const basic = missingPrerequisite()
  if (basic) return basic
  for (const tool of ['/usr/bin/Xvfb', '/usr/bin/import']) if (!existsSync(tool)) return `${tool} is absent`
  for (const tool of ['quillmere-zaro', 'command-harness'])
    if (!existsSync(join(binDir, tool))) return `${join(binDir, tool)} is absent: build the ${tool} target first`
  return null
}

// Runs in the page once it has loaded, as the person at the window (in
// whichever language the page chose from the system's).
const pageScript = `(async () => {
  const until = async (find) => { for (;;) { const found = find(); if (found) return found; await new Promise((r) => setTimeout(r, 100)) } }
  const reindex = await until(() => { const b = document.querySelector('.side-panel button.primary'); return b && !b.disabled ? b : null })
  reindex.click()
  await until(() => document.querySelector('.alert.success'))
  const box = await until(() => { const b = document.querySelector('input[type=search]'); return b && !b.disabled ? b : null })
  box.value = 'contratto di locazione'
  box.dispatchEvent(new Event('input', { bubbles: true }))
  await until(() => !document.querySelector('.search-form button[type=submit]').disabled)
  box.form.requestSubmit()
  // Tell the test once the cards are on screen: a name no command takes is
  // answered by the shell itself, and the trace shows it.
  await until(() => document.querySelectorAll('.result-item').length >= 8)
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
  window.__qzShell.invoke('e2e-results-shown').catch(() => {})
})()`

const skip = missingWindowPrerequisite()

describe('the desktop window', { skip: skip ?? false }, () => {
  let root, xvfb, display, app

  before(async () => {
    root = await tempDir('window')
    const folder = join(root, 'Documenti')
    await writeFiles(folder, fixtureFiles())
    const dataDir = join(root, 'xdg', 'orvandale', 'Quillmere Zaro', 'data')
    await mkdir(dataDir, { recursive: true })
    await placeEmbeddingModel(dataDir)
    const harness = spawn(join(binDir, 'command-harness'), ['--data-dir', dataDir], { stdio: ['pipe', 'pipe', 'inherit'] })
    harness.stdin.end(JSON.stringify({ command: 'set_directory', args: { path: folder } }) + '\n')
    let out = ''
    harness.stdout.on('data', (c) => (out += c))
    await new Promise((resolve) => harness.on('exit', resolve))
    assert.match(out, /^\{"ok":\{"selected_directory":/, out)

    xvfb = spawn('/usr/bin/Xvfb', ['-displayfd', '3', '-screen', '0', '1280x900x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] })
    display = await new Promise((resolve) => xvfb.stdio[3].on('data', (c) => resolve(`:${String(c).trim()}`)))
    app = spawn(join(binDir, 'quillmere-zaro'), [], {
      env: {
        ...process.env,
        DISPLAY: display,
        WAYLAND_DISPLAY: '',
        HOME: root,
        XDG_DATA_HOME: join(root, 'xdg'),
        // No session bus: on a desktop the launch would otherwise hand over
        // to a copy of the program already running there.
        DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(root, 'no-session-bus')}`,
        QZ_SHELL_TRACE: join(root, 'trace.txt'),
        QZ_SHELL_TEST_SCRIPT: pageScript,
      },
      stdio: ['ignore', 'inherit', 'inherit'],
    })
  })

  after(async () => {
    app?.kill('SIGTERM')
    xvfb?.kill('SIGTERM')
    if (root) await removeDir(root)
  })

  test('indexes the chosen folder and shows search results', async () => {
    const trace = () => (existsSync(join(root, 'trace.txt')) ? readFileSync(join(root, 'trace.txt'), 'utf8') : '')
    await until(() => /answer search_documents ok \{"results":\[\{/.test(trace()), 'search results in the window', 120000)
    const answer = JSON.parse(/answer search_documents ok (.*)/.exec(trace())[1])
    assert.ok(answer.total >= 8, `total ${answer.total}`)
    assert.ok(answer.results.every((r) => /^(lettera-\d\d\.md|contratto-completo\.txt)$/.test(r.filename)))
    // The cards are in the page and painted: keep a picture for a look by eye.
    await until(() => trace().includes('answer e2e-results-shown err'), 'the result cards', 30000)
    const shot = join(binDir, '..', 'e2e-window-results.png')
    await until(async () => {
      await run('/usr/bin/import', ['-display', display, '-window', 'root', shot])
      return existsSync(shot)
    }, 'a screenshot')
    assert.equal(app.exitCode, null, 'the window is still open')
  })
})
