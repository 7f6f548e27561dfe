import type { IndexJobStatus } from './records'

// Identifies a finished job by what it did, so that the slow poll seeing the
// same finished status again does not announce it twice.
export function jobFingerprint(status: Pick<IndexJobStatus, 'operation' | 'summary'>): string {
  const s = status.summary
  if (!s) return ''
  return [
    status.operation,
    s.total_seen,
    s.indexed_documents,
    s.ocr_documents,
    s.requires_ocr_documents,
    s.skipped_documents,
    s.removed_documents,
    s.total_chunks,
    s.embedded_chunks,
  ].join(':')
}
