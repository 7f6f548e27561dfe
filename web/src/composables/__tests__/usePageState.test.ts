import { describe, expect, it } from 'vitest'
import { createPageState } from '../usePageState'
import { translate } from '../../lib/translate'
import type { TextKey } from '../../lib/texts'
import { deferred } from '../../__tests__/support/fakeShell'
import { defaultLibraryState } from '../../lib/records'

const page = () => createPageState((key: TextKey) => translate('en', key))

describe('runAction', () => {
  it('is busy with its activity while the work runs, empties the alert, and returns the value', async () => {
    const p = page()
    p.showAlert('error', 'old')
    const work = deferred<number>()
    const action = p.runAction('searching', () => work.promise)
    expect(p.busy.value).toBe(true)
    expect(p.activity.value).toBe('searching')
    expect(p.alert.value.message).toBe('')
    work.resolve(7)
    expect(await action).toBe(7)
    expect(p.busy.value).toBe(false)
    expect(p.activity.value).toBe('idle')
  })

  it('given the alerts raised when its caller began, neither empties the alert nor replaces a newer one', async () => {
    const p = page()
    const since = p.alertsRaised()
    const work = deferred<number>()
    const action = p.runAction('idle', () => work.promise, { alertsSince: since })
    p.showAlert('success', 'Index ready.')
    work.reject({ code: 'runtime_error' })
    expect(await action).toBeNull()
    expect(p.alert.value).toEqual({ type: 'success', message: 'Index ready.' })
    expect(p.busy.value).toBe(false)
    // With nothing raised since, its failure is shown as any other.
    expect(await p.runAction('idle', () => Promise.reject({ code: 'runtime_error' }), { alertsSince: p.alertsRaised() })).toBeNull()
    expect(p.alert.value).toEqual({ type: 'error', message: 'Runtime error.' })
  })

  it('turns a failure into an error alert and null', async () => {
    const p = page()
    expect(await p.runAction('idle', () => Promise.reject({ code: 'data_dir_unavailable' }))).toBeNull()
    expect(p.alert.value).toEqual({ type: 'error', message: 'Local data folder is unavailable.' })
    expect(p.busy.value).toBe(false)
  })
})

describe('what reaches the live region', () => {
  it.each([
    ['a success alert is spoken', () => page(), (p: ReturnType<typeof page>) => p.showAlert('success', 'Index ready.'), 'Index ready.', 1],
    ['an error alert is not: it is an alert itself', () => page(), (p: ReturnType<typeof page>) => p.showAlert('error', 'Runtime error.'), '', 0],
    ['an emptied alert says nothing', () => page(), (p: ReturnType<typeof page>) => p.showAlert('info', ''), '', 0],
    ['the same text twice is two announcements', () => page(), (p: ReturnType<typeof page>) => {
      p.announce('Results found: 2. Shown: 2.')
      p.announce('Results found: 2. Shown: 2.')
    }, 'Results found: 2. Shown: 2.', 2],
  ])('%s', (_name, make, act, message, serial) => {
    const p = make()
    act(p)
    expect(p.announcement.value).toEqual({ message, serial })
  })
})

describe('applyLibraryState', () => {
  it('gives a field the answer lacks its default, not its previous value', () => {
    const p = page()
    p.applyLibraryState({ ...defaultLibraryState(), selected_directory: '/a', total_documents: 5 })
    p.applyLibraryState({ total_documents: 2 })
    expect(p.libraryState.value).toEqual({ ...defaultLibraryState(), total_documents: 2 })
  })
})
