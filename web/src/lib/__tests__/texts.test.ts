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
  resultsFound: ['shown', 'total'],
  moreResultsLoaded: ['shown', 'total'],
  summaryFailed: ['reason'],
}

// Texts the live region speaks where the shown ones say nothing fit; they
// follow the 146 keys of the shown texts.
const spokenKeys = ['resultsFound', 'moreResultsLoaded', 'summaryFailed']

describe('text table', () => {
  it('holds the same 146 keys in the same order in both languages, then the spoken ones', () => {
    expect(Object.keys(texts.it)).toHaveLength(146 + spokenKeys.length)
    expect(Object.keys(texts.it).slice(146)).toEqual(spokenKeys)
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
