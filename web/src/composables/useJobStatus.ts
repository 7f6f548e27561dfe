import { computed, ref, type ComputedRef, type Ref } from 'vue'
import { defaultJobStatus, type IndexJobStatus } from '../lib/records'
import { usePageStore } from './usePageStore'

export interface JobStatus {
  jobStatus: Ref<IndexJobStatus>
  embeddingDownloadPercent: Ref<number | null>
  jobRunning: ComputedRef<boolean>
  fullJobRunning: ComputedRef<boolean>
  syncJobRunning: ComputedRef<boolean>
  applyJobStatus: (status: Partial<IndexJobStatus> | null | undefined) => void
  // How many statuses have been applied, for work that must not undo a newer one.
  statusesApplied: () => number
}

// The last index job status the page received. Most screens read it (the
// search box, the counts, whether a library exists), so it stands apart from
// the handling of index jobs, which in turn acts on those screens.
export function createJobStatus(): JobStatus {
  const jobStatus = ref<IndexJobStatus>(defaultJobStatus())
  const embeddingDownloadPercent = ref<number | null>(null)
  let applied = 0

  const jobRunning = computed(() => jobStatus.value.running)
  const fullJobRunning = computed(() => jobStatus.value.running && jobStatus.value.operation === 'full')
  const syncJobRunning = computed(() => jobStatus.value.running && jobStatus.value.operation === 'sync')

  // A percentage belongs to one model preparation; any other phase drops it.
  function applyJobStatus(status: Partial<IndexJobStatus> | null | undefined) {
    applied += 1
    jobStatus.value = { ...defaultJobStatus(), ...(status ?? {}) }
    if (jobStatus.value.phase !== 'preparing_model') embeddingDownloadPercent.value = null
  }

  return {
    jobStatus,
    embeddingDownloadPercent,
    jobRunning,
    fullJobRunning,
    syncJobRunning,
    applyJobStatus,
    statusesApplied: () => applied,
  }
}

export const useJobStatus = (): JobStatus => usePageStore().jobStatus
