import { describe, expect, it } from 'vitest'
import { featureRequestUrl, websiteOrigin } from '../featureRequestUrl'

describe('featureRequestUrl', () => {
  it.each([
    ['it', 'pro', '/it/prodotti/quillmere/feature-request?question=Vorrei%20richiedere%20una%20funzione%20per%20Quillmere%20Pro'],
    ['en', 'pro', '/en/products/quillmere/feature-request?question=I%20would%20like%20to%20request%20a%20feature%20for%20Quillmere%20Pro.'],
    ['it', 'imap', '/it/prodotti/quillmere/feature-request?question=Chiedo%20se%20sia%20possibile%20aggiungere%20casella%20IMAP%20per%20la%20mia%20ricerca'],
    ['en', 'imap', '/en/products/quillmere/feature-request?question=I%20would%20like%20to%20know%20whether%20an%20IMAP%20mailbox%20can%20be%20added%20to%20my%20search.'],
  ] as const)('%s %s', (language, question, path) => {
    expect(featureRequestUrl(language, question, 'https://site.example')).toBe(`https://site.example${path}`)
  })

  it('uses the https web site fixed at build time by default', () => {
    expect(websiteOrigin).toMatch(/^https:\/\/[^/]+$/)
    expect(featureRequestUrl('en', 'pro').startsWith(`${websiteOrigin}/en/`)).toBe(true)
  })
})
