import type { Directive } from 'vue'
import { follows, tabStops } from '../lib/tabStops'
import { focusNear } from './keepFocus'

// A modal dialog panel, given the function that its close button runs: focus
// moves into the panel when it appears, Tab and Shift+Tab cycle through the
// panel's own controls, Escape closes it as the close button does, everything
// outside it is inert (out of reach of the keyboard, the pointer and a screen
// reader's browse mode), and focus goes back to the control that had it
// before the dialog opened. A panel taller than the window (zoomed, or
// narrow) scrolls within its height.

type Close = () => void

interface OpenDialog {
  panel: HTMLElement
  close: Close
  opener: HTMLElement | null
  stopFitting: () => void
  stopShutting: () => void
}

// Open dialogs, the most recent last; only that one answers the keyboard.
const openDialogs: OpenDialog[] = []

// Where Tab (or Shift+Tab) goes from `active` inside the dialog. Focus can sit
// on something that is not a stop: the panel itself after a click on its text,
// a button that has just been disabled, or the page body after a control was
// removed; from there the walk starts at the neighbouring stop.
export function nextTabStop(panel: HTMLElement, active: Element | null, backwards: boolean): HTMLElement {
  const stops = tabStops(panel)
  if (stops.length === 0) return panel
  const first = stops[0]
  const last = stops[stops.length - 1]
  const index = active ? stops.indexOf(active as HTMLElement) : -1
  if (index >= 0) {
    if (backwards) return index === 0 ? last : stops[index - 1]
    return index === stops.length - 1 ? first : stops[index + 1]
  }
  if (!active || active === panel || !panel.contains(active)) return backwards ? last : first
  const following = stops.findIndex((stop) => follows(active, stop))
  if (backwards) return following <= 0 ? last : stops[following - 1]
  return following < 0 ? first : stops[following]
}

function onKeydown(event: KeyboardEvent) {
  const dialog = openDialogs[openDialogs.length - 1]
  if (!dialog || event.defaultPrevented || event.isComposing) return
  if (event.key === 'Escape') {
    event.preventDefault()
    dialog.close()
  } else if (event.key === 'Tab' && !event.altKey && !event.ctrlKey && !event.metaKey) {
    event.preventDefault()
    nextTabStop(dialog.panel, document.activeElement, event.shiftKey).focus()
  }
}

// Marks the panel `data-scrolls` while its content is taller than the panel
// can be. A panel that fits stays a plain box: a scroll container is painted
// apart from the page, and a dialog that fits should look as it always has.
// (An attribute of its own, which no re-render of the panel's classes undoes.)
function fitToWindow(panel: HTMLElement): () => void {
  if (typeof ResizeObserver === 'undefined') return () => {}
  // Measured with a scroll bar, content is as tall or taller than without
  // one, so a panel that fits while scrolling also fits without: no flicker.
  const update = () => panel.toggleAttribute('data-scrolls', panel.scrollHeight > panel.clientHeight + 1)
  const sizes = new ResizeObserver(update)
  const watchParts = () => {
    sizes.observe(panel)
    for (const part of panel.children) sizes.observe(part)
  }
  // A list that appears once its first page is in is a new part to watch.
  const parts = new MutationObserver(() => {
    watchParts()
    update()
  })
  watchParts()
  parts.observe(panel, { childList: true })
  return () => {
    sizes.disconnect()
    parts.disconnect()
  }
}

// Makes inert every element beside the dialog's own branch, at every level up
// to the body, including those that appear while it is open (an alert, the
// progress panel of a job the watcher started). The page's live region stays
// out of it: what it says while the dialog is open (more entries loaded) must
// still be heard. Answers the undoing.
function shutOutside(panel: HTMLElement): () => void {
  const levels: HTMLElement[] = []
  for (let branch: HTMLElement = panel; branch.parentElement && branch !== document.body; branch = branch.parentElement)
    levels.push(branch.parentElement)
  const shut = new Set<HTMLElement>()
  const apply = () => {
    for (const level of levels)
      for (const element of level.children) {
        if (!(element instanceof HTMLElement) || element.contains(panel) || element.inert) continue
        if (element.matches('[aria-live], script, style, template')) continue
        element.inert = true
        shut.add(element)
      }
  }
  const arrivals = new MutationObserver(apply)
  for (const level of levels) arrivals.observe(level, { childList: true })
  apply()
  return () => {
    arrivals.disconnect()
    for (const element of shut) element.inert = false
  }
}

export const vModalDialog: Directive<HTMLElement, Close> = {
  mounted(panel, binding) {
    const active = document.activeElement
    // A click on the panel's text keeps focus in the panel rather than on the body.
    if (!panel.hasAttribute('tabindex')) panel.tabIndex = -1
    nextTabStop(panel, null, false).focus()
    const dialog: OpenDialog = {
      panel,
      close: binding.value,
      opener: active instanceof HTMLElement && active !== document.body ? active : null,
      stopFitting: fitToWindow(panel),
      stopShutting: shutOutside(panel),
    }
    if (openDialogs.length === 0) document.addEventListener('keydown', onKeydown)
    openDialogs.push(dialog)
  },
  updated(panel, binding) {
    const dialog = openDialogs.find((entry) => entry.panel === panel)
    if (dialog) dialog.close = binding.value
  },
  // Focus goes back while the panel is still there, so it never passes
  // through the body on its way; focus that the user has meanwhile put
  // somewhere else stays there.
  beforeUnmount(panel) {
    const index = openDialogs.findIndex((entry) => entry.panel === panel)
    if (index < 0) return
    const [dialog] = openDialogs.splice(index, 1)
    dialog.stopFitting()
    dialog.stopShutting()
    if (openDialogs.length === 0) document.removeEventListener('keydown', onKeydown)
    const active = document.activeElement
    const restore = !active || active === document.body || panel.contains(active)
    if (restore && dialog.opener) focusNear(dialog.opener)
  },
}
