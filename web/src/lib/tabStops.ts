// What the keyboard can reach: the focusable elements of a part of the page,
// and whether one can take focus at this moment.

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]'

export function isDisabled(element: Element): boolean {
  return 'disabled' in element && (element as HTMLButtonElement).disabled === true
}

// On the page, enabled, laid out and not behind an open dialog: focus() would put it there.
export function canTakeFocus(element: HTMLElement): boolean {
  return (
    element.isConnected &&
    !isDisabled(element) &&
    element.closest('[inert]') === null &&
    element.getClientRects().length > 0
  )
}

// Every element below `root` that Tab may ever stop at, in document order,
// whether or not it can take focus just now.
export function focusableElements(root: ParentNode): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((element) => element.tabIndex >= 0)
}

// Whether `other` comes after `element` in document order (its descendants do).
export function follows(element: Node, other: Node): boolean {
  return (element.compareDocumentPosition(other) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0
}

// The stops Tab visits below `root` now.
export function tabStops(root: ParentNode): HTMLElement[] {
  return focusableElements(root).filter(canTakeFocus)
}
