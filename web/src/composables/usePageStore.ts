import { inject, type InjectionKey } from 'vue'
import type { DocumentLists } from './useDocumentLists'
import type { FeatureRequests } from './useFeatureRequests'
import type { IndexJobs } from './useIndexJobs'
import type { JobStatus } from './useJobStatus'
import type { LanguageState } from './useLanguage'
import type { LicensesDialog } from './useLicensesDialog'
import type { PageState } from './usePageState'
import type { Search } from './useSearch'
import type { Summary } from './useSummary'
import type { UpdateNotice } from './useUpdateNotice'

// The page's whole state, one slice per concern. `createPageStore` builds it
// once and App provides it; a region reads the slices it shows through their
// composables (`useSearch()`, `useSummary()`, ...), never through its parent.
export interface PageStore {
  language: LanguageState
  page: PageState
  jobStatus: JobStatus
  search: Search
  summary: Summary
  lists: DocumentLists
  indexJobs: IndexJobs
  updateNotice: UpdateNotice
  featureRequests: FeatureRequests
  licensesDialog: LicensesDialog
  start: () => Promise<void>
  stop: () => void
}

export const pageStoreKey: InjectionKey<PageStore> = Symbol('page store')

export function usePageStore(): PageStore {
  const store = inject(pageStoreKey)
  if (!store) throw new Error('usePageStore needs the page store that App provides')
  return store
}
