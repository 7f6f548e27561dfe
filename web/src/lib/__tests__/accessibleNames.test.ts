import { describe, expect, it } from 'vitest'
import { metricValueNames, type MetricValues } from '../accessibleNames'
import { translate } from '../translate'
import type { TextKey } from '../texts'

const counts = (overrides: Partial<MetricValues>): MetricValues => ({
  indexed: 0,
  ocrRead: 0,
  ocrTotal: 0,
  notReadable: 0,
  skipped: 0,
  ...overrides,
})

describe('metric value names', () => {
  it.each([
    [
      'Italian, with unreadable files',
      'it',
      counts({ indexed: 5, ocrRead: 2, notReadable: 1, ocrTotal: 3, skipped: 2 }),
      {
        indexed: 'Mostra i file indicizzati (5)',
        requiresOcr: 'Mostra i file non leggibili con OCR (Letti con OCR 2/3)',
        skipped: 'Mostra i file saltati (2)',
      },
    ],
    [
      'English, with unreadable files',
      'en',
      counts({ indexed: 5, ocrRead: 2, notReadable: 1, ocrTotal: 3, skipped: 2 }),
      {
        indexed: 'Show indexed files (5)',
        requiresOcr: 'Show files not readable with OCR (Read with OCR 2/3)',
        skipped: 'Show skipped files (2)',
      },
    ],
    // Without unreadable files the OCR value opens no list, so its name offers none.
    ['every OCR file read', 'it', counts({ ocrRead: 2, ocrTotal: 2 }), { requiresOcr: 'Letti con OCR 2/2' }],
    ['an empty library', 'en', counts({}), { indexed: 'Show indexed files (0)', requiresOcr: 'Read with OCR 0/0' }],
  ] as const)('%s', (_name, language, values, names) => {
    const t = (key: TextKey) => translate(language, key)
    expect(metricValueNames(values, t)).toMatchObject(names)
  })
})
