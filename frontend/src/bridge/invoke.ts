// Typed access to the commands and events declared in schema.ts.
import type { CommandArgs, CommandName, CommandResult, EventName, Events } from "./schema";
import { invokeRaw, listenRaw, type ShellEvent, type Unlisten } from "./shell";

type ArgList<K extends CommandName> = CommandArgs<K> extends undefined ? [] : [CommandArgs<K>];

// Sent commands and received events are numbered in one sequence, in the order the page sends
// and receives them, so that an answer can be told from an event that reached the page after
// the answer's command was sent.
let sequence = 0;
const sentAt = new WeakMap<object, number>();

/** Takes the next number of the sequence of sent commands and received events. */
export function nextInSequence(): number {
  sequence += 1;
  return sequence;
}

/** The number under which the command that answered with this object was sent, if one did. */
export function answerSentAt(value: unknown): number | undefined {
  return typeof value === "object" && value !== null ? sentAt.get(value) : undefined;
}

/** Calls a command; rejects with the command's error text. */
export async function call<K extends CommandName>(name: K, ...args: ArgList<K>): Promise<CommandResult<K>> {
  const sent = nextInSequence();
  const answer = (await invokeRaw(name, args[0] as Record<string, unknown> | undefined)) as CommandResult<K>;
  if (typeof answer === "object" && answer !== null) sentAt.set(answer, sent);
  return answer;
}

/** Subscribes to an event; the promise yields the unsubscribe function. */
export function subscribe<E extends EventName>(
  name: E,
  handler: (event: ShellEvent<Events[E]>) => void,
): Promise<Unlisten> {
  return listenRaw(name, handler as (event: ShellEvent) => void);
}
