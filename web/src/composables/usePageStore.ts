import { computed, inject, type ComputedRef, type InjectionKey } from 'vue'
import * as bridge from '../lib/bridge'
import type { Translate } from '../lib/translate'
import { useDocumentLists, type DocumentListsApi } from './useDocumentLists'
import { useJobState } from './useJobState'
import { useJobStatus, type JobApi } from './useJobStatus'
import { useLanguage, type LanguageApi } from './useLanguage'
import { usePage, type PageApi } from './usePage'
import { useProgressVisibility } from './useProgressVisibility'
import { useSearch, type SearchApi } from './useSearch'
import { useSummary, type SummaryApi } from './useSummary'
import { useUpdate, type UpdateApi } from './useUpdate'

export interface PageStore {
  t: Translate
  language: LanguageApi
  page: PageApi
  job: JobApi
  search: SearchApi
  summary: SummaryApi
  lists: DocumentListsApi
  update: UpdateApi
  hasLibrary: ComputedRef<boolean>
  start: () => Promise<void>
  stop: () => void
}

export const pageStoreKey: InjectionKey<PageStore> = Symbol('page store')

// The page's whole state, built once, bottom up: every screen is made from
// the ones below it, and the index job handling, which acts on all of them
// when a job ends or a folder is chosen, comes last.
//
//   language ← page ← job state, progress visibility
//     ← search ← summary (follows the results) ← document lists
//     ← job handling ← (update notice, on the page alone)
export function createPageStore(): PageStore {
  const language = useLanguage()
  const page = usePage(language.t)
  const jobState = useJobState()
  const visibility = useProgressVisibility()
  const search = useSearch(page, jobState)
  const summary = useSummary(page, visibility, search, language.pageLanguage)
  // During a full job the counts follow the job's running counters.
  const lists = useDocumentLists(page, () => {
    const source = jobState.fullJobRunning.value ? jobState.jobStatus.value : page.libraryState.value
    return {
      indexed: source.indexed_documents,
      ocrRead: source.ocr_documents,
      notReadable: source.requires_ocr_documents,
      skipped: source.skipped_documents,
    }
  })
  const hasLibrary = computed(() => {
    const state = page.libraryState.value
    return (
      state.selected_directory != null ||
      state.total_documents > 0 ||
      state.last_indexed_at != null ||
      jobState.jobStatus.value.running
    )
  })
  const job = useJobStatus(
    page,
    jobState,
    visibility,
    {
      clearSearch: search.clearSearch,
      clearExpanded: search.collapseAll,
      emptyLists: lists.emptyLists,
      reloadOpenLists: lists.reloadOpenLists,
      warmUpSummaryEngine: summary.warmUpSummaryEngine,
      engineStarting: () => summary.engineStarting.value,
    },
    () => hasLibrary.value,
  )
  const update = useUpdate(page, language.pageLanguage)

  const unsubscribers = new Map<bridge.ProgressEvent, () => void>()

  async function subscribe(event: bridge.ProgressEvent, handler: Parameters<typeof bridge.listen>[1]) {
    if (!bridge.inShell() || unsubscribers.has(event)) return
    try {
      unsubscribers.set(event, await bridge.listen(event, handler))
    } catch {
      // Without the subscription the page simply shows no percentage.
    }
  }

  async function start() {
    await subscribe('summary-download-progress', summary.onDownloadProgress)
    await subscribe('embedding-download-progress', job.onEmbeddingProgress)
    void update.loadUpdateInfo()
    const state = await page.runAction('idle', () => bridge.loadState())
    if (state) page.applyLibraryState(state)
    try {
      const started = await bridge.startIndexSync()
      await job.handleJobStatus(
        started?.running || (started?.phase ?? 'idle') !== 'idle' ? started : await bridge.indexJobStatus(),
      )
    } catch (failure) {
      page.showAlert('error', page.errorText(failure))
    }
    job.startSlowPoll()
    if (job.jobStatus.value.running) job.startFastPoll()
    else void summary.warmUpSummaryEngine()
  }

  function stop() {
    for (const unsubscribe of unsubscribers.values()) unsubscribe()
    unsubscribers.clear()
    job.dispose()
  }

  return { t: language.t, language, page, job, search, summary, lists, update, hasLibrary, start, stop }
}

// The store that App provides to the regions of the page.
export function usePageStore(): PageStore {
  const store = inject(pageStoreKey)
  if (!store) throw new Error('usePageStore needs the page store that App provides')
  return store
}
