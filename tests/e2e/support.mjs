// What the browser tests share: the loopback download server (embedding model,
// summary model, update manifest), fixture folders, the bridge-server process
// and Debian's Chromium driven through playwright-core.
import { spawn } from 'node:child_process'
import { once } from 'node:events'
import { existsSync, readFileSync, readdirSync } from 'node:fs'
import { copyFile, mkdir, mkdtemp, rm, symlink, utimes, writeFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

export const sourceDir = fileURLToPath(new URL('../..', import.meta.url))
export const binDir = process.env.QZ_BIN_DIR ?? join(sourceDir, 'build', 'default', 'bin')
// QZ_E2E_DIST runs the suite against another build of the page (say, the one
// before a change, to see a new test fail there).
export const distDir = process.env.QZ_E2E_DIST ?? join(sourceDir, 'web', 'dist')
export const embeddingFixtureDir = join(sourceDir, 'tests', 'fixtures', 'embedding-model')
export const extractionFixtureDir = join(sourceDir, 'tests', 'fixtures', 'extraction')

export const embeddingFolder = '02-embedding-model-qdrant-paraphrase-multilingual-minilm-l12-v2-onnx-q'
export const embeddingFiles = ['model_optimized.onnx', 'tokenizer.json', 'config.json', 'special_tokens_map.json', 'tokenizer_config.json']
export const summaryModelPath = '/01-summary-model-qwen2.5-1.5b-instruct-gguf/qwen2.5-1.5b-instruct-q4_k_m.gguf'
export const summaryModelName = 'qwen2.5-1.5b-instruct-q4_k_m.gguf'

// Why the suite cannot run here, or null.
export function missingPrerequisite() {
  if (!existsSync(join(distDir, 'index.html'))) return 'web/dist is absent: run `npm run build` in web/ first'
  if (!existsSync('/usr/bin/chromium')) return '/usr/bin/chromium is absent'
  return null
}

// playwright-core comes from the web page's own node_modules.
export function loadChromium() {
  const require = createRequire(join(sourceDir, 'web', 'package.json'))
  return require('playwright-core').chromium
}

export async function launchBrowser() {
  return loadChromium().launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  })
}

// `media` holds the user's display preferences the context emulates
// (`forcedColors`, `reducedMotion`, ...).
export async function openApp(browser, url, { locale = 'it-IT', width = 1100, height = 900, media = {} } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, locale, ...media })
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (error) => errors.push(error))
  const arrivals = new Map()
  heldArrivals.set(page, arrivals)
  await page.exposeFunction('qzCallHeld', (command) => arrivals.get(command)?.resolve())
  await page.addInitScript(installCallHooks)
  await page.goto(url)
  return { page, context, errors }
}

// The colours of a PNG screenshot at the given [x, y] points, each as
// [r, g, b], read in a page of their own.
export async function pixelsAt(browser, png, points) {
  const context = await browser.newContext()
  try {
    const page = await context.newPage()
    return await page.evaluate(
      async ({ data, points }) => {
        const image = new Image()
        image.src = `data:image/png;base64,${data}`
        await image.decode()
        const canvas = new OffscreenCanvas(image.width, image.height)
        const drawing = canvas.getContext('2d')
        drawing.drawImage(image, 0, 0)
        return points.map(([x, y]) => Array.from(drawing.getImageData(x, y, 1, 1).data.slice(0, 3)))
      },
      { data: png.toString('base64'), points },
    )
  } finally {
    await context.close()
  }
}

// How far apart two colours are: the largest difference of a channel.
export function colourDistance(a, b) {
  return Math.max(...a.map((channel, i) => Math.abs(channel - b[i])))
}

export function deferred() {
  let resolve
  const promise = new Promise((r) => (resolve = r))
  return { promise, resolve }
}

// Runs in the page before its scripts: once the bridge's shell object is put
// in place, its invoke first waits while the command's calls are held, and
// counts the answers each command has had. The hold is made inside the page,
// so a call made at any moment is either held or sent, never sent unseen; and
// it lasts only as long as the document.
function installCallHooks() {
  const holds = new Map()
  const answered = new Map()
  let shell
  window.__qzCalls = {
    hold(command) {
      if (!holds.has(command)) holds.set(command, { gates: [] })
    },
    release(command) {
      const hold = holds.get(command)
      holds.delete(command)
      for (const open of hold?.gates ?? []) open()
    },
    answered: (command) => answered.get(command) ?? 0,
  }
  Object.defineProperty(window, '__qzShell', {
    configurable: true,
    get: () => shell,
    set(value) {
      const invoke = value.invoke
      value.invoke = async function (command, args) {
        const hold = holds.get(command)
        if (hold) {
          window.qzCallHeld(command)
          await new Promise((open) => hold.gates.push(open))
        }
        try {
          return await invoke.call(this, command, args)
        } finally {
          answered.set(command, (answered.get(command) ?? 0) + 1)
        }
      }
      shell = value
    },
  })
}

// Resolves once the page's start-up (a page of openApp's) has read the
// library. That reading locks the controls for a moment, and a press that
// lands in it is lost: the first screen's button is pressed only after it.
export async function startUpRead(page) {
  await page.waitForFunction(() => window.__qzCalls.answered('load_state') > 0)
}

// For each page of openApp's, by command, the arrival its hold waits for.
const heldArrivals = new WeakMap()

// Holds the page's calls of `command` (a page of openApp's) from now until
// `release()`, which lets them go on to the native side; `arrived` resolves
// once one is held. Release it in a `finally`: a hold left standing would
// hold every later call of the command for as long as the document lasts.
export async function holdCalls(page, command) {
  const arrived = deferred()
  heldArrivals.get(page).set(command, arrived)
  await page.evaluate((name) => window.__qzCalls.hold(name), command)
  return {
    arrived: arrived.promise,
    // A page already closed has taken its holds with it.
    release: () => page.evaluate((name) => window.__qzCalls.release(name), command).catch(() => {}),
  }
}

// A gate that a response waits at halfway through its body.
export function gate() {
  const reached = deferred()
  const opened = deferred()
  return { reached: reached.promise, open: opened.resolve, arrive: reached.resolve, wait: opened.promise }
}

// A whole GGUF model of `size` bytes (64 at least): no metadata and one tensor
// of 8-bit integers filling the file after the 32-byte-aligned table, so the
// program keeps it as a downloaded summary model.
export function wholeGgufModel(size) {
  const model = Buffer.alloc(size, 0x5a)
  let at = model.write('GGUF', 0, 'latin1')
  at = model.writeUInt32LE(3, at)
  at = model.writeBigUInt64LE(1n, at) // tensors
  at = model.writeBigUInt64LE(0n, at) // metadata entries
  at = model.writeBigUInt64LE(7n, at)
  at += model.write('weights', at, 'latin1')
  at = model.writeUInt32LE(1, at) // dimensions
  at = model.writeBigUInt64LE(BigInt(size - 64), at)
  at = model.writeUInt32LE(24, at) // 8-bit integers
  at = model.writeBigUInt64LE(0n, at) // offset in the tensor data
  model.fill(0, at, 64)
  return model
}

// Serves the model downloads below /dl and the update manifest at /manifest.json.
// `holds` maps a file name to a gate() at which its body stops halfway.
export async function startDownloadServer({ holds = {}, manifest = null, summaryBytes = 256 * 1024 } = {}) {
  const summaryModel = wholeGgufModel(summaryBytes)
  const requests = []
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname
    requests.push(`${req.method} ${path}`)
    let body = null
    let name = null
    if (path === '/manifest.json' && manifest) body = Buffer.from(JSON.stringify(manifest))
    else if (path === `/dl${summaryModelPath}`) {
      body = summaryModel
      name = summaryModelName
    } else if (path.startsWith(`/dl/${embeddingFolder}/`)) {
      name = path.slice(`/dl/${embeddingFolder}/`.length)
      if (embeddingFiles.includes(name)) body = readFileSync(join(embeddingFixtureDir, name))
    }
    if (!body) {
      res.writeHead(404).end()
      return
    }
    res.writeHead(200, { 'content-length': body.length, 'content-type': 'application/octet-stream' })
    if (req.method === 'HEAD') {
      res.end()
      return
    }
    const held = holds[name]
    if (!held) {
      res.end(body)
      return
    }
    // Half the body, then a byte now and then until the gate opens: the
    // transfer stays alive and keeps producing progress events meanwhile.
    let sent = Math.floor(body.length / 2)
    res.write(body.subarray(0, sent))
    held.arrive()
    let open = false
    held.wait.then(() => (open = true))
    while (!open && sent < body.length - 1) {
      res.write(body.subarray(sent, sent + 1))
      sent += 1
      await Promise.race([held.wait, new Promise((r) => setTimeout(r, 250))])
    }
    await held.wait
    res.end(body.subarray(sent))
  })
  server.listen(0, '127.0.0.1')
  await once(server, 'listening')
  const origin = `http://127.0.0.1:${server.address().port}`
  return {
    downloadBase: `${origin}/dl`,
    manifestUrl: `${origin}/manifest.json`,
    requests,
    close: () => {
      server.closeAllConnections()
      return new Promise((r) => server.close(r))
    },
  }
}

export async function tempDir(prefix) {
  return mkdtemp(join(tmpdir(), `qz-e2e-${prefix}-`))
}

// The files are dated a minute back: a file read within the second of its
// last change is read again by the next sync, and a test that indexes at
// once would otherwise see every file taken up again.
export async function writeFiles(dir, files) {
  await mkdir(dir, { recursive: true })
  const aMinuteAgo = new Date(Date.now() - 60_000)
  for (const [name, content] of Object.entries(files)) {
    await mkdir(join(dir, name, '..'), { recursive: true })
    await writeFile(join(dir, name), content)
    await utimes(join(dir, name), aMinuteAgo, aMinuteAgo)
  }
}

// Puts the fixture model where a data folder's program looks for it, so a job
// needs no download.
export async function placeEmbeddingModel(dataDir) {
  const dir = join(dataDir, 'models', 'orvandale', embeddingFolder)
  await mkdir(dir, { recursive: true })
  for (const name of embeddingFiles) await copyFile(join(embeddingFixtureDir, name), join(dir, name))
}

export async function placeSummaryModel(dataDir) {
  const dir = join(dataDir, 'models', 'summary')
  await mkdir(dir, { recursive: true })
  await writeFile(join(dir, summaryModelName), wholeGgufModel(4096))
}

// A folder holding "llama-server" (the stand-in) and its script; the bridge is
// told it is its executable folder, which is where the program looks first.
export async function llamaFolder(root, script) {
  const dir = join(root, 'exe')
  await mkdir(dir, { recursive: true })
  await symlink(join(binDir, 'fake-llama-server'), join(dir, 'llama-server'))
  const scriptPath = join(dir, 'fake-llama-script.json')
  await writeFile(scriptPath, JSON.stringify(script))
  return { dir, scriptPath }
}

// `holdWriteLock` takes the database's write lock before the setup hook starts
// its sync; `writeLock(false)` releases it, `writeLock(true)` takes it again.
export async function startBridge({ dataDir, folder = null, downloadBase, manifestUrl, executableDir, holdWriteLock = false, env = {} }) {
  for (const tool of ['bridge-server', 'fake-llama-server'])
    if (!existsSync(join(binDir, tool))) throw new Error(`${join(binDir, tool)} is absent: build the ${tool} target first`)
  const args = ['--data-dir', dataDir, '--record-opens', '--dist', distDir]
  if (holdWriteLock) args.push('--hold-write-lock')
  if (folder) args.push('--folder', folder)
  if (downloadBase) args.push('--download-base', downloadBase)
  if (manifestUrl) args.push('--manifest-url', manifestUrl)
  if (executableDir) args.push('--executable-dir', executableDir)
  const child = spawn(join(binDir, 'bridge-server'), args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'inherit'] })
  const exited = once(child, 'exit')
  let output = ''
  const port = await new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      output += chunk
      const match = /listening (\d+)/.exec(output)
      if (match) resolve(Number(match[1]))
    })
    child.on('exit', (code) => reject(new Error(`bridge-server ended with ${code} before listening`)))
  })
  const url = `http://127.0.0.1:${port}/`
  const get = async (path) => (await fetch(new URL(path, url))).json()
  const post = async (path, body) =>
    (await fetch(new URL(path, url), { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) })).json()
  return {
    url,
    pid: child.pid,
    exited,
    invoke: (command, args = {}) => post('/__qz/invoke', { command, args }),
    setFolder: (path) => post('/__qz/folder', { folder: path }),
    async writeLock(held) {
      const answer = await post('/__qz/write-lock', { held })
      if ('err' in answer) throw new Error(`write lock: ${answer.err}`)
    },
    openedUrls: () => get('/__qz/opened-urls'),
    openedDocuments: () => get('/__qz/opened-documents'),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM')
      return exited
    },
  }
}

// The status of the index job once none runs, waiting at most `limitMs`.
export function jobEnded(bridge, what, limitMs = 60000) {
  return until(async () => {
    const status = (await bridge.invoke('index_job_status')).ok
    return status.running ? null : status
  }, what, limitMs)
}

// Chooses `folder` and indexes it through the native side, as the page would.
export async function indexFolder(bridge, folder) {
  const chosen = await bridge.invoke('set_directory', { path: folder })
  if (!chosen.ok) throw new Error(`set_directory ${folder}: ${JSON.stringify(chosen.err)}`)
  const started = await bridge.invoke('start_indexing')
  if (!started.ok) throw new Error(`start_indexing: ${JSON.stringify(started.err)}`)
  const ended = await jobEnded(bridge, `the index of ${folder}`, 120000)
  if (ended.phase !== 'complete') throw new Error(`the index of ${folder} ended ${ended.phase} (${ended.error_code})`)
}

// Child processes of `pid` whose command name is `name` (from /proc).
export function childrenNamed(pid, name) {
  const found = []
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8')
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'))
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      if (ppid === pid && comm === name) found.push(Number(entry))
    } catch {
      // The process ended while the list was read.
    }
  }
  return found
}

export function processAlive(pid) {
  try {
    process.kill(pid, 0)
    return true
  } catch {
    return false
  }
}

export async function removeDir(dir) {
  await rm(dir, { recursive: true, force: true })
}

// Polls `check` until it answers a truthy value (the tests' waits are for
// states, never for durations).
export async function until(check, what, limitMs = 60000) {
  const start = Date.now()
  for (;;) {
    const value = await check()
    if (value) return value
    if (Date.now() - start > limitMs) throw new Error(`gave up waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}
