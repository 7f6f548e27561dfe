import { nextTick } from 'vue'

// Lets the new state reach the screen before a long command blocks the wait.
export async function nextPaint(): Promise<void> {
  await nextTick()
  await new Promise<void>((resolve) => {
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => resolve())
    else setTimeout(resolve, 0)
  })
}
