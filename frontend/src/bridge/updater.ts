// The shell's updater, loaded on demand by the settings page: a check that yields the newer
// release or nothing, and its download-and-install with progress events.
import { invokeRaw, listenRaw } from "./shell";

export const UPDATER_PROGRESS_EVENT = "marlune://updater-progress";

export type DownloadEvent =
  | { event: "Started"; contentLength?: number | null }
  | { event: "Progress"; chunkLength: number }
  | { event: "Finished" };

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  date: string | null;
  notes: string;
}

export interface Update extends UpdateInfo {
  /** Downloads and installs the release; resolves once it is installed and reported finished. */
  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void>;
}

/**
 * The answer and the progress events travel apart, so the install settles only when it has the
 * answer and, on success, the finish event too. The listener is in place before the call.
 */
async function downloadAndInstall(version: string, onEvent?: (event: DownloadEvent) => void): Promise<void> {
  let finished = false;
  let answered = false;
  let settle: () => void = () => undefined;
  const done = new Promise<void>((resolve) => {
    settle = resolve;
  });
  const unlisten = await listenRaw(UPDATER_PROGRESS_EVENT, (event) => {
    const payload = event.payload as DownloadEvent;
    onEvent?.(payload);
    if (payload?.event === "Finished") {
      finished = true;
      if (answered) settle();
    }
  });
  try {
    await invokeRaw("plugin:updater|download_and_install", { version });
    answered = true;
    if (finished) settle();
    await done;
  } finally {
    unlisten();
  }
}

/** The newer release, or null when this version is current. Rejects with the updater's text. */
export async function check(): Promise<Update | null> {
  const found = (await invokeRaw("plugin:updater|check")) as UpdateInfo | null;
  if (!found) return null;
  return {
    version: found.version,
    currentVersion: found.currentVersion,
    date: found.date ?? null,
    notes: found.notes ?? "",
    downloadAndInstall: (onEvent) => downloadAndInstall(found.version, onEvent),
  };
}
