import { computed, ref, type ComputedRef, type Ref } from 'vue'
import * as bridge from '../lib/bridge'
import { defaultUpdateInfo, type UpdateInfo } from '../lib/records'
import type { Language } from '../lib/texts'
import type { PageState } from './usePageState'
import { usePageStore } from './usePageStore'

export interface UpdateNotice {
  updateInfo: Ref<UpdateInfo>
  updateDismissed: Ref<boolean>
  bannerShown: ComputedRef<boolean>
  bannerMessage: ComputedRef<string>
  loadUpdateInfo: () => Promise<void>
  downloadUpdate: () => Promise<void>
  dismissUpdate: () => void
}

// The newer version the maker's server offers, and the banner that tells of it.
export function createUpdateNotice(page: PageState, pageLanguage: Ref<Language>): UpdateNotice {
  const updateInfo = ref<UpdateInfo>(defaultUpdateInfo())
  const updateDismissed = ref(false)

  const bannerShown = computed(
    () => updateInfo.value.available === true && !!updateInfo.value.download_url && !updateDismissed.value,
  )
  const bannerMessage = computed(() => {
    const { message_it, message_en } = updateInfo.value
    const own = pageLanguage.value === 'it' ? message_it : message_en
    return own || message_en || message_it || page.t('updateAvailableDescription')
  })

  // A failed check is silent: it only makes sure no banner is offered.
  async function loadUpdateInfo() {
    try {
      const answer = await bridge.checkAppUpdate()
      updateInfo.value = { ...updateInfo.value, ...answer }
      updateDismissed.value = false
    } catch {
      updateInfo.value = {
        current_version: updateInfo.value.current_version,
        latest_version: null,
        available: false,
        download_url: null,
        message_it: null,
        message_en: null,
      }
    }
  }

  async function downloadUpdate() {
    const url = updateInfo.value.download_url
    if (url) await page.openLink(url)
  }

  function dismissUpdate() {
    updateDismissed.value = true
  }

  return { updateInfo, updateDismissed, bannerShown, bannerMessage, loadUpdateInfo, downloadUpdate, dismissUpdate }
}

export const useUpdateNotice = (): UpdateNotice => usePageStore().updateNotice
