// One decimal and a point in both languages; a score the native side could not
// express (null) or a negative one shows as zero.
export function scoreText(score: number | null | undefined): string {
  const value = typeof score === 'number' && Number.isFinite(score) ? score * 100 : 0
  return `${Math.max(0, value).toFixed(1)}%`
}
