// The subscription convention every subscriber follows: subscribe on mount, ignore events after
// unmount, swallow a failed subscription (no shell), unsubscribe on unmount.
import { useCallback, useEffect, useRef } from "react";
import { answerSentAt, nextInSequence, subscribe } from "./invoke";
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
 * never called after that function ran, even for an event already on its way. onListening runs
 * once the shell delivers the events to the handler (or failed to subscribe), unless ended.
 */
export function subscribeWhileActive<E extends EventName>(
  name: E,
  handler: (event: ShellEvent<Events[E]>) => void,
  onListening?: () => void,
): () => void {
  let active = true;
  const pending = subscribe(name, (event) => {
    if (!active) return;
    handler(event);
  }).catch(() => undefined);
  if (onListening)
    void pending.then(() => {
      if (active) onListening();
    });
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

/**
 * Keeps one of the core's status views current for the life of the component: applies each of
 * its events, reads the view once the page listens for them (so that no change after the read
 * goes unseen), and returns the function through which every answer holding that view (the
 * read's, and those of commands) is to be applied.
 *
 * Events and answers may reach the page out of order (the headless shell answers each call on a
 * request of its own, beside its event stream), so an answer can arrive after an event the core
 * built after the answer's value was taken. The returned function therefore drops an answer
 * when an event of the view reached the page after the answer's command was sent. That never
 * leaves the page behind: a view that changed after the event was built is sent again in a
 * later event, and events arrive in the order they were sent; an answer whose command was sent
 * after the last event received is newer than all of them, and is applied.
 */
export function useStatusView<E extends EventName>(
  name: E,
  read: () => Promise<Events[E]>,
  apply: (view: Events[E]) => void,
): (answer: Events[E]) => void {
  const latest = useRef({ read, apply });
  latest.current = { read, apply };
  const lastEvent = useRef(0);
  const applyAnswer = useCallback((answer: Events[E]) => {
    const sent = answerSentAt(answer);
    if (sent !== undefined && sent < lastEvent.current) return;
    latest.current.apply(answer);
  }, []);
  useEffect(() => {
    let active = true;
    const end = subscribeWhileActive(
      name,
      (event) => {
        lastEvent.current = nextInSequence();
        latest.current.apply(event.payload);
      },
      () =>
        void latest.current.read().then((view) => {
          if (active) applyAnswer(view);
        }),
    );
    return () => {
      active = false;
      end();
    };
  }, [name, applyAnswer]);
  return applyAnswer;
}
