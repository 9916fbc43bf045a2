// The page's root: owns every state view the core publishes, keeps them current from the
// start-up fetches and the core's events, turns failures into one toast each, carries out the
// user's actions and lays out the window.
import { useCallback, useEffect, useRef, useState, type MutableRefObject } from "react";
import {
  clearSharingError,
  configureSharingLayout,
  confirmPairing,
  connectTransport,
  deleteTrustedDevice,
  disconnectTransport,
  getCachedTransfers,
  getDeviceCode,
  getDeviceIdentity,
  getPairingStatus,
  getPermissionStatus,
  getRuntimeStatus,
  getSharingStatus,
  getTransportStatus,
  markWindowShown,
  openExternalUrl,
  openMacosPermissionSettings,
  refreshLan,
  rejectPairing,
  renameDevice,
  requestMacosPermissions,
  scanLan,
  startPairing,
  startRemoteControl,
  stopRemoteControl,
  webPairingStatus,
  webPermissionStatus,
} from "../../bridge/commands";
import {
  PAIRING_STATUS_EVENT,
  PERMISSION_STATUS_EVENT,
  SHARING_STATUS_EVENT,
  TRANSPORT_STATUS_EVENT,
  useCoreEvent,
  useStatusView,
} from "../../bridge/events";
import { getAppVersion } from "../../bridge/shell";
import { useDesktopI18n } from "../../i18n/I18nProvider";
import { connectionErrorSeverity, mapRustError, toMessage } from "../../i18n/errors";
import { logger } from "../../log/logger";
import {
  PermissionRole,
  TransportSessionState,
  type DeviceIdentityStatus,
  type EdgeLayout,
  type PairingStatus,
  type PermissionKind,
  type PermissionStatus,
  type RuntimeStatus,
  type ScanReport,
  type SharingStatus,
  type ToastType,
  type TransportStatus,
} from "../../shared/types";
import { ToastContainer } from "../../ui/Toast";
import { Toast } from "../../ui/toastManager";
import { useModalDismiss } from "../../ui/useModalDismiss";
import { CloseConfirmModal } from "../close/CloseConfirmModal";
import { useCloseFlow } from "../close/useCloseFlow";
import {
  closedSessionMarks,
  createConnectionBook,
  exhaustTrustedAttempts,
  loadUserDisconnectedDevices,
  markUserDisconnected,
  normalizeKey,
  unmarkUserDisconnected,
  type ConnectionBook,
} from "../connection/automation";
import { useConnectionAutomation } from "../connection/useConnectionAutomation";
import { BottomDock } from "../dock/BottomDock";
import { FeedbackModal } from "../feedback/FeedbackModal";
import { getDefaultDesktopConfig } from "../feedback/environment";
import { AppHeader } from "../header/AppHeader";
import { PermissionNotice } from "../header/PermissionNotice";
import { PairingPanel } from "../pairing/PairingPanel";
import { SettingsLoading } from "../settings/SettingsLoading";
import { SettingsPage } from "../settings/SettingsPage";
import { FileTransferDrawer } from "../transfer/FileTransferDrawer";
import { FileTransferTrigger } from "../transfer/FileTransferTrigger";
import { ScreenTopologyMatrix, type DisconnectDeviceRecord } from "../topology/ScreenTopologyMatrix";
import { currentPlatform, localDeviceName, permissionBlocked, rawError, sameView } from "./derived";
import {
  CACHED_DEVICE_CODE_KEY,
  CACHED_DEVICE_NAME_KEY,
  cacheIdentity,
  cachedIdentity,
  readCached,
  writeCached,
} from "./identityCache";
import { sameScanSnapshot } from "./scanSnapshot";
import "./app.css";

/** Least time a manual rescan shows its animation (ms). */
export const MIN_SCAN_ANIMATION_MS = 1500;
/** Rescan period while no device is listed (ms). */
export const SCAN_POLL_INTERVAL_MS = 5000;
/** How long an error toast stays (ms). */
export const ERROR_TOAST_MS = 5000;
const DEFAULT_APP_VERSION = "2.0.0";

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const ENDED_TRANSPORT_STATES: readonly string[] = [TransportSessionState.Closed, TransportSessionState.Failed];

export function App() {
  const { t } = useDesktopI18n();
  const [runtime, setRuntime] = useState<RuntimeStatus | null>(null);
  const [identity, setIdentity] = useState<DeviceIdentityStatus | null>(cachedIdentity);
  const [scanReport, setScanReport] = useState<ScanReport | null>(null);
  const [pairingStatus, setPairingStatus] = useState<PairingStatus | null>(null);
  const [permissionStatus, setPermissionStatus] = useState<PermissionStatus | null>(null);
  const [transportStatus, setTransportStatus] = useState<TransportStatus | null>(null);
  const [sharingStatus, setSharingStatus] = useState<SharingStatus | null>(null);
  const [scanning, setScanning] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [view, setView] = useState<"home" | "settings">("home");
  const [showFeedbackModal, setShowFeedbackModal] = useState(false);
  const [showFileTransferDrawer, setShowFileTransferDrawer] = useState(false);
  const [cachedFileCount, setCachedFileCount] = useState(0);
  const [dynamicAppVersion, setDynamicAppVersion] = useState(DEFAULT_APP_VERSION);
  const [localDeviceCode, setLocalDeviceCode] = useState(() => readCached(CACHED_DEVICE_CODE_KEY) ?? "");

  // The automation's bookkeeping, created once with the stored user-disconnected set.
  const [book] = useState<MutableRefObject<ConnectionBook>>(() => ({
    current: createConnectionBook(loadUserDisconnectedDevices()),
  }));
  const mounted = useRef(false);
  const transportRef = useRef(transportStatus);
  transportRef.current = transportStatus;
  const scanRef = useRef(scanReport);
  scanRef.current = scanReport;
  const pairingRef = useRef(pairingStatus);
  pairingRef.current = pairingStatus;
  const sharingRef = useRef(sharingStatus);
  sharingRef.current = sharingStatus;
  const permissionRef = useRef(permissionStatus);
  permissionRef.current = permissionStatus;

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // ---- applying views ----

  // A shell that answers a status with nothing leaves the view as it was.
  const applyScanReport = useCallback((next: ScanReport) => {
    if (!mounted.current || !next) return;
    setScanReport((current) => (sameScanSnapshot(current, next) ? current : next));
  }, []);

  // Sessions closed by a user's disconnect (here or on the peer) mark their device here, once
  // each, so that no automation reconnects it.
  const showTransportStatus = useCallback((status: TransportStatus) => {
    if (!mounted.current || !status) return;
    const keys = closedSessionMarks(status, book.current);
    if (keys.length > 0) markUserDisconnected(book.current, keys);
    // The core also sends a status that repeats the last one; keeping the shown object then
    // spares the whole window a redraw.
    setTransportStatus((current) => (current !== null && sameView(current, status) ? current : status));
  }, []);

  // A pairing status read that failed comes back as the preview status, which holds no trusted
  // device: over the core's own status it would empty the layout and end a running control.
  // It shows only while the core has told nothing (the page in a plain browser).
  const showPairingStatus = useCallback((status: PairingStatus) => {
    if (!mounted.current || !status) return;
    setPairingStatus((current) => (status === webPairingStatus && current !== null ? current : status));
  }, []);
  const showSharingStatus = useCallback((status: SharingStatus) => {
    if (mounted.current && status) setSharingStatus(status);
  }, []);
  // Likewise the preview permission status, which asks for nothing: over the core's own it
  // would hide the permission notice.
  const showPermissionStatus = useCallback((status: PermissionStatus) => {
    if (!mounted.current || !status) return;
    setPermissionStatus((current) => (status === webPermissionStatus && current !== null ? current : status));
  }, []);
  const setErrorText = useCallback((text: string | null) => {
    if (mounted.current) setError(text);
  }, []);

  // Each status view follows its events and its answers, in the order the core took them.
  const applyPairingStatus = useStatusView(PAIRING_STATUS_EVENT, getPairingStatus, showPairingStatus);
  const applyTransportStatus = useStatusView(TRANSPORT_STATUS_EVENT, getTransportStatus, showTransportStatus);
  const applySharingStatus = useStatusView(SHARING_STATUS_EVENT, getSharingStatus, showSharingStatus);
  const applyPermissionStatus = useStatusView(PERMISSION_STATUS_EVENT, getPermissionStatus, showPermissionStatus);
  useCoreEvent("scan-report-changed", (event) => applyScanReport(event.payload));

  // ---- start-up ----

  useEffect(() => {
    let active = true;
    const whileMounted =
      <T,>(apply: (value: T) => void) =>
      (value: T) => {
        if (active) apply(value);
      };
    void getRuntimeStatus().then(
      whileMounted((status) => {
        if (!status) return;
        setRuntime(status);
        if (status.deviceName && !readCached(CACHED_DEVICE_NAME_KEY)) writeCached(CACHED_DEVICE_NAME_KEY, status.deviceName);
      }),
    );
    void getDeviceIdentity().then(
      whileMounted((found) => {
        if (!found) return;
        setIdentity(found);
        cacheIdentity(found);
      }),
    );
    void scanLan().then(whileMounted(applyScanReport));
    void getDeviceCode().then(
      whileMounted((code) => {
        if (!code || typeof code !== "string") return;
        setLocalDeviceCode(code);
        writeCached(CACHED_DEVICE_CODE_KEY, code);
      }),
    );
    void getCachedTransfers().then(whileMounted((files) => setCachedFileCount(Array.isArray(files) ? files.length : 0)));
    getAppVersion().then(
      whileMounted((version) => {
        if (version) setDynamicAppVersion(version);
      }),
      (reason: unknown) =>
        logger.warn({
          module: "AppVersion",
          message: `Could not read the application version, using the default ${DEFAULT_APP_VERSION}`,
          data: reason,
        }),
    );
    const onFocus = () => void getPermissionStatus().then(whileMounted(applyPermissionStatus));
    window.addEventListener("focus", onFocus);
    const frame = requestAnimationFrame(() => {
      const ms = performance.now();
      const text = `[PERF] [3/3] 主窗口正常显示完成 | 前端首帧渲染耗时: ${ms.toFixed(1)}ms`;
      console.log(text);
      logger.info({ module: "perf", method: "App.mount", message: text, data: { frontendElapsed: ms } });
      void markWindowShown(ms);
    });
    return () => {
      active = false;
      window.removeEventListener("focus", onFocus);
      cancelAnimationFrame(frame);
    };
  }, [applyPermissionStatus, applyScanReport]);

  // While nothing is found, look again every few seconds.
  const nothingListed = !scanReport || scanReport.devices.length === 0;
  useEffect(() => {
    if (!nothingListed) return;
    const timer = setInterval(() => void scanLan().then(applyScanReport), SCAN_POLL_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [nothingListed, applyScanReport]);

  // ---- error pipeline ----

  const shownError = rawError(error, sharingStatus, scanReport);
  const errorToastId = useRef<string | null>(null);
  const toastedError = useRef<string | null>(null);

  const dismissError = useCallback(() => {
    if (!mounted.current) return;
    setError(null);
    setScanReport((current) => (current ? { ...current, lastError: null } : current));
    void clearSharingError().then(applySharingStatus);
  }, [applySharingStatus]);

  // The error toast's end, whatever ends it (its timer, the user, or any other toast taking its
  // place), clears the error; only the pipeline's own next toast does not count.
  useEffect(
    () =>
      Toast.subscribe((toasts) => {
        const id = errorToastId.current;
        if (id === null || toasts.some((toast) => toast.id === id)) return;
        errorToastId.current = null;
        dismissError();
      }),
    [dismissError],
  );

  useEffect(() => {
    if (!shownError) {
      toastedError.current = null;
      return;
    }
    if (shownError === toastedError.current) return;
    toastedError.current = shownError;
    const text = mapRustError(shownError, t) ?? shownError;
    errorToastId.current = null;
    errorToastId.current =
      connectionErrorSeverity(shownError) === "warning"
        ? Toast.warning(text, ERROR_TOAST_MS)
        : Toast.error(text, ERROR_TOAST_MS);
  }, [shownError, t]);

  const showToast = useCallback((message: string, type: ToastType = "info", duration = 3000, closable = true) => {
    switch (type) {
      case "success":
        Toast.success(message, duration, closable);
        break;
      case "error":
        Toast.error(message, duration, closable);
        break;
      case "loading":
        Toast.loading(message, duration, closable);
        break;
      case "warning":
        Toast.warning(message, duration, closable);
        break;
      default:
        Toast.info(message, duration, closable);
    }
  }, []);

  // ---- actions ----

  /** Sets busy around the call; success clears the error, failure sets it. True on success. */
  const runAction = useCallback(async <T,>(command: () => Promise<T>, apply: (result: T) => void): Promise<boolean> => {
    setBusy(true);
    try {
      const result = await command();
      if (!mounted.current) return true;
      setError(null);
      apply(result);
      return true;
    } catch (reason) {
      setErrorText(toMessage(reason));
      return false;
    } finally {
      if (mounted.current) setBusy(false);
    }
  }, [setErrorText]);

  const rescan = useCallback(async () => {
    const started = Date.now();
    book.current.trustedConnectionAttempts.clear();
    setScanning(true);
    setError(null);
    void clearSharingError().then(applySharingStatus);
    try {
      await refreshLan();
      const left = MIN_SCAN_ANIMATION_MS - (Date.now() - started);
      if (left > 0) await sleep(left);
      applyScanReport(await scanLan());
    } catch (reason) {
      setErrorText(toMessage(reason));
    } finally {
      if (mounted.current) setScanning(false);
    }
  }, [applyScanReport, applySharingStatus, setErrorText]);

  const onPair = useCallback(
    async (discoveryId: string, pairingCode?: string) => {
      unmarkUserDisconnected(book.current, [discoveryId]);
      book.current.trustedConnectionAttempts.delete(discoveryId);
      await runAction(() => startPairing(discoveryId, pairingCode), applyPairingStatus);
    },
    [runAction, applyPairingStatus],
  );

  const onConfirmPairing = useCallback(
    (sessionId: string) =>
      void runAction(async () => {
        await confirmPairing(sessionId);
        return getPairingStatus();
      }, applyPairingStatus),
    [runAction, applyPairingStatus],
  );

  const onRejectPairing = useCallback(
    (sessionId: string) => {
      setError(null);
      void (async () => {
        try {
          await rejectPairing(sessionId);
        } catch {
          // The banner follows the fetched status either way.
        }
        applyPairingStatus(await getPairingStatus());
      })();
    },
    [applyPairingStatus],
  );

  const onDelete = useCallback(
    async (deviceId: string) => {
      setBusy(true);
      setError(null);
      try {
        applyPairingStatus(await deleteTrustedDevice(deviceId));
        book.current.trustedConnectionAttempts.clear();
        book.current.autoConnectAttempts.clear();
        book.current.autoConnectSessionIds.clear();
        unmarkUserDisconnected(book.current, [deviceId]);
        await rescan();
      } catch (reason) {
        setErrorText(toMessage(reason));
      } finally {
        if (mounted.current) setBusy(false);
      }
    },
    [applyPairingStatus, rescan, setErrorText],
  );

  const onConnect = useCallback(
    async (discoveryId: string) => {
      const keys: Array<string | null | undefined> = [discoveryId];
      const device = scanRef.current?.devices.find((d) => d.id === discoveryId);
      if (device) {
        keys.push(device.name, device.deviceId);
        const trusted = pairingRef.current?.trustedDevices ?? [];
        const match = device.deviceId
          ? trusted.find((td) => td.deviceId === device.deviceId)
          : trusted.find((td) => normalizeKey(td.displayName) === normalizeKey(device.name));
        keys.push(match?.deviceId);
      }
      unmarkUserDisconnected(book.current, keys);
      book.current.trustedConnectionAttempts.delete(discoveryId);
      await runAction(() => connectTransport(discoveryId), applyTransportStatus);
    },
    [runAction, applyTransportStatus],
  );

  const onConfigureLayout = useCallback(
    async (layout: EdgeLayout) => {
      const status = await configureSharingLayout(layout);
      applySharingStatus(status);
      return status;
    },
    [applySharingStatus],
  );

  const onStartControl = useCallback(
    async (sessionId: string) => {
      await runAction(() => startRemoteControl(sessionId), applySharingStatus);
    },
    [runAction, applySharingStatus],
  );
  const onStopControl = useCallback(async () => {
    await runAction(stopRemoteControl, applySharingStatus);
  }, [runAction, applySharingStatus]);

  // Removal and receiver disconnect may both ask for one session: a call in flight is shared,
  // and a session that has ended is not asked again.
  const disconnects = useRef(new Map<string, Promise<void>>());
  const endedSessions = useRef(new Set<string>());
  const disconnectOnce = useCallback(
    (sessionId: string): Promise<void> => {
      const inFlight = disconnects.current.get(sessionId);
      if (inFlight) return inFlight;
      const listed = transportRef.current?.sessions.find((s) => s.sessionId === sessionId);
      if (endedSessions.current.has(sessionId) || (listed && ENDED_TRANSPORT_STATES.includes(listed.state)))
        return Promise.resolve();
      const call = runAction(() => disconnectTransport(sessionId), applyTransportStatus).then((ok) => {
        disconnects.current.delete(sessionId);
        if (ok) endedSessions.current.add(sessionId);
      });
      disconnects.current.set(sessionId, call);
      return call;
    },
    [runAction, applyTransportStatus],
  );

  const onDisconnectSession = useCallback(
    (sessionId: string): Promise<void> => {
      const keys: Array<string | null | undefined> = [sessionId];
      const session = transportRef.current?.sessions.find((s) => s.sessionId === sessionId);
      if (session) {
        keys.push(session.remoteDeviceId, session.discoveryId, session.remoteName);
        const device = session.discoveryId ? scanRef.current?.devices.find((d) => d.id === session.discoveryId) : undefined;
        if (device) keys.push(device.deviceId, device.name);
        exhaustTrustedAttempts(book.current, session.discoveryId, Date.now());
      }
      markUserDisconnected(book.current, keys);
      const done = disconnectOnce(sessionId);
      if (sharingRef.current?.sessionId === sessionId) void runAction(stopRemoteControl, applySharingStatus);
      return done;
    },
    [disconnectOnce, runAction, applySharingStatus],
  );

  const onDisconnectDevice = useCallback(
    async (record: DisconnectDeviceRecord) => {
      const done = record.sessionId ? onDisconnectSession(record.sessionId) : Promise.resolve();
      markUserDisconnected(book.current, [record.id, record.deviceId, record.discoveryId, record.name]);
      const now = Date.now();
      exhaustTrustedAttempts(book.current, record.discoveryId, now);
      exhaustTrustedAttempts(book.current, record.id, now);
      await done;
    },
    [onDisconnectSession],
  );

  const onRequestPermissions = useCallback(
    async (role: PermissionRole) => {
      await runAction(() => requestMacosPermissions(role), applyPermissionStatus);
    },
    [runAction, applyPermissionStatus],
  );

  const onOpenPermissionSettings = useCallback(
    async (kind: PermissionKind) => {
      setBusy(true);
      setError(null);
      try {
        const status = permissionRef.current;
        if (status && !status.captureReady) requestMacosPermissions(PermissionRole.ControlRemote).catch(() => undefined);
        if (status && !status.injectionReady) requestMacosPermissions(PermissionRole.AcceptControl).catch(() => undefined);
        await openMacosPermissionSettings(kind);
        applyPermissionStatus(await getPermissionStatus());
      } catch (reason) {
        setErrorText(toMessage(reason));
      } finally {
        if (mounted.current) setBusy(false);
      }
    },
    [applyPermissionStatus, setErrorText],
  );

  // The notice's check on a desktop that lacks what input needs: the core looks again.
  const onCheckPermissions = useCallback(async () => {
    setBusy(true);
    try {
      applyPermissionStatus(await getPermissionStatus());
    } finally {
      if (mounted.current) setBusy(false);
    }
  }, [applyPermissionStatus]);

  const onRename = useCallback(
    async (displayName: string) => {
      setBusy(true);
      setError(null);
      try {
        const renamed = await renameDevice(displayName);
        if (!mounted.current) return;
        setIdentity(renamed);
        writeCached(CACHED_DEVICE_NAME_KEY, renamed.displayName);
      } catch (reason) {
        setErrorText(toMessage(reason));
        throw reason;
      } finally {
        if (mounted.current) setBusy(false);
      }
    },
    [setErrorText],
  );

  const onOpenWebsite = useCallback(() => {
    openExternalUrl(getDefaultDesktopConfig().urls.official_website).catch((reason: unknown) =>
      logger.error({
        module: "AppHeader",
        method: "handleOpenWebsite",
        message: "Failed to open official website",
        data: reason,
      }),
    );
  }, []);

  // ---- automation and close flow ----

  useConnectionAutomation({
    book,
    pairingStatus,
    transportStatus,
    scanReport,
    applyPairingStatus,
    applyTransportStatus,
    setError: setErrorText,
  });

  const closeFlow = useCloseFlow({
    book,
    pairingStatus,
    sharingStatus,
    transportStatus,
    applySharingStatus,
    applyTransportStatus,
  });

  // ---- layout ----

  const platform = currentPlatform(runtime, navigator.userAgent);
  const deviceName = localDeviceName(identity, runtime, readCached(CACHED_DEVICE_NAME_KEY), platform);
  const closeSettings = useCallback(() => setView("home"), []);
  const settingsDismiss = useModalDismiss(closeSettings);
  const blocked = permissionBlocked(permissionStatus);
  const onOpenSettings = useCallback(() => setView("settings"), []);
  const onOpenFeedback = useCallback(() => setShowFeedbackModal(true), []);
  const onCloseFeedback = useCallback(() => setShowFeedbackModal(false), []);
  const onCloseDrawer = useCallback(() => setShowFileTransferDrawer(false), []);
  const toggleDrawer = useCallback(() => setShowFileTransferDrawer((open) => !open), []);

  return (
    <div className="app-shell">
      <ToastContainer />
      <AppHeader deviceCode={localDeviceCode} onOpenWebsite={onOpenWebsite} />
      <main className="workspace workspace--full">
        <PairingPanel
          status={pairingStatus}
          busy={busy}
          error={error}
          onConfirm={onConfirmPairing}
          onReject={onRejectPairing}
        />
        {blocked && permissionStatus && (
          <PermissionNotice
            status={permissionStatus}
            busy={busy}
            onOpenSettings={(kind) => void onOpenPermissionSettings(kind)}
            onCheckAgain={() => void onCheckPermissions()}
          />
        )}
        <ScreenTopologyMatrix
          localDeviceName={deviceName}
          localDeviceCode={localDeviceCode}
          platform={platform}
          scanReport={scanReport}
          scanning={scanning}
          pairingStatus={pairingStatus}
          permissionStatus={permissionStatus}
          transportStatus={transportStatus}
          sharingStatus={sharingStatus}
          onScan={rescan}
          onPair={onPair}
          onConnect={onConnect}
          onConfigureLayout={onConfigureLayout}
          onStartControl={onStartControl}
          onStopControl={onStopControl}
          onDelete={onDelete}
          onDisconnectSession={onDisconnectSession}
          onDisconnectDevice={onDisconnectDevice}
        />
      </main>
      <BottomDock onOpenSettings={onOpenSettings} onOpenFeedback={onOpenFeedback} />
      {view === "settings" && (
        <div
          className="settings-modal-overlay"
          role="dialog"
          aria-modal="true"
          aria-label={t.settings.title}
          {...settingsDismiss}
        >
          <div className="settings-modal-container">
            {runtime ? (
              <SettingsPage
                busy={busy}
                error={error}
                identity={identity}
                permissionStatus={permissionStatus}
                runtime={runtime}
                onBack={closeSettings}
                onOpenPermissionSettings={onOpenPermissionSettings}
                onRename={onRename}
                onRequestPermissions={onRequestPermissions}
                onShowToast={showToast}
              />
            ) : (
              <SettingsLoading />
            )}
          </div>
        </div>
      )}
      <CloseConfirmModal
        isOpen={closeFlow.showCloseConfirmModal}
        isQuitting={closeFlow.isQuitting}
        onClose={closeFlow.onClose}
        onContinue={closeFlow.onContinue}
        onForceQuit={closeFlow.onForceQuit}
      />
      <FeedbackModal
        isOpen={showFeedbackModal}
        onClose={onCloseFeedback}
        platform={platform}
        clientVersion={dynamicAppVersion}
        deviceName={deviceName}
        deviceFingerprint={identity?.fingerprint ?? ""}
      />
      <FileTransferTrigger cachedCount={cachedFileCount} isOpen={showFileTransferDrawer} onClick={toggleDrawer} />
      <FileTransferDrawer
        isOpen={showFileTransferDrawer}
        localDeviceId={identity?.deviceId ?? ""}
        onClose={onCloseDrawer}
        onCachedCountChange={setCachedFileCount}
        onShowToast={showToast}
      />
    </div>
  );
}
