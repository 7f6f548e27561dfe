import { afterEach, describe, expect, it, vi } from 'vitest'
import * as bridge from '../bridge'
import { defaultJobStatus, defaultLibraryState, defaultUpdateInfo } from '../records'
import { installShell, removeShell } from '../../__tests__/support/fakeShell'
import { result } from '../../__tests__/support/records'

afterEach(removeShell)

const refused = { code: 'shell_runtime_unavailable' }

describe('bridge outside the desktop shell', () => {
  it('answers the read-only commands with placeholders', async () => {
    expect(bridge.inShell()).toBe(false)
    expect(await bridge.loadState()).toEqual(defaultLibraryState())
    expect(await bridge.startIndexSync()).toEqual(defaultJobStatus())
    expect(await bridge.indexJobStatus()).toEqual(defaultJobStatus())
    expect(await bridge.searchDocuments('x', 8, 16)).toEqual({ results: [], total: 0, limit: 8, offset: 16, has_more: false })
    expect(await bridge.listSkippedDocuments(50, 100)).toEqual({
      documents: [],
      total: 0,
      limit: 50,
      offset: 100,
      has_more: false,
    })
    expect(await bridge.summaryModelStatus()).toEqual({
      downloaded: false,
      runtime_available: false,
      server_ready: false,
    })
    expect(await bridge.checkAppUpdate()).toEqual(defaultUpdateInfo())
  })

  it('refuses every command that would change something', async () => {
    const attempts = [
      bridge.setDirectory('/tmp'),
      bridge.startIndexing(),
      bridge.openDocument(1),
      bridge.revealDocument(1),
      bridge.startSummaryServer(),
      bridge.downloadSummaryModel(),
      bridge.summarizeResults('q', 'it', []),
    ]
    for (const attempt of attempts) await expect(attempt).rejects.toEqual(refused)
  })

  it('has no placeholder for the dialog and the browser', async () => {
    await expect(bridge.openFolderDialog()).rejects.toBeInstanceOf(Error)
    await expect(bridge.openUrl('https://example.com')).rejects.toBeInstanceOf(Error)
  })

  it('notices a shell object installed after the module loaded', async () => {
    const fake = installShell({ load_state: () => ({ selected_directory: 'C:\\docs' }) })
    expect(bridge.inShell()).toBe(true)
    expect(await bridge.loadState()).toEqual({ selected_directory: 'C:\\docs' })
    expect(fake.commandsCalled()).toEqual(['load_state'])
  })
})

describe('bridge inside the desktop shell', () => {
  it('sends each command with exactly its argument keys', async () => {
    const fake = installShell(
      new Proxy({}, { get: () => () => null }) as Record<string, () => null>,
    )
    const results = [result(1)]
    await bridge.loadState()
    await bridge.setDirectory('/home/ada')
    await bridge.startIndexing()
    await bridge.startIndexSync()
    await bridge.indexJobStatus()
    await bridge.searchDocuments('contratto')
    await bridge.listIndexedDocuments()
    await bridge.listRequiresOcrDocuments(50, 50)
    await bridge.listSkippedDocuments(50, 0)
    await bridge.openDocument(-5)
    await bridge.revealDocument(7)
    await bridge.summaryModelStatus()
    await bridge.startSummaryServer()
    await bridge.downloadSummaryModel()
    await bridge.summarizeResults('q', 'en', results)
    await bridge.checkAppUpdate()
    expect(fake.calls).toEqual([
      { command: 'load_state', args: {} },
      { command: 'set_directory', args: { path: '/home/ada' } },
      { command: 'start_indexing', args: {} },
      { command: 'start_index_sync', args: {} },
      { command: 'index_job_status', args: {} },
      { command: 'search_documents', args: { query: 'contratto', limit: 8, offset: 0 } },
      { command: 'list_indexed_documents', args: { limit: 100, offset: 0 } },
      { command: 'list_requires_ocr_documents', args: { limit: 50, offset: 50 } },
      { command: 'list_skipped_documents', args: { limit: 50, offset: 0 } },
      { command: 'open_document', args: { documentId: -5 } },
      { command: 'reveal_document', args: { documentId: 7 } },
      { command: 'summary_model_status', args: {} },
      { command: 'start_summary_server', args: {} },
      { command: 'download_summary_model', args: {} },
      { command: 'summarize_results', args: { query: 'q', language: 'en', results } },
      { command: 'check_app_update', args: {} },
    ])
    expect(fake.commandsCalled()).not.toContain('list_documents')
  })

  it('passes a failure on unchanged, record or plain text', async () => {
    installShell({
      start_indexing: () => Promise.reject({ code: 'missing_directory' }),
      set_directory: () => Promise.reject('invalid args `path` for command `set_directory`'),
    })
    await expect(bridge.startIndexing()).rejects.toEqual({ code: 'missing_directory' })
    await expect(bridge.setDirectory('x')).rejects.toBe('invalid args `path` for command `set_directory`')
  })

  it('opens the folder dialog for one folder and reads event payloads given as object or text', async () => {
    const fake = installShell()
    fake.shell.openFolderDialog.mockResolvedValue('/home/ada')
    expect(await bridge.openFolderDialog()).toBe('/home/ada')
    expect(fake.shell.openFolderDialog).toHaveBeenCalledWith({ directory: true, multiple: false })

    const seen = vi.fn()
    const unlisten = await bridge.listen('summary-download-progress', seen)
    fake.emit('summary-download-progress', { downloaded_bytes: 1, total_bytes: 4, percent: 25 })
    fake.emit('summary-download-progress', '{"downloaded_bytes":2,"total_bytes":4,"percent":50}')
    expect(seen.mock.calls.map(([p]) => p.percent)).toEqual([25, 50])
    unlisten()
    expect(fake.listening('summary-download-progress')).toBe(0)
  })
})
