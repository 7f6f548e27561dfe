import { computed, reactive, type ComputedRef } from 'vue'
import * as bridge from '../lib/bridge'
import type { DocumentItem } from '../lib/records'
import type { TextKey } from '../lib/texts'
import type { PageApi } from './usePage'

export type DocumentListName = 'indexed' | 'requiresOcr' | 'skipped'

export interface DocumentList {
  name: DocumentListName
  command: bridge.DocumentListCommand
  pageSize: number
  titleKey: TextKey
  shownKey: TextKey
  descriptionKey: TextKey
  loadingKey: TextKey | null
  emptyKey: TextKey
  moreKey: TextKey
  items: DocumentItem[]
  total: number
  hasMore: boolean
  loading: boolean
  open: boolean
}

export interface MetricCounts {
  indexed: number
  ocrRead: number
  notReadable: number
  skipped: number
}

// The counts as the metrics show them, with the OCR total and its warning.
export type ShownCounts = MetricCounts & { ocrTotal: number; ocrWarning: boolean }

export interface DocumentListsApi {
  lists: Record<DocumentListName, DocumentList>
  counts: ComputedRef<ShownCounts>
  openDocumentList: (name: DocumentListName) => Promise<void>
  loadDocumentListPage: (name: DocumentListName, offset?: number) => Promise<void>
  closeDocumentList: (name: DocumentListName) => void
  emptyLists: (names: DocumentListName[]) => void
  reloadOpenLists: () => Promise<void>
}

type ListDefinition = Pick<
  DocumentList,
  'name' | 'command' | 'pageSize' | 'titleKey' | 'shownKey' | 'descriptionKey' | 'loadingKey' | 'emptyKey' | 'moreKey'
>

function makeList(definition: ListDefinition): DocumentList {
  return { ...definition, items: [], total: 0, hasMore: false, loading: false, open: false }
}

export function useDocumentLists(page: PageApi, countsShown: () => MetricCounts): DocumentListsApi {
  const lists = reactive({
    indexed: makeList({
      name: 'indexed',
      command: 'list_indexed_documents',
      pageSize: 100,
      titleKey: 'indexedDocumentsTitle',
      shownKey: 'indexedDocumentsShown',
      descriptionKey: 'indexedDocumentsDescription',
      loadingKey: 'indexedDocumentsLoading',
      emptyKey: 'indexedDocumentsEmpty',
      moreKey: 'loadMoreIndexedDocuments',
    }),
    requiresOcr: makeList({
      name: 'requiresOcr',
      command: 'list_requires_ocr_documents',
      pageSize: 50,
      titleKey: 'requiresOcrDocumentsTitle',
      shownKey: 'requiresOcrDocumentsShown',
      descriptionKey: 'requiresOcrDocumentsDescription',
      loadingKey: 'requiresOcrDocumentsLoading',
      emptyKey: 'requiresOcrDocumentsEmpty',
      moreKey: 'loadMoreRequiresOcrDocuments',
    }),
    // The skipped list has no loading note: its empty note stands in while it loads.
    skipped: makeList({
      name: 'skipped',
      command: 'list_skipped_documents',
      pageSize: 50,
      titleKey: 'skippedDocumentsTitle',
      shownKey: 'skippedDocumentsShown',
      descriptionKey: 'skippedDocumentsDescription',
      loadingKey: null,
      emptyKey: 'skippedDocumentsEmpty',
      moreKey: 'loadMoreSkippedDocuments',
    }),
  }) as Record<DocumentListName, DocumentList>

  const counts = computed(() => {
    const c = countsShown()
    const ocrTotal = c.ocrRead + c.notReadable
    return { ...c, ocrTotal, ocrWarning: ocrTotal > 0 && c.ocrRead < ocrTotal }
  })

  function countFor(name: DocumentListName): number {
    const c = counts.value
    return name === 'indexed' ? c.indexed : name === 'requiresOcr' ? c.notReadable : c.skipped
  }

  function empty(list: DocumentList) {
    list.items = []
    list.total = 0
    list.hasMore = false
  }

  async function loadDocumentListPage(name: DocumentListName, offset?: number) {
    const list = lists[name]
    const at = offset ?? list.items.length
    list.loading = true
    try {
      const answer = await bridge.listDocuments(list.command, list.pageSize, at)
      const documents = answer.documents ?? []
      list.items = at === 0 ? documents : [...list.items, ...documents]
      list.total = answer.total ?? 0
      list.hasMore = answer.has_more ?? false
    } catch (failure) {
      page.showAlert('error', page.errorText(failure))
    } finally {
      list.loading = false
    }
  }

  async function openDocumentList(name: DocumentListName) {
    if (countFor(name) === 0) return
    const list = lists[name]
    empty(list)
    list.open = true
    await loadDocumentListPage(name, 0)
  }

  function closeDocumentList(name: DocumentListName) {
    lists[name].open = false
  }

  function emptyLists(names: DocumentListName[]) {
    for (const name of names) empty(lists[name])
  }

  async function reloadOpenLists() {
    for (const name of ['indexed', 'requiresOcr', 'skipped'] as const) {
      if (lists[name].open) await loadDocumentListPage(name, 0)
    }
  }

  return { lists, counts, openDocumentList, loadDocumentListPage, closeDocumentList, emptyLists, reloadOpenLists }
}
