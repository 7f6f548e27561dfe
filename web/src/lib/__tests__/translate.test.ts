import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { formatDateTime, translate } from '../translate'

describe('translate', () => {
  it('reads the text of the page language and fills its placeholders', () => {
    expect(translate('it', 'progressCount', { processed: 2, total: 5 })).toBe('2/5 file')
    expect(translate('en', 'progressCount', { processed: 2, total: 5 })).toBe('2/5 files')
  })

  it('shows the key itself when no column has it, also for names an object inherits', () => {
    expect(translate('it', 'noSuchKey')).toBe('noSuchKey')
    expect(translate('en', 'constructor')).toBe('constructor')
  })

  it('ignores values without a placeholder and leaves placeholders without a value', () => {
    expect(translate('en', 'indexSummary', { indexed: 3, seen: 9 })).toBe(
      'Index ready. You can search the selected documents.',
    )
    expect(translate('en', 'resultsShown', { shown: 8 })).toBe('8/{total} results')
  })

  it('shows a value that looks like a placeholder as it is', () => {
    expect(translate('en', 'progressIndexingFile', { file: '{file} and {total}.txt' })).toBe(
      'Processing {file} and {total}.txt',
    )
    expect(translate('en', 'documentIssueReadFailed', { reason: "$& $' $1" })).toBe("Technical detail: $& $' $1")
  })
})

describe('formatDateTime', () => {
  const zone = process.env.TZ
  beforeEach(() => {
    process.env.TZ = 'UTC'
  })
  afterEach(() => {
    process.env.TZ = zone
  })

  it('writes a dash when there is no time', () => {
    expect(formatDateTime('it', null)).toBe('-')
    expect(formatDateTime('en', '')).toBe('-')
  })

  it('writes short date and time in the page language', () => {
    expect(formatDateTime('it', '2026-03-14T09:30:00+00:00')).toBe('14/03/26, 09:30')
    expect(formatDateTime('en', '2026-03-14T09:30:00.5+00:00')).toBe('14/03/2026, 09:30')
  })

  it('shows a text that is not a time unchanged instead of failing the render', () => {
    expect(formatDateTime('en', 'yesterday')).toBe('yesterday')
  })
})
