import { afterEach, describe, expect, it } from 'vitest'
import { ref } from 'vue'
import { createFeatureRequests } from '../useFeatureRequests'
import { createPageState } from '../usePageState'
import { createUpdateNotice } from '../useUpdateNotice'
import { translate } from '../../lib/translate'
import type { Language, TextKey } from '../../lib/texts'
import { installShell, removeShell } from '../../__tests__/support/fakeShell'
import { defaultUpdateInfo, type UpdateInfo } from '../../lib/records'
import { featureRequestUrl } from '../../lib/featureRequestUrl'

function setup(answer: () => unknown) {
  const language = ref<Language>('it')
  const page = createPageState((key: TextKey) => translate(language.value, key))
  const fake = installShell({ check_app_update: answer })
  const update = createUpdateNotice(page, language)
  const requests = createFeatureRequests(page, language)
  return { language, page, fake, update, requests }
}

const offer = (over: Partial<UpdateInfo> = {}): UpdateInfo => ({
  ...defaultUpdateInfo(),
  available: true,
  latest_version: '0.2.0',
  download_url: 'https://downloads.example/qz.exe',
  ...over,
})

afterEach(removeShell)

describe('update banner', () => {
  it.each([
    ['an offer with a link', offer(), true],
    ['an offer without a link', offer({ download_url: null }), false],
    ['an offer with an empty link', offer({ download_url: '' }), false],
    ['no offer', offer({ available: false }), false],
  ])('%s', async (_name, answer, shown) => {
    const { update } = setup(() => answer)
    await update.loadUpdateInfo()
    expect(update.bannerShown.value).toBe(shown)
  })

  it.each([
    ['it', { message_it: 'Novità', message_en: 'News' }, 'Novità'],
    ['en', { message_it: 'Novità', message_en: 'News' }, 'News'],
    ['it', { message_it: '', message_en: 'News' }, 'News'],
    ['en', { message_it: 'Novità', message_en: null }, 'Novità'],
    ['it', { message_it: '', message_en: '' }, 'È disponibile una nuova versione di Quillmere Zaro.'],
  ] as const)('in %s with %o shows %s', async (language, messages, expected) => {
    const ctx = setup(() => offer(messages))
    ctx.language.value = language
    await ctx.update.loadUpdateInfo()
    expect(ctx.update.bannerMessage.value).toBe(expected)
  })

  it('hides on dismiss for this page load only', async () => {
    const { update } = setup(() => offer())
    await update.loadUpdateInfo()
    update.dismissUpdate()
    expect(update.bannerShown.value).toBe(false)
    await update.loadUpdateInfo()
    expect(update.bannerShown.value).toBe(true)
  })

  it('forgets a previous offer silently when the check fails', async () => {
    let fail = false
    const { update, page } = setup(() => (fail ? Promise.reject({ code: 'update_check_failed', message: 'x' }) : offer()))
    await update.loadUpdateInfo()
    fail = true
    await update.loadUpdateInfo()
    expect(update.updateInfo.value).toEqual(defaultUpdateInfo())
    expect(page.alert.value.message).toBe('')
  })
})

describe('links', () => {
  it('opens the update and the feature pages in the language of the click', async () => {
    const { update, requests, fake, language } = setup(() => offer())
    await update.loadUpdateInfo()
    await update.downloadUpdate()
    await requests.openFeatureRequest('imap')
    language.value = 'en'
    await requests.openFeatureRequest('pro')
    expect(fake.shell.openUrl.mock.calls.map(([url]) => url)).toEqual([
      'https://downloads.example/qz.exe',
      featureRequestUrl('it', 'imap'),
      featureRequestUrl('en', 'pro'),
    ])
  })

  it('shows a link that cannot be opened in the alert', async () => {
    const { requests, fake, page } = setup(() => offer())
    fake.shell.openUrl.mockRejectedValueOnce('url not allowed by the scope')
    await requests.openFeatureRequest('pro')
    expect(page.alert.value).toEqual({ type: 'error', message: 'url not allowed by the scope' })
  })
})
