import type { DocumentItem } from './records'
import type { Translate } from './translate'

export function statusLabel(status: string, t: Translate): string {
  switch (status) {
    case 'indexed':
      return t('statusIndexed')
    case 'requires_ocr':
      return t('statusRequiresOcr')
    case 'skipped':
      return t('statusSkipped')
    default:
      return t('statusUnknown')
  }
}

export function sourceLabel(doc: Pick<DocumentItem, 'extraction_source' | 'ocr_pages'>, t: Translate): string {
  switch (doc.extraction_source) {
    case 'ocr':
      return t('sourceOcrPages', { pages: doc.ocr_pages })
    case 'mixed_ocr':
      return t('sourceMixedOcrPages', { pages: doc.ocr_pages })
    case 'ocr_unavailable':
      return t('sourceOcrUnavailable')
    default:
      return t('sourceNative')
  }
}

export function issueText(error: string | null | undefined, t: Translate): string {
  switch (error) {
    case null:
    case undefined:
    case '':
      return t('documentIssueUnknown')
    case 'empty_text':
      return t('documentIssueEmptyText')
    case 'ocr_empty':
      return t('documentIssueOcrEmpty')
    case 'ocr_helper_missing':
      return t('documentIssueOcrMissing')
    case 'ocr_helper_failed':
      return t('documentIssueOcrFailed')
    case 'windows_ocr_failed':
      return t('documentIssueWindowsOcrFailed')
    default:
      return t('documentIssueReadFailed', { reason: error })
  }
}

export function badgeTooltip(
  doc: Pick<DocumentItem, 'status' | 'extraction_source' | 'error'>,
  t: Translate,
): string | undefined {
  if (doc.status === 'requires_ocr' || doc.extraction_source === 'ocr_unavailable') return issueText(doc.error, t)
  return undefined
}
