import type { TextKey } from './texts'
import type { Translate } from './translate'

// Names that assistive technology reads for controls whose visible text alone
// does not say what they act on. Each holds the visible text, so a control can
// still be called by what is written on it, and adds only texts that the page
// already shows.

// A result card's open or reveal button: its text followed by the file name.
export function fileActionName(key: TextKey, filename: string, t: Translate): string {
  return `${t(key)} ${filename}`.trim()
}

export interface MetricValues {
  indexed: number
  ocrRead: number
  ocrTotal: number
  skipped: number
}

// A metric's value button: the value it shows, then the card's label, so that
// the name begins with what is written on the button (a speech user says
// "click 5"). What the button opens is its title, read as its description;
// the OCR value counts the files that were read while its button lists those
// that could not be, and it has a title only while there is such a list.
export function metricValueNames(counts: MetricValues, t: Translate) {
  return {
    indexed: `${counts.indexed} ${t('indexedFiles')}`,
    requiresOcr: `${counts.ocrRead}/${counts.ocrTotal} ${t('readWithOcr')}`,
    skipped: `${counts.skipped} ${t('skipped')}`,
  }
}
