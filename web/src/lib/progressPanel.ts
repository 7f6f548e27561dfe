import type { IndexJobStatus } from './records'
import type { TextKey } from './texts'
import type { Translate } from './translate'

const phaseTexts: Record<string, [TextKey, TextKey]> = {
  idle: ['progressReadyTitle', 'progressReadyDescription'],
  preparing_model: ['progressPreparingModelTitle', 'progressPreparingModelDescription'],
  scanning: ['progressScanningTitle', 'progressScanningDescription'],
  clearing: ['progressClearingTitle', 'progressClearingDescription'],
  syncing: ['progressSyncTitle', 'progressSyncDescription'],
  indexing: ['progressIndexingTitle', 'progressIndexingDescription'],
  complete: ['progressCompleteTitle', 'progressCompleteDescription'],
  failed: ['progressFailedTitle', 'progressFailedDescription'],
}

export interface ProgressInput {
  status: IndexJobStatus
  embeddingDownloadPercent: number | null
  engineStarting: boolean
}

export interface ProgressView {
  title: string
  description: string
  countText: string
  downloadText: string
  indeterminate: boolean
  // The determinate bar's value, 0 to 100; null while the bar is indeterminate.
  percent: number | null
  width: string
}

export const INDETERMINATE_WIDTH = '34%'

export function embeddingDownloading(status: IndexJobStatus, percent: number | null): boolean {
  return status.running && status.phase === 'preparing_model' && percent !== null
}

// What the progress panel shows for one job status. Kept free of reactivity so
// the many phase/operation combinations can be checked as plain data.
export function progressPanelView(input: ProgressInput, t: Translate): ProgressView {
  const { status, embeddingDownloadPercent: percent, engineStarting } = input
  const running = status.running
  const sync = status.operation === 'sync'
  const phase = status.phase
  const [phaseTitle, phaseDescription] = phaseTexts[phase] ?? phaseTexts.idle
  const warmUpOnly = engineStarting && !running
  const downloading = embeddingDownloading(status, percent)

  let title: string
  if (warmUpOnly) title = t('summaryEngineProgressTitle')
  else if (downloading) title = t('embeddingDownloadingTitle')
  else if (sync && phase === 'complete') title = t('progressSyncCompleteTitle')
  else if (sync && phase === 'syncing') title = t('progressSyncTitle')
  else title = t(phaseTitle)

  let description: string
  if (warmUpOnly) description = t('summaryEngineProgressDescription')
  else if (downloading) description = t('embeddingDownloadingDescription')
  else if (sync && phase === 'indexing' && status.current_file)
    description = t('progressSyncFile', { file: status.current_file })
  else if (sync && phase === 'syncing') description = t('progressSyncDescription')
  else if (sync && phase === 'complete') description = t('progressSyncCompleteDescription')
  else if (phase === 'indexing' && status.current_file)
    description = t('progressIndexingFile', { file: status.current_file })
  else description = t(phaseDescription)

  const total = status.total_files
  const countText =
    warmUpOnly || total === 0
      ? ''
      : t('progressCount', { processed: Math.min(status.processed_files, total), total })
  const downloadText = downloading ? t('embeddingDownloadingProgress', { percent }) : ''

  let indeterminate: boolean
  if (engineStarting) indeterminate = true
  else if (downloading) indeterminate = false
  else indeterminate = running && (total === 0 || phase !== 'indexing')

  let barPercent: number
  if (warmUpOnly) barPercent = 0
  else if (downloading) barPercent = percent as number
  else if (total > 0) barPercent = Math.min(100, Math.round((100 * status.processed_files) / total))
  else if (phase === 'complete') barPercent = 100
  else barPercent = 0

  return {
    title,
    description,
    countText,
    downloadText,
    indeterminate,
    percent: indeterminate ? null : barPercent,
    width: indeterminate ? INDETERMINATE_WIDTH : `${barPercent}%`,
  }
}
