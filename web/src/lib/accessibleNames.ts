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
  notReadable: number
  skipped: number
}

// A metric's value button: the list it opens, then the value it shows.
export function metricValueNames(counts: MetricValues, t: Translate) {
  const ocrValue = `${t('readWithOcr')} ${counts.ocrRead}/${counts.ocrTotal}`
  return {
    indexed: `${t('showIndexedDocuments')} (${counts.indexed})`,
    // The OCR value counts the files that were read, while the button lists
    // those that could not be; the name keeps the two apart, and says nothing
    // of a list while there is none to open.
    requiresOcr: counts.notReadable > 0 ? `${t('showRequiresOcrDocuments')} (${ocrValue})` : ocrValue,
    skipped: `${t('showSkippedDocuments')} (${counts.skipped})`,
  }
}
