import { afterEach, describe, expect, it, vi } from "vitest";
import * as api from "./commands";
import { subscribeWhileActive } from "./events";
import { installFakeShell, removeShell } from "./testShell";

afterEach(() => {
  removeShell();
  vi.restoreAllMocks();
});

function failingShell() {
  return installFakeShell((command) => {
    if (command === "ambrion_write") return null;
    throw "ERR_TEST_FAILED: " + command;
  });
}

const quiet = () => {
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "info").mockImplementation(() => undefined);
};

// Functions that never reject: [name, call, fallback]
const FALLBACKS: Array<[string, () => Promise<unknown>, unknown]> = [
  ["getRuntimeStatus", () => api.getRuntimeStatus(), api.webPreviewStatus],
  ["getPermissionStatus", () => api.getPermissionStatus(), api.webPermissionStatus],
  ["getDeviceIdentity", () => api.getDeviceIdentity(), null],
  ["getPairingStatus", () => api.getPairingStatus(), api.webPairingStatus],
  ["getDeviceCode", () => api.getDeviceCode(), ""],
  ["getTransportStatus", () => api.getTransportStatus(), api.webTransportStatus],
  ["getSharingStatus", () => api.getSharingStatus(), api.webSharingStatus],
  ["clearSharingError", () => api.clearSharingError(), api.webSharingStatus],
  ["getClipboardSync", () => api.getClipboardSync(), false],
  ["getDisallowFlash", () => api.getDisallowFlash(), false],
  ["setDesktopLanguage", () => api.setDesktopLanguage("zh"), undefined],
  ["minimizeWindow", () => api.minimizeWindow(), undefined],
  ["exitApp", () => api.exitApp(), undefined],
  ["markWindowShown", () => api.markWindowShown(12), undefined],
  ["getCachedTransfers", () => api.getCachedTransfers(), []],
  ["pickTransferFiles", () => api.pickTransferFiles(), []],
  ["getDefaultDownloadsDir", () => api.getDefaultDownloadsDir(), ""],
  ["pickDownloadDirectory", () => api.pickDownloadDirectory(), null],
  ["cancelTransferDownload", () => api.cancelTransferDownload("f1"), false],
  ["refreshTransferFiles", () => api.refreshTransferFiles(), undefined],
];

// Functions that pass the command's error text through: [name, call, command]
const REJECTS: Array<[string, () => Promise<unknown>, string]> = [
  ["refreshLan", () => api.refreshLan(), "refresh_lan"],
  ["requestMacosPermissions", () => api.requestMacosPermissions("control_remote"), "request_macos_permissions"],
  ["openMacosPermissionSettings", () => api.openMacosPermissionSettings("accessibility"), "open_macos_permission_settings"],
  ["renameDevice", () => api.renameDevice("Studio"), "rename_device"],
  ["startPairing", () => api.startPairing("disc-1", "123456789"), "start_pairing"],
  ["confirmPairing", () => api.confirmPairing("s1"), "confirm_pairing"],
  ["rejectPairing", () => api.rejectPairing("s1"), "reject_pairing"],
  ["deleteTrustedDevice", () => api.deleteTrustedDevice("mq-1"), "delete_trusted_device"],
  ["connectTransport", () => api.connectTransport("disc-1"), "connect_transport"],
  ["disconnectTransport", () => api.disconnectTransport("s1"), "disconnect_transport"],
  ["startRemoteControl", () => api.startRemoteControl("s1"), "start_remote_control"],
  ["stopRemoteControl", () => api.stopRemoteControl(), "stop_remote_control"],
  ["configureSharingLayout", () => api.configureSharingLayout({ revision: 1, placements: [] }), "configure_sharing_layout"],
  ["uploadFilesToCache", () => api.uploadFilesToCache(["/tmp/a"]), "upload_files_to_cache"],
  ["deleteCachedFile", () => api.deleteCachedFile("f1"), "delete_cached_file"],
  ["clearAllCachedTransfers", () => api.clearAllCachedTransfers(), "clear_all_cached_transfers"],
  ["clearOlderTransfers", () => api.clearOlderTransfers(), "clear_older_transfers"],
  ["showFileInFolder", () => api.showFileInFolder("/tmp/a"), "show_file_in_folder"],
  ["saveTransferFile", () => api.saveTransferFile("f1"), "save_transfer_file"],
  ["setClipboardSync", () => api.setClipboardSync(true), "set_clipboard_sync"],
  ["setDisallowFlash", () => api.setDisallowFlash(true), "set_disallow_flash"],
];

describe("command client when the command fails", () => {
  it.each(FALLBACKS)("%s resolves to its fallback", async (_name, run, fallback) => {
    quiet();
    failingShell();
    await expect(run()).resolves.toEqual(fallback);
  });

  it.each(REJECTS)("%s rejects with the error text", async (_name, run, command) => {
    quiet();
    failingShell();
    await expect(run()).rejects.toBe("ERR_TEST_FAILED: " + command);
  });

  it("gives the preview scan report with the runtime-required error", async () => {
    quiet();
    const before = Date.now();
    const report = await api.scanLan();
    expect(report.devices).toEqual([]);
    expect(report.discoveryReady).toBe(false);
    expect(report.lastError).toBe(api.PREVIEW_SCAN_ERROR);
    expect(report.lastError).not.toContain("ERR_");
    expect(report.scannedAtMillis).toBeGreaterThanOrEqual(before);
  });

  it("without any shell still renders the preview values", async () => {
    quiet();
    await expect(api.getRuntimeStatus()).resolves.toEqual(api.webPreviewStatus);
    await expect(api.getDeviceCode()).resolves.toBe("");
    await expect(api.startPairing("disc-1")).rejects.toBeDefined();
  });

  it("opens the URL in a new browser window when the native open fails", async () => {
    quiet();
    failingShell();
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    await api.openExternalUrl("https://example.org/");
    expect(open).toHaveBeenCalledWith("https://example.org/", "_blank", "noopener,noreferrer");
  });
});

describe("command client arguments", () => {
  it.each<[string, () => Promise<unknown>, string, Record<string, unknown> | undefined]>([
    ["startPairing without a code", () => api.startPairing("disc-1", ""), "start_pairing", { discoveryId: "disc-1", pairingCode: null }],
    ["startPairing with a code", () => api.startPairing("disc-1", "123456789"), "start_pairing", { discoveryId: "disc-1", pairingCode: "123456789" }],
    ["saveTransferFile defaults", () => api.saveTransferFile("f1", ""), "save_transfer_file", { fileId: "f1", targetDir: null, askLocation: false }],
    ["saveTransferFile asking", () => api.saveTransferFile("f1", "/home/u/Downloads", true), "save_transfer_file", { fileId: "f1", targetDir: "/home/u/Downloads", askLocation: true }],
    ["clearOlderTransfers default", () => api.clearOlderTransfers(), "clear_older_transfers", { days: 3 }],
    ["clearOlderTransfers 7", () => api.clearOlderTransfers(7), "clear_older_transfers", { days: 7 }],
    ["configureSharingLayout", () => api.configureSharingLayout({ revision: 2, placements: [{ direction: "left", deviceId: "mq-a", order: 0 }] }), "configure_sharing_layout", { layout: { revision: 2, placements: [{ direction: "left", deviceId: "mq-a", order: 0 }] } }],
    ["markWindowShown", () => api.markWindowShown(321), "mark_window_shown", { frontendElapsedMs: 321 }],
    ["setDesktopLanguage", () => api.setDesktopLanguage("zh"), "set_desktop_language", { lang: "zh" }],
    ["getRuntimeStatus", () => api.getRuntimeStatus(), "runtime_status", undefined],
  ])("%s", async (_name, run, command, args) => {
    quiet();
    const shell = installFakeShell(() => null);
    await run();
    const sent = shell.calls.filter((c) => c.command !== "ambrion_write");
    expect(sent).toEqual([{ command, args }]);
  });

  it("writes a pairing record before the call, whatever its outcome", async () => {
    quiet();
    const shell = failingShell();
    await expect(api.startPairing("disc-9", "123456789")).rejects.toBeDefined();
    const [log, call] = shell.calls;
    expect(log?.command).toBe("ambrion_write");
    const payload = (log?.args as { payload: Record<string, unknown> }).payload;
    expect(payload).toMatchObject({
      level: "info",
      method: "startPairing",
      message: "Initiating pairing with discoveryId=disc-9 hasCode=true",
      data: { discoveryId: "disc-9", hasCode: true },
    });
    expect(String(payload.module).endsWith(".pairing")).toBe(true);
    expect(call?.command).toBe("start_pairing");
  });
});

describe("event subscriptions", () => {
  it("deliver events while active and nothing after the unsubscribe", async () => {
    const shell = installFakeShell(() => null);
    const seen: unknown[] = [];
    const stop = subscribeWhileActive("sharing-status-changed", (e) => seen.push(e.payload));
    await vi.waitFor(() => expect(shell.listeners.size).toBe(1));
    shell.emit("sharing-status-changed", { phase: "remote" });
    shell.emit("pairing-status-changed", { sessions: [] });
    stop();
    shell.emit("sharing-status-changed", { phase: "local" });
    expect(seen).toEqual([{ phase: "remote" }]);
    await vi.waitFor(() => expect(shell.listeners.size).toBe(0));
  });

  it("unsubscribe before the subscription resolved still removes the listener later", async () => {
    const shell = installFakeShell(() => null);
    const stop = subscribeWhileActive("transfer-progress", () => {
      throw new Error("must not be called");
    });
    stop();
    await vi.waitFor(() => expect(shell.listeners.size).toBe(0));
    shell.emit("transfer-progress", { fileId: "f", received: 1, total: 2 });
  });

  it("swallow a failed subscription when there is no shell", async () => {
    const stop = subscribeWhileActive("window-close-requested", () => undefined);
    expect(() => stop()).not.toThrow();
  });
});
