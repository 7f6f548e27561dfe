import * as bridge from '../lib/bridge'
import type { IndexJobStatus } from '../lib/records'
import { createDocumentLists } from './useDocumentLists'
import { createFeatureRequests } from './useFeatureRequests'
import { createIndexJobs } from './useIndexJobs'
import { createJobStatus } from './useJobStatus'
import { createLanguage } from './useLanguage'
import { createLicensesDialog } from './useLicensesDialog'
import { createPageState } from './usePageState'
import type { PageStore } from './usePageStore'
import { createProgressVisibility } from './useProgressVisibility'
import { createSearch } from './useSearch'
import { createSummary } from './useSummary'
import { createUpdateNotice } from './useUpdateNotice'

// Built once, bottom up: every slice is made from the ones below it, and the
// handling of index jobs, which acts on all of them when a job ends or a
// folder is chosen, comes last.
//
//   language ← page ← job status, progress visibility
//     ← search ← summary (follows the results) ← document lists
//     ← index jobs ← (update notice, feature requests, licenses: the page alone)
export function createPageStore(): PageStore {
  const language = createLanguage()
  const page = createPageState(language.t)
  const jobStatus = createJobStatus()
  const visibility = createProgressVisibility()
  const search = createSearch(page, jobStatus)
  const summary = createSummary(page, visibility, search, language.pageLanguage)
  // During a full job the counts follow the job's running counters.
  const lists = createDocumentLists(page, () => {
    const source = jobStatus.fullJobRunning.value ? jobStatus.jobStatus.value : page.libraryState.value
    return {
      indexed: source.indexed_documents,
      ocrRead: source.ocr_documents,
      notReadable: source.requires_ocr_documents,
      skipped: source.skipped_documents,
    }
  })
  const indexJobs = createIndexJobs(page, jobStatus, visibility, {
    clearSearch: search.clearSearch,
    clearExpanded: search.collapseAll,
    emptyLists: lists.emptyLists,
    reloadOpenLists: lists.reloadOpenLists,
    warmUpSummaryEngine: summary.warmUpSummaryEngine,
    engineStarting: () => summary.engineStarting.value,
  })
  const updateNotice = createUpdateNotice(page, language.pageLanguage)
  const featureRequests = createFeatureRequests(page, language.pageLanguage)
  const licensesDialog = createLicensesDialog()

  const unsubscribers = new Map<bridge.ProgressEvent, () => void>()

  async function subscribe(event: bridge.ProgressEvent, handler: Parameters<typeof bridge.listen>[1]) {
    if (!bridge.inShell() || unsubscribers.has(event)) return
    try {
      unsubscribers.set(event, await bridge.listen(event, handler))
    } catch {
      // Without the subscription the page simply shows no percentage.
    }
  }

  // The setup hook may have begun a sync before the page loaded, and it may
  // end at any moment. The job is asked for first and the library read after
  // its answer: a job that had ended by then has written all it will, and one
  // still running is followed by the polls until its end is announced.
  // (Read the other way round, a job ending between the two calls left its
  // documents unshown for good: the sync started in its place finds nothing
  // to do and ends without a summary.)
  //
  // The first screen's folder button works from the first paint, so a job of
  // the user's may start, and even end, before start-up has read anything.
  // What the user's actions put on screen meanwhile stays: once a job status
  // has been shown, start-up starts no sync (it would take the place of that
  // job before its end is announced) and hands on no status of its own; it
  // applies its library only while no other has been applied; and it clears
  // or replaces no alert raised after it began.
  async function start() {
    const since = {
      alerts: page.alertsRaised(),
      libraries: page.librariesApplied(),
      statuses: jobStatus.statusesApplied(),
    }
    const jobShown = () => jobStatus.statusesApplied() !== since.statuses
    await subscribe('summary-download-progress', summary.onDownloadProgress)
    await subscribe('embedding-download-progress', indexJobs.onEmbeddingProgress)
    void updateNotice.loadUpdateInfo()
    let status: Partial<IndexJobStatus> | null = null
    let failure: { reason: unknown } | null = null
    try {
      if (!jobShown()) {
        const started = await bridge.startIndexSync()
        const settled = !started?.running && (started?.phase ?? 'idle') === 'idle'
        status = !settled ? started : jobShown() ? null : await bridge.indexJobStatus()
      }
    } catch (reason) {
      failure = { reason }
    }
    const state = await page.runAction('idle', () => bridge.loadState(), { alertsSince: since.alerts })
    if (state && page.librariesApplied() === since.libraries) page.applyLibraryState(state)
    if (!failure && !jobShown()) {
      try {
        await indexJobs.handleJobStatus(status, { alertsSince: since.alerts })
      } catch (reason) {
        failure = { reason }
      }
    }
    if (failure && page.alertsRaised() === since.alerts) page.showAlert('error', page.errorText(failure.reason))
    indexJobs.startSlowPoll()
    if (jobStatus.jobRunning.value) indexJobs.startFastPoll()
    else void summary.warmUpSummaryEngine()
  }

  function stop() {
    for (const unsubscribe of unsubscribers.values()) unsubscribe()
    unsubscribers.clear()
    indexJobs.dispose()
  }

  return {
    language,
    page,
    jobStatus,
    search,
    summary,
    lists,
    indexJobs,
    updateNotice,
    featureRequests,
    licensesDialog,
    start,
    stop,
  }
}
