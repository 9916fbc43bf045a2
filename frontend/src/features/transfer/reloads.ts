// Reloading the file list when many events ask for it. A peer that offers or deletes thousands
// of files sends one event per file; a listing per event would cost the square of the files.
// So one listing runs at a time, every request that arrives meanwhile is served by one more
// listing after it, and an answer equal to the list shown changes nothing that draws.
import type { TransferFileInfo } from "../../shared/types";

/** Asks for a reload; settles once a load that began after the request has ended, as it did. */
export type RequestReload = () => Promise<void>;

interface Waiting {
  promise: Promise<void>;
  resolve: () => void;
  reject: (reason: unknown) => void;
}

// A failure reaches the callers that await the load; one who only asked is not troubled by it.
function quiet(promise: Promise<void>): Promise<void> {
  promise.catch(() => undefined);
  return promise;
}

// One promise for all the requests it serves: a flood of them allocates nothing each.
function waiting(): Waiting {
  let resolve!: () => void;
  let reject!: (reason: unknown) => void;
  const promise = quiet(
    new Promise<void>((ok, fail) => {
      resolve = ok;
      reject = fail;
    }),
  );
  return { promise, resolve, reject };
}

// Never more than a few seconds: a listing slowed once by a busy machine must not hold the
// next one back for long.
const MAX_SPACING_MS = 2000;

/**
 * Runs load at most once at a time. A request while none runs starts a load at once; requests
 * while one runs are all served by the single load that starts when it ends, so the last
 * answer is always taken after the last request. With a spacing, loads also start at least
 * that many milliseconds apart, and at least four times as long apart as the last load took
 * (up to 2 s): a request that comes sooner is served by a load at the end of the spacing, so a
 * flood of requests costs a few loads a second, and a long listing no more than a quarter of
 * the time.
 */
export function coalescingReloader(load: () => Promise<void>, spacingMs = 0): RequestReload {
  let running = false; // a load runs, or one is due at the end of the spacing
  let next: Waiting | null = null;
  let startedAt = Number.NEGATIVE_INFINITY;
  let took = 0;

  const spacing = () => (spacingMs > 0 ? Math.min(MAX_SPACING_MS, Math.max(spacingMs, 4 * took)) : 0);

  const start = (): Promise<void> => {
    running = true;
    startedAt = performance.now();
    const run = (async () => load())();
    run.then(ended, ended);
    return quiet(run);
  };

  // Starts the load that serves the requests queued so far, after the spacing if it is not over.
  const follow = () => {
    const wait = startedAt + spacing() - performance.now();
    const go = () => {
      const queued = next!;
      next = null;
      start().then(queued.resolve, queued.reject);
    };
    if (wait > 0) setTimeout(go, wait);
    else go();
  };

  function ended() {
    took = performance.now() - startedAt;
    running = next !== null;
    if (running) follow();
  }

  return () => {
    if (!running && performance.now() - startedAt >= spacing()) return start();
    if (!next) {
      next = waiting();
      if (!running) {
        running = true;
        follow();
      }
    }
    return next.promise;
  };
}

function sameRecord(a: TransferFileInfo, b: TransferFileInfo): boolean {
  if (a === b) return true;
  const keys = Object.keys(a) as Array<keyof TransferFileInfo>;
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => Object.prototype.hasOwnProperty.call(b, key) && Object.is(a[key], b[key]));
}

/**
 * The list to show for a listing answer: the shown list itself when the answer holds the same
 * records in the same order, else the answer in its order with every record that did not
 * change replaced by the shown object, so that only the rows that changed draw again.
 */
export function mergeListing(shown: readonly TransferFileInfo[], answer: readonly TransferFileInfo[]): TransferFileInfo[] {
  if (shown.length === answer.length && answer.every((record, i) => sameRecord(shown[i]!, record))) {
    return shown as TransferFileInfo[];
  }
  const byId = new Map<string, TransferFileInfo>();
  for (const record of shown) byId.set(record.fileId, record);
  return answer.map((record) => {
    const old = byId.get(record.fileId);
    return old !== undefined && sameRecord(old, record) ? old : record;
  });
}
