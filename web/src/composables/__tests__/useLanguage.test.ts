import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createLanguage, initialLanguage, LANGUAGE_STORAGE_KEY } from '../useLanguage'

function preferLanguages(languages: string[], language = languages[0] ?? '') {
  vi.spyOn(navigator, 'languages', 'get').mockReturnValue(languages)
  vi.spyOn(navigator, 'language', 'get').mockReturnValue(language)
}

beforeEach(() => localStorage.clear())
afterEach(() => vi.restoreAllMocks())

describe('initial language', () => {
  it.each([
    [['de-DE', 'it-CH'], undefined, 'it'],
    [['IT'], undefined, 'it'],
    [['en-US'], undefined, 'en'],
    [[], 'it', 'it'],
    [[], 'fr-FR', 'en'],
  ])('preferred %o (single %s) gives %s', (languages, single, expected) => {
    preferLanguages(languages, single)
    expect(initialLanguage()).toBe(expected)
  })

  it('takes a remembered it or en over the system, and ignores anything else', () => {
    preferLanguages(['it-IT'])
    localStorage.setItem(LANGUAGE_STORAGE_KEY, 'en')
    expect(initialLanguage()).toBe('en')
    localStorage.setItem(LANGUAGE_STORAGE_KEY, 'fr')
    expect(initialLanguage()).toBe('it')
  })

  it('follows the system when storage cannot be read', () => {
    preferLanguages(['it-IT'])
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError')
    })
    expect(initialLanguage()).toBe('it')
  })
})

describe('switching', () => {
  it('remembers only a switch, and the texts follow it at once', () => {
    const { pageLanguage, t, formatDateTime } = createLanguage('it')
    expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBeNull()
    expect(t('search')).toBe('Cerca')
    pageLanguage.value = 'en'
    expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe('en')
    expect(t('search')).toBe('Search')
    expect(formatDateTime(null)).toBe('-')
  })

  it('still switches when storage cannot be written', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError')
    })
    const { pageLanguage, t } = createLanguage('it')
    pageLanguage.value = 'en'
    expect(t('close')).toBe('Close')
  })
})
