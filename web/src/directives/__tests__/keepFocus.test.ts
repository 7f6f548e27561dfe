import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h, ref, withDirectives } from 'vue'
import DocumentListDialog from '../../components/DocumentListDialog.vue'
import { createPageStore } from '../../composables/createPageStore'
import { pageStoreKey } from '../../composables/usePageStore'
import type { DocumentItem, DocumentPage } from '../../lib/records'
import { installShell, removeShell } from '../../__tests__/support/fakeShell'
import { library } from '../../__tests__/support/records'
import { focusNear, vKeepFocus } from '../keepFocus'

function skippedPage(ids: number[]): DocumentPage {
  const documents = ids.map(
    (id): DocumentItem => ({
      id,
      filename: `vuoto-${id}.txt`,
      relative_path: `vuoti/vuoto-${id}.txt`,
      extension: 'txt',
      status: 'skipped',
      error: 'empty_text',
      extraction_source: 'native',
      ocr_pages: 0,
      native_pages: 0,
      text_chars: 0,
      chunk_count: 0,
    }),
  )
  return { documents, total: ids.length, limit: 50, offset: 0, has_more: false }
}

beforeEach(() => localStorage.setItem('quillmere-lite-locale', 'en'))

afterEach(() => {
  removeShell()
  localStorage.clear()
  document.body.innerHTML = ''
})

describe('a document dialog whose focused list a sync empties', () => {
  it('hands focus to the note in the list’s place, and back to the list when entries return', async () => {
    let answer = skippedPage([1, 2])
    installShell({ list_skipped_documents: () => answer })
    const store = createPageStore()
    store.page.applyLibraryState(library({ selected_directory: '/docs', total_documents: 2, skipped_documents: 2 }))
    await store.lists.openDocumentList('skipped')
    const wrapper = mount(DocumentListDialog, {
      props: { name: 'skipped' },
      global: { provide: { [pageStoreKey as symbol]: store } },
      attachTo: document.body,
    })
    await flushPromises()
    const list = wrapper.find<HTMLElement>('.skipped-list').element
    list.focus()
    expect(document.activeElement).toBe(list)

    answer = skippedPage([])
    await store.lists.reloadOpenLists()
    await flushPromises()
    const note = wrapper.find<HTMLElement>('.empty-note').element
    expect(note.textContent?.trim()).toBe('No skipped files.')
    expect(document.activeElement).toBe(note)

    answer = skippedPage([3])
    await store.lists.reloadOpenLists()
    await flushPromises()
    expect(document.activeElement).toBe(wrapper.find('.skipped-list').element)
    wrapper.unmount()
  })
})

describe('a control removed inside a dialog', () => {
  it('with no successor and nothing after it hands focus to the dialog’s first control', async () => {
    const shown = ref(true)
    const Dialog = defineComponent(() => () =>
      h('section', { role: 'dialog' }, [
        h('button', { class: 'close' }, 'Close'),
        shown.value ? withDirectives(h('button', { class: 'gone' }, 'Go'), [[vKeepFocus, {}]]) : null,
      ]),
    )
    const wrapper = mount(Dialog, { attachTo: document.body })
    wrapper.find<HTMLElement>('.gone').element.focus()
    shown.value = false
    await flushPromises()
    expect(document.activeElement).toBe(wrapper.find('.close').element)
    wrapper.unmount()
  })
})

describe('focus near a control that cannot take it', () => {
  // A search button, the three metric values and the footer's button, as the
  // page orders them.
  function page() {
    document.body.innerHTML = `
      <div class="main-panel">
        <form><input type="search"><button type="submit">Search</button></form>
        <section class="metrics-grid">
          <div class="metric-card"><button id="indexed">5</button></div>
          <div class="metric-card"><button id="ocr">2/3</button></div>
          <div class="metric-card"><button id="skipped">2</button></div>
        </section>
      </div>
      <footer><button>Licenses</button></footer>`
    const button = (selector: string) => document.querySelector<HTMLButtonElement>(selector)!
    return button
  }

  const cases = [
    { opener: '#skipped', disabled: ['#skipped'], focus: '#ocr', why: 'the metric before it, not the footer' },
    { opener: '#indexed', disabled: ['#indexed'], focus: '#ocr', why: 'the metric after it' },
    { opener: '#skipped', disabled: ['#skipped', '#ocr'], focus: '#indexed', why: 'the nearest metric left' },
    { opener: '#skipped', disabled: ['#indexed', '#ocr', '#skipped'], focus: 'form button', why: 'the control before the metrics' },
    { opener: '#ocr', disabled: [], focus: '#ocr', why: 'the control itself, while it can' },
  ]
  for (const { opener, disabled, focus, why } of cases) {
    it(`from ${opener} with ${disabled.join(', ') || 'nothing'} disabled goes to ${why}`, () => {
      const button = page()
      for (const selector of disabled) button(selector).disabled = true
      focusNear(button(opener))
      expect(document.activeElement).toBe(button(focus))
    })
  }
})
