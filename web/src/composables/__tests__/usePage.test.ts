import { describe, expect, it } from 'vitest'
import { usePage } from '../usePage'
import { translate } from '../../lib/translate'
import type { TextKey } from '../../lib/texts'
import { deferred } from '../../__tests__/support/fakeShell'
import { defaultLibraryState } from '../../lib/records'

const page = () => usePage((key: TextKey) => translate('en', key))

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

  it('turns a failure into an error alert and null', async () => {
    const p = page()
    expect(await p.runAction('idle', () => Promise.reject({ code: 'data_dir_unavailable' }))).toBeNull()
    expect(p.alert.value).toEqual({ type: 'error', message: 'Local data folder is unavailable.' })
    expect(p.busy.value).toBe(false)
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
