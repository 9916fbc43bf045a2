// The drawer's stored settings: the chosen save folder, the always-ask switch and where each
// file was saved or uploaded from. Storage failures are ignored and leave the defaults.

export const DOWNLOADED_FILES_KEY = "marlune_downloaded_files_map";
export const DOWNLOAD_DIR_KEY = "marlune_download_dir";
export const DOWNLOAD_ALWAYS_ASK_KEY = "marlune_download_always_ask";
/** Age from which "clean older" removes a file (ms). */
export const THREE_DAYS_MS = 259_200_000;

/** A folder path worth using: absolute (Unix, drive or network) and free of log noise. */
export function isValidDirectoryPath(p: unknown): p is string {
  if (typeof p !== "string" || p === "") return false;
  const t = p.trim();
  if (t.length < 2) return false;
  if (t.includes("[WARNING]") || t.includes("[WARN]") || t.includes("\n") || t.includes("\r")) return false;
  return /^[A-Za-z]:[\\/]/.test(t) || t.startsWith("\\\\") || t.startsWith("/");
}

function read(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Without storage the value lasts for this page only.
  }
}

export function removeStored(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // Nothing stored to remove.
  }
}

/** The stored save folder; an unusable value is removed and gives "". */
export function loadCustomDir(): string {
  const stored = read(DOWNLOAD_DIR_KEY);
  if (stored === null) return "";
  if (isValidDirectoryPath(stored)) return stored;
  removeStored(DOWNLOAD_DIR_KEY);
  return "";
}

export function loadAlwaysAsk(): boolean {
  return read(DOWNLOAD_ALWAYS_ASK_KEY) === "true";
}

/** File id to local path; anything but a JSON object of texts gives the empty map. */
export function loadDownloadedMap(): Record<string, string> {
  const stored = read(DOWNLOADED_FILES_KEY);
  if (stored === null) return {};
  try {
    const parsed: unknown = JSON.parse(stored);
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return {};
    const out: Record<string, string> = {};
    for (const [id, path] of Object.entries(parsed)) if (typeof path === "string") out[id] = path;
    return out;
  } catch {
    return {};
  }
}

export function storeDownloadedMap(map: Record<string, string>): void {
  writeStored(DOWNLOADED_FILES_KEY, JSON.stringify(map));
}
