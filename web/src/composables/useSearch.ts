import { computed, ref, watch, type ComputedRef, type Ref } from 'vue'
import * as bridge from '../lib/bridge'
import type { SearchResult } from '../lib/records'
import type { TextKey } from '../lib/texts'
import type { JobStatus } from './useJobStatus'
import type { PageState } from './usePageState'
import { usePageStore } from './usePageStore'

export const PAGE_SIZE = 8

export interface Search {
  queryText: Ref<string>
  activeQuery: Ref<string>
  resultList: Ref<SearchResult[]>
  resultTotal: Ref<number>
  hasMoreResults: Ref<boolean>
  searched: Ref<boolean>
  expandedDocuments: Ref<Set<number>>
  searchBoxDisabled: ComputedRef<boolean>
  searchButtonDisabled: ComputedRef<boolean>
  statusLabelKey: ComputedRef<TextKey>
  submitSearch: () => Promise<void>
  fetchMoreResults: () => Promise<void>
  clearSearch: () => void
  collapseAll: () => void
  toggleMatches: (documentId: number) => void
  openResult: (result: SearchResult) => Promise<void>
  revealResult: (result: SearchResult) => Promise<void>
}

export function createSearch(
  page: PageState,
  job: Pick<JobStatus, 'jobStatus' | 'fullJobRunning' | 'syncJobRunning' | 'jobRunning'>,
): Search {
  // Bound with v-model.trim, so it never holds surrounding white space.
  const queryText = ref('')
  const activeQuery = ref('')
  // Always replaced, never changed in place: the summary made from the
  // results shown follows this list.
  const resultList = ref<SearchResult[]>([])
  const resultTotal = ref(0)
  const hasMoreResults = ref(false)
  const searched = ref(false)
  const expandedDocuments = ref<Set<number>>(new Set())

  // During a full job the old passages are gone, whatever the library said before.
  const embeddedChunksShown = computed(() =>
    job.fullJobRunning.value ? job.jobStatus.value.embedded_chunks : page.libraryState.value.embedded_chunks,
  )
  const searchBoxDisabled = computed(() => page.busy.value || embeddedChunksShown.value === 0)
  const searchButtonDisabled = computed(
    () => page.busy.value || queryText.value === '' || embeddedChunksShown.value === 0,
  )
  const statusLabelKey = computed<TextKey>(() => {
    if (job.syncJobRunning.value) return 'syncing'
    if (job.jobRunning.value) return 'indexing'
    if (page.activity.value === 'searching') return 'searching'
    return 'ready'
  })

  function clearSearch() {
    resultList.value = []
    resultTotal.value = 0
    hasMoreResults.value = false
    activeQuery.value = ''
    searched.value = false
    collapseAll()
  }

  function collapseAll() {
    expandedDocuments.value = new Set()
  }

  watch(queryText, (value) => {
    if (value === '') clearSearch()
  })

  async function submitSearch() {
    const query = queryText.value.trim()
    if (query === '') {
      clearSearch()
      return
    }
    const answer = await page.runAction('searching', () => bridge.searchDocuments(query, PAGE_SIZE, 0))
    if (answer === null) return
    searched.value = true
    activeQuery.value = query
    collapseAll()
    resultList.value = answer.results ?? []
    resultTotal.value = answer.total ?? 0
    hasMoreResults.value = answer.has_more ?? false
    page.announce(
      resultList.value.length === 0
        ? page.t('noResults')
        : page.t('resultsFound', { total: resultTotal.value, shown: resultList.value.length }),
    )
  }

  async function fetchMoreResults() {
    const offset = resultList.value.length
    const answer = await page.runAction('searching', () =>
      bridge.searchDocuments(activeQuery.value, PAGE_SIZE, offset),
    )
    if (answer === null) return
    resultList.value = [...resultList.value, ...(answer.results ?? [])]
    resultTotal.value = answer.total ?? 0
    hasMoreResults.value = answer.has_more ?? false
    page.announce(page.t('moreResultsLoaded', { shown: resultList.value.length, total: resultTotal.value }))
  }

  function toggleMatches(documentId: number) {
    const next = new Set(expandedDocuments.value)
    if (next.has(documentId)) next.delete(documentId)
    else next.add(documentId)
    expandedDocuments.value = next
  }

  // Open and reveal bypass runAction: the alert stays and nothing is locked.
  async function fileAction(action: (id: number) => Promise<unknown>, result: SearchResult) {
    try {
      await action(result.document_id)
    } catch (failure) {
      page.showAlert('error', page.errorText(failure))
    }
  }

  return {
    queryText,
    activeQuery,
    resultList,
    resultTotal,
    hasMoreResults,
    searched,
    expandedDocuments,
    searchBoxDisabled,
    searchButtonDisabled,
    statusLabelKey,
    submitSearch,
    fetchMoreResults,
    clearSearch,
    collapseAll,
    toggleMatches,
    openResult: (result) => fileAction(bridge.openDocument, result),
    revealResult: (result) => fileAction(bridge.revealDocument, result),
  }
}

export const useSearch = (): Search => usePageStore().search
