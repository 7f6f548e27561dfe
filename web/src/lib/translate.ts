import { texts, type Language, type TextKey } from './texts'

export type TextValues = Record<string, string | number | null | undefined>
export type Translate = (key: TextKey, values?: TextValues) => string

// Falls back to English, then to the key itself, so a missing text is visible
// rather than blank. Placeholders without a value are left in place.
export function translate(language: Language, key: string, values?: TextValues): string {
  const own = texts[language] as Record<string, string>
  const english = texts.en as Record<string, string>
  const text = Object.hasOwn(own, key) ? own[key] : Object.hasOwn(english, key) ? english[key] : key
  if (!values) return text
  // One pass, so a value that itself looks like a placeholder (a file named
  // "{total}.txt") is shown as it is.
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.hasOwn(values, name) ? String(values[name]) : whole,
  )
}

// Times come from the native side as RFC 3339 text.
export function formatDateTime(language: Language, text: string | null | undefined): string {
  if (text == null || text === '') return '-'
  const date = new Date(text)
  if (Number.isNaN(date.getTime())) return text
  return new Intl.DateTimeFormat(language === 'it' ? 'it-IT' : 'en-GB', {
    dateStyle: 'short',
    timeStyle: 'short',
  }).format(date)
}
