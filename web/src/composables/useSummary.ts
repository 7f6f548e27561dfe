import { computed, ref, toRaw, watch, type ComputedRef, type Ref } from 'vue'
import * as bridge from '../lib/bridge'
import { clampPercent } from '../lib/clampPercent'
import { nextPaint } from '../lib/nextPaint'
import { INDETERMINATE_WIDTH } from '../lib/progressPanel'
import type { DownloadProgress, ErrorRecord } from '../lib/records'
import type { Language, TextKey } from '../lib/texts'
import type { PageState } from './usePageState'
import { usePageStore } from './usePageStore'
import type { ProgressVisibility } from './useProgressVisibility'
import type { Search } from './useSearch'

export type SummaryState = 'idle' | 'downloading' | 'preparing_engine' | 'generating' | 'complete' | 'failed'
export type EngineState = 'idle' | 'starting' | 'ready' | 'failed'

export interface Summary {
  summaryState: Ref<SummaryState>
  summaryEngineState: Ref<EngineState>
  summaryText: Ref<string>
  summaryError: Ref<string>
  summaryDownloadPercent: Ref<number | null>
  summaryBusy: ComputedRef<boolean>
  engineStarting: ComputedRef<boolean>
  buttonLabel: ComputedRef<string>
  title: ComputedRef<string>
  description: ComputedRef<string>
  indeterminate: ComputedRef<boolean>
  progressWidth: ComputedRef<string>
  progressPercent: ComputedRef<number | null>
  progressText: ComputedRef<string>
  warmUpSummaryEngine: () => Promise<void>
  ensureSummaryEngine: () => Promise<boolean>
  requestSummary: () => Promise<void>
  resetSummary: () => void
  onDownloadProgress: (payload: DownloadProgress) => void
}

const runtimeUnavailable = (): ErrorRecord => ({ code: 'summary_runtime_unavailable' })

// Thrown inside a request that a new search or load-more has made stale.
class Superseded {}

export function createSummary(
  page: PageState,
  progress: Pick<ProgressVisibility, 'revealProgress'>,
  search: Pick<Search, 'resultList' | 'activeQuery' | 'queryText'>,
  pageLanguage: Ref<Language>,
): Summary {
  const { t } = page
  const summaryState = ref<SummaryState>('idle')
  const summaryEngineState = ref<EngineState>('idle')
  const summaryText = ref('')
  const summaryError = ref('')
  const summaryDownloadPercent = ref<number | null>(null)
  let warmUpInFlight: Promise<void> | null = null
  // Bumped by resetSummary; a request made for results no longer shown is dropped.
  let generation = 0

  const summaryBusy = computed(() =>
    ['downloading', 'preparing_engine', 'generating'].includes(summaryState.value),
  )
  const engineStarting = computed(() => summaryEngineState.value === 'starting')
  const buttonLabel = computed(() =>
    t(engineStarting.value || summaryState.value === 'preparing_engine' ? 'summaryPreparingEngineButton' : 'summarizeResults'),
  )
  const titleKeys: Record<SummaryState, TextKey | null> = {
    idle: null,
    downloading: 'summaryDownloadingTitle',
    preparing_engine: 'summaryPreparingEngineTitle',
    generating: 'summaryGeneratingTitle',
    complete: 'summaryReadyTitle',
    failed: 'summaryErrorTitle',
  }
  const title = computed(() => {
    const key = titleKeys[summaryState.value]
    return key ? t(key) : ''
  })
  const description = computed(() => {
    switch (summaryState.value) {
      case 'downloading':
        return t('summaryDownloadingDescription')
      case 'preparing_engine':
        return t('summaryPreparingEngineDescription')
      case 'generating':
        return t('summaryGeneratingDescription')
      case 'failed':
        return summaryError.value !== '' ? summaryError.value : t('summaryErrorDescription')
      default:
        return ''
    }
  })
  const indeterminate = computed(
    () => summaryState.value !== 'downloading' || summaryDownloadPercent.value === null,
  )
  const progressWidth = computed(() =>
    indeterminate.value ? INDETERMINATE_WIDTH : `${summaryDownloadPercent.value}%`,
  )
  const progressPercent = computed(() => (indeterminate.value ? null : summaryDownloadPercent.value))
  const progressText = computed(() =>
    summaryState.value === 'downloading' && summaryDownloadPercent.value !== null
      ? t('summaryDownloadingProgress', { percent: summaryDownloadPercent.value })
      : '',
  )

  function resetSummary() {
    generation += 1
    summaryState.value = 'idle'
    summaryText.value = ''
    summaryError.value = ''
    summaryDownloadPercent.value = null
  }

  // A summary speaks for the results shown: a new search, more results or a
  // cleared search (each a new list) take it away at once, before any answer
  // still on its way can land.
  watch(search.resultList, resetSummary, { flush: 'sync' })

  async function runWarmUp() {
    try {
      const status = await bridge.summaryModelStatus()
      if (!status.downloaded || !status.runtime_available) {
        summaryEngineState.value = 'idle'
        return
      }
      if (status.server_ready) {
        summaryEngineState.value = 'ready'
        return
      }
      progress.revealProgress()
      summaryEngineState.value = 'starting'
      await nextPaint()
      const started = await bridge.startSummaryServer()
      summaryEngineState.value = started.server_ready ? 'ready' : 'failed'
    } catch (failure) {
      summaryEngineState.value = 'failed'
      page.showAlert('error', page.errorText(failure))
    }
  }

  // Single flight: a call during a warm-up joins it instead of starting another server.
  function warmUpSummaryEngine(): Promise<void> {
    if (warmUpInFlight) return warmUpInFlight
    const pending = runWarmUp().finally(() => {
      if (warmUpInFlight === pending) warmUpInFlight = null
    })
    warmUpInFlight = pending
    return pending
  }

  // `mine` is the generation of the request it serves; once a reset has made
  // that request stale, it must not touch the panel any more.
  async function ensureEngine(mine: number): Promise<boolean> {
    const current = () => {
      if (generation !== mine) throw new Superseded()
    }
    const status = await bridge.summaryModelStatus()
    current()
    if (!status.runtime_available) throw runtimeUnavailable()
    if (!status.downloaded) return false
    if (status.server_ready) {
      summaryEngineState.value = 'ready'
      return true
    }
    summaryState.value = 'preparing_engine'
    summaryDownloadPercent.value = null
    await nextPaint()
    await warmUpSummaryEngine()
    current()
    if (summaryEngineState.value !== 'ready') throw runtimeUnavailable()
    return true
  }

  const ensureSummaryEngine = () => ensureEngine(generation)

  async function requestSummary() {
    if (search.resultList.value.length === 0 || summaryBusy.value || engineStarting.value) return
    const mine = generation
    const current = () => {
      if (generation !== mine) throw new Superseded()
    }
    summaryText.value = ''
    summaryError.value = ''
    try {
      if (!(await ensureEngine(mine))) {
        summaryState.value = 'downloading'
        summaryDownloadPercent.value = null
        await nextPaint()
        await bridge.downloadSummaryModel()
        current()
        if (!(await ensureEngine(mine))) throw runtimeUnavailable()
      }
      summaryState.value = 'generating'
      summaryDownloadPercent.value = null
      await nextPaint()
      const query = search.activeQuery.value !== '' ? search.activeQuery.value : search.queryText.value
      const answer = await bridge.summarizeResults(query, pageLanguage.value, toRaw(search.resultList.value))
      current()
      summaryText.value = answer?.summary ?? ''
      summaryState.value = 'complete'
      page.announce(t('summaryReadyTitle'))
    } catch (failure) {
      if (failure instanceof Superseded || generation !== mine) return
      summaryError.value = page.errorText(failure)
      summaryState.value = 'failed'
      // No alert is raised for it, so the panel's failure is spoken as shown.
      page.announce(t('summaryFailed', { reason: summaryError.value }))
    }
  }

  function onDownloadProgress(payload: DownloadProgress) {
    if (summaryState.value === 'downloading') summaryDownloadPercent.value = clampPercent(payload?.percent)
  }

  return {
    summaryState,
    summaryEngineState,
    summaryText,
    summaryError,
    summaryDownloadPercent,
    summaryBusy,
    engineStarting,
    buttonLabel,
    title,
    description,
    indeterminate,
    progressWidth,
    progressPercent,
    progressText,
    warmUpSummaryEngine,
    ensureSummaryEngine,
    requestSummary,
    resetSummary,
    onDownloadProgress,
  }
}

export const useSummary = (): Summary => usePageStore().summary
