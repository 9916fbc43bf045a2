import { describe, expect, it } from "vitest";
import type { DownloadEvent } from "../../bridge/updater";
import { applyDownloadEvent, cutToUnits, meansNoUpdate, NO_PROGRESS, progressFigures, progressWidth } from "./updateRules";

describe("updater failures that mean no update", () => {
  it.each([
    ["Could Not Find A Release For Your Platform", true],
    ["You are up to date", true],
    ["None of the fallback platforms matched", true],
    ["Could not fetch https://releases.example.invalid/marlune/latest.json: connection refused", false],
    ["", false],
    ["signature mismatch", false],
  ])("%j -> %s", (message, expected) => {
    expect(meansNoUpdate(message)).toBe(expected);
  });
});

function run(events: DownloadEvent[]) {
  return events.reduce(applyDownloadEvent, NO_PROGRESS);
}

describe("download progress", () => {
  it.each<[string, DownloadEvent[], { downloaded: number; total: number; percentage: number }, string]>([
    ["nothing yet", [], { downloaded: 0, total: 0, percentage: 0 }, "0%"],
    [
      "a third of a known length",
      [{ event: "Started", contentLength: 3_145_728 }, { event: "Progress", chunkLength: 1_048_576 }],
      { downloaded: 1_048_576, total: 3_145_728, percentage: 33 },
      "1.0MB / 3.0MB (33%)",
    ],
    [
      "halves round up",
      [{ event: "Started", contentLength: 200 }, { event: "Progress", chunkLength: 1 }],
      { downloaded: 1, total: 200, percentage: 1 },
      "0.0MB / 0.0MB (1%)",
    ],
    [
      "more bytes than announced stay at 100",
      [{ event: "Started", contentLength: 10 }, { event: "Progress", chunkLength: 15 }],
      { downloaded: 15, total: 10, percentage: 100 },
      "0.0MB / 0.0MB (100%)",
    ],
    [
      "no length: only the percentage, 0",
      [{ event: "Started", contentLength: null }, { event: "Progress", chunkLength: 700_000 }, { event: "Progress", chunkLength: 872_864 }],
      { downloaded: 1_572_864, total: 0, percentage: 0 },
      "0%",
    ],
    [
      "no length, finished: both sizes are the bytes received",
      [{ event: "Started" }, { event: "Progress", chunkLength: 1_572_864 }, { event: "Finished" }],
      { downloaded: 1_572_864, total: 1_572_864, percentage: 100 },
      "1.5MB / 1.5MB (100%)",
    ],
    [
      "known length, finished early",
      [{ event: "Started", contentLength: 2_097_152 }, { event: "Progress", chunkLength: 5 }, { event: "Finished" }],
      { downloaded: 2_097_152, total: 2_097_152, percentage: 100 },
      "2.0MB / 2.0MB (100%)",
    ],
  ])("%s", (_name, events, expected, figures) => {
    const progress = run(events);
    expect(progress).toEqual(expected);
    expect(progressFigures(progress)).toBe(figures);
  });

  it.each([
    [0, 2],
    [1, 2],
    [42, 42],
    [100, 100],
    [130, 100],
  ])("bar width of %d%% is %d%%", (percentage, width) => {
    expect(progressWidth(percentage)).toBe(width);
  });
});

describe("cutToUnits", () => {
  it.each([
    ["abcdefghijklmnop", 16, "abcdefghijklmnop"],
    ["abcdefghijklmnopq", 16, "abcdefghijklmnop"],
    ["x".repeat(20), 16, "x".repeat(16)],
    // An emoji across units 16 and 17 goes whole: no lone half of the pair remains.
    ["abcdefghijklmno😀", 16, "abcdefghijklmno"],
    ["abcdefghijklmn😀", 16, "abcdefghijklmn😀"],
    ["", 16, ""],
  ])("%j to %d units", (text, units, expected) => {
    expect(cutToUnits(text, units)).toBe(expected);
  });
});
