// A scripted stand-in for the desktop shell's bridge object, installed on
// `window` exactly where the real shell puts it.
import { vi } from 'vitest'
import type { QzShell } from '../../lib/bridge'

export type Handler = (args: Record<string, unknown>) => unknown

export interface FakeShell {
  shell: QzShell & {
    invoke: ReturnType<typeof vi.fn>
    listen: ReturnType<typeof vi.fn>
    openFolderDialog: ReturnType<typeof vi.fn>
    openUrl: ReturnType<typeof vi.fn>
  }
  calls: { command: string; args: Record<string, unknown> }[]
  commandsCalled: () => string[]
  callsOf: (command: string) => Record<string, unknown>[]
  emit: (event: string, payload: unknown) => void
  listening: (event: string) => number
  handlers: Record<string, Handler>
}

export function installShell(handlers: Record<string, Handler> = {}): FakeShell {
  const calls: FakeShell['calls'] = []
  const listeners = new Map<string, Set<(event: { payload: unknown }) => void>>()
  const shell = {
    invoke: vi.fn(async (command: string, args: Record<string, unknown>) => {
      calls.push({ command, args })
      const handler = handlers[command]
      if (!handler) throw new Error(`unscripted command ${command}`)
      return handler(args)
    }),
    listen: vi.fn(async (event: string, handler: (event: { payload: unknown }) => void) => {
      if (!listeners.has(event)) listeners.set(event, new Set())
      listeners.get(event)!.add(handler)
      return () => listeners.get(event)!.delete(handler)
    }),
    openFolderDialog: vi.fn(async () => null as string | null),
    openUrl: vi.fn(async () => undefined),
  }
  window.__qzShell = shell
  return {
    shell,
    calls,
    handlers,
    commandsCalled: () => calls.map((c) => c.command),
    callsOf: (command) => calls.filter((c) => c.command === command).map((c) => c.args),
    emit: (event, payload) => {
      for (const handler of listeners.get(event) ?? []) handler({ payload })
    },
    listening: (event) => listeners.get(event)?.size ?? 0,
  }
}

export function removeShell() {
  delete window.__qzShell
}

export interface Deferred<T> {
  promise: Promise<T>
  resolve: (value: T) => void
  reject: (reason: unknown) => void
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void
  let reject!: (reason: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}
