import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick, ref } from 'vue'
import { createJobStatus } from '../useJobStatus'
import { createSearch, type Search } from '../useSearch'
import { createSummary } from '../useSummary'
import { createPageState } from '../usePageState'
import { translate } from '../../lib/translate'
import type { Language, TextKey } from '../../lib/texts'
import { deferred, installShell, removeShell, type FakeShell } from '../../__tests__/support/fakeShell'
import { result } from '../../__tests__/support/records'
import type { SearchPage, SearchResult, SummaryModelStatus } from '../../lib/records'

const t = (key: TextKey, values?: Record<string, string | number | null | undefined>) => translate('en', key, values)

const missing: SummaryModelStatus = { downloaded: false, runtime_available: true, server_ready: false }
const stopped: SummaryModelStatus = { downloaded: true, runtime_available: true, server_ready: false }
const ready: SummaryModelStatus = { downloaded: true, runtime_available: true, server_ready: true }

let fake: FakeShell
let ctx: ReturnType<typeof setup>
let modelStatuses: SummaryModelStatus[]

function setup() {
  const page = createPageState(t)
  const revealProgress = vi.fn()
  const search = {
    resultList: ref<SearchResult[]>([result(1, 2), result(2)]),
    activeQuery: ref('contratto'),
    queryText: ref('contratto'),
  }
  const language = ref<Language>('it')
  const summary = createSummary(page, { revealProgress }, search, language)
  return { page, revealProgress, search, language, summary }
}

// Each model-status call takes the next answer; the last one repeats.
const nextStatus = () => (modelStatuses.length > 1 ? modelStatuses.shift()! : modelStatuses[0])

beforeEach(() => {
  modelStatuses = [ready]
  fake = installShell({
    summary_model_status: () => nextStatus(),
    start_summary_server: () => ready,
    download_summary_model: () => stopped,
    summarize_results: () => ({ summary: 'Il contratto scade.' }),
  })
  ctx = setup()
})

afterEach(removeShell)

describe('warm-up', () => {
  it('starts the server once for overlapping calls, showing the progress panel meanwhile', async () => {
    modelStatuses = [stopped]
    const server = deferred<SummaryModelStatus>()
    fake.handlers.start_summary_server = () => server.promise
    const first = ctx.summary.warmUpSummaryEngine()
    expect(ctx.summary.warmUpSummaryEngine()).toBe(first)
    await vi.waitFor(() => expect(ctx.summary.summaryEngineState.value).toBe('starting'))
    expect(ctx.revealProgress).toHaveBeenCalled()
    expect(t(ctx.summary.buttonLabel.value as TextKey)).toBe('Preparing the summary engine')
    server.resolve(ready)
    await first
    expect(ctx.summary.summaryEngineState.value).toBe('ready')
    expect(fake.callsOf('start_summary_server')).toHaveLength(1)
    // Once it has ended, the next call starts a new warm-up.
    await ctx.summary.warmUpSummaryEngine()
    expect(fake.callsOf('summary_model_status')).toHaveLength(2)
  })

  it.each([
    ['the model is missing', missing, 'idle'],
    ['the runtime is missing', { downloaded: true, runtime_available: false, server_ready: false }, 'idle'],
    ['the server already answers', ready, 'ready'],
  ])('starts nothing when %s', async (_name, answer, engine) => {
    modelStatuses = [answer]
    await ctx.summary.warmUpSummaryEngine()
    expect(ctx.summary.summaryEngineState.value).toBe(engine)
    expect(fake.callsOf('start_summary_server')).toHaveLength(0)
    expect(ctx.revealProgress).not.toHaveBeenCalled()
  })

  it('reports a failed start in the alert and stays failed', async () => {
    modelStatuses = [stopped]
    fake.handlers.start_summary_server = () => Promise.reject({ code: 'summary_generation_timeout' })
    await expect(ctx.summary.warmUpSummaryEngine()).resolves.toBeUndefined()
    expect(ctx.summary.summaryEngineState.value).toBe('failed')
    expect(ctx.page.alert.value).toEqual({ type: 'error', message: t('summaryTimeoutDescription') })
  })
})

describe('requestSummary', () => {
  it('goes straight to generating when the server is ready, in the page language, with every result', async () => {
    const answer = deferred<{ summary: string }>()
    fake.handlers.summarize_results = () => answer.promise
    ctx.language.value = 'en'
    const request = ctx.summary.requestSummary()
    await vi.waitFor(() => expect(ctx.summary.summaryState.value).toBe('generating'))
    expect(ctx.summary.summaryBusy.value).toBe(true)
    expect(ctx.summary.indeterminate.value).toBe(true)
    answer.resolve({ summary: 'Line one.\nLine two.' })
    await request
    expect(ctx.summary.summaryState.value).toBe('complete')
    expect(ctx.summary.summaryText.value).toBe('Line one.\nLine two.')
    expect(ctx.page.announcement.value.message).toBe('Summary ready')
    const [args] = fake.callsOf('summarize_results')
    expect(args).toEqual({ query: 'contratto', language: 'en', results: [result(1, 2), result(2)] })
    expect(ctx.page.busy.value).toBe(false)
  })

  it('downloads a missing model with its progress, then prepares the engine and generates', async () => {
    modelStatuses = [missing, stopped]
    const download = deferred<SummaryModelStatus>()
    fake.handlers.download_summary_model = () => download.promise
    const request = ctx.summary.requestSummary()
    await vi.waitFor(() => expect(fake.callsOf('download_summary_model')).toHaveLength(1))
    expect(ctx.summary.summaryState.value).toBe('downloading')
    expect(ctx.summary.indeterminate.value).toBe(true)
    ctx.summary.onDownloadProgress({ downloaded_bytes: 10, total_bytes: 40, percent: 25 })
    expect(ctx.summary.progressText.value).toBe('25% downloaded')
    expect(ctx.summary.progressWidth.value).toBe('25%')
    ctx.summary.onDownloadProgress({ downloaded_bytes: 20, total_bytes: null, percent: null })
    expect(ctx.summary.indeterminate.value).toBe(true)
    expect(ctx.summary.progressText.value).toBe('')
    download.resolve(stopped)
    await request
    expect(fake.commandsCalled()).toEqual([
      'summary_model_status',
      'download_summary_model',
      'summary_model_status',
      'summary_model_status',
      'start_summary_server',
      'summarize_results',
    ])
    expect(ctx.summary.summaryState.value).toBe('complete')
    expect(ctx.summary.summaryDownloadPercent.value).toBeNull()
  })

  it('ignores download progress outside the downloading state', () => {
    ctx.summary.onDownloadProgress({ downloaded_bytes: 1, total_bytes: 2, percent: 50 })
    expect(ctx.summary.summaryDownloadPercent.value).toBeNull()
  })

  it.each([
    ['no runtime: fails at once without a download', [{ downloaded: false, runtime_available: false, server_ready: false }], {}, t('summaryErrorDescription'), ['summary_model_status']],
    ['the model still missing after the download', [missing], {}, t('summaryErrorDescription'), ['summary_model_status', 'download_summary_model', 'summary_model_status']],
    ['a generation timeout', [ready], { summarize_results: () => Promise.reject({ code: 'summary_generation_timeout' }) }, t('summaryTimeoutDescription'), ['summary_model_status', 'summarize_results']],
    ['a plain text failure', [ready], { summarize_results: () => Promise.reject('invalid args `results`') }, 'invalid args `results`', ['summary_model_status', 'summarize_results']],
  ])('%s', async (_name, statuses, handlers, description, commands) => {
    modelStatuses = statuses as SummaryModelStatus[]
    Object.assign(fake.handlers, handlers)
    await ctx.summary.requestSummary()
    expect(ctx.summary.summaryState.value).toBe('failed')
    expect(ctx.summary.description.value).toBe(description)
    expect(ctx.summary.title.value).toBe('Summary unavailable')
    // No alert: the panel's failure is what a screen reader is told.
    expect(ctx.page.announcement.value.message).toBe(`Summary unavailable: ${description}`)
    expect(fake.commandsCalled()).toEqual(commands)
    expect(ctx.page.alert.value.message).toBe('')
  })

  it('shows both the warm-up alert and the panel failure when the engine cannot start', async () => {
    modelStatuses = [stopped]
    fake.handlers.start_summary_server = () => Promise.reject({ code: 'runtime_error', message: 'spawn failed' })
    await ctx.summary.requestSummary()
    expect(ctx.summary.summaryEngineState.value).toBe('failed')
    expect(ctx.page.alert.value).toEqual({ type: 'error', message: 'Runtime error.' })
    expect(ctx.summary.summaryState.value).toBe('failed')
    expect(ctx.summary.description.value).toBe(t('summaryErrorDescription'))
    expect(fake.commandsCalled()).not.toContain('summarize_results')
  })

  it('fails when the started server does not report ready', async () => {
    modelStatuses = [stopped]
    fake.handlers.start_summary_server = () => stopped
    await ctx.summary.requestSummary()
    expect(ctx.summary.summaryEngineState.value).toBe('failed')
    expect(ctx.summary.summaryState.value).toBe('failed')
    expect(ctx.page.alert.value.message).toBe('')
  })

  it('does nothing without results or while the engine starts', async () => {
    ctx.search.resultList.value = []
    await ctx.summary.requestSummary()
    ctx.search.resultList.value = [result(1)]
    ctx.summary.summaryEngineState.value = 'starting'
    await ctx.summary.requestSummary()
    expect(fake.calls).toEqual([])
  })

  it('drops an answer that arrives after the results it was made for were replaced', async () => {
    const answer = deferred<{ summary: string }>()
    fake.handlers.summarize_results = () => answer.promise
    const request = ctx.summary.requestSummary()
    await vi.waitFor(() => expect(fake.callsOf('summarize_results')).toHaveLength(1))
    ctx.summary.resetSummary()
    answer.resolve({ summary: 'for the old results' })
    await request
    expect(ctx.summary.summaryState.value).toBe('idle')
    expect(ctx.summary.summaryText.value).toBe('')
    expect(ctx.page.announcement.value.serial).toBe(0)
  })
})

describe('the summary follows the results shown', () => {
  const searchPage = (ids: number[], offset: number): SearchPage => ({
    results: ids.map((id) => result(id)),
    total: 10,
    limit: 8,
    offset,
    has_more: offset + ids.length < 10,
  })

  // A summary made from the first page, with a real search beside it.
  async function summarized() {
    fake.handlers.search_documents = (args) => (args.offset === 0 ? searchPage([1, 2, 3, 4, 5, 6, 7, 8], 0) : searchPage([9, 10], 8))
    const page = createPageState(t)
    page.applyLibraryState({ embedded_chunks: 4 })
    const search = createSearch(page, createJobStatus())
    const summary = createSummary(page, { revealProgress: vi.fn() }, search, ref<Language>('it'))
    search.queryText.value = 'contratto'
    await search.submitSearch()
    await summary.requestSummary()
    expect(summary.summaryState.value).toBe('complete')
    return { search, summary }
  }

  it.each([
    ['a new search', 'idle', (search: Search) => search.submitSearch()],
    ['more results', 'idle', (search: Search) => search.fetchMoreResults()],
    ['the search box emptied', 'idle', async (search: Search) => {
      search.queryText.value = ''
      await nextTick()
    }],
    ['a blank search submitted', 'idle', (search: Search) => {
      search.queryText.value = '   '
      return search.submitSearch()
    }],
    ['a failed search', 'complete', (search: Search) => {
      fake.handlers.search_documents = () => Promise.reject({ code: 'runtime_error' })
      return search.submitSearch()
    }],
  ])('%s leaves it %s', async (_name, state, action) => {
    const { search, summary } = await summarized()
    await action(search)
    expect(summary.summaryState.value).toBe(state)
    expect(summary.summaryText.value).toBe(state === 'idle' ? '' : 'Il contratto scade.')
  })
})
