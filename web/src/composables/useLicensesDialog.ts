import { ref, type Ref } from 'vue'
import { usePageStore } from './usePageStore'

export interface LicensesDialog {
  licensesOpen: Ref<boolean>
  openLicenses: () => void
  closeLicenses: () => void
}

// Whether the licenses dialog, opened from the footer, is shown.
export function createLicensesDialog(): LicensesDialog {
  const licensesOpen = ref(false)
  return {
    licensesOpen,
    openLicenses: () => {
      licensesOpen.value = true
    },
    closeLicenses: () => {
      licensesOpen.value = false
    },
  }
}

export const useLicensesDialog = (): LicensesDialog => usePageStore().licensesDialog
