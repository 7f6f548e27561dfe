import { describe, expect, it } from 'vitest'
import { texts } from '../texts'

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()

// The keys that take values, and which; every other text takes none.
const expectedPlaceholders: Record<string, string[]> = {
  updateAvailableVersion: ['version'],
  indexedDocumentsShown: ['shown', 'total'],
  requiresOcrDocumentsShown: ['shown', 'total'],
  skippedDocumentsShown: ['shown', 'total'],
  resultsShown: ['shown', 'total'],
  readWithOcrTooltip: ['failed', 'success', 'total'],
  documentIssueReadFailed: ['reason'],
  summaryDownloadingProgress: ['percent'],
  embeddingDownloadingProgress: ['percent'],
  progressSyncFile: ['file'],
  progressIndexingFile: ['file'],
  progressCount: ['processed', 'total'],
  sourceOcrPages: ['pages'],
  sourceMixedOcrPages: ['pages'],
  resultMatches: ['count'],
  showMatches: ['count'],
  syncSummary: ['indexed', 'ocr', 'ocrIndexed', 'removed', 'skipped'],
}

describe('text table', () => {
  it('holds the same 146 keys in the same order in both languages', () => {
    expect(Object.keys(texts.it)).toHaveLength(146)
    expect(Object.keys(texts.en)).toEqual(Object.keys(texts.it))
  })

  it('gives every text in both languages exactly its placeholders', () => {
    for (const language of ['it', 'en'] as const) {
      for (const [key, text] of Object.entries(texts[language])) {
        expect(text.trim(), `${language}.${key}`).not.toBe('')
        expect(placeholders(text), `${language}.${key}`).toEqual(expectedPlaceholders[key] ?? [])
      }
    }
  })
})
