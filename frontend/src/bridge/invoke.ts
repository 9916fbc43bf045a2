// Typed access to the commands and events declared in schema.ts.
import type { CommandArgs, CommandName, CommandResult, EventName, Events } from "./schema";
import { invokeRaw, listenRaw, type ShellEvent, type Unlisten } from "./shell";

type ArgList<K extends CommandName> = CommandArgs<K> extends undefined ? [] : [CommandArgs<K>];

/** Calls a command; rejects with the command's error text. */
export function call<K extends CommandName>(name: K, ...args: ArgList<K>): Promise<CommandResult<K>> {
  return invokeRaw(name, args[0] as Record<string, unknown> | undefined) as Promise<CommandResult<K>>;
}

/** Subscribes to an event; the promise yields the unsubscribe function. */
export function subscribe<E extends EventName>(
  name: E,
  handler: (event: ShellEvent<Events[E]>) => void,
): Promise<Unlisten> {
  return listenRaw(name, handler as (event: ShellEvent) => void);
}
