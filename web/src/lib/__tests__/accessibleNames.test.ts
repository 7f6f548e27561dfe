import { describe, expect, it } from 'vitest'
import { metricValueNames, type MetricValues } from '../accessibleNames'
import { translate } from '../translate'
import type { TextKey } from '../texts'

const counts = (overrides: Partial<MetricValues>): MetricValues => ({
  indexed: 0,
  ocrRead: 0,
  ocrTotal: 0,
  skipped: 0,
  ...overrides,
})

describe('metric value names', () => {
  it.each([
    [
      'Italian, one file not readable',
      'it',
      counts({ indexed: 5, ocrRead: 2, ocrTotal: 3, skipped: 2 }),
      { indexed: '5 File indicizzati', requiresOcr: '2/3 Letti con OCR', skipped: '2 Saltati' },
    ],
    [
      'English, one file not readable',
      'en',
      counts({ indexed: 5, ocrRead: 2, ocrTotal: 3, skipped: 2 }),
      { indexed: '5 Indexed files', requiresOcr: '2/3 Read with OCR', skipped: '2 Skipped' },
    ],
    ['every OCR file read', 'it', counts({ ocrRead: 2, ocrTotal: 2 }), { requiresOcr: '2/2 Letti con OCR' }],
    ['an empty library', 'en', counts({}), { indexed: '0 Indexed files', requiresOcr: '0/0 Read with OCR' }],
  ] as const)('%s', (_name, language, values, names) => {
    const t = (key: TextKey) => translate(language, key)
    expect(metricValueNames(values, t)).toMatchObject(names)
  })
})
