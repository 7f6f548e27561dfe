import { describe, expect, it } from 'vitest'
import { errorText, jobErrorText } from '../errorText'
import { translate } from '../translate'

const it_ = (key: Parameters<typeof translate>[1]) => translate('it', key)
const en = (key: Parameters<typeof translate>[1]) => translate('en', key)

describe('errorText', () => {
  it.each([
    ['a mapped code', { code: 'missing_directory' }, 'Choose a folder before indexing.'],
    ['a mapped code keeps its text over a message', { code: 'runtime_error', message: 'disk I/O error' }, 'Runtime error.'],
    ['a summary failure', { code: 'summary_model_download_failed', message: 'HTTP 404' }, en('summaryErrorDescription')],
    ['a summary timeout', { code: 'summary_generation_timeout' }, en('summaryTimeoutDescription')],
    ['the page-only code', { code: 'shell_runtime_unavailable' }, 'Open Quillmere Zaro from the desktop app.'],
    ['an unmapped code with a message', { code: 'update_check_failed', message: 'tls: bad record' }, 'tls: bad record'],
    ['an unmapped code without a message', { code: 'teapot' }, 'Runtime error.'],
    ['an unmapped code with an empty message', { code: 'teapot', message: '' }, 'Runtime error.'],
    ['a code that names an inherited property', { code: 'toString', message: 'odd' }, 'odd'],
    ['a plain text from the shell', 'invalid args `path` for command `set_directory`: expected a string', 'invalid args `path` for command `set_directory`: expected a string'],
    ['a script exception', new TypeError('boom'), 'boom'],
    ['anything else', 42, '42'],
  ])('%s', (_name, failure, expected) => {
    expect(errorText(failure, en)).toBe(expected)
  })

  it('writes the mapped text in the language asked for', () => {
    expect(errorText({ code: 'document_unavailable' }, it_)).toBe(
      'Il file non è più disponibile. Aggiorna l’indice e riprova.',
    )
  })
})

describe('jobErrorText', () => {
  it.each([
    ['embedding_unavailable', en('errorEmbeddingUnavailable')],
    ['update_check_failed', 'Runtime error.'],
    [null, 'Runtime error.'],
  ])('%s', (code, expected) => {
    expect(jobErrorText(code, en)).toBe(expected)
  })
})
