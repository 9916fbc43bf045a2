import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { installFakeShell, removeShell } from "../../bridge/testShell";
import { DesktopI18nProvider } from "../../i18n/I18nProvider";
import type { TransferFileInfo } from "../../shared/types";
import { FileTransferDrawer } from "./FileTransferDrawer";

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
