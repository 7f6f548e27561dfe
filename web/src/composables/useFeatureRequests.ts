import type { Ref } from 'vue'
import { featureRequestUrl, type FeatureQuestion } from '../lib/featureRequestUrl'
import type { Language } from '../lib/texts'
import type { PageState } from './usePageState'
import { usePageStore } from './usePageStore'

export interface FeatureRequests {
  openFeatureRequest: (question: FeatureQuestion) => Promise<void>
}

// The two boxes of the side panel that ask the maker for a feature.
export function createFeatureRequests(page: PageState, pageLanguage: Ref<Language>): FeatureRequests {
  // The language is read at the click, so a switch is followed at once.
  const openFeatureRequest = (question: FeatureQuestion) =>
    page.openLink(featureRequestUrl(pageLanguage.value, question))
  return { openFeatureRequest }
}

export const useFeatureRequests = (): FeatureRequests => usePageStore().featureRequests
