// The one place that knows how the page reaches the native side. The desktop
// shell injects `window.__qzShell` before the page's scripts run; without it
// (a plain browser) read-only commands answer empty placeholders and commands
// that would change something are refused.
import {
  defaultJobStatus,
  defaultLibraryState,
  defaultUpdateInfo,
  type DocumentPage,
  type DownloadProgress,
  type ErrorRecord,
  type IndexJobStatus,
  type LibraryState,
  type SearchPage,
  type SearchResult,
  type SummaryModelStatus,
  type SummaryResult,
  type UpdateInfo,
} from './records'

export interface QzShell {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>
  listen(event: string, handler: (event: { payload: unknown }) => void): Promise<() => void>
  openFolderDialog(options: { directory: true; multiple: false }): Promise<string | null>
  openUrl(url: string): Promise<void>
}

declare global {
  interface Window {
    __qzShell?: QzShell
  }
}

export const SHELL_UNAVAILABLE = 'shell_runtime_unavailable'

// Evaluated at every call: the shell object may be injected after this module loads.
export function inShell(): boolean {
  return typeof window !== 'undefined' && window.__qzShell != null
}

function shell(): QzShell {
  if (!inShell()) throw new Error('Quillmere Zaro desktop bridge is not available')
  return window.__qzShell as QzShell
}

function refused<T>(): Promise<T> {
  const record: ErrorRecord = { code: SHELL_UNAVAILABLE }
  return Promise.reject(record)
}

function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return shell().invoke(command, args) as Promise<T>
}

function emptySearchPage(limit: number, offset: number): SearchPage {
  return { results: [], total: 0, limit, offset, has_more: false }
}

function emptyDocumentPage(limit: number, offset: number): DocumentPage {
  return { documents: [], total: 0, limit, offset, has_more: false }
}

export function loadState(): Promise<LibraryState> {
  return inShell() ? invoke('load_state') : Promise.resolve(defaultLibraryState())
}

export function setDirectory(path: string): Promise<LibraryState> {
  return inShell() ? invoke('set_directory', { path }) : refused()
}

export function startIndexing(): Promise<IndexJobStatus> {
  return inShell() ? invoke('start_indexing') : refused()
}

export function startIndexSync(): Promise<IndexJobStatus> {
  return inShell() ? invoke('start_index_sync') : Promise.resolve(defaultJobStatus())
}

export function indexJobStatus(): Promise<IndexJobStatus> {
  return inShell() ? invoke('index_job_status') : Promise.resolve(defaultJobStatus())
}

export function searchDocuments(query: string, limit = 8, offset = 0): Promise<SearchPage> {
  return inShell()
    ? invoke('search_documents', { query, limit, offset })
    : Promise.resolve(emptySearchPage(limit, offset))
}

export type DocumentListCommand =
  | 'list_indexed_documents'
  | 'list_requires_ocr_documents'
  | 'list_skipped_documents'

export function listDocuments(command: DocumentListCommand, limit = 100, offset = 0): Promise<DocumentPage> {
  return inShell() ? invoke(command, { limit, offset }) : Promise.resolve(emptyDocumentPage(limit, offset))
}

export const listIndexedDocuments = (limit?: number, offset?: number) =>
  listDocuments('list_indexed_documents', limit, offset)
export const listRequiresOcrDocuments = (limit?: number, offset?: number) =>
  listDocuments('list_requires_ocr_documents', limit, offset)
export const listSkippedDocuments = (limit?: number, offset?: number) =>
  listDocuments('list_skipped_documents', limit, offset)

export function openDocument(documentId: number): Promise<null> {
  return inShell() ? invoke('open_document', { documentId }) : refused()
}

export function revealDocument(documentId: number): Promise<null> {
  return inShell() ? invoke('reveal_document', { documentId }) : refused()
}

export function summaryModelStatus(): Promise<SummaryModelStatus> {
  return inShell()
    ? invoke('summary_model_status')
    : Promise.resolve({ downloaded: false, runtime_available: false, server_ready: false })
}

export function startSummaryServer(): Promise<SummaryModelStatus> {
  return inShell() ? invoke('start_summary_server') : refused()
}

export function downloadSummaryModel(): Promise<SummaryModelStatus> {
  return inShell() ? invoke('download_summary_model') : refused()
}

export function summarizeResults(query: string, language: string, results: SearchResult[]): Promise<SummaryResult> {
  return inShell() ? invoke('summarize_results', { query, language, results }) : refused()
}

export function checkAppUpdate(): Promise<UpdateInfo> {
  return inShell() ? invoke('check_app_update') : Promise.resolve(defaultUpdateInfo())
}

export type ProgressEvent = 'summary-download-progress' | 'embedding-download-progress'

// Subscribes to a download event; resolves with the unsubscribe operation.
export function listen(event: ProgressEvent, handler: (payload: DownloadProgress) => void): Promise<() => void> {
  return shell().listen(event, (message) => {
    let payload = message?.payload
    // A payload delivered as JSON text is read the same as an object.
    if (typeof payload === 'string') {
      try {
        payload = JSON.parse(payload)
      } catch {
        return
      }
    }
    handler((payload ?? {}) as DownloadProgress)
  })
}

// Outside the shell these fail: there is no placeholder for a dialog or the system browser.
export async function openFolderDialog(): Promise<unknown> {
  return shell().openFolderDialog({ directory: true, multiple: false })
}

export async function openUrl(url: string): Promise<void> {
  await shell().openUrl(url)
}
