import { describe, expect, it } from 'vitest'
import { progressPanelView, type ProgressInput } from '../progressPanel'
import { translate } from '../translate'
import type { TextKey } from '../texts'
import { status } from '../../__tests__/support/records'
import type { IndexJobStatus } from '../records'

const en = (key: TextKey, values?: Record<string, string | number | null | undefined>) =>
  translate('en', key, values)

function view(s: Partial<IndexJobStatus>, extra: Partial<ProgressInput> = {}) {
  return progressPanelView(
    { status: status(s), embeddingDownloadPercent: null, engineStarting: false, ...extra },
    en,
  )
}

const full = { running: true, operation: 'full' }
const sync = { running: true, operation: 'sync' }

describe('progress panel texts', () => {
  it.each([
    ['preparing', { ...full, phase: 'preparing_model' }, 'Preparing the local search engine', 'Preparing search on this computer. The first run may take a few minutes.'],
    ['scanning', { ...sync, phase: 'scanning' }, 'Reading the selected folder', 'Looking for supported PDF, Word, and text files before building the index.'],
    ['clearing', { ...full, phase: 'clearing' }, 'Preparing the new index', 'Removing the previous version so results can be rebuilt cleanly.'],
    ['full indexing a file', { ...full, phase: 'indexing', current_file: 'a/b.pdf' }, 'Indexing documents', 'Processing a/b.pdf'],
    ['indexing between files', { ...full, phase: 'indexing' }, 'Indexing documents', 'Extracting text, using OCR when needed, and creating local embeddings for search.'],
    ['sync removing', { ...sync, phase: 'syncing', current_file: 'old.txt' }, 'Updating the local index', 'Checking folder changes and updating only changed files.'],
    ['sync indexing a file', { ...sync, phase: 'indexing', current_file: 'new.md' }, 'Indexing documents', 'Updating new.md'],
    ['sync complete', { operation: 'sync', phase: 'complete' }, 'Index updated', 'Folder changes have been added to local search.'],
    ['full complete', { operation: 'full', phase: 'complete' }, 'Index ready', 'Local search is up to date. You can search the documents.'],
    ['failed', { operation: 'full', phase: 'failed' }, 'Indexing stopped', 'The index could not be completed. Check the folder and try again.'],
    ['an unknown phase', { ...full, phase: 'thinking' }, 'Ready to search', 'Choose a folder and build the local index when you are ready.'],
  ])('%s', (_name, s, title, description) => {
    const v = view(s)
    expect(v.title).toBe(title)
    expect(v.description).toBe(description)
  })

  it('shows the embedding download only while a running job prepares the model', () => {
    const downloading = view({ ...full, phase: 'preparing_model' }, { embeddingDownloadPercent: 40 })
    expect(downloading).toMatchObject({
      title: 'Downloading the local search engine',
      downloadText: '40% downloaded',
      indeterminate: false,
      width: '40%',
    })
    expect(view({ ...full, phase: 'scanning' }, { embeddingDownloadPercent: 40 }).downloadText).toBe('')
  })

  it('shows the warm-up only when no job runs, with an indeterminate bar either way', () => {
    expect(view({ operation: 'full', phase: 'complete', total_files: 3, processed_files: 3 }, { engineStarting: true })).toMatchObject({
      title: 'Preparing local summaries',
      description: 'Starting the local engine so the next summaries are faster.',
      countText: '',
      indeterminate: true,
    })
    expect(view({ ...full, phase: 'indexing', total_files: 4, processed_files: 1 }, { engineStarting: true })).toMatchObject({
      title: 'Indexing documents',
      countText: '1/4 files',
      indeterminate: true,
      width: '34%',
    })
  })
})

describe('progress panel count and bar', () => {
  it.each([
    ['no count without a total', { ...full, phase: 'scanning' }, '', true, '34%', null],
    ['processed never shown above total', { ...sync, phase: 'indexing', processed_files: 7, total_files: 5 }, '5/5 files', false, '100%', 100],
    ['determinate while indexing, halves upward', { ...full, phase: 'indexing', processed_files: 1, total_files: 8 }, '1/8 files', false, '13%', 13],
    ['indeterminate while syncing', { ...sync, phase: 'syncing', processed_files: 1, total_files: 3 }, '1/3 files', true, '34%', null],
    ['full bar for a finished job without files', { operation: 'sync', phase: 'complete' }, '', false, '100%', 100],
    ['empty bar for a failed job without files', { operation: 'full', phase: 'failed' }, '', false, '0%', 0],
  ])('%s', (_name, s, countText, indeterminate, width, percent) => {
    // The value told to assistive technology is the one the bar draws, and none while it sweeps.
    expect(view(s)).toMatchObject({ countText, indeterminate, width, percent })
  })
})
