import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, removeShell, type FakeShell } from "../../bridge/testShell";
import { DesktopI18nProvider } from "../../i18n/I18nProvider";
import type { TransferFileInfo } from "../../shared/types";
import { FileTransferDrawer, type FileTransferDrawerProps } from "./FileTransferDrawer";
import { getFileIcon } from "./format";
import { DOWNLOADED_FILES_KEY, THREE_DAYS_MS } from "./transferStorage";

// Each row draws its icon once per render, so the calls count the rows drawn.
vi.mock("./format", async (importOriginal) => {
  const actual = await importOriginal<typeof import("./format")>();
  return { ...actual, getFileIcon: vi.fn(actual.getFileIcon) };
});

beforeAll(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
});

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  removeShell();
  document.body.innerHTML = "";
  window.localStorage.clear();
});

const file: TransferFileInfo = {
  fileId: "f1",
  fileName: "notes.txt",
  fileSize: 12,
  fastHash: "h",
  createdAtMillis: 1,
  isInstant: false,
  cachePath: "/cache/f1",
  sourcePath: "",
  uploaderDeviceId: "mq-peer",
  uploaderDeviceName: "Peer",
};

async function openDrawer(onClose: () => void): Promise<void> {
  installFakeShell((command) => (command === "get_cached_transfers" ? [file] : null));
  const host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => {
    root!.render(
      <DesktopI18nProvider>
        <FileTransferDrawer isOpen localDeviceId="mq-self" onClose={onClose} onCachedCountChange={() => undefined} onShowToast={() => undefined} />
      </DesktopI18nProvider>,
    );
  });
}

const click = (selector: string) =>
  act(async () => {
    const el = document.querySelector<HTMLElement>(selector);
    if (!el) throw new Error(`no ${selector}`);
    el.click();
  });
const pressEscape = () =>
  act(async () => {
    (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  });

describe("file drawer confirmations and Escape", () => {
  it.each<[string, () => Promise<void>, string]>([
    ["Delete this file?", () => click(".transfer-action-btn--danger"), "Delete this file?"],
    [
      "Clear all",
      async () => {
        await click('.transfer-header-icon-btn[aria-label="More Actions"]');
        await click(".transfer-more-menu-item:last-child");
      },
      "Clear all transfer files?",
    ],
  ])("%s: the first Escape closes the dialog, the second the drawer", async (_name, ask, message) => {
    const onClose = vi.fn();
    await openDrawer(onClose);
    await ask();
    expect(document.querySelector(".confirm-dialog-content")?.textContent).toBe(message);
    await pressEscape();
    expect(document.querySelector(".confirm-dialog-card")).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    await pressEscape();
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

const record = (fileId: string, over: Partial<TransferFileInfo> = {}): TransferFileInfo => ({ ...file, fileId, fileName: `${fileId}.bin`, ...over });
// The core answers fresh objects on every call, as the bridge's JSON does.
const copies = (list: TransferFileInfo[]) => list.map((r) => ({ ...r }));

// With fake timers, also lets a listing held back by the drawer's spacing start.
const settle = () =>
  act(async () => {
    for (let i = 0; i < 20; i += 1) await Promise.resolve();
    if (vi.isFakeTimers()) await vi.runOnlyPendingTimersAsync();
  });

interface Mounted {
  shell: FakeShell;
  listings: () => number;
  counts: number[];
  toasts: ReturnType<typeof vi.fn>;
  rerender: () => Promise<void>;
}

/** Mounts the drawer, open, on a shell whose listing is answer(); other commands answer null. */
async function mountDrawer(answer: () => unknown, over: Record<string, () => unknown> = {}): Promise<Mounted> {
  const shell = installFakeShell((command) => (command === "get_cached_transfers" ? answer() : (over[command]?.() ?? null)));
  const counts: number[] = [];
  const toasts = vi.fn();
  const props: FileTransferDrawerProps = {
    isOpen: true,
    localDeviceId: "mq-self",
    onClose: () => undefined,
    onCachedCountChange: (n) => counts.push(n),
    onShowToast: toasts,
  };
  const host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  const draw = () =>
    act(async () => {
      root!.render(
        <DesktopI18nProvider>
          <FileTransferDrawer {...props} />
        </DesktopI18nProvider>,
      );
    });
  await draw();
  await settle();
  return {
    shell,
    listings: () => shell.calls.filter((c) => c.command === "get_cached_transfers").length,
    counts,
    toasts,
    rerender: draw,
  };
}

const rowIds = () => [...document.querySelectorAll<HTMLElement>(".transfer-file-item")].map((el) => el.dataset.fileId);

/** Listing answers that wait until the test releases them, oldest first. */
function heldListings() {
  const waiting: Array<(list: TransferFileInfo[]) => void> = [];
  return {
    answer: () => new Promise<TransferFileInfo[]>((resolve) => waiting.push(resolve)),
    release: async (list: TransferFileInfo[]) => {
      const next = waiting.shift();
      if (!next) throw new Error("no listing is waiting");
      await act(async () => next(copies(list)));
      await settle();
    },
  };
}

describe("file drawer reloads", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  // A peer offers its files and then withdraws all but the last ten, as one clearing its list
  // after a reconnect does; some of them had been downloaded here.
  it("a burst of 1,000 offers and 990 deletes lists a few times and ends on the core's last list", async () => {
    const ids = Array.from({ length: 1000 }, (_, i) => `new-${i}`);
    const gone = ids.slice(0, 990);
    let held = [record("keep")];
    const saved = { keep: "/home/ana/keep.bin", ...Object.fromEntries(ids.map((id) => [id, `/home/ana/${id}`])) };
    window.localStorage.setItem(DOWNLOADED_FILES_KEY, JSON.stringify(saved));
    const drawer = await mountDrawer(() => copies(held));
    expect(drawer.listings()).toBe(1);
    await act(async () => {
      for (const id of ids) {
        held = [record(id), ...held];
        drawer.shell.emit("transfer-peer-file-received", held[0]);
      }
      for (const id of gone) {
        held = held.filter((r) => r.fileId !== id);
        drawer.shell.emit("transfer-peer-file-deleted", id);
      }
    });
    await settle();
    expect(drawer.listings()).toBeLessThanOrEqual(3);
    expect(rowIds()).toEqual(held.map((r) => r.fileId));
    expect(rowIds()).toHaveLength(11);
    expect(drawer.counts.at(-1)).toBe(11);
    const stored = JSON.parse(window.localStorage.getItem(DOWNLOADED_FILES_KEY) ?? "null") as Record<string, string>;
    expect(Object.keys(stored).sort()).toEqual(["keep", ...ids.slice(990)].sort());
  });

  // The opening listing is held; the change comes while it runs. Its answer is stale, and only
  // one more listing, begun after the change, may follow.
  it.each<[string, (shell: FakeShell) => Promise<void>]>([
    ["an offer", async (shell) => act(async () => shell.emit("transfer-peer-file-received", record("b")))],
    ["a delete", async (shell) => act(async () => shell.emit("transfer-peer-file-deleted", "a"))],
    ["a refreshed list", async (shell) => act(async () => shell.emit("transfer-peer-file-refreshed", null))],
    ["a transport status", async (shell) => act(async () => shell.emit("transport-status-changed", {}))],
    ["the refresh button", () => click('.transfer-header-icon-btn[aria-label="Refresh file list"]')],
  ])("%s while a listing runs is followed by exactly one more", async (_name, change) => {
    const listings = heldListings();
    const drawer = await mountDrawer(listings.answer);
    await listings.release([record("a")]);
    await drawer.shell.emit("transfer-peer-file-received", record("b"));
    await settle();
    expect(drawer.listings()).toBe(2);
    await change(drawer.shell);
    await settle();
    expect(drawer.listings()).toBe(2);
    await listings.release([record("a")]);
    expect(drawer.listings()).toBe(3);
    await listings.release([record("b"), record("c")]);
    expect(drawer.listings()).toBe(3);
    expect(rowIds()).toEqual(["b", "c"]);
    expect(drawer.counts.at(-1)).toBe(2);
  });

  // A delete names ids saved before the page opened, saved by a download since, or never
  // saved; only the first two leave the stored map.
  it("a peer's delete takes a saved path out of the stored map however it was saved", async () => {
    window.localStorage.setItem(DOWNLOADED_FILES_KEY, JSON.stringify({ before: "/home/ana/before.bin" }));
    const drawer = await mountDrawer(() => [record("fresh")], { save_transfer_file: () => "/home/ana/fresh.bin" });
    await click('.transfer-action-btn[aria-label="Download"]');
    await settle();
    const stored = () => JSON.parse(window.localStorage.getItem(DOWNLOADED_FILES_KEY) ?? "null") as Record<string, string>;
    expect(stored()).toEqual({ before: "/home/ana/before.bin", fresh: "/home/ana/fresh.bin" });
    await act(async () => {
      drawer.shell.emit("transfer-peer-file-deleted", "never");
      drawer.shell.emit("transfer-peer-file-deleted", "fresh");
    });
    await settle();
    expect(stored()).toEqual({ before: "/home/ana/before.bin" });
    await act(async () => drawer.shell.emit("transfer-peer-file-deleted", "before"));
    await settle();
    expect(stored()).toEqual({});
  });

  it("clean older shows its toast only after a listing begun after the clean", async () => {
    const listings = heldListings();
    const oldFile = record("old", { createdAtMillis: Date.now() - THREE_DAYS_MS - 1000 });
    const drawer = await mountDrawer(listings.answer, { clear_older_transfers: () => 1 });
    await listings.release([record("a"), oldFile]);
    await act(async () => drawer.shell.emit("transport-status-changed", {}));
    await settle();
    await click('.transfer-header-icon-btn[aria-label="More Actions"]');
    await click(".transfer-more-menu-item:first-child");
    await click(".confirm-dialog-btn--warning");
    await settle();
    expect(drawer.shell.calls.some((c) => c.command === "clear_older_transfers")).toBe(true);
    expect(drawer.listings()).toBe(2);
    await listings.release([record("a"), oldFile]);
    expect(drawer.listings()).toBe(3);
    expect(drawer.toasts).not.toHaveBeenCalled();
    await listings.release([record("a")]);
    expect(drawer.toasts).toHaveBeenCalledWith("Successfully cleared 1 older files", "success");
    expect(rowIds()).toEqual(["a"]);
  });

  it("draws again only the rows whose record changed", async () => {
    let held = [record("a"), record("b"), record("c")];
    const drawer = await mountDrawer(() => copies(held));
    expect(rowIds()).toEqual(["a", "b", "c"]);
    const icons = vi.mocked(getFileIcon);
    const reload = async () => {
      icons.mockClear();
      await act(async () => drawer.shell.emit("transport-status-changed", {}));
      await settle();
      return icons.mock.calls.map(([name]) => name);
    };
    expect(await reload()).toEqual([]);
    held = [record("n"), record("a"), record("b", { fileSize: 99 }), record("c")];
    expect((await reload()).sort()).toEqual(["b.bin", "n.bin"]);
    expect(rowIds()).toEqual(["n", "a", "b", "c"]);
    expect(drawer.counts.at(-1)).toBe(4);
    icons.mockClear();
    await drawer.rerender();
    expect(icons).not.toHaveBeenCalled();
  });
});
