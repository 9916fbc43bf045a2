// A scripted stand-in for the desktop shell, for unit tests.
import type { MarluneShell, ShellEvent } from "./shell";

export interface FakeShell extends MarluneShell {
  calls: Array<{ command: string; args: Record<string, unknown> | undefined }>;
  emit(event: string, payload: unknown): void;
  listeners: Map<number, { event: string; handler: (event: ShellEvent) => void }>;
}

export interface FakeShellOptions {
  /**
   * While this is pending, a new subscription is not in place yet (a shell's listen takes a
   * round trip): its events are lost until then, as with a shell.
   */
  listening?: Promise<unknown>;
}

/** Answers each command with answer(command, args); a thrown value becomes the rejection. */
export function installFakeShell(
  answer: (command: string, args?: Record<string, unknown>) => unknown,
  options: FakeShellOptions = {},
): FakeShell {
  let nextId = 1;
  const shell: FakeShell = {
    calls: [],
    listeners: new Map(),
    async invoke(command, args) {
      shell.calls.push({ command, args });
      return answer(command, args);
    },
    async listen(event, handler) {
      const id = nextId++;
      if (options.listening) await options.listening;
      shell.listeners.set(id, { event, handler });
      return id;
    },
    unlisten(id) {
      shell.listeners.delete(id);
    },
    async appVersion() {
      return "2.10.1";
    },
    emit(event, payload) {
      for (const l of [...shell.listeners.values()]) if (l.event === event) l.handler({ event, payload });
    },
  };
  window.__MARLUNE__ = shell;
  return shell;
}

export function removeShell(): void {
  delete window.__MARLUNE__;
}
