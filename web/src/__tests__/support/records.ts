import {
  defaultJobStatus,
  defaultLibraryState,
  type IndexJobStatus,
  type JobSummary,
  type LibraryState,
  type SearchResult,
} from '../../lib/records'

export function status(overrides: Partial<IndexJobStatus> = {}): IndexJobStatus {
  return { ...defaultJobStatus(), ...overrides }
}

export function library(overrides: Partial<LibraryState> = {}): LibraryState {
  return { ...defaultLibraryState(), ...overrides }
}

export function summary(overrides: Partial<JobSummary> = {}): JobSummary {
  return {
    total_seen: 4,
    indexed_documents: 3,
    ocr_documents: 1,
    requires_ocr_documents: 1,
    skipped_documents: 0,
    removed_documents: 2,
    total_chunks: 12,
    embedded_chunks: 12,
    ...overrides,
  }
}

export function result(id: number, matchCount = 1): SearchResult {
  const matches = Array.from({ length: matchCount }, (_, i) => ({
    chunk_id: id * 10 + i,
    snippet: `passage ${i} of ${id}`,
    score: 0.5,
    rank: 0.5,
  }))
  return {
    document_id: id,
    chunk_id: id * 10,
    filename: `doc-${id}.txt`,
    relative_path: `folder/doc-${id}.txt`,
    snippet: matches[0].snippet,
    score: 0.5,
    rank: 0.5,
    match_count: matchCount,
    matches,
  }
}
