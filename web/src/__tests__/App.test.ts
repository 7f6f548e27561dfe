import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import App from '../App.vue'
import { deferred, installShell, removeShell, type FakeShell } from './support/fakeShell'
import { library, status, summary } from './support/records'
import type { QzShell } from '../lib/bridge'
import { defaultUpdateInfo } from '../lib/records'

const idleModel = { downloaded: false, runtime_available: false, server_ready: false }

function baseHandlers() {
  return {
    load_state: () => library({ selected_directory: '/docs', total_documents: 2, embedded_chunks: 4 }),
    start_index_sync: () => status({ operation: 'sync', phase: 'idle' }),
    index_job_status: () => status({ operation: 'sync', phase: 'idle' }),
    check_app_update: () => defaultUpdateInfo(),
    summary_model_status: () => idleModel,
  }
}

async function start() {
  const wrapper = mount(App, { attachTo: document.body })
  await flushPromises()
  return wrapper
}

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.setItem('quillmere-lite-locale', 'en')
})

afterEach(() => {
  vi.useRealTimers()
  removeShell()
  localStorage.clear()
  document.body.innerHTML = ''
})

describe('page start-up', () => {
  let fake: FakeShell

  it('subscribes first, asks for the job status once, then loads the state and warms up', async () => {
    fake = installShell(baseHandlers())
    const wrapper = await start()
    expect(fake.shell.listen.mock.calls.map(([event]) => event)).toEqual([
      'summary-download-progress',
      'embedding-download-progress',
    ])
    expect(fake.commandsCalled()).toEqual([
      'check_app_update',
      'start_index_sync',
      'index_job_status',
      'load_state',
      'summary_model_status',
    ])
    expect(wrapper.find('.layout').exists()).toBe(true)
    expect(wrapper.find('.folder-path').text()).toBe('/docs')
    wrapper.unmount()
  })

  it('shows what a job that ended just before the sync was asked for has written', async () => {
    // The setup hook's sync ends as the page asks for one: the sync started in
    // its place has nothing to do, and only a reading after it shows the end.
    let written = false
    fake = installShell({
      ...baseHandlers(),
      start_index_sync: () => {
        written = true
        return status({ running: true, operation: 'sync', phase: 'scanning' })
      },
      index_job_status: () => status({ operation: 'sync', phase: 'idle' }),
      load_state: () =>
        library({ selected_directory: '/docs', total_documents: written ? 3 : 2, indexed_documents: written ? 3 : 2 }),
    })
    const wrapper = await start()
    expect(wrapper.find('.metric-value').text()).toBe('3')
    await vi.advanceTimersByTimeAsync(700)
    expect(wrapper.find('.metric-value').text()).toBe('3')
    wrapper.unmount()
  })

  it('hands a running sync answer straight to the job handling and polls fast', async () => {
    fake = installShell({
      ...baseHandlers(),
      start_index_sync: () => status({ running: true, operation: 'sync', phase: 'scanning' }),
      index_job_status: () => status({ running: true, operation: 'sync', phase: 'scanning' }),
    })
    const wrapper = await start()
    expect(fake.commandsCalled()).not.toContain('index_job_status')
    expect(fake.commandsCalled()).not.toContain('summary_model_status')
    expect(wrapper.find('.index-progress').text()).toContain('Reading the selected folder')
    await vi.advanceTimersByTimeAsync(700)
    expect(fake.callsOf('index_job_status')).toHaveLength(1)
    wrapper.unmount()
  })

  it('routes each download event to its own screen', async () => {
    const preparing = () => status({ running: true, operation: 'full', phase: 'preparing_model' })
    fake = installShell({ ...baseHandlers(), start_index_sync: preparing, index_job_status: preparing })
    const wrapper = await start()
    fake.emit('embedding-download-progress', { downloaded_bytes: 3, total_bytes: 10, percent: 30 })
    fake.emit('summary-download-progress', { downloaded_bytes: 9, total_bytes: 10, percent: 90 })
    await flushPromises()
    const panel = wrapper.find('.index-progress').text()
    expect(panel).toContain('Downloading the local search engine')
    expect(panel).toContain('30% downloaded')
    expect(wrapper.find('.summary-panel').exists()).toBe(false)
    wrapper.unmount()
  })

  it('announces a finished job seen first at start-up', async () => {
    fake = installShell({
      ...baseHandlers(),
      start_index_sync: () => status({ operation: 'sync', phase: 'complete', summary: summary() }),
    })
    const wrapper = await start()
    expect(wrapper.find('.alert.success').text()).toMatch(/^Index updated: 3 files indexed/)
    expect(wrapper.find('.index-progress').text()).toContain('Index updated')
    wrapper.unmount()
  })

  it('shows a start-up job failure in the alert and still polls', async () => {
    fake = installShell({ ...baseHandlers(), start_index_sync: () => Promise.reject({ code: 'runtime_error', message: 'x' }) })
    const wrapper = await start()
    expect(wrapper.find('.alert.error').text()).toBe('Runtime error.')
    await vi.advanceTimersByTimeAsync(2500)
    expect(fake.callsOf('index_job_status')).toHaveLength(1)
    wrapper.unmount()
  })

  // A job chosen from the first screen runs and ends while start-up waits:
  // at its subscriptions (it has asked nothing yet) or at its own sync. What
  // start-up then reads, the library from before the choice or the new one,
  // must not take away the announcement, the folder or the finished job.
  describe.each([
    ['at its subscriptions', 'listen'],
    ['at its sync', 'start_index_sync'],
  ])('a job from the first screen that ends while start-up waits %s', (_where, heldAt) => {
    it.each([
      ['the library from before the choice', library()],
      ['the new library', library({ selected_directory: '/docs', total_documents: 4, indexed_documents: 3 })],
    ])('keeps what it showed when start-up then reads %s', async (_read, startupLibrary) => {
      const held = deferred<void>()
      const libraries = [library({ selected_directory: '/docs', total_documents: 4, indexed_documents: 3 }), startupLibrary]
      fake = installShell({
        ...baseHandlers(),
        load_state: () => libraries.shift() ?? startupLibrary,
        start_index_sync: async () => {
          await held.promise
          return status()
        },
        index_job_status: () => status({ operation: 'full', phase: 'complete', summary: summary() }),
        set_directory: () => library({ selected_directory: '/docs' }),
        start_indexing: () => status({ running: true, operation: 'full', phase: 'indexing' }),
      })
      if (heldAt === 'listen') {
        const listen = fake.shell.listen.getMockImplementation() as QzShell['listen']
        fake.shell.listen.mockImplementation(async (...args: Parameters<QzShell['listen']>) => {
          await held.promise
          return listen(...args)
        })
      }
      fake.shell.openFolderDialog.mockResolvedValue('/docs')
      const wrapper = await start()
      await wrapper.find('.initial-panel button').trigger('click')
      await flushPromises()
      await vi.advanceTimersByTimeAsync(700)
      const announced = 'Index ready. You can search the selected documents.'
      expect(wrapper.find('.alert.success').text()).toBe(announced)

      held.resolve()
      await flushPromises()
      expect(wrapper.find('.alert.success').text()).toBe(announced)
      expect(wrapper.find('.folder-path').text()).toBe('/docs')
      expect(wrapper.find('.metric-value').text()).toBe('3')
      expect(wrapper.find('.index-progress').text()).toContain('Local search is up to date')
      // Started once the user's job was shown, start-up asks for no sync of its own.
      expect(fake.callsOf('start_index_sync')).toHaveLength(heldAt === 'listen' ? 0 : 1)
      await vi.advanceTimersByTimeAsync(2500)
      expect(wrapper.find('.alert.success').text()).toBe(announced)
      wrapper.unmount()
    })
  })

  // A refused folder choice while start-up waits at its sync, which then
  // fails, or answers a finished sync that it announces.
  it.each([
    ['its own failure', () => Promise.reject({ code: 'runtime_error' }), null],
    ['its announcement', () => status({ operation: 'sync', phase: 'complete', summary: summary() }), 'Index updated'],
  ])('leaves an alert raised while it waits in place of %s', async (_name, answer, panel) => {
    const held = deferred<void>()
    fake = installShell({
      ...baseHandlers(),
      load_state: () => library({ selected_directory: '/docs', total_documents: 2 }),
      start_index_sync: async () => {
        await held.promise
        return answer()
      },
      set_directory: () => Promise.reject({ code: 'invalid_directory' }),
    })
    fake.shell.openFolderDialog.mockResolvedValue('/etc/passwd')
    const wrapper = await start()
    await wrapper.find('.initial-panel button').trigger('click')
    await flushPromises()
    expect(wrapper.find('.alert.error').text()).toBe('Invalid directory.')
    held.resolve()
    await flushPromises()
    expect(wrapper.find('.alert').text()).toBe('Invalid directory.')
    if (panel) expect(wrapper.find('.index-progress').text()).toContain(panel)
    wrapper.unmount()
  })

  it('stops polling and drops its subscriptions when the page goes away', async () => {
    fake = installShell(baseHandlers())
    const wrapper = await start()
    expect(fake.listening('summary-download-progress')).toBe(1)
    wrapper.unmount()
    expect(fake.listening('summary-download-progress')).toBe(0)
    expect(fake.listening('embedding-download-progress')).toBe(0)
    const before = fake.calls.length
    await vi.advanceTimersByTimeAsync(10_000)
    expect(fake.calls.length).toBe(before)
  })

  it('outside the shell shows the initial panel and subscribes to nothing', async () => {
    const wrapper = await start()
    expect(wrapper.find('.initial-panel button').text()).toBe('Choose folder')
    expect(wrapper.find('.layout').exists()).toBe(false)
    expect(wrapper.find('.update-banner').exists()).toBe(false)
    wrapper.unmount()
  })
})

describe('page screens', () => {
  it('opens and closes the licenses dialog from the footer, also by the backdrop', async () => {
    installShell(baseHandlers())
    const wrapper = await start()
    await wrapper.find('.app-footer button').trigger('click')
    expect(wrapper.find('[role="dialog"]').attributes('aria-label')).toBe('Licenses')
    expect(wrapper.findAll('.licenses-list li')).toHaveLength(5)
    await wrapper.find('[role="dialog"]').trigger('click')
    expect(wrapper.find('[role="dialog"]').exists()).toBe(true)
    await wrapper.find('.modal-backdrop').trigger('click')
    expect(wrapper.find('[role="dialog"]').exists()).toBe(false)
    wrapper.unmount()
  })

  it('labels the index button by the library and disables it without a folder', async () => {
    installShell({ ...baseHandlers(), load_state: () => library({ total_documents: 0, last_indexed_at: '2026-01-01T00:00:00+00:00' }) })
    const wrapper = await start()
    const button = wrapper.findAll('.side-panel .button-row button')[1]
    expect(button.text()).toBe('Index')
    expect(button.attributes('disabled')).toBeDefined()
    wrapper.unmount()
  })
})
