// The one place that knows about the desktop shell. Both shells (the GTK window and the headless
// HTTP shell) install the same object as `window.__MARLUNE__` before the page's scripts run.
// In a plain browser the object is missing and every call rejects at once.

/** An event pushed by the core. */
export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

/** What each shell provides to the page. */
export interface MarluneShell {
  /**
   * Runs a command of the core with one JSON argument object (omitted when the command takes
   * none). Resolves with the command's JSON value; rejects with its error text, a string.
   */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /**
   * Calls handler for every later event of that name, in the order the core emitted them.
   * Resolves with a listener id for unlisten.
   */
  listen(event: string, handler: (event: ShellEvent) => void): Promise<number>;
  /** Stops the listener; an unknown id is ignored. */
  unlisten(id: number): void | Promise<void>;
  /** The application version the shell was built with. */
  appVersion(): Promise<string>;
}

declare global {
  interface Window {
    __MARLUNE__?: MarluneShell;
  }
}

export const SHELL_MISSING = "desktop shell is not available";

function shell(): MarluneShell {
  const found = typeof window === "undefined" ? undefined : window.__MARLUNE__;
  if (!found) throw SHELL_MISSING;
  return found;
}

export async function invokeRaw(command: string, args?: Record<string, unknown>): Promise<unknown> {
  const s = shell();
  return args === undefined ? s.invoke(command) : s.invoke(command, args);
}

export type Unlisten = () => void;

export async function listenRaw(event: string, handler: (event: ShellEvent) => void): Promise<Unlisten> {
  const s = shell();
  const id = await s.listen(event, handler);
  return () => {
    void Promise.resolve()
      .then(() => s.unlisten(id))
      .catch(() => undefined);
  };
}

export async function getAppVersion(): Promise<string> {
  return shell().appVersion();
}
