import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { createIndexJobs, type IndexJobDeps } from '../useIndexJobs'
import { createJobStatus } from '../useJobStatus'
import { createPageState } from '../usePageState'
import { createProgressVisibility } from '../useProgressVisibility'
import { translate } from '../../lib/translate'
import type { TextKey } from '../../lib/texts'
import { deferred, installShell, removeShell, type FakeShell } from '../../__tests__/support/fakeShell'
import { library, status, summary } from '../../__tests__/support/records'
import type { IndexJobStatus } from '../../lib/records'

const t = (key: TextKey, values?: Record<string, string | number | null | undefined>) => translate('en', key, values)

function setup() {
  const page = createPageState(t)
  const deps = {
    clearSearch: vi.fn(),
    clearExpanded: vi.fn(),
    emptyLists: vi.fn(),
    reloadOpenLists: vi.fn(async () => {}),
    warmUpSummaryEngine: vi.fn(async () => {}),
    engineStarting: vi.fn(() => false),
  } satisfies IndexJobDeps
  const job = createIndexJobs(page, createJobStatus(), createProgressVisibility(), deps)
  page.applyLibraryState(library({ selected_directory: '/docs' }))
  return { page, deps, job }
}

let fake: FakeShell
let current: IndexJobStatus
let ctx: ReturnType<typeof setup>

beforeEach(() => {
  vi.useFakeTimers()
  current = status()
  fake = installShell({
    index_job_status: () => current,
    load_state: () => library({ selected_directory: '/docs', total_documents: 4 }),
  })
  ctx = setup()
})

afterEach(() => {
  ctx.job.dispose()
  vi.useRealTimers()
  removeShell()
})

const running = (over: Partial<IndexJobStatus> = {}) => status({ running: true, operation: 'full', phase: 'indexing', ...over })
const finished = (over: Partial<IndexJobStatus> = {}) => status({ operation: 'sync', phase: 'complete', summary: summary(), ...over })
const polls = () => fake.callsOf('index_job_status').length

describe('polling', () => {
  it('polls every 700 ms while a job runs and stops at the first answer that is not running', async () => {
    current = running()
    await ctx.job.handleJobStatus(current)
    await vi.advanceTimersByTimeAsync(700 * 3)
    expect(polls()).toBe(3)
    current = status({ operation: 'full', phase: 'failed', error_code: 'embedding_unavailable' })
    await vi.advanceTimersByTimeAsync(700)
    await vi.advanceTimersByTimeAsync(700 * 3)
    expect(polls()).toBe(4)
  })

  it('keeps one poll in flight whichever timer ticks, and a failed poll is silent', async () => {
    const slow = deferred<IndexJobStatus>()
    fake.handlers.index_job_status = () => slow.promise
    ctx.job.startSlowPoll()
    ctx.job.startFastPoll()
    await vi.advanceTimersByTimeAsync(5000)
    expect(polls()).toBe(1)
    slow.reject({ code: 'runtime_error' })
    await flushPromises()
    fake.handlers.index_job_status = () => current
    await vi.advanceTimersByTimeAsync(700)
    expect(polls()).toBe(2)
    expect(ctx.page.alert.value.message).toBe('')
  })
})

describe('announcing a finished job', () => {
  it('announces once: reloads the state and open lists, shows the text, warms up, hides after 60 s', async () => {
    await ctx.job.handleJobStatus(running({ operation: 'sync' }))
    current = finished()
    await ctx.job.pollJobStatus()
    expect(ctx.page.libraryState.value.total_documents).toBe(4)
    expect(ctx.deps.reloadOpenLists).toHaveBeenCalledTimes(1)
    expect(ctx.page.alert.value).toEqual({
      type: 'success',
      message: 'Index updated: 3 files indexed, 2 removed, 1 read with OCR, 1 not readable, 0 skipped.',
    })
    expect(ctx.page.announcement.value.message).toBe(ctx.page.alert.value.message)
    expect(ctx.deps.warmUpSummaryEngine).toHaveBeenCalledTimes(1)
    expect(ctx.job.progressShown.value).toBe(true)

    await vi.advanceTimersByTimeAsync(59_999)
    expect(ctx.job.progressHidden.value).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(ctx.job.progressHidden.value).toBe(true)
    expect(ctx.job.progressShown.value).toBe(false)

    // The slow poll keeps seeing the same finished job: nothing comes back.
    await ctx.job.pollJobStatus()
    expect(ctx.job.progressHidden.value).toBe(true)
    expect(fake.callsOf('load_state')).toHaveLength(1)
  })

  it('announces a new job with the same counts once a running answer came between', async () => {
    await ctx.job.handleJobStatus(finished({ operation: 'full' }))
    expect(ctx.page.alert.value.message).toBe('Index ready. You can search the selected documents.')
    ctx.page.showAlert('info', '')
    await ctx.job.handleJobStatus(finished({ operation: 'full' }))
    expect(ctx.page.alert.value.message).toBe('')
    await ctx.job.handleJobStatus(running())
    await ctx.job.handleJobStatus(finished({ operation: 'full' }))
    expect(ctx.page.alert.value.message).toBe('Index ready. You can search the selected documents.')
    expect(fake.callsOf('load_state')).toHaveLength(2)
  })

  it('ends the announcement when the state cannot be reloaded, and never repeats it', async () => {
    fake.handlers.load_state = () => Promise.reject({ code: 'runtime_error', message: 'database is locked' })
    current = finished()
    await ctx.job.pollJobStatus()
    expect(ctx.page.alert.value.message).toBe('')
    expect(ctx.deps.reloadOpenLists).not.toHaveBeenCalled()
    expect(ctx.deps.warmUpSummaryEngine).not.toHaveBeenCalled()
    await expect(ctx.job.handleJobStatus(finished())).resolves.toBeUndefined()
    expect(fake.callsOf('load_state')).toHaveLength(1)
  })
})

describe('jobs that end without a summary', () => {
  it('shows the failure of a job it saw running, and keeps the failed panel', async () => {
    await ctx.job.handleJobStatus(running())
    await ctx.job.handleJobStatus(status({ operation: 'full', phase: 'failed', error_code: 'embedding_unavailable' }))
    expect(ctx.page.alert.value).toEqual({ type: 'error', message: t('errorEmbeddingUnavailable') })
    expect(ctx.job.progress.value.title).toBe('Indexing stopped')
    await vi.advanceTimersByTimeAsync(120_000)
    expect(ctx.job.progressShown.value).toBe(true)
  })

  it('shows a job already failed when first seen without an alert', async () => {
    await ctx.job.handleJobStatus(status({ operation: 'full', phase: 'failed', error_code: 'runtime_error' }))
    expect(ctx.page.alert.value.message).toBe('')
    expect(ctx.job.progressShown.value).toBe(true)
  })

  it('warms up after a sync that found nothing to do, without an alert', async () => {
    await ctx.job.handleJobStatus(running({ operation: 'sync', phase: 'scanning' }))
    await ctx.job.handleJobStatus(status({ operation: 'sync', phase: 'idle' }))
    expect(ctx.deps.warmUpSummaryEngine).toHaveBeenCalledTimes(1)
    expect(ctx.page.alert.value.message).toBe('')
    expect(ctx.job.progressShown.value).toBe(false)
  })

  it('reads the library again when a sync it saw running ends with nothing to do', async () => {
    // That sync may stand in the place of a job that ended unseen between two
    // polls (the watcher's, or the one begun at start-up): its writes are shown.
    await ctx.job.handleJobStatus(running({ operation: 'sync', phase: 'scanning' }))
    await ctx.job.handleJobStatus(status({ operation: 'sync', phase: 'idle' }))
    expect(fake.callsOf('load_state')).toHaveLength(1)
    expect(ctx.page.libraryState.value.total_documents).toBe(4)
    // An idle status it did not see begin, and a failed reading, change nothing.
    await ctx.job.handleJobStatus(status({ operation: 'sync', phase: 'idle' }))
    expect(fake.callsOf('load_state')).toHaveLength(1)
    fake.handlers.load_state = () => Promise.reject({ code: 'runtime_error', message: 'database is locked' })
    await ctx.job.handleJobStatus(running({ operation: 'sync', phase: 'scanning' }))
    await ctx.job.handleJobStatus(status({ operation: 'sync', phase: 'idle' }))
    expect(ctx.page.libraryState.value.total_documents).toBe(4)
    expect(ctx.page.alert.value.message).toBe('')
  })

  it('forgets a complete status without summary that it never saw running', async () => {
    await ctx.job.handleJobStatus(status({ operation: 'sync', phase: 'complete', processed_files: 3 }))
    expect(ctx.job.jobStatus.value).toEqual(status())
  })
})

describe('embedding download percentage', () => {
  it('follows events only while a running job prepares the model', async () => {
    ctx.job.onEmbeddingProgress({ downloaded_bytes: 1, total_bytes: 2, percent: 50 })
    expect(ctx.job.embeddingDownloadPercent.value).toBeNull()
    await ctx.job.handleJobStatus(running({ phase: 'preparing_model' }))
    ctx.job.onEmbeddingProgress({ downloaded_bytes: 1, total_bytes: 2, percent: 50.5 })
    expect(ctx.job.embeddingDownloadPercent.value).toBe(51)
    ctx.job.onEmbeddingProgress({ downloaded_bytes: 1, total_bytes: null, percent: null })
    expect(ctx.job.embeddingDownloadPercent.value).toBeNull()
    ctx.job.onEmbeddingProgress({ downloaded_bytes: 1, total_bytes: 2, percent: 70 })
    await ctx.job.handleJobStatus(running({ phase: 'scanning' }))
    expect(ctx.job.embeddingDownloadPercent.value).toBeNull()
  })
})

describe('pickFolder', () => {
  it('does nothing when the dialog is cancelled or fails', async () => {
    fake.shell.openFolderDialog.mockResolvedValueOnce(null)
    await ctx.job.pickFolder()
    fake.shell.openFolderDialog.mockRejectedValueOnce(new Error('no dialog'))
    await ctx.job.pickFolder()
    expect(fake.calls).toEqual([])
    expect(ctx.page.alert.value.message).toBe('')
  })

  it.each([
    ['a never-indexed empty library starts a full job', library({ selected_directory: '/new' }), 'start_indexing'],
    ['a library with documents starts a sync', library({ selected_directory: '/old', total_documents: 2 }), 'start_index_sync'],
    ['a library indexed before starts a sync', library({ selected_directory: '/old', last_indexed_at: '2026-01-01T00:00:00+00:00' }), 'start_index_sync'],
  ])('%s', async (_name, state, command) => {
    fake.shell.openFolderDialog.mockResolvedValueOnce(state.selected_directory)
    fake.handlers.set_directory = () => state
    fake.handlers[command] = () => running({ operation: command === 'start_indexing' ? 'full' : 'sync' })
    await ctx.job.pickFolder()
    expect(fake.callsOf('set_directory')).toEqual([{ path: state.selected_directory }])
    expect(fake.commandsCalled()).toEqual(['set_directory', command])
    expect(ctx.deps.clearSearch).toHaveBeenCalled()
    expect(ctx.deps.emptyLists).toHaveBeenCalledWith(['indexed', 'requiresOcr', 'skipped'])
    expect(ctx.page.libraryState.value.selected_directory).toBe(state.selected_directory)
    expect(ctx.job.jobStatus.value.running).toBe(true)
  })

  it('shows a refused folder in the alert and starts nothing', async () => {
    fake.shell.openFolderDialog.mockResolvedValueOnce('/etc/passwd')
    fake.handlers.set_directory = () => Promise.reject({ code: 'invalid_directory' })
    await ctx.job.pickFolder()
    expect(ctx.page.alert.value).toEqual({ type: 'error', message: 'Invalid directory.' })
    expect(fake.commandsCalled()).toEqual(['set_directory'])
    expect(ctx.deps.clearSearch).not.toHaveBeenCalled()
  })
})

describe('rebuildIndex', () => {
  it('starts a full job, empties two lists and follows it', async () => {
    fake.handlers.start_indexing = () => running({ phase: 'preparing_model' })
    await ctx.job.rebuildIndex()
    expect(ctx.deps.clearExpanded).toHaveBeenCalled()
    expect(ctx.deps.clearSearch).toHaveBeenCalled()
    expect(ctx.deps.emptyLists).toHaveBeenCalledWith(['indexed', 'requiresOcr'])
    expect(ctx.job.controlsLocked.value).toBe(true)
    await vi.advanceTimersByTimeAsync(700)
    expect(polls()).toBe(1)
  })

  it('shows a refusal in the alert and leaves the search alone', async () => {
    fake.handlers.start_indexing = () => Promise.reject({ code: 'missing_directory' })
    await ctx.job.rebuildIndex()
    expect(ctx.page.alert.value).toEqual({ type: 'error', message: 'Choose a folder before indexing.' })
    expect(ctx.deps.clearSearch).not.toHaveBeenCalled()
    expect(ctx.page.busy.value).toBe(false)
  })
})
