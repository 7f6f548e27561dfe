// The records the native side answers with. Field names are the wire names.

export interface LibraryState {
  selected_directory: string | null
  max_files: number
  total_documents: number
  indexed_documents: number
  ocr_documents: number
  requires_ocr_documents: number
  skipped_documents: number
  total_chunks: number
  embedded_chunks: number
  embedding_model: string
  embedding_dimensions: number
  last_indexed_at: string | null
}

export interface JobSummary {
  total_seen: number
  indexed_documents: number
  ocr_documents: number
  requires_ocr_documents: number
  skipped_documents: number
  removed_documents: number
  total_chunks: number
  embedded_chunks: number
}

export type JobOperation = 'idle' | 'full' | 'sync'
export type JobPhase =
  | 'idle'
  | 'preparing_model'
  | 'scanning'
  | 'clearing'
  | 'syncing'
  | 'indexing'
  | 'complete'
  | 'failed'

export interface IndexJobStatus {
  running: boolean
  operation: JobOperation | string
  phase: JobPhase | string
  processed_files: number
  total_files: number
  current_file: string | null
  indexed_documents: number
  ocr_documents: number
  requires_ocr_documents: number
  skipped_documents: number
  removed_documents: number
  total_chunks: number
  embedded_chunks: number
  error_code: string | null
  summary: JobSummary | null
}

export interface SearchMatch {
  chunk_id: number
  snippet: string
  score: number | null
  rank: number | null
}

export interface SearchResult {
  document_id: number
  chunk_id: number
  filename: string
  relative_path: string
  snippet: string
  score: number | null
  rank: number | null
  match_count: number
  matches: SearchMatch[]
}

export interface SearchPage {
  results: SearchResult[]
  total: number
  limit: number
  offset: number
  has_more: boolean
}

export interface DocumentItem {
  id: number
  filename: string
  relative_path: string
  extension: string
  status: string
  error: string | null
  extraction_source: string
  ocr_pages: number
  native_pages: number
  text_chars: number
  chunk_count: number
}

export interface DocumentPage {
  documents: DocumentItem[]
  total: number
  limit: number
  offset: number
  has_more: boolean
}

export interface SummaryModelStatus {
  downloaded: boolean
  runtime_available: boolean
  server_ready: boolean
}

export interface SummaryResult {
  summary: string
}

export interface UpdateInfo {
  current_version: string
  latest_version: string | null
  available: boolean
  download_url: string | null
  message_it: string | null
  message_en: string | null
}

export interface DownloadProgress {
  downloaded_bytes: number
  total_bytes: number | null
  percent: number | null
}

export interface ErrorRecord {
  code: string
  message?: string
}

export function defaultLibraryState(): LibraryState {
  return {
    selected_directory: null,
    max_files: 150,
    total_documents: 0,
    indexed_documents: 0,
    ocr_documents: 0,
    requires_ocr_documents: 0,
    skipped_documents: 0,
    total_chunks: 0,
    embedded_chunks: 0,
    embedding_model: 'paraphrase-multilingual-MiniLM-L12-v2',
    embedding_dimensions: 384,
    last_indexed_at: null,
  }
}

export function defaultJobStatus(): IndexJobStatus {
  return {
    running: false,
    operation: 'idle',
    phase: 'idle',
    processed_files: 0,
    total_files: 0,
    current_file: null,
    indexed_documents: 0,
    ocr_documents: 0,
    requires_ocr_documents: 0,
    skipped_documents: 0,
    removed_documents: 0,
    total_chunks: 0,
    embedded_chunks: 0,
    error_code: null,
    summary: null,
  }
}

export function defaultUpdateInfo(): UpdateInfo {
  return {
    current_version: '0.1.0',
    latest_version: null,
    available: false,
    download_url: null,
    message_it: null,
    message_en: null,
  }
}
