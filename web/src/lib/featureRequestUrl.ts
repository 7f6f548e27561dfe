import type { Language } from './texts'

export type FeatureQuestion = 'pro' | 'imap'

const questions: Record<FeatureQuestion, Record<Language, string>> = {
  pro: {
    it: 'Vorrei richiedere una funzione per Quillmere Pro',
    en: 'I would like to request a feature for Quillmere Pro.',
  },
  imap: {
    it: 'Chiedo se sia possibile aggiungere casella IMAP per la mia ricerca',
    en: 'I would like to know whether an IMAP mailbox can be added to my search.',
  },
}

const paths: Record<Language, string> = {
  it: '/it/prodotti/quillmere/feature-request',
  en: '/en/products/quillmere/feature-request',
}

// The host is fixed when the page is built (QZ_WEBSITE_ORIGIN).
export const websiteOrigin: string = __QZ_WEBSITE_ORIGIN__

export function featureRequestUrl(language: Language, question: FeatureQuestion, origin = websiteOrigin): string {
  const text = questions[question][language].split(' ').join('%20')
  return `${origin}${paths[language]}?question=${text}`
}
