// Drawing a long list a slice at a time. A listing of thousands of files drawn in one render
// builds some forty nodes a row in a single task and holds the page for seconds; so the rows
// that are new to the list join it a slice per task, in the list's order, while the rows
// already drawn stay as they are.
import { useEffect, useState } from "react";

/** How many rows new to the list one task draws: some tens of milliseconds of work. */
export const ROWS_PER_SLICE = 100;

export interface Admitted {
  /** The keys to draw. */
  drawn: ReadonlySet<string>;
  /** Every key of the list is drawn. */
  complete: boolean;
}

/**
 * The keys to draw for the list `keys`: those of `drawn` that it still holds, and the first
 * `room` of the others in its order. Answers `drawn` itself when that changes nothing.
 */
export function admitSlice(keys: readonly string[], drawn: ReadonlySet<string>, room: number): Admitted {
  const next = new Set<string>();
  let admitted = 0;
  let complete = true;
  for (const key of keys) {
    if (next.has(key)) continue;
    if (drawn.has(key)) {
      next.add(key);
    } else if (admitted < room) {
      next.add(key);
      admitted += 1;
    } else {
      complete = false;
    }
  }
  // Nothing admitted and nothing dropped: next holds exactly the keys of drawn.
  if (admitted === 0 && next.size === drawn.size) return { drawn, complete };
  return { drawn: next, complete };
}

interface Slicing<T> extends Admitted {
  items: readonly T[];
}

/**
 * The items to draw now: `items` in its order, less those not drawn yet. A new list draws its
 * first `room` new items at once and the rest a slice per task after it.
 */
export function useSlices<T>(items: readonly T[], keyOf: (item: T) => string, room = ROWS_PER_SLICE): readonly T[] {
  const [state, setState] = useState<Slicing<T>>(() => ({ items, ...admitSlice(items.map(keyOf), new Set(), room) }));
  let current = state;
  if (current.items !== items) {
    // A new list is taken in this render, so that its first slice needs no extra task.
    current = { items, ...admitSlice(items.map(keyOf), state.drawn, room) };
    setState(current);
  }

  useEffect(() => {
    if (current.complete) return;
    const timer = setTimeout(() => {
      setState((s) => (s.complete ? s : { items: s.items, ...admitSlice(s.items.map(keyOf), s.drawn, room) }));
    }, 0);
    return () => clearTimeout(timer);
  }, [current, keyOf, room]);

  return current.complete ? items : items.filter((item) => current.drawn.has(keyOf(item)));
}
