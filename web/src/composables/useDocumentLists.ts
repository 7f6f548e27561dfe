import { computed, reactive, type ComputedRef } from 'vue'
import * as bridge from '../lib/bridge'
import type { DocumentItem } from '../lib/records'
import type { TextKey } from '../lib/texts'
import type { PageState } from './usePageState'
import { usePageStore } from './usePageStore'

export type DocumentListName = 'indexed' | 'requiresOcr' | 'skipped'

// A failure of the list's own command while its dialog is open. The dialog
// shows it; `serial` tells a repeated failure apart, so it is heard again.
export interface ListFailure {
  message: string
  serial: number
}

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
  failure: ListFailure | null
}

export interface MetricCounts {
  indexed: number
  ocrRead: number
  notReadable: number
  skipped: number
}

// The counts as the metrics show them, with the OCR total and its warning.
export type ShownCounts = MetricCounts & { ocrTotal: number; ocrWarning: boolean }

export interface DocumentLists {
  lists: Record<DocumentListName, DocumentList>
  // The dialogs in the order the page frame stands them.
  dialogOrder: readonly DocumentListName[]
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
  return { ...definition, items: [], total: 0, hasMore: false, loading: false, open: false, failure: null }
}

const dialogOrder: readonly DocumentListName[] = ['skipped', 'indexed', 'requiresOcr']
const reloadOrder: readonly DocumentListName[] = ['indexed', 'requiresOcr', 'skipped']

export function createDocumentLists(page: PageState, countsShown: () => MetricCounts): DocumentLists {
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
  let failures = 0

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

  // A page that fails while its dialog is open is told inside the dialog,
  // where the user is, rather than on the alert line behind it.
  async function loadDocumentListPage(name: DocumentListName, offset?: number) {
    const list = lists[name]
    const at = offset ?? list.items.length
    list.loading = true
    list.failure = null
    try {
      const answer = await bridge.listDocuments(list.command, list.pageSize, at)
      const documents = answer.documents ?? []
      list.items = at === 0 ? documents : [...list.items, ...documents]
      list.total = answer.total ?? 0
      list.hasMore = answer.has_more ?? false
      // More entries are shown below those the user was reading: the count says so.
      if (at > 0 && list.open) page.announce(page.t(list.shownKey, { shown: list.items.length, total: list.total }))
    } catch (failure) {
      const message = page.errorText(failure)
      if (list.open) list.failure = { message, serial: ++failures }
      else page.showAlert('error', message)
    } finally {
      list.loading = false
    }
  }

  async function openDocumentList(name: DocumentListName) {
    if (countFor(name) === 0) return
    const list = lists[name]
    empty(list)
    list.failure = null
    list.open = true
    await loadDocumentListPage(name, 0)
  }

  // The failure the dialog still shows reaches the alert line once the
  // dialog is gone, as every failed page does.
  function closeDocumentList(name: DocumentListName) {
    const list = lists[name]
    list.open = false
    if (list.failure) page.showAlert('error', list.failure.message)
    list.failure = null
  }

  function emptyLists(names: DocumentListName[]) {
    for (const name of names) empty(lists[name])
  }

  async function reloadOpenLists() {
    for (const name of reloadOrder) {
      if (lists[name].open) await loadDocumentListPage(name, 0)
    }
  }

  return {
    lists,
    dialogOrder,
    counts,
    openDocumentList,
    loadDocumentListPage,
    closeDocumentList,
    emptyLists,
    reloadOpenLists,
  }
}

export const useDocumentLists = (): DocumentLists => usePageStore().lists
