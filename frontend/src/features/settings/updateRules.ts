// The rules of the update section that do not need the page: what an updater failure means,
// the download's progress arithmetic and the progress row's figures.
import type { DownloadEvent } from "../../bridge/updater";

/** Least time the check button stays in its checking state (ms). */
export const MIN_CHECK_MS = 2000;

// Updater failures that only mean there is nothing newer for this machine. "latest" is not one:
// the manifest is "/latest.json", so any error that quotes its address would match.
const NO_UPDATE_SUBSTRINGS = ["up to date", "fallback platforms", "could not find a release for your platform"];

export function meansNoUpdate(message: string): boolean {
  const lower = message.toLowerCase();
  return NO_UPDATE_SUBSTRINGS.some((needle) => lower.includes(needle));
}

export interface DownloadProgress {
  downloaded: number;
  total: number;
  percentage: number;
}

export const NO_PROGRESS: DownloadProgress = { downloaded: 0, total: 0, percentage: 0 };

export function applyDownloadEvent(progress: DownloadProgress, event: DownloadEvent): DownloadProgress {
  switch (event.event) {
    case "Started":
      return { downloaded: 0, total: event.contentLength ?? 0, percentage: 0 };
    case "Progress": {
      const downloaded = progress.downloaded + (event.chunkLength ?? 0);
      const percentage = progress.total > 0 ? Math.min(100, Math.round((downloaded / progress.total) * 100)) : 0;
      return { downloaded, total: progress.total, percentage };
    }
    case "Finished": {
      const size = progress.total > 0 ? progress.total : progress.downloaded;
      return { downloaded: size, total: size, percentage: 100 };
    }
    default:
      return progress;
  }
}

const MB = 1_048_576;

/** "1.5MB / 3.0MB (50%)", or "50%" while no total is known. */
export function progressFigures(progress: DownloadProgress): string {
  if (progress.total === 0) return `${progress.percentage}%`;
  const mb = (bytes: number) => (bytes / MB).toFixed(1);
  return `${mb(progress.downloaded)}MB / ${mb(progress.total)}MB (${progress.percentage}%)`;
}

/** Width of the progress bar in percent: at least 2, at most 100. */
export function progressWidth(percentage: number): number {
  return Math.min(100, Math.max(2, percentage));
}

/** The first `units` UTF-16 code units of text, never ending in half a surrogate pair. */
export function cutToUnits(text: string, units: number): string {
  if (text.length <= units) return text;
  let cut = text.slice(0, units);
  const last = cut.charCodeAt(cut.length - 1);
  if (last >= 0xd800 && last <= 0xdbff) cut = cut.slice(0, -1);
  return cut;
}
