import { describe, expect, it } from 'vitest'
import { jobFingerprint } from '../jobFingerprint'
import { status, summary } from '../../__tests__/support/records'

describe('jobFingerprint', () => {
  it('is empty while a job has no summary', () => {
    expect(jobFingerprint(status({ operation: 'full', phase: 'failed' }))).toBe('')
  })

  it('joins the operation and the eight summary counts in their order', () => {
    const s = summary({
      total_seen: 1,
      indexed_documents: 2,
      ocr_documents: 3,
      requires_ocr_documents: 4,
      skipped_documents: 5,
      removed_documents: 6,
      total_chunks: 7,
      embedded_chunks: 8,
    })
    expect(jobFingerprint(status({ operation: 'sync', summary: s }))).toBe('sync:1:2:3:4:5:6:7:8')
    expect(jobFingerprint(status({ operation: 'full', summary: s }))).not.toBe(
      jobFingerprint(status({ operation: 'sync', summary: s })),
    )
  })
})
