// The fixture folder the tests index: ten Italian letters about a lease (more
// than one results page for "contratto"), one long one that splits into
// several passages, English invoices, a Word file and a blank scan.
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { extractionFixtureDir } from './support.mjs'

const italianTopics = [
  'il rinnovo del contratto di locazione dell’appartamento in via Roma',
  'la disdetta del contratto di locazione del box auto',
  'il deposito cauzionale previsto dal contratto di locazione',
  'le spese condominiali escluse dal contratto di affitto',
  'la registrazione del contratto presso l’Agenzia delle Entrate',
  'l’aggiornamento ISTAT del canone previsto dal contratto',
  'la manutenzione straordinaria a carico del proprietario secondo il contratto',
  'la sublocazione vietata dal contratto',
  'la consegna delle chiavi alla firma del contratto',
  'la clausola di recesso anticipato del contratto',
]

export function leaseLetter(i) {
  return `Gentile signora Bianchi,\n\nle scrivo riguardo a ${italianTopics[i]}. ` +
    `Il contratto resta valido fino alla scadenza concordata e ogni modifica va firmata da entrambe le parti.\n\nCordiali saluti,\nMarco Rossi\n`
}

// About 1,500 words: three passages, each mentioning the lease.
export function longLease() {
  const paragraph = (n) =>
    `Articolo ${n}. Il contratto di locazione stabilisce che l’inquilino paga il canone entro il giorno cinque di ogni mese. ` +
    'Il proprietario garantisce la manutenzione degli impianti, la pulizia delle parti comuni e la sicurezza dell’edificio. '.repeat(20)
  return Array.from({ length: 6 }, (_, i) => paragraph(i + 1)).join('\n\n')
}

export const invoices = {
  'english/invoice-march.txt': 'Invoice 2026-031. Payment for consulting services is due within thirty days. Please pay the invoice by bank transfer.\n',
  'english/invoice-april.txt': 'Invoice 2026-044. The payment for the software licence is overdue; the invoice was sent on April 2.\n',
  'english/meeting-notes.md': '# Meeting notes\n\nWe discussed the garden party, the weather and the new bicycle racks.\n',
}

export function fixtureFiles() {
  const files = { ...invoices }
  for (let i = 0; i < italianTopics.length; i++) files[`lettere/lettera-${String(i + 1).padStart(2, '0')}.md`] = leaseLetter(i)
  files['contratti/contratto-completo.txt'] = longLease()
  files['relazione.docx'] = readFileSync(join(extractionFixtureDir, 'word_deflate.docx'))
  return files
}

// Text that only carries a .docx name: no Word archive at all.
export const damagedWord = () => readFileSync(join(extractionFixtureDir, 'word_plain_text.docx'))
