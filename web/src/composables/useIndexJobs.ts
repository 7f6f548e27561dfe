import { computed, type ComputedRef } from 'vue'
import * as bridge from '../lib/bridge'
import { clampPercent } from '../lib/clampPercent'
import { jobErrorText } from '../lib/errorText'
import { jobFingerprint } from '../lib/jobFingerprint'
import { progressPanelView, type ProgressView } from '../lib/progressPanel'
import { defaultJobStatus, type DownloadProgress, type IndexJobStatus, type LibraryState } from '../lib/records'
import type { DocumentListName } from './useDocumentLists'
import type { JobStatus } from './useJobStatus'
import type { PageState, RunOptions } from './usePageState'
import { usePageStore } from './usePageStore'
import type { ProgressVisibility } from './useProgressVisibility'

export const FAST_POLL_MS = 700
export const SLOW_POLL_MS = 2500

// What a finished job or a new folder does to the other screens. The page
// store builds those screens first and hands their operations over here.
export interface IndexJobDeps {
  clearSearch: () => void
  clearExpanded: () => void
  emptyLists: (names: DocumentListName[]) => void
  reloadOpenLists: () => Promise<void>
  warmUpSummaryEngine: () => Promise<void>
  engineStarting: () => boolean
}

export interface IndexJobs extends JobStatus, ProgressVisibility {
  hasLibrary: ComputedRef<boolean>
  controlsLocked: ComputedRef<boolean>
  progressShown: ComputedRef<boolean>
  progress: ComputedRef<ProgressView>
  handleJobStatus: (status: Partial<IndexJobStatus> | null | undefined, options?: RunOptions) => Promise<void>
  pollJobStatus: () => Promise<void>
  startFastPoll: () => void
  stopFastPoll: () => void
  startSlowPoll: () => void
  stopSlowPoll: () => void
  onEmbeddingProgress: (payload: DownloadProgress) => void
  pickFolder: () => Promise<void>
  rebuildIndex: () => Promise<void>
  dispose: () => void
}

// The handling of index jobs: whether a library exists, the two polls, the
// progress panel, the announcement of a finished job, and the two buttons
// that start a job.
export function createIndexJobs(
  page: PageState,
  state: JobStatus,
  visibility: ProgressVisibility,
  deps: IndexJobDeps,
): IndexJobs {
  const { t } = page
  const { jobStatus, embeddingDownloadPercent, jobRunning, applyJobStatus } = state
  const { progressHidden, revealProgress, hideProgressLater, cancelHideTimer } = visibility
  let lastAnnouncedFingerprint = ''
  let pollInFlight = false
  let fastPoll: ReturnType<typeof setInterval> | null = null
  let slowPoll: ReturnType<typeof setInterval> | null = null

  const hasLibrary = computed(() => {
    const library = page.libraryState.value
    return (
      library.selected_directory != null ||
      library.total_documents > 0 ||
      library.last_indexed_at != null ||
      jobRunning.value
    )
  })
  const controlsLocked = computed(() => page.busy.value || jobRunning.value)

  const progress = computed(() =>
    progressPanelView(
      {
        status: jobStatus.value,
        embeddingDownloadPercent: embeddingDownloadPercent.value,
        engineStarting: deps.engineStarting(),
      },
      t,
    ),
  )

  const progressShown = computed(() => {
    const phase = jobStatus.value.phase
    return (
      hasLibrary.value &&
      !progressHidden.value &&
      (jobRunning.value || phase === 'complete' || phase === 'failed' || deps.engineStarting())
    )
  })

  function startFastPoll() {
    if (fastPoll === null) fastPoll = setInterval(() => void pollJobStatus(), FAST_POLL_MS)
  }
  function stopFastPoll() {
    if (fastPoll !== null) clearInterval(fastPoll)
    fastPoll = null
  }
  function startSlowPoll() {
    if (slowPoll === null) slowPoll = setInterval(() => void pollJobStatus(), SLOW_POLL_MS)
  }
  function stopSlowPoll() {
    if (slowPoll !== null) clearInterval(slowPoll)
    slowPoll = null
  }
  // Fails only when the library state cannot be reloaded for an announcement;
  // each caller decides whether that is shown. `alertsSince` keeps an alert
  // raised after that count, as for runAction.
  async function handleJobStatus(answer: Partial<IndexJobStatus> | null | undefined, options: RunOptions = {}) {
    const alert = (type: 'success' | 'error', message: string) => {
      if (options.alertsSince === undefined || options.alertsSince === page.alertsRaised()) page.showAlert(type, message)
    }
    const wasRunning = jobStatus.value.running
    applyJobStatus(answer)
    const status = jobStatus.value
    if (status.running) {
      lastAnnouncedFingerprint = ''
      revealProgress()
      startFastPoll()
      return
    }
    stopFastPoll()
    if (status.summary) {
      const fingerprint = jobFingerprint(status)
      if (fingerprint === lastAnnouncedFingerprint) return
      lastAnnouncedFingerprint = fingerprint
      hideProgressLater()
      page.applyLibraryState(await bridge.loadState())
      await deps.reloadOpenLists()
      const s = status.summary
      const values = {
        seen: s.total_seen,
        indexed: s.indexed_documents,
        ocrIndexed: s.ocr_documents,
        embedded: s.embedded_chunks,
        ocr: s.requires_ocr_documents,
        skipped: s.skipped_documents,
        removed: s.removed_documents,
      }
      alert('success', t(status.operation === 'sync' ? 'syncSummary' : 'indexSummary', values))
      void deps.warmUpSummaryEngine()
      return
    }
    if (status.phase === 'idle') {
      if (!wasRunning) return
      // A sync with nothing to do writes nothing, but it may have taken the
      // place of a job that ended unseen between two polls: what that job
      // wrote is read again. A failure here is left to the next reading.
      try {
        page.applyLibraryState(await bridge.loadState())
      } catch {
        // The library stays as last read.
      }
      void deps.warmUpSummaryEngine()
      return
    }
    if (!wasRunning) {
      if (status.phase === 'complete') applyJobStatus(defaultJobStatus())
      return
    }
    revealProgress()
    alert('error', jobErrorText(status.error_code, t))
  }

  async function pollJobStatus() {
    if (pollInFlight) return
    pollInFlight = true
    try {
      await handleJobStatus(await bridge.indexJobStatus())
    } catch {
      // The next tick polls again.
    } finally {
      pollInFlight = false
    }
  }

  function onEmbeddingProgress(payload: DownloadProgress) {
    const status = jobStatus.value
    if (status.running && status.phase === 'preparing_model') {
      embeddingDownloadPercent.value = clampPercent(payload?.percent)
    }
  }

  async function pickFolder() {
    let chosen: unknown
    try {
      chosen = await bridge.openFolderDialog()
    } catch {
      return
    }
    if (typeof chosen !== 'string') return
    const state = await page.runAction('idle', () => bridge.setDirectory(chosen))
    if (state === null) return
    deps.clearSearch()
    deps.emptyLists(['indexed', 'requiresOcr', 'skipped'])
    embeddingDownloadPercent.value = null
    revealProgress()
    applyJobStatus(defaultJobStatus())
    page.applyLibraryState(state)
    try {
      const applied: LibraryState = page.libraryState.value
      const fresh = applied.total_documents === 0 && !applied.last_indexed_at
      await handleJobStatus(fresh ? await bridge.startIndexing() : await bridge.startIndexSync())
    } catch (failure) {
      page.showAlert('error', page.errorText(failure))
    }
  }

  async function rebuildIndex() {
    revealProgress()
    embeddingDownloadPercent.value = null
    deps.clearExpanded()
    const status = await page.runAction('idle', () => bridge.startIndexing())
    if (status === null) return
    deps.clearSearch()
    deps.emptyLists(['indexed', 'requiresOcr'])
    try {
      await handleJobStatus(status)
    } catch {
      return
    }
    startFastPoll()
  }

  function dispose() {
    stopFastPoll()
    stopSlowPoll()
    cancelHideTimer()
  }

  return {
    ...state,
    ...visibility,
    hasLibrary,
    controlsLocked,
    progressShown,
    progress,
    handleJobStatus,
    pollJobStatus,
    startFastPoll,
    stopFastPoll,
    startSlowPoll,
    stopSlowPoll,
    onEmbeddingProgress,
    pickFolder,
    rebuildIndex,
    dispose,
  }
}

export const useIndexJobs = (): IndexJobs => usePageStore().indexJobs
