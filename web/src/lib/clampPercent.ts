// A whole percentage for a progress display, or null when there is none to show.
export function clampPercent(value: unknown): number | null {
  if (typeof value !== 'number' || Number.isNaN(value)) return null
  return Math.min(100, Math.max(0, Math.round(value)))
}
