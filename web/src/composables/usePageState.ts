import { ref, type Ref } from 'vue'
import * as bridge from '../lib/bridge'
import { errorText as errorTextWith } from '../lib/errorText'
import { defaultLibraryState, type LibraryState } from '../lib/records'
import type { Translate } from '../lib/translate'
import { usePageStore } from './usePageStore'

export type AlertType = 'info' | 'success' | 'error'
export type Activity = 'idle' | 'searching'

// The text for the page's live region; `serial` tells a repeated text apart.
export interface Announcement {
  message: string
  serial: number
}

export interface RunOptions {
  // The count of alerts raised when the caller began (`alertsRaised()`): the
  // alert is then left as it stands, and a failure is shown only while no
  // alert has been raised since.
  alertsSince?: number
}

export interface PageState {
  t: Translate
  libraryState: Ref<LibraryState>
  busy: Ref<boolean>
  activity: Ref<Activity>
  alert: Ref<{ type: AlertType; message: string }>
  announcement: Ref<Announcement>
  applyLibraryState: (record: Partial<LibraryState> | null | undefined) => void
  showAlert: (type: AlertType, message: string) => void
  announce: (message: string) => void
  errorText: (failure: unknown) => string
  runAction: <T>(activity: Activity, work: () => Promise<T>, options?: RunOptions) => Promise<T | null>
  alertsRaised: () => number
  librariesApplied: () => number
  openLink: (url: string) => Promise<void>
}

// State that several screens share: the library, the busy flag, the alert line
// and what the live region last said.
export function createPageState(t: Translate): PageState {
  const libraryState = ref<LibraryState>(defaultLibraryState())
  const busy = ref(false)
  const activity = ref<Activity>('idle')
  const alert = ref<{ type: AlertType; message: string }>({ type: 'info', message: '' })
  const announcement = ref<Announcement>({ message: '', serial: 0 })
  // How many alerts have been raised and library states applied: work begun
  // earlier (the page's start-up) compares them with what it saw then, to
  // tell whether something newer has been put on screen meanwhile.
  let alerts = 0
  let libraries = 0

  // A field the answer lacks takes its default, never the previous value.
  function applyLibraryState(record: Partial<LibraryState> | null | undefined) {
    libraries += 1
    libraryState.value = { ...defaultLibraryState(), ...(record ?? {}) }
  }

  // Tells a screen reader of a change that a sighted user sees happen.
  function announce(message: string) {
    announcement.value = { message, serial: announcement.value.serial + 1 }
  }

  // An error is an alert of its own; any other message is spoken through the
  // live region, which exists before it and so is sure to be heard.
  function showAlert(type: AlertType, message: string) {
    alerts += 1
    alert.value = { type, message }
    if (type !== 'error' && message) announce(message)
  }

  const errorText = (failure: unknown) => errorTextWith(failure, t)

  async function runAction<T>(value: Activity, work: () => Promise<T>, options: RunOptions = {}): Promise<T | null> {
    const { alertsSince } = options
    busy.value = true
    activity.value = value
    if (alertsSince === undefined) alert.value = { ...alert.value, message: '' }
    try {
      return await work()
    } catch (failure) {
      if (alertsSince === undefined || alertsSince === alerts) showAlert('error', errorText(failure))
      return null
    } finally {
      busy.value = false
      activity.value = 'idle'
    }
  }

  // The system's browser opens the address; an address it cannot open is an alert.
  async function openLink(url: string) {
    try {
      await bridge.openUrl(url)
    } catch (failure) {
      showAlert('error', errorText(failure))
    }
  }

  return {
    t,
    libraryState,
    busy,
    activity,
    alert,
    announcement,
    applyLibraryState,
    showAlert,
    announce,
    errorText,
    runAction,
    alertsRaised: () => alerts,
    librariesApplied: () => libraries,
    openLink,
  }
}

export const usePageState = (): PageState => usePageStore().page
