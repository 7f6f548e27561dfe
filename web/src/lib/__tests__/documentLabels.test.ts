import { describe, expect, it } from 'vitest'
import { badgeTooltip, issueText, sourceLabel, statusLabel } from '../documentLabels'
import { translate, type Translate } from '../translate'

const en: Translate = (key, values) => translate('en', key, values)

describe('document labels', () => {
  it.each([
    ['indexed', 'Indexed'],
    ['requires_ocr', 'Needs OCR'],
    ['skipped', 'Skipped'],
    ['pending', 'Unavailable'],
  ])('status %s reads %s', (status, expected) => {
    expect(statusLabel(status, en)).toBe(expected)
  })

  it.each([
    ['ocr', 3, 'OCR 3'],
    ['mixed_ocr', 2, 'Text + OCR 2'],
    ['ocr_unavailable', 0, 'OCR unavailable'],
    ['pdf_text', 0, 'Native text'],
  ])('source %s with %i pages reads %s', (extraction_source, ocr_pages, expected) => {
    expect(sourceLabel({ extraction_source, ocr_pages }, en)).toBe(expected)
  })

  it.each([
    [null, 'Error detail unavailable.'],
    ['', 'Error detail unavailable.'],
    ['empty_text', 'No useful text was found in the file.'],
    ['ocr_empty', 'OCR ran, but did not find useful text.'],
    ['ocr_helper_missing', 'The local OCR component is unavailable.'],
    ['ocr_helper_failed', 'The local OCR component did not complete reading.'],
    ['windows_ocr_failed', 'Windows OCR did not complete reading.'],
    ['zip: invalid header', 'Technical detail: zip: invalid header'],
  ])('issue %s reads %s', (error, expected) => {
    expect(issueText(error, en)).toBe(expected)
  })

  it('puts the issue on the badges only of unreadable documents', () => {
    expect(badgeTooltip({ status: 'requires_ocr', extraction_source: 'ocr', error: 'ocr_empty' }, en)).toBe(
      'OCR ran, but did not find useful text.',
    )
    expect(badgeTooltip({ status: 'indexed', extraction_source: 'ocr_unavailable', error: null }, en)).toBe(
      'Error detail unavailable.',
    )
    expect(badgeTooltip({ status: 'indexed', extraction_source: 'native', error: null }, en)).toBeUndefined()
  })
})
