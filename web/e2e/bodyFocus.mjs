// Records every moment the page body holds focus, the place a screen reader
// announces only as "document". Focus that leaves an element for nowhere (a
// focusout without a new target) must have landed again before the task that
// moved it hands back to the event loop: it is looked at again after the
// microtasks queued meanwhile have run (a long chain of later microtasks
// stands in for the end of the task; a timer, or any other task, comes after
// all of them). Focus is also sampled at every animation frame. A moment that
// outlasts its task, or is there when a frame is drawn, is one the user could
// meet. (Within one task, before any frame, neither the screen nor the
// browser's accessibility tree ever shows the body: Chromium tells assistive
// technology of focus changes at its next rendering update.)

// Starts recording in the page as it stands.
export async function recordBodyFocus(page) {
  await page.evaluate(() => {
    const onBody = () => !document.activeElement || document.activeElement === document.body
    const label = (element) => {
      if (!(element instanceof Element)) return String(element)
      const name = element.getAttribute('aria-label') || element.textContent.trim().slice(0, 40)
      return `${element.tagName.toLowerCase()}${element.className ? `.${String(element.className).split(' ').join('.')}` : ''} "${name}"`
    }
    const moments = []
    const record = (moment) => {
      if (!moments.includes(moment)) moments.push(moment)
    }
    // The episode under way: from the last focusout to nowhere until focus lands again.
    let episode = null
    let ids = 0
    // Looks again after `hops` more microtasks, or stops once focus has landed.
    const lookAgain = (moment, hops) => {
      if (episode !== moment || !onBody()) return
      if (hops > 0) {
        queueMicrotask(() => lookAgain(moment, hops - 1))
        return
      }
      moment.pastTask = true
      record(moment)
    }
    document.addEventListener(
      'focusout',
      (event) => {
        if (event.relatedTarget) return
        const moment = { id: ++ids, from: label(event.target), pastTask: false, frame: false }
        episode = moment
        queueMicrotask(() => lookAgain(moment, 1000))
      },
      true,
    )
    document.addEventListener('focusin', () => (episode = null), true)
    const sample = () => {
      if (!window.__qzBodyFocus.recording) return
      if (onBody()) {
        episode ??= { id: ++ids, from: 'found at a frame', pastTask: false, frame: false }
        episode.frame = true
        record(episode)
      }
      requestAnimationFrame(sample)
    }
    window.__qzBodyFocus = { recording: true, moments }
    requestAnimationFrame(sample)
  })
}

// Stops recording and answers the moments the body held focus, each with
// what had focus before (`from`), whether it outlasted its task and whether a
// frame was drawn meanwhile.
export async function bodyFocusMoments(page) {
  return page.evaluate(() => {
    window.__qzBodyFocus.recording = false
    return window.__qzBodyFocus.moments.map(({ from, pastTask, frame }) => ({ from, pastTask, frame }))
  })
}
