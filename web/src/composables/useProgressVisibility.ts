import { ref, type Ref } from 'vue'

export const HIDE_PROGRESS_MS = 60_000

export interface ProgressVisibility {
  progressHidden: Ref<boolean>
  revealProgress: () => void
  hideProgressLater: () => void
  cancelHideTimer: () => void
}

// Whether the progress panel has been put away after a finished job. Both the
// job handling and the summary warm-up bring it back, so it belongs to neither.
export function createProgressVisibility(): ProgressVisibility {
  const progressHidden = ref(false)
  let hideTimer: ReturnType<typeof setTimeout> | null = null

  function cancelHideTimer() {
    if (hideTimer !== null) clearTimeout(hideTimer)
    hideTimer = null
  }

  // Shows the panel now and hides it once a finished job has stood long enough.
  function hideProgressLater() {
    cancelHideTimer()
    progressHidden.value = false
    hideTimer = setTimeout(() => {
      hideTimer = null
      progressHidden.value = true
    }, HIDE_PROGRESS_MS)
  }

  function revealProgress() {
    cancelHideTimer()
    progressHidden.value = false
  }

  return { progressHidden, revealProgress, hideProgressLater, cancelHideTimer }
}
