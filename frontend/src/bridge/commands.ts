// One stateless function per command. Each fixes the command name and its argument object and
// decides what the page gets when the call fails: status reads resolve to preview values (so the
// page renders in a plain browser), window and language calls log a warning, and user actions
// and settings writes reject with the command's error text.
import { logger } from "../log/logger";
import {
  CapabilityState,
  PermissionState,
  SharingPhase,
  type DeviceIdentityStatus,
  type EdgeLayout,
  type PairingStatus,
  type PermissionKind,
  type PermissionRole,
  type PermissionStatus,
  type RuntimeStatus,
  type ScanReport,
  type SharingStatus,
  type TransferFileInfo,
  type TransportStatus,
} from "../shared/types";
import { call } from "./invoke";

const DESKTOP_HINT = "Run the desktop application (scripts/run) for the full experience";

export const webPreviewStatus: RuntimeStatus = {
  deviceName: "Browser Preview Mode",
  platform: "browser",
  appVersion: "0.1.0",
  captureBackend: "Requires the desktop runtime",
  injectionBackend: "Requires the desktop runtime",
  capabilities: [
    { id: "native-runtime", label: "Native Runtime", state: CapabilityState.Planned, detail: DESKTOP_HINT },
  ],
  nativeRuntime: false,
};

const NOT_NEEDED = { state: PermissionState.NotApplicable, detail: "当前平台不需要此权限" };
const SCRIPT_LOADED_AT = Date.now();

export const webPermissionStatus: PermissionStatus = {
  supported: false,
  inputMonitoring: { ...NOT_NEEDED },
  postEvent: { ...NOT_NEEDED },
  accessibility: { ...NOT_NEEDED },
  captureReady: true,
  injectionReady: true,
  lastCheckedMillis: SCRIPT_LOADED_AT,
};

export const webPairingStatus: PairingStatus = {
  listenerReady: false,
  listenerError: "可信配对需要在桌面客户端中运行",
  sessions: [],
  trustedDevices: [],
};

export const webTransportStatus: TransportStatus = {
  endpointReady: false,
  endpointError: "加密输入传输需要在桌面客户端中运行",
  udpPort: 24816,
  sessions: [],
};

export const webSharingStatus: SharingStatus = {
  edgeMonitors: [],
  edgeSegments: [],
  phase: SharingPhase.Local,
  layoutRevision: 0,
  configuredDeviceIds: [],
  active: false,
  sessionId: null,
  remoteDeviceId: null,
  remoteName: null,
  reliableEventsSent: 0,
  pointerEventsSent: 0,
  routeEpoch: 0,
  edgeArmed: false,
  edgeDirection: null,
  localMonitorId: null,
  lastError: null,
};

export const PREVIEW_SCAN_ERROR = "LAN discovery requires the desktop runtime";

function previewScanReport(): ScanReport {
  return {
    devices: [],
    scannedAtMillis: Date.now(),
    discoveryReady: false,
    lastError: PREVIEW_SCAN_ERROR,
    ignoredAnnouncements: 0,
  };
}

const pairingLog = logger.scope("desktop-ui.bridge.pairing");
const transportLog = logger.scope("desktop-ui.bridge.transport");

async function orElse<T>(promise: Promise<T>, fallback: () => T): Promise<T> {
  try {
    return await promise;
  } catch {
    return fallback();
  }
}

// ---- status, discovery, permissions, identity ----

export const getRuntimeStatus = () => orElse(call("runtime_status"), () => webPreviewStatus);
export const scanLan = () => orElse(call("scan_lan"), previewScanReport);
export async function refreshLan(): Promise<void> {
  await call("refresh_lan");
}
export const getPermissionStatus = () => orElse(call("permission_status"), () => webPermissionStatus);
export const requestMacosPermissions = (role: PermissionRole) => call("request_macos_permissions", { role });
export async function openMacosPermissionSettings(kind: PermissionKind): Promise<void> {
  await call("open_macos_permission_settings", { kind });
}
export const getDeviceIdentity = (): Promise<DeviceIdentityStatus | null> =>
  orElse<DeviceIdentityStatus | null>(call("device_identity"), () => null);
export const renameDevice = (displayName: string) => call("rename_device", { displayName });

// ---- pairing ----

export const getPairingStatus = () => orElse(call("pairing_status"), () => webPairingStatus);
export const getDeviceCode = () => orElse(call("get_device_code"), () => "");

export function startPairing(discoveryId: string, pairingCode?: string | null): Promise<PairingStatus> {
  const code = pairingCode ? pairingCode : null;
  const hasCode = code !== null;
  pairingLog.info({
    method: "startPairing",
    message: `Initiating pairing with discoveryId=${discoveryId} hasCode=${hasCode}`,
    data: { discoveryId, hasCode },
  });
  return call("start_pairing", { discoveryId, pairingCode: code });
}

export async function confirmPairing(sessionId: string): Promise<void> {
  pairingLog.info({ method: "confirmPairing", message: `Confirming pairing for session=${sessionId}`, data: { sessionId } });
  await call("confirm_pairing", { sessionId });
}

export async function rejectPairing(sessionId: string): Promise<void> {
  pairingLog.info({ method: "rejectPairing", message: `Rejecting pairing for session=${sessionId}`, data: { sessionId } });
  await call("reject_pairing", { sessionId });
}

export function deleteTrustedDevice(deviceId: string): Promise<PairingStatus> {
  pairingLog.info({ method: "deleteTrustedDevice", message: `Deleting trusted device=${deviceId}`, data: { deviceId } });
  return call("delete_trusted_device", { deviceId });
}

// ---- transport ----

export const getTransportStatus = () => orElse(call("transport_status"), () => webTransportStatus);

export function connectTransport(discoveryId: string): Promise<TransportStatus> {
  transportLog.info({
    method: "connectTransport",
    message: `Initiating connection to discoveryId=${discoveryId}`,
    data: { discoveryId },
  });
  return call("connect_transport", { discoveryId });
}

export function disconnectTransport(sessionId: string): Promise<TransportStatus> {
  transportLog.info({
    method: "disconnectTransport",
    message: `Disconnecting transport session=${sessionId}`,
    data: { sessionId },
  });
  return call("disconnect_transport", { sessionId });
}

// ---- sharing ----

export const getSharingStatus = () => orElse(call("sharing_status"), () => webSharingStatus);
export const clearSharingError = () => orElse(call("clear_sharing_error"), () => webSharingStatus);
export const startRemoteControl = (sessionId: string) => call("start_remote_control", { sessionId });
export const stopRemoteControl = () => call("stop_remote_control");
export const configureSharingLayout = (layout: EdgeLayout) => call("configure_sharing_layout", { layout });

// ---- settings ----

export const getClipboardSync = () => orElse(call("get_clipboard_sync"), () => false);
export async function setClipboardSync(enabled: boolean): Promise<void> {
  await call("set_clipboard_sync", { enabled });
}
export const getDisallowFlash = () => orElse(call("get_disallow_flash"), () => false);
export async function setDisallowFlash(enabled: boolean): Promise<void> {
  await call("set_disallow_flash", { enabled });
}

// ---- window and language ----

export async function openExternalUrl(url: string): Promise<void> {
  try {
    await call("open_external_url", { url });
  } catch (error) {
    logger.warn({ module: "ExternalUrl", message: "Native open failed, falling back to the browser", data: error });
    window.open(url, "_blank", "noopener,noreferrer");
  }
}

export async function setDesktopLanguage(lang: "en" | "zh"): Promise<void> {
  try {
    await call("set_desktop_language", { lang });
  } catch (error) {
    logger.warn({
      module: "I18n",
      method: "setDesktopLanguage",
      message: "Could not pass the interface language to the native side",
      data: error,
    });
  }
}

export async function minimizeWindow(): Promise<void> {
  try {
    await call("minimize_window");
  } catch (error) {
    logger.warn({ module: "WindowManager", method: "minimizeWindow", message: "Failed to minimize window", data: error });
  }
}

export async function exitApp(): Promise<void> {
  try {
    await call("exit_app");
  } catch (error) {
    logger.warn({ module: "WindowManager", method: "exitApp", message: "Failed to exit app", data: error });
  }
}

export async function markWindowShown(frontendElapsedMs: number): Promise<void> {
  try {
    await call("mark_window_shown", { frontendElapsedMs });
  } catch (error) {
    console.error("Failed to mark window shown:", error);
  }
}

// ---- file transfer ----

export async function getCachedTransfers(): Promise<TransferFileInfo[]> {
  try {
    return await call("get_cached_transfers");
  } catch (error) {
    logger.error({ module: "Transfer", method: "getCachedTransfers", message: "Failed to get cached transfers", data: error });
    return [];
  }
}

export const uploadFilesToCache = (paths: string[]) => call("upload_files_to_cache", { paths });
export async function deleteCachedFile(fileId: string): Promise<void> {
  await call("delete_cached_file", { fileId });
}
export async function clearAllCachedTransfers(): Promise<void> {
  await call("clear_all_cached_transfers");
}
export const clearOlderTransfers = (days = 3) => call("clear_older_transfers", { days });
export async function showFileInFolder(path: string): Promise<void> {
  await call("show_file_in_folder", { path });
}

export async function pickTransferFiles(): Promise<string[]> {
  try {
    return await call("pick_transfer_files");
  } catch (error) {
    logger.error({ module: "Transfer", method: "pickTransferFiles", message: "Failed to pick files", data: error });
    return [];
  }
}

export async function getDefaultDownloadsDir(): Promise<string> {
  try {
    return await call("get_default_downloads_dir");
  } catch (error) {
    console.error("Failed to get default downloads dir:", error);
    return "";
  }
}

export async function pickDownloadDirectory(): Promise<string | null> {
  try {
    return await call("pick_download_directory");
  } catch (error) {
    console.error("Failed to pick download directory:", error);
    return null;
  }
}

export function saveTransferFile(fileId: string, targetDir?: string | null, askLocation?: boolean): Promise<string> {
  return call("save_transfer_file", { fileId, targetDir: targetDir ? targetDir : null, askLocation: askLocation === true });
}

export async function cancelTransferDownload(fileId: string): Promise<boolean> {
  try {
    return await call("cancel_transfer_download", { fileId });
  } catch (error) {
    console.error("Failed to cancel transfer download:", error);
    return false;
  }
}

export async function refreshTransferFiles(): Promise<void> {
  try {
    await call("refresh_transfer_files");
  } catch (error) {
    console.error("Failed to broadcast refresh transfer files query:", error);
  }
}
