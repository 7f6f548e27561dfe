import type { TextKey } from './texts'

type T = (key: TextKey) => string

export const errorKeyByCode: ReadonlyMap<string, TextKey> = new Map<string, TextKey>([
  ['data_dir_unavailable', 'errorDataDirUnavailable'],
  ['document_unavailable', 'errorDocumentUnavailable'],
  ['embedding_unavailable', 'errorEmbeddingUnavailable'],
  ['invalid_directory', 'errorInvalidDirectory'],
  ['missing_directory', 'errorMissingDirectory'],
  ['open_document_failed', 'errorOpenDocumentFailed'],
  ['reveal_document_failed', 'errorRevealDocumentFailed'],
  ['runtime_error', 'errorRuntime'],
  ['summary_generation_failed', 'summaryErrorDescription'],
  ['summary_generation_timeout', 'summaryTimeoutDescription'],
  ['summary_model_download_failed', 'summaryErrorDescription'],
  ['summary_runtime_unavailable', 'summaryErrorDescription'],
  ['shell_runtime_unavailable', 'errorShellRuntimeUnavailable'],
])

// A failure reaches the page as an error record ({code, message?}), as a plain
// text when the shell refuses a call's arguments, or as a script exception.
export function errorText(failure: unknown, t: T): string {
  if (typeof failure === 'object' && failure !== null && 'code' in failure) {
    const record = failure as { code: unknown; message?: unknown }
    const key = errorKeyByCode.get(String(record.code))
    if (key) return t(key)
    if (typeof record.message === 'string' && record.message !== '') return record.message
    return t('errorRuntime')
  }
  if (failure instanceof Error) return failure.message
  return String(failure)
}

export function jobErrorText(code: string | null | undefined, t: T): string {
  const key = code == null ? undefined : errorKeyByCode.get(code)
  return t(key ?? 'errorRuntime')
}
