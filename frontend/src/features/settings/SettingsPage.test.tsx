import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { installFakeShell, removeShell } from "../../bridge/testShell";
import { DesktopI18nProvider } from "../../i18n/I18nProvider";
import type { RuntimeStatus } from "../../shared/types";
import { SettingsPage } from "./SettingsPage";

beforeAll(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
});

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  removeShell();
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

const runtime: RuntimeStatus = {
  deviceName: "studio",
  platform: "macos",
  appVersion: "2.10.1",
  captureBackend: "",
  injectionBackend: "",
  capabilities: [],
  nativeRuntime: true,
};

/** Lets every answer on its way through the promise chain arrive, then renders. */
const settle = () =>
  act(async () => {
    for (let i = 0; i < 20; i += 1) await Promise.resolve();
  });

async function renderPage(onShowToast: () => void): Promise<void> {
  const host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => {
    root!.render(
      <DesktopI18nProvider>
        <SettingsPage
          busy={false}
          error={null}
          identity={null}
          permissionStatus={null}
          runtime={runtime}
          onBack={() => undefined}
          onOpenPermissionSettings={() => Promise.resolve()}
          onRename={() => Promise.resolve()}
          onRequestPermissions={() => Promise.resolve()}
          onShowToast={onShowToast}
        />
      </DesktopI18nProvider>,
    );
  });
  await settle();
}

const SWITCHES = [
  ["clipboard sync", "Bidirectional Clipboard Sync", "get_clipboard_sync", "set_clipboard_sync"],
  ["disallow flash connect", "Disallow Flash Connect", "get_disallow_flash", "set_disallow_flash"],
] as const;

// [case, the write's failure or null, what the core reads back afterwards, the switch shown]
const OUTCOMES: Array<[string, string | null, boolean, boolean]> = [
  ["stored", null, true, true],
  ["refused, the core holds the new value", "ERR_SETTINGS_WRITE: read-only file system (os error 30)", true, true],
  ["refused, the core holds the old value", "ERR_SETTINGS_WRITE: read-only file system (os error 30)", false, false],
];

describe("settings switches", () => {
  describe.each(SWITCHES)("%s", (_name, label, getter, setter) => {
    it.each(OUTCOMES)("%s", async (_case, failure, inForce, shown) => {
      vi.spyOn(console, "warn").mockImplementation(() => undefined);
      let value = false;
      const shell = installFakeShell((command, args) => {
        if (command === getter) return value;
        if (command === setter) {
          if (failure) {
            value = inForce;
            return Promise.reject(failure);
          }
          value = args?.enabled === true;
        }
        return null;
      });
      const onShowToast = vi.fn();
      await renderPage(onShowToast);
      const toggle = document.querySelector<HTMLInputElement>(`input[aria-label="${label}"]`)!;
      expect(toggle.checked).toBe(false);
      await act(async () => toggle.click());
      await settle();
      expect(toggle.checked).toBe(shown);
      const reads = shell.calls.filter((c) => c.command === getter).length;
      if (failure) {
        expect(onShowToast).toHaveBeenCalledWith("Operation failed. Please try again", "error", 5000);
        expect(reads).toBe(2);
      } else {
        expect(onShowToast).not.toHaveBeenCalled();
        expect(reads).toBe(1);
      }
    });
  });

  it("a refusal answered after a newer change leaves the newer position", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    let refuse: (reason: string) => void = () => undefined;
    let calls = 0;
    installFakeShell((command) => {
      if (command === "get_disallow_flash") return false;
      if (command !== "set_disallow_flash") return null;
      calls += 1;
      return calls === 1 ? new Promise((_ok, fail) => (refuse = fail)) : null;
    });
    await renderPage(() => undefined);
    const toggle = document.querySelector<HTMLInputElement>('input[aria-label="Disallow Flash Connect"]')!;
    await act(async () => toggle.click());
    await act(async () => toggle.click());
    await act(async () => toggle.click());
    refuse("ERR_SETTINGS_WRITE: busy");
    await settle();
    expect(toggle.checked).toBe(true);
  });
});
