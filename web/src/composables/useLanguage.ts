import { ref, watch, type Ref } from 'vue'
import { formatDateTime as formatWith, translate, type TextValues, type Translate } from '../lib/translate'
import type { Language, TextKey } from '../lib/texts'
import { usePageStore } from './usePageStore'

export const LANGUAGE_STORAGE_KEY = 'quillmere-lite-locale'

function rememberedLanguage(): Language | null {
  try {
    if (typeof window === 'undefined') return null
    const value = window.localStorage.getItem(LANGUAGE_STORAGE_KEY)
    return value === 'it' || value === 'en' ? value : null
  } catch {
    return null
  }
}

function systemLanguage(): Language {
  if (typeof navigator === 'undefined') return 'en'
  const list = navigator.languages?.length ? navigator.languages : [navigator.language]
  return list.some((tag) => typeof tag === 'string' && tag.toLowerCase().startsWith('it')) ? 'it' : 'en'
}

export function initialLanguage(): Language {
  return rememberedLanguage() ?? systemLanguage()
}

export interface LanguageState {
  pageLanguage: Ref<Language>
  t: Translate
  formatDateTime: (text: string | null | undefined) => string
}

// The choice is remembered only when the user switches: a page that never
// switched keeps following the system's languages at each start.
export function createLanguage(start: Language = initialLanguage()): LanguageState {
  const pageLanguage = ref<Language>(start)
  watch(
    pageLanguage,
    (value) => {
      try {
        window.localStorage.setItem(LANGUAGE_STORAGE_KEY, value)
      } catch {
        // Storage may be unavailable; the switch still holds for this page.
      }
    },
    { flush: 'sync' },
  )
  const t: Translate = (key: TextKey, values?: TextValues) => translate(pageLanguage.value, key, values)
  const formatDateTime = (text: string | null | undefined) => formatWith(pageLanguage.value, text)
  return { pageLanguage, t, formatDateTime }
}

export const useLanguage = (): LanguageState => usePageStore().language
