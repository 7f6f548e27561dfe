import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { computed, nextTick, ref } from 'vue'
import { createSearch } from '../useSearch'
import { createPageState } from '../usePageState'
import { translate } from '../../lib/translate'
import type { TextKey } from '../../lib/texts'
import type { TextValues } from '../../lib/translate'
import { deferred, installShell, removeShell, type FakeShell } from '../../__tests__/support/fakeShell'
import { library, result, status } from '../../__tests__/support/records'
import type { IndexJobStatus, SearchPage } from '../../lib/records'

const t = (key: TextKey, values?: TextValues) => translate('en', key, values)

function pageOf(ids: number[], total: number, offset: number): SearchPage {
  return { results: ids.map((id) => result(id, 2)), total, limit: 8, offset, has_more: offset + ids.length < total }
}

let fake: FakeShell
let ctx: ReturnType<typeof setup>

function setup() {
  const page = createPageState(t)
  page.applyLibraryState(library({ embedded_chunks: 10 }))
  const jobStatus = ref<IndexJobStatus>(status())
  const job = {
    jobStatus,
    jobRunning: computed(() => jobStatus.value.running),
    fullJobRunning: computed(() => jobStatus.value.running && jobStatus.value.operation === 'full'),
    syncJobRunning: computed(() => jobStatus.value.running && jobStatus.value.operation === 'sync'),
  }
  const search = createSearch(page, job)
  return { page, jobStatus, search }
}

beforeEach(() => {
  fake = installShell({
    search_documents: (args) =>
      args.offset === 0 ? pageOf([1, 2, 3, 4, 5, 6, 7, 8], 10, 0) : pageOf([9, 10], 10, 8),
  })
  ctx = setup()
})

afterEach(removeShell)

describe('search', () => {
  it('sends the trimmed query, then pages on from the results held', async () => {
    const { search } = ctx
    search.queryText.value = '  contratto  '
    await search.submitSearch()
    expect(search.resultList.value).toHaveLength(8)
    expect(search.activeQuery.value).toBe('contratto')
    search.toggleMatches(3)

    await search.fetchMoreResults()
    expect(fake.callsOf('search_documents')).toEqual([
      { query: 'contratto', limit: 8, offset: 0 },
      { query: 'contratto', limit: 8, offset: 8 },
    ])
    expect(search.resultList.value.map((r) => r.document_id)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10])
    expect(search.hasMoreResults.value).toBe(false)
    expect([...search.expandedDocuments.value]).toEqual([3])

    await search.submitSearch()
    expect(search.expandedDocuments.value.size).toBe(0)
    expect(search.resultList.value).toHaveLength(8)
  })

  it('clears without calling the native side when the box is emptied or submitted empty', async () => {
    const { search } = ctx
    search.queryText.value = 'contratto'
    await search.submitSearch()
    search.queryText.value = ''
    await nextTick()
    expect(search.searched.value).toBe(false)
    expect(search.resultList.value).toEqual([])
    await search.submitSearch()
    expect(fake.callsOf('search_documents')).toHaveLength(1)
  })

  it('announces a search with its count, more results, and no results', async () => {
    const { search, page } = ctx
    const said = () => page.announcement.value.message
    search.queryText.value = 'contratto'
    await search.submitSearch()
    expect(said()).toBe('Results found: 10. Shown: 8.')
    await search.fetchMoreResults()
    expect(said()).toBe('More results loaded. Shown: 10 of 10.')
    fake.handlers.search_documents = () => pageOf([], 0, 0)
    await search.submitSearch()
    expect(said()).toBe('No results for this search.')
    fake.handlers.search_documents = () => Promise.reject({ code: 'runtime_error' })
    const serial = page.announcement.value.serial
    await search.submitSearch()
    expect(page.announcement.value.serial).toBe(serial)
  })

  it('keeps the shown results when a search fails', async () => {
    const { search, page } = ctx
    search.queryText.value = 'contratto'
    await search.submitSearch()
    fake.handlers.search_documents = () => Promise.reject({ code: 'embedding_unavailable', message: 'model_lock_failed' })
    search.queryText.value = 'fattura'
    await search.submitSearch()
    await search.fetchMoreResults()
    expect(search.activeQuery.value).toBe('contratto')
    expect(search.resultList.value).toHaveLength(8)
    expect(page.alert.value).toEqual({ type: 'error', message: t('errorEmbeddingUnavailable') })
  })

  it('locks the form and reads "Searching" while a search runs', async () => {
    const { search, page } = ctx
    const pending = deferred<SearchPage>()
    fake.handlers.search_documents = () => pending.promise
    search.queryText.value = 'contratto'
    const running = search.submitSearch()
    expect(search.searchBoxDisabled.value).toBe(true)
    expect(search.searchButtonDisabled.value).toBe(true)
    expect(t(search.statusLabelKey.value)).toBe('Searching')
    pending.resolve(pageOf([], 0, 0))
    await running
    expect(page.busy.value).toBe(false)
    expect(t(search.statusLabelKey.value)).toBe('Ready')
  })

  it('disables the box during a full job until the job has embedded passages', () => {
    const { search, jobStatus } = ctx
    expect(search.searchBoxDisabled.value).toBe(false)
    jobStatus.value = status({ running: true, operation: 'full', phase: 'indexing' })
    expect(search.searchBoxDisabled.value).toBe(true)
    expect(t(search.statusLabelKey.value)).toBe('Indexing')
    jobStatus.value = status({ running: true, operation: 'full', phase: 'indexing', embedded_chunks: 3 })
    expect(search.searchBoxDisabled.value).toBe(false)
    jobStatus.value = status({ running: true, operation: 'sync', phase: 'indexing' })
    expect(search.searchBoxDisabled.value).toBe(false)
    expect(t(search.statusLabelKey.value)).toBe('Updating index')
  })

  it('opens and reveals by document id, showing a failure without locking the page', async () => {
    const { search, page } = ctx
    fake.handlers.open_document = () => null
    fake.handlers.reveal_document = () => Promise.reject({ code: 'reveal_document_failed', message: 'no file manager' })
    page.showAlert('success', 'kept')
    await search.openResult(result(42))
    expect(page.alert.value.message).toBe('kept')
    await search.revealResult(result(42))
    expect(fake.callsOf('open_document')).toEqual([{ documentId: 42 }])
    expect(fake.callsOf('reveal_document')).toEqual([{ documentId: 42 }])
    expect(page.alert.value).toEqual({ type: 'error', message: 'The file folder could not be opened.' })
    expect(page.busy.value).toBe(false)
  })
})
