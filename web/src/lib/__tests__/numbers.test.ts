import { describe, expect, it } from 'vitest'
import { clampPercent } from '../clampPercent'
import { scoreText } from '../scoreText'

describe('clampPercent', () => {
  it.each([
    [42, 42],
    [41.5, 42],
    [41.49, 41],
    [-3, 0],
    [180, 100],
    [Infinity, 100],
    [NaN, null],
    [null, null],
    ['50', null],
    [undefined, null],
  ])('%s gives %s', (value, expected) => {
    expect(clampPercent(value)).toBe(expected)
  })
})

describe('scoreText', () => {
  it.each([
    [0.8734, '87.3%'],
    [1, '100.0%'],
    [0, '0.0%'],
    [-0.2, '0.0%'],
    [null, '0.0%'],
    [NaN, '0.0%'],
  ])('%s gives %s', (score, expected) => {
    expect(scoreText(score)).toBe(expected)
  })
})
