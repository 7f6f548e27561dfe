import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { reactive } from 'vue'
import { createDocumentLists, type MetricCounts } from '../useDocumentLists'
import { createPageState } from '../usePageState'
import { translate } from '../../lib/translate'
import type { TextKey } from '../../lib/texts'
import type { TextValues } from '../../lib/translate'
import { deferred, installShell, removeShell, type FakeShell } from '../../__tests__/support/fakeShell'
import type { DocumentItem, DocumentPage } from '../../lib/records'

const t = (key: TextKey, values?: TextValues) => translate('en', key, values)

function doc(id: number): DocumentItem {
  return {
    id,
    filename: `f${id}.pdf`,
    relative_path: `f${id}.pdf`,
    extension: 'pdf',
    status: 'indexed',
    error: null,
    extraction_source: 'native',
    ocr_pages: 0,
    native_pages: 0,
    text_chars: 10,
    chunk_count: 1,
  }
}

function pageOf(ids: number[], total: number, offset: number, limit: number): DocumentPage {
  return { documents: ids.map(doc), total, limit, offset, has_more: offset + ids.length < total }
}

let fake: FakeShell
let counts: MetricCounts
let ctx: ReturnType<typeof setup>

function setup() {
  const page = createPageState(t)
  const lists = createDocumentLists(page, () => counts)
  return { page, lists }
}

beforeEach(() => {
  counts = reactive({ indexed: 3, ocrRead: 0, notReadable: 0, skipped: 1 })
  fake = installShell({
    list_indexed_documents: (args) => (args.offset === 0 ? pageOf([1, 2], 3, 0, 100) : pageOf([3], 3, 2, 100)),
    list_requires_ocr_documents: () => pageOf([7], 1, 0, 50),
    list_skipped_documents: () => pageOf([9], 1, 0, 50),
  })
  ctx = setup()
})

afterEach(removeShell)

describe('document lists', () => {
  it('opens on the first page, pages on from the items held, and starts over at every opening', async () => {
    const { lists } = ctx
    await lists.openDocumentList('indexed')
    const indexed = lists.lists.indexed
    expect(indexed).toMatchObject({ open: true, total: 3, hasMore: true, loading: false })
    await lists.loadDocumentListPage('indexed')
    expect(indexed.items.map((d) => d.id)).toEqual([1, 2, 3])
    expect(indexed.hasMore).toBe(false)
    lists.closeDocumentList('indexed')
    expect(indexed.items).toHaveLength(3)
    await lists.openDocumentList('indexed')
    expect(indexed.items.map((d) => d.id)).toEqual([1, 2])
    expect(fake.callsOf('list_indexed_documents')).toEqual([
      { limit: 100, offset: 0 },
      { limit: 100, offset: 2 },
      { limit: 100, offset: 0 },
    ])
  })

  it('opens nothing for a count of 0; the OCR list follows the unreadable count alone', async () => {
    counts.ocrRead = 2
    await ctx.lists.openDocumentList('requiresOcr')
    expect(ctx.lists.lists.requiresOcr.open).toBe(false)
    counts.notReadable = 1
    await ctx.lists.openDocumentList('requiresOcr')
    expect(fake.callsOf('list_requires_ocr_documents')).toEqual([{ limit: 50, offset: 0 }])
  })

  it('keeps the items held when a page fails, shows the failure in the dialog, and on the alert line once closed', async () => {
    const { lists, page } = ctx
    await lists.openDocumentList('indexed')
    fake.handlers.list_indexed_documents = () => Promise.reject({ code: 'runtime_error', message: 'disk' })
    await lists.loadDocumentListPage('indexed')
    const indexed = lists.lists.indexed
    expect(indexed.items).toHaveLength(2)
    expect(indexed).toMatchObject({ open: true, loading: false, failure: { message: 'Runtime error.' } })
    expect(page.alert.value.message).toBe('')
    // The same failure again is a new one, to be heard again.
    const first = indexed.failure?.serial
    await lists.loadDocumentListPage('indexed')
    expect(indexed.failure?.serial).not.toBe(first)
    lists.closeDocumentList('indexed')
    expect(page.alert.value).toEqual({ type: 'error', message: 'Runtime error.' })
    expect(indexed.failure).toBeNull()
  })

  it('forgets the failure a later page mends, and a list whose dialog is closed fails on the alert line', async () => {
    const { lists, page } = ctx
    await lists.openDocumentList('indexed')
    const answer = fake.handlers.list_indexed_documents
    fake.handlers.list_indexed_documents = () => Promise.reject({ code: 'runtime_error', message: 'disk' })
    await lists.loadDocumentListPage('indexed')
    fake.handlers.list_indexed_documents = answer
    await lists.loadDocumentListPage('indexed')
    expect(lists.lists.indexed.failure).toBeNull()
    lists.closeDocumentList('indexed')
    expect(page.alert.value.message).toBe('')
    fake.handlers.list_indexed_documents = () => Promise.reject({ code: 'runtime_error', message: 'disk' })
    await lists.loadDocumentListPage('indexed', 0)
    expect(page.alert.value).toEqual({ type: 'error', message: 'Runtime error.' })
  })

  it('speaks the new count when more entries come in, not at the first page', async () => {
    const { lists, page } = ctx
    await lists.openDocumentList('indexed')
    expect(page.announcement.value.message).toBe('')
    await lists.loadDocumentListPage('indexed')
    expect(page.announcement.value.message).toBe('3/3 indexed files')
  })

  it('reloads only the open lists, in the order indexed, unreadable, skipped', async () => {
    const { lists } = ctx
    counts.notReadable = 1
    await lists.openDocumentList('skipped')
    await lists.openDocumentList('indexed')
    fake.calls.length = 0
    await lists.reloadOpenLists()
    expect(fake.commandsCalled()).toEqual(['list_indexed_documents', 'list_skipped_documents'])
  })

  it('marks a list as loading while its page is on the way', async () => {
    const pending = deferred<DocumentPage>()
    fake.handlers.list_skipped_documents = () => pending.promise
    const opening = ctx.lists.openDocumentList('skipped')
    expect(ctx.lists.lists.skipped).toMatchObject({ open: true, loading: true, items: [] })
    pending.resolve(pageOf([9], 1, 0, 50))
    await opening
    expect(ctx.lists.lists.skipped.loading).toBe(false)
  })

  it('computes the OCR total and warning', () => {
    expect(ctx.lists.counts.value).toMatchObject({ ocrTotal: 0, ocrWarning: false })
    counts.ocrRead = 2
    expect(ctx.lists.counts.value).toMatchObject({ ocrTotal: 2, ocrWarning: false })
    counts.notReadable = 1
    expect(ctx.lists.counts.value).toMatchObject({ ocrTotal: 3, ocrWarning: true })
  })
})
