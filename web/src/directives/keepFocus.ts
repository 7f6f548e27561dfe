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
// Until then focus waits where the work shows: in the part of the page the
// action names as showing its work (say, the progress panel of the job it
// started), or else in the region that holds the control (or its successor).
// A region takes part by being focusable from script (tabindex="-1") and named,
// so that a screen reader says where the user is.
//
// An action may take its controls away more than once (a folder choice
// disables the buttons, shows the side panel, then locks it for the job), so
// the place is kept until the user moves focus elsewhere, by keyboard or
// pointer, or starts another such action. It is looked at once the page has
// settled after a change, never between two renders of the same answer.

type Locate = () => HTMLElement | null | undefined

export interface KeepFocus {
  successor?: Locate
  // Where the page shows the work under way once the action has started.
  work?: Locate
}

interface Pending {
  origin: HTMLElement
  successor: Locate
  work: Locate
  // Where the place was last given back; focus arriving there is no move of the user's.
  current: HTMLElement | null
  // Whether `current` is a place to wait in rather than the control itself.
  waiting: boolean
}

// One place at most is kept: the latest action's.
let pending: Pending | null = null
let observer: MutationObserver | null = null
let settleTimer: ReturnType<typeof setTimeout> | null = null

function focusLost(): boolean {
  const active = document.activeElement
  return !active || active === document.body || !active.isConnected || isDisabled(active)
}

// The region around `element` that can hold focus while it cannot.
function regionAround(element: HTMLElement): HTMLElement | null {
  return element.parentElement?.closest<HTMLElement>('[tabindex="-1"]') ?? null
}

function give(place: Pending, element: HTMLElement, waiting: boolean) {
  place.current = element
  place.waiting = waiting
  // Waiting is no reason to move the page under the user's eyes.
  element.focus({ preventScroll: waiting })
}

function settle() {
  settleTimer = null
  if (!pending) return
  const active = document.activeElement
  const waitingHere = pending.waiting && active === pending.current
  if (!waitingHere && !focusLost()) return
  const target = pending.origin.isConnected ? pending.origin : pending.successor()
  if (target && canTakeFocus(target)) {
    give(pending, target, false)
    return
  }
  const spot = [pending.work(), regionAround(target ?? pending.origin)].find(
    (element): element is HTMLElement => !!element && canTakeFocus(element),
  )
  if (spot && spot !== active) give(pending, spot, true)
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

function keep(origin: HTMLElement, successor: Locate, work: Locate) {
  release()
  pending = { origin, successor, work, current: null, waiting: false }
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
  options: KeepFocus
  trigger: () => void
}

const kept = new WeakMap<HTMLElement, Kept>()

export const vKeepFocus: Directive<HTMLElement, KeepFocus | undefined> = {
  mounted(element, binding) {
    const entry: Kept = {
      options: binding.value ?? {},
      // Runs before the action's own handler, while the control still has focus.
      trigger() {
        const active = document.activeElement
        if (!(active instanceof HTMLElement) || !element.contains(active)) return
        const following = followingControls(active)
        const { successor, work } = entry.options
        keep(active, successor ?? (() => following.find(canTakeFocus)), work ?? (() => null))
      },
    }
    kept.set(element, entry)
    element.addEventListener(element instanceof HTMLFormElement ? 'submit' : 'click', entry.trigger, true)
  },
  updated(element, binding) {
    const entry = kept.get(element)
    if (entry) entry.options = binding.value ?? {}
  },
  // The place outlives its control: removal is one of the cases it is kept for.
  unmounted(element) {
    const entry = kept.get(element)
    if (!entry) return
    element.removeEventListener(element instanceof HTMLFormElement ? 'submit' : 'click', entry.trigger, true)
    kept.delete(element)
  },
}
