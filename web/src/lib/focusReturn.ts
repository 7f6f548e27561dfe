import type { Directive } from 'vue'
import { canTakeFocus, focusableElements, isDisabled } from './tabStops'

// Keeps a keyboard user's place across an action that disables or removes the
// control that started it. The browser drops focus to the page body when the
// focused control is disabled or removed; `v-keep-focus` on the control (on a
// form: its fields and submit button) puts focus back on the same control once
// it can take focus again or, when the action removed it, on its successor.
// Without a successor given, that is the first control that followed it when
// the action started and can take focus now.
//
// An action may take its controls away more than once (a folder choice
// disables the buttons, shows the side panel, then locks it for the job), so
// the place is kept until the user moves focus elsewhere, by keyboard or
// pointer, or starts another such action. It is looked at once the page has
// settled after a change, never between two renders of the same answer.

type Successor = () => HTMLElement | null | undefined

interface Pending {
  origin: HTMLElement
  successor: Successor
  // Where the place was last given back; focus arriving there is no move of the user's.
  current: HTMLElement | null
}

// One place at most is kept: the latest action's.
let pending: Pending | null = null
let observer: MutationObserver | null = null
let settleTimer: ReturnType<typeof setTimeout> | null = null

function focusLost(): boolean {
  const active = document.activeElement
  return !active || active === document.body || !active.isConnected || isDisabled(active)
}

function settle() {
  settleTimer = null
  if (!pending || !focusLost()) return
  const target = pending.origin.isConnected ? pending.origin : pending.successor()
  if (!target || !canTakeFocus(target)) return
  pending.current = target
  target.focus()
}

// Every change to the page's elements or to a disabled flag may be the moment
// the place can be taken again.
function scheduleSettle() {
  if (settleTimer === null) settleTimer = setTimeout(settle, 0)
}

function onFocusIn(event: FocusEvent) {
  // Focus coming back to the kept place (say, when the window is active again
  // after the folder dialog) is no move of the user's.
  if (pending && event.target !== pending.origin && event.target !== pending.current) release()
}

function release() {
  pending = null
  observer?.disconnect()
  observer = null
  if (settleTimer !== null) clearTimeout(settleTimer)
  settleTimer = null
  document.removeEventListener('focusin', onFocusIn, true)
  document.removeEventListener('pointerdown', release, true)
}

function keep(origin: HTMLElement, successor: Successor) {
  release()
  pending = { origin, successor, current: null }
  observer = new MutationObserver(scheduleSettle)
  observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled'] })
  document.addEventListener('focusin', onFocusIn, true)
  document.addEventListener('pointerdown', release, true)
}

// The controls after `origin` in document order, outside it, as they stand now.
function followingControls(origin: HTMLElement): HTMLElement[] {
  return focusableElements(document.body).filter(
    (element) =>
      !origin.contains(element) &&
      (origin.compareDocumentPosition(element) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0,
  )
}

interface Kept {
  successor: Successor | undefined
  trigger: () => void
}

const kept = new WeakMap<HTMLElement, Kept>()

export const vKeepFocus: Directive<HTMLElement, Successor | undefined> = {
  mounted(element, binding) {
    const entry: Kept = {
      successor: binding.value,
      // Runs before the action's own handler, while the control still has focus.
      trigger() {
        const active = document.activeElement
        if (!(active instanceof HTMLElement) || !element.contains(active)) return
        const following = followingControls(active)
        keep(active, entry.successor ?? (() => following.find(canTakeFocus)))
      },
    }
    kept.set(element, entry)
    element.addEventListener(element instanceof HTMLFormElement ? 'submit' : 'click', entry.trigger, true)
  },
  updated(element, binding) {
    const entry = kept.get(element)
    if (entry) entry.successor = binding.value
  },
  // The place outlives its control: removal is one of the cases it is kept for.
  unmounted(element) {
    const entry = kept.get(element)
    if (!entry) return
    element.removeEventListener(element instanceof HTMLFormElement ? 'submit' : 'click', entry.trigger, true)
    kept.delete(element)
  },
}
