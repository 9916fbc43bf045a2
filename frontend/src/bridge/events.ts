// The subscription convention every subscriber follows: subscribe on mount, ignore events after
// unmount, swallow a failed subscription (no shell), unsubscribe on unmount.
import { useEffect, useRef } from "react";
import { subscribe } from "./invoke";
import type { EventName, Events } from "./schema";
import type { ShellEvent } from "./shell";

export {
  PAIRING_STATUS_EVENT,
  PERMISSION_STATUS_EVENT,
  SHARING_STATUS_EVENT,
  TRANSPORT_STATUS_EVENT,
  WINDOW_CLOSE_REQUESTED_EVENT,
} from "./schema";

/**
 * Subscribes to an event and returns a function that ends the subscription. The handler is
 * never called after that function ran, even for an event already on its way.
 */
export function subscribeWhileActive<E extends EventName>(
  name: E,
  handler: (event: ShellEvent<Events[E]>) => void,
): () => void {
  let active = true;
  const pending = subscribe(name, (event) => {
    if (!active) return;
    handler(event);
  }).catch(() => undefined);
  return () => {
    active = false;
    void pending.then((unlisten) => unlisten?.());
  };
}

/** Keeps a subscription for the life of the component; the latest handler is always used. */
export function useCoreEvent<E extends EventName>(name: E, handler: (event: ShellEvent<Events[E]>) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => subscribeWhileActive(name, (event) => latest.current(event)), [name]);
}
