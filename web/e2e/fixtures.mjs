// Records the scripted shell answers with, shaped as the native side sends them.

export const emptyLibrary = {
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

export function library(overrides = {}) {
  return { ...emptyLibrary, ...overrides }
}

export const indexedLibrary = library({
  selected_directory: '/home/ada/Documenti/Archivio_con_un_percorso_davvero_molto_lungo_e_senza_spazi_per_vedere_se_va_a_capo/Contratti e fatture 2026',
  total_documents: 8,
  indexed_documents: 5,
  ocr_documents: 2,
  requires_ocr_documents: 1,
  skipped_documents: 2,
  total_chunks: 40,
  embedded_chunks: 40,
  last_indexed_at: '2026-03-14T09:30:00+00:00',
})

export function job(overrides = {}) {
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
    ...overrides,
  }
}

// What a full job over three documents reports when it ends.
export const threeDocumentSummary = {
  total_seen: 3,
  indexed_documents: 3,
  ocr_documents: 0,
  requires_ocr_documents: 0,
  skipped_documents: 0,
  removed_documents: 0,
  total_chunks: 9,
  embedded_chunks: 9,
}

export const noUpdate = {
  current_version: '0.1.0',
  latest_version: null,
  available: false,
  download_url: null,
  message_it: null,
  message_en: null,
}

export const modelMissing = { downloaded: false, runtime_available: true, server_ready: false }
export const modelIdle = { downloaded: true, runtime_available: true, server_ready: false }
export const modelReady = { downloaded: true, runtime_available: true, server_ready: true }

export function result(id, matchCount = 1) {
  const matches = Array.from({ length: matchCount }, (_, i) => ({
    chunk_id: id * 100 + i,
    snippet: i === 0 ? `Passaggio migliore del documento ${id} sul contratto di locazione.` : `Altro passaggio ${i} del documento ${id}.`,
    score: 0.9 - i * 0.1,
    rank: 0.9 - i * 0.1,
  }))
  return {
    document_id: id,
    chunk_id: id * 100,
    filename: `documento-${id}.pdf`,
    relative_path: `contratti/2026/documento-${id}.pdf`,
    snippet: matches[0].snippet,
    score: 0.8734 - id * 0.01,
    rank: 0.8734 - id * 0.01,
    match_count: matchCount,
    matches,
  }
}

export function document(id, overrides = {}) {
  return {
    id,
    filename: `file-${id}.pdf`,
    relative_path: `cartella/file-${id}.pdf`,
    extension: 'pdf',
    status: 'indexed',
    error: null,
    extraction_source: 'native',
    ocr_pages: 0,
    native_pages: 0,
    text_chars: 1200,
    chunk_count: 3,
    ...overrides,
  }
}

export function documentPage(documents, total, offset, limit) {
  return { documents, total, limit, offset, has_more: offset + documents.length < total }
}

// The answers of a library never indexed, on the first screen, whose first
// folder choice is `folder` and whose full job finds three documents.
export function firstRunCommands(folder) {
  return {
    load_state: [emptyLibrary, library({ selected_directory: folder, total_documents: 3, indexed_documents: 3, total_chunks: 9, embedded_chunks: 9, last_indexed_at: '2026-03-14T09:30:00+00:00' })],
    set_directory: library({ selected_directory: folder }),
    start_index_sync: job(),
    index_job_status: job(),
    check_app_update: noUpdate,
    summary_model_status: modelMissing,
  }
}

// A shell whose library is indexed and idle, for scenarios that start on the main layout.
export function indexedShell(commands = {}) {
  return {
    commands: {
      load_state: indexedLibrary,
      start_index_sync: job({ operation: 'sync' }),
      index_job_status: job({ operation: 'sync' }),
      check_app_update: noUpdate,
      summary_model_status: modelMissing,
      ...commands,
    },
  }
}
