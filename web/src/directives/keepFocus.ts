import type { Directive } from 'vue'
import { canTakeFocus, focusableElements, follows, isDisabled, tabStops } from '../lib/tabStops'

// Keeps a keyboard user's place when a control that has focus is disabled or
// removed: by the action it started, or by a change that came from elsewhere
// (a sync that leaves a list empty). The browser would drop focus to the page
// body, where a screen reader says only "document". `v-keep-focus` on the
// control (on a form: its fields and submit button) puts focus back on the
// same control once it can take focus again or, when it is gone, on its
// successor. Without a successor named, that is the first control that
// followed it when it was taken away and can take focus now.
//
// Until then focus waits where the work shows: on the place the control names
// as showing its work (say, the progress panel of the job it started), or else
// on the named region that holds the control (tabindex="-1"). Where there is
// neither, the nearest control takes focus for good.
//
// Places are named, not found: an element declares itself a place with
// `v-focus-place`, and only while it shows what it is named for (the progress
// panel is the job's place only while a job runs, so focus never lands on it
// while it still tells of the last one). This file is the one place that says
// where focus goes; the components only name their controls' places.
//
// An action may take its controls away more than once (a folder choice
// disables the buttons, shows the side panel, then locks it for the job), so
// the place is kept until the user moves focus elsewhere, by keyboard or
// pointer, or another control is taken away. Focus is moved in the same task
// as the change that took it, before the page is painted again, so it never
// rests on the body.

export type FocusPlace =
  // The progress panel, while an index job runs.
  | 'job-progress'
  // The summary panel, while a summary is being made.
  | 'summary-progress'
  // The side panel's folder button, which follows the first-run panel's.
  | 'side-panel-folder'
  // The first result card that the last "more results" brought.
  | 'first-new-result'
  // The scrolling list of the open document dialog.
  | 'document-list'
  // The note that stands in that list's place while it has no entries.
  | 'document-list-note'

const places = new Map<FocusPlace, HTMLElement>()

export interface KeepFocus {
  successor?: FocusPlace
  // Where the page shows the work under way once the action has started.
  work?: FocusPlace
}

interface Pending {
  origin: HTMLElement
  options: KeepFocus
  // The controls after the origin when it was taken away, as they stood then.
  following: HTMLElement[]
  // The dialog that held the origin, if any: where focus stays when the
  // origin is gone and nothing named or after it can take focus.
  dialog: HTMLElement | null
  // Where the place was last given back; focus arriving there is no move of the user's.
  current: HTMLElement | null
  // Whether `current` is a place to wait in rather than the control itself.
  waiting: boolean
}

// One place at most is kept: the latest control's.
let pending: Pending | null = null
let observer: MutationObserver | null = null
let settleQueued = false

function focusLost(): boolean {
  const active = document.activeElement
  return !active || active === document.body || !active.isConnected || isDisabled(active)
}

function place(name: FocusPlace | undefined): HTMLElement | null {
  const element = name ? places.get(name) : undefined
  return element && canTakeFocus(element) ? element : null
}

// The region around `element` that can hold focus while it cannot.
function regionAround(element: HTMLElement): HTMLElement | null {
  const region = element.parentElement?.closest<HTMLElement>('[tabindex="-1"]') ?? null
  return region && canTakeFocus(region) ? region : null
}

// The control beside `element` among its own kind: the next stop in the
// smallest part of the page around it that holds another one (the other
// counts beside a metric, say), else the last one before it there; so a
// control whose group has no other stop hands over to the part around that
// group, never past its dialog, and not straight to whatever follows the
// group in the page (the footer, after the last metric).
function nearestStop(element: HTMLElement): HTMLElement | null {
  const scope = element.closest<HTMLElement>('[role="dialog"]') ?? document.body
  for (let part = element.parentElement; part; part = part.parentElement) {
    const stops = tabStops(part).filter((stop) => stop !== element)
    const after = stops.find((stop) => follows(element, stop))
    const before = stops.filter((stop) => follows(stop, element)).at(-1)
    if (after ?? before) return after ?? before ?? null
    if (part === scope) break
  }
  return null
}

function firstStopOf(dialog: HTMLElement | null): HTMLElement | null {
  return dialog?.isConnected ? (tabStops(dialog)[0] ?? null) : null
}

function give(kept: Pending, element: HTMLElement, waiting: boolean) {
  kept.current = element
  kept.waiting = waiting
  // Waiting is no reason to move the page under the user's eyes.
  element.focus({ preventScroll: waiting })
}

function settle() {
  settleQueued = false
  const kept = pending
  if (!kept) return
  const active = document.activeElement
  const waitingHere = kept.waiting && active === kept.current
  if (!waitingHere && !focusLost()) return
  const { origin, options } = kept
  const successor = () => place(options.successor) ?? kept.following.find(canTakeFocus) ?? null
  const target = origin.isConnected ? origin : successor()
  if (target && canTakeFocus(target)) {
    give(kept, target, false)
    return
  }
  const spot = place(options.work) ?? regionAround(target ?? origin)
  if (spot) {
    if (spot !== active) give(kept, spot, true)
    return
  }
  // Nowhere to wait for it: focus goes on from where the control stands, or
  // stood (in its dialog, the first control: the close button).
  const near = origin.isConnected ? nearestStop(origin) : (successor() ?? firstStopOf(kept.dialog))
  if (near) {
    give(kept, near, false)
    release()
  }
}

// Looked at once the change at hand is in the page (after the framework's
// render and its hooks), yet before the browser paints or runs anything else.
function requestSettle() {
  if (!pending || settleQueued) return
  settleQueued = true
  queueMicrotask(settle)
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
  document.removeEventListener('focusin', onFocusIn, true)
  document.removeEventListener('pointerdown', release, true)
}

// The controls after `origin` in document order, outside it, as they stand now.
function followingControls(origin: HTMLElement): HTMLElement[] {
  return focusableElements(document.body).filter(
    (element) => !origin.contains(element) && follows(origin, element),
  )
}

function keep(origin: HTMLElement, options: KeepFocus) {
  release()
  pending = {
    origin,
    options,
    following: followingControls(origin),
    dialog: origin.closest<HTMLElement>('[role="dialog"]'),
    current: null,
    waiting: false,
  }
  // Every change to the page's elements or to a disabled flag may be the
  // moment the place can be taken again.
  observer = new MutationObserver(requestSettle)
  observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled'] })
  document.addEventListener('focusin', onFocusIn, true)
  document.addEventListener('pointerdown', release, true)
}

interface Kept {
  options: KeepFocus
  trigger: () => void
}

const kept = new WeakMap<HTMLElement, Kept>()

// The focused control inside `element`, when it has one.
function focusedIn(element: HTMLElement): HTMLElement | null {
  const active = document.activeElement
  return active instanceof HTMLElement && element.contains(active) ? active : null
}

function triggerOf(element: HTMLElement) {
  return element instanceof HTMLFormElement ? 'submit' : 'click'
}

export const vKeepFocus: Directive<HTMLElement, KeepFocus | undefined> = {
  mounted(element, binding) {
    const entry: Kept = {
      options: binding.value ?? {},
      // Runs before the action's own handler, while the control still has focus.
      trigger() {
        const active = focusedIn(element)
        if (active) keep(active, entry.options)
      },
    }
    kept.set(element, entry)
    element.addEventListener(triggerOf(element), entry.trigger, true)
  },
  // Disabled by a change the user did not start: kept from here.
  updated(element, binding) {
    const entry = kept.get(element)
    if (entry) entry.options = binding.value ?? {}
    const active = focusedIn(element)
    if (!active || !isDisabled(active)) return
    if (pending?.origin !== active) keep(active, binding.value ?? {})
    requestSettle()
  },
  // Removed while it has focus: its place is kept before it goes, so that the
  // controls after it are known.
  beforeUnmount(element, binding) {
    const active = focusedIn(element)
    if (active && pending?.origin !== active) keep(active, binding.value ?? {})
    requestSettle()
  },
  unmounted(element) {
    const entry = kept.get(element)
    if (!entry) return
    element.removeEventListener(triggerOf(element), entry.trigger, true)
    kept.delete(element)
  },
}

// `v-focus-place="name"` makes the element the place of that name; a null
// name (say, while the panel shows no work) makes it none.
export const vFocusPlace: Directive<HTMLElement, FocusPlace | null | undefined> = {
  mounted(element, { value }) {
    if (value) places.set(value, element)
    requestSettle()
  },
  updated(element, { value, oldValue }) {
    if (oldValue && oldValue !== value && places.get(oldValue) === element) places.delete(oldValue)
    if (value) places.set(value, element)
    requestSettle()
  },
  unmounted(element, { value }) {
    if (value && places.get(value) === element) places.delete(value)
  },
}

// Where focus goes when the element that should take it back (a dialog's
// opener) cannot: the nearest control to it.
export function focusNear(element: HTMLElement): void {
  if (canTakeFocus(element)) element.focus()
  else if (element.isConnected) nearestStop(element)?.focus()
}
