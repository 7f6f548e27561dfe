import { computed, ref, type ComputedRef, type Ref } from 'vue'
import * as bridge from '../lib/bridge'
import { featureRequestUrl, type FeatureQuestion } from '../lib/featureRequestUrl'
import { defaultUpdateInfo, type UpdateInfo } from '../lib/records'
import type { Language } from '../lib/texts'
import type { PageApi } from './usePage'

export interface UpdateApi {
  updateInfo: Ref<UpdateInfo>
  updateDismissed: Ref<boolean>
  licencesOpen: Ref<boolean>
  bannerShown: ComputedRef<boolean>
  bannerMessage: ComputedRef<string>
  loadUpdateInfo: () => Promise<void>
  downloadUpdate: () => Promise<void>
  dismissUpdate: () => void
  openFeatureRequest: (question: FeatureQuestion) => Promise<void>
}

export function useUpdate(page: PageApi, pageLanguage: Ref<Language>): UpdateApi {
  const updateInfo = ref<UpdateInfo>(defaultUpdateInfo())
  const updateDismissed = ref(false)
  const licencesOpen = ref(false)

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

  async function openLink(url: string) {
    try {
      await bridge.openUrl(url)
    } catch (failure) {
      page.showAlert('error', page.errorText(failure))
    }
  }

  async function downloadUpdate() {
    const url = updateInfo.value.download_url
    if (url) await openLink(url)
  }

  function dismissUpdate() {
    updateDismissed.value = true
  }

  // The language is read at the click, so a switch is followed at once.
  const openFeatureRequest = (question: FeatureQuestion) => openLink(featureRequestUrl(pageLanguage.value, question))

  return {
    updateInfo,
    updateDismissed,
    licencesOpen,
    bannerShown,
    bannerMessage,
    loadUpdateInfo,
    downloadUpdate,
    dismissUpdate,
    openFeatureRequest,
  }
}
