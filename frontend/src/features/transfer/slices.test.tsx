import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { DesktopI18nProvider } from "../../i18n/I18nProvider";
import type { TransferFileInfo } from "../../shared/types";
import { admitSlice, ROWS_PER_SLICE } from "./slices";
import { TransferFileList } from "./TransferFileList";
import { fileRecord } from "./testing";

describe("admitSlice", () => {
  // keys: the list; drawn: the keys drawn before; the keys drawn after, in the list's order.
  it.each<[string, string, string, number, string, boolean]>([
    ["a new list draws its first slice", "abcde", "", 2, "ab", false],
    ["the next slice follows in the list's order", "abcde", "ab", 2, "abcd", false],
    ["the last slice completes the list", "abcde", "abcd", 2, "abcde", true],
    ["new keys anywhere are taken in the list's order", "xaybz", "ab", 2, "xayb", false],
    ["keys gone from the list are no longer drawn", "bd", "abcd", 2, "bd", true],
    ["a key listed twice is drawn once", "aab", "", 1, "a", false],
    ["an empty list draws nothing", "", "abc", 2, "", true],
  ])("%s", (_name, keys, drawn, room, expected, complete) => {
    const result = admitSlice([...keys], new Set(drawn), room);
    expect([...keys].filter((k) => result.drawn.has(k)).join("")).toBe([...keys].filter((k) => expected.includes(k)).join(""));
    expect(result.drawn.size).toBe(new Set(expected).size);
    expect(result.complete).toBe(complete);
  });

  it("answers the drawn set itself when nothing changes, so that nothing draws again", () => {
    const drawn = new Set(["a", "b"]);
    expect(admitSlice(["b", "a"], drawn, 5).drawn).toBe(drawn);
  });
});

beforeAll(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
});

let root: Root | null = null;
beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  vi.useRealTimers();
});

const record = fileRecord;
const records = (prefix: string, n: number) => Array.from({ length: n }, (_, i) => record(`${prefix}${i}`));

const none = () => undefined;
function drawList(files: TransferFileInfo[]) {
  act(() =>
    root!.render(
      <DesktopI18nProvider>
        <TransferFileList
          files={files}
          localDeviceId="mq-self"
          activeDownloadId={null}
          downloadQueue={[]}
          progressMap={{}}
          downloadedMap={{}}
          missingLocalIds={new Set()}
          onDownloadFile={none}
          onCancelDownload={none}
          onOpenFileLocation={none}
          onDeleteFile={none}
          onUploadClick={none}
        />
      </DesktopI18nProvider>,
    ),
  );
}

const rows = () => [...document.querySelectorAll<HTMLElement>(".transfer-file-item")];
const rowIds = () => rows().map((el) => el.dataset.fileId);
const nextTask = () => act(() => vi.advanceTimersToNextTimer());
const idsOf = (files: TransferFileInfo[]) => files.map((f) => f.fileId);

describe("a long file list", () => {
  beforeEach(() => {
    const host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
  });

  it("draws a slice of rows per task until every row is drawn, in the list's order", () => {
    const files = records("f", ROWS_PER_SLICE * 2 + 30);
    drawList(files);
    expect(rowIds()).toEqual(idsOf(files.slice(0, ROWS_PER_SLICE)));
    nextTask();
    expect(rowIds()).toEqual(idsOf(files.slice(0, ROWS_PER_SLICE * 2)));
    nextTask();
    expect(rowIds()).toEqual(idsOf(files));
    expect(vi.getTimerCount()).toBe(0);
  });

  it("a new list while rows are still being drawn keeps the rows drawn and ends on the new list", () => {
    const first = records("f", ROWS_PER_SLICE * 3);
    drawList(first);
    nextTask();
    const kept = rows()[ROWS_PER_SLICE + 30]!;
    // Newer files come first; the list's oldest and a drawn run in the middle are gone.
    const second = [
      ...records("n", ROWS_PER_SLICE + 5),
      ...first.slice(0, ROWS_PER_SLICE),
      ...first.slice(ROWS_PER_SLICE + 20, ROWS_PER_SLICE * 2 + 50),
    ];
    drawList(second);
    // Drawn at once: the rows still listed and the first slice of the new ones; then the rest.
    const waiting = new Set([
      ...idsOf(second.slice(ROWS_PER_SLICE, ROWS_PER_SLICE + 5)),
      ...idsOf(first.slice(ROWS_PER_SLICE * 2, ROWS_PER_SLICE * 2 + 50)),
    ]);
    expect(rowIds()).toEqual(idsOf(second).filter((id) => !waiting.has(id)));
    expect(rows()).toContain(kept);
    while (vi.getTimerCount() > 0) nextTask();
    expect(rowIds()).toEqual(idsOf(second));
    expect(rows()).toContain(kept);
  });
});
