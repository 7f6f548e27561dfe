// Serves the built page on a loopback port and drives it in Debian's Chromium,
// with a scripted stand-in for the desktop shell's `window.__qzShell`.
import { createServer } from 'node:http'
import { readFile } from 'node:fs/promises'
import { createRequire } from 'node:module'
import { extname, join, normalize } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = fileURLToPath(new URL('.', import.meta.url))
export const distDir = join(here, '..', 'dist')
export const screenshotDir = join(here, 'screenshots')

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' }

export async function startServer() {
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname
    const file = normalize(join(distDir, path === '/' ? 'index.html' : path))
    if (!file.startsWith(distDir)) {
      res.writeHead(403).end()
      return
    }
    try {
      const body = await readFile(file)
      res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' }).end(body)
    } catch {
      res.writeHead(404).end()
    }
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) }
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  })
}

// Runs inside the page before its scripts. `config.commands` maps a command to
// its answers: a list is served in order and its last entry repeats; an entry
// {error} rejects with that value, {hold: true, value} waits for release().
// `config.job` is a list of job statuses that start_indexing begins and
// advanceJob() steps through; index_job_status answers the current one.
function installShell(config) {
  const calls = []
  const listeners = new Map()
  const held = new Map()
  const counters = new Map()
  let jobStep = -1
  const test = {
    calls,
    openedUrls: [],
    dialogAnswer: config.dialogAnswer ?? null,
    advanceJob() {
      jobStep = Math.min(jobStep + 1, config.job.length - 1)
    },
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler({ payload })
    },
    release(command) {
      const resolve = held.get(command)
      held.delete(command)
      if (resolve) resolve()
    },
    isHeld: (command) => held.has(command),
  }
  function answerFor(command) {
    const entry = config.commands[command]
    if (entry === undefined) return { error: `unscripted command ${command}` }
    if (!Array.isArray(entry)) return entry
    const n = counters.get(command) ?? 0
    counters.set(command, n + 1)
    return entry[Math.min(n, entry.length - 1)]
  }
  window.__qzTest = test
  window.__qzShell = {
    async invoke(command, args) {
      calls.push({ command, args: JSON.parse(JSON.stringify(args)) })
      if (config.job && command === 'start_indexing') {
        jobStep = 0
        return config.job[0]
      }
      if (config.job && command === 'index_job_status' && jobStep >= 0) return config.job[jobStep]
      if (command === 'search_documents' && config.searchPages) {
        const page = config.searchPages[String(args.offset)]
        if (page) return page
      }
      const answer = answerFor(command)
      if (answer && answer.hold) await new Promise((resolve) => held.set(command, resolve))
      if (answer && 'error' in answer) throw answer.error
      return answer && 'value' in answer ? answer.value : answer
    },
    async listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set())
      listeners.get(event).add(handler)
      return () => listeners.get(event).delete(handler)
    },
    async openFolderDialog() {
      return test.dialogAnswer
    },
    async openUrl(url) {
      test.openedUrls.push(url)
    },
  }
}

export async function openPage(browser, baseUrl, { shell, width = 1100, height = 900, locale = 'it-IT' } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, locale })
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (error) => errors.push(error))
  if (shell) await page.addInitScript(`(${installShell.toString()})(${JSON.stringify(shell)})`)
  await page.goto(baseUrl)
  return { page, context, errors }
}

export function calls(page, command) {
  return page.evaluate((name) => window.__qzTest.calls.filter((c) => c.command === name), command)
}

// Chromium's own accessibility tree, as a screen reader receives it: the nodes of
// one role that are not ignored, each with its name, description and value
// (absent when the node exposes none).
export async function accessibleNodes(page, role) {
  const cdp = await page.context().newCDPSession(page)
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree')
    return nodes
      .filter((node) => !node.ignored && node.role?.value === role)
      .map((node) => ({
        name: node.name?.value ?? '',
        description: node.description?.value,
        value: node.value?.value,
      }))
  } finally {
    await cdp.detach()
  }
}

const axeScript = createRequire(import.meta.url).resolve('axe-core/axe.min.js')

// axe-core's findings on the page as it stands, all rules, keeping those of
// impact serious or critical: each rule's id and the elements it names.
export async function seriousAxeViolations(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: axeScript })
  const { violations } = await page.evaluate(() => window.axe.run(document))
  return violations
    .filter((violation) => violation.impact === 'serious' || violation.impact === 'critical')
    .map((violation) => ({ rule: violation.id, elements: violation.nodes.map((node) => node.target.join(' ')) }))
}
