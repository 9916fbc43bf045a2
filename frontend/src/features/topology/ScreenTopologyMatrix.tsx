// The topology workspace: this computer in the middle of a stage, the devices placed along its
// four edges, the picker that places them, dragging, the layout handed to the core, and the
// receiver mode while a peer controls this machine.
import {
  AlertCircle,
  ChevronDown,
  ChevronLeft,
  ChevronRight,
  ChevronUp,
  Activity,
  MousePointer2,
  Plus,
  Radio,
  RefreshCw,
  Unplug,
  X,
} from "lucide-react";
import {
  useCallback,
  useEffect,
  useMemo,
  useRef,
  useState,
  type MouseEvent as ReactMouseEvent,
  type PointerEvent as ReactPointerEvent,
} from "react";
import { useDesktopI18n } from "../../i18n/I18nProvider";
import { fillText } from "../../i18n/format";
import { normalizeDeviceCode } from "../../shared/deviceCode";
import {
  DEFAULT_DEVICES_PER_SIDE,
  SLOT_EDGE_ORDER,
  TransportDirection,
  TransportSessionState,
  type EdgeDirection,
  type EdgeLayout,
  type PairingStatus,
  type PermissionStatus,
  type PlatformType,
  type ScanReport,
  type SharingStatus,
  type TransportSessionView,
  type TransportStatus,
} from "../../shared/types";
import { Toast } from "../../ui/toastManager";
import { candidateDevices, codeDigits, getPairingErrorMessage, trustedDeviceFor, type PickerCandidate } from "./candidates";
import { DevicePicker, slotCode } from "./DevicePicker";
import {
  checkHoveredDirection,
  findFullDirectionUnderPointer,
  movedBeyondThreshold,
  stageScale as computeStageScale,
  type EdgeBoxes,
  type EdgeCounts,
} from "./geometry";
import { ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED, parseLayoutError } from "./layout";
import { activeOutgoingSessions, autoPlace, currentSlots, sessionPlatform, type PendingPairingTarget } from "./liveView";
import { DEV_MOCK_CHANGE_EVENT, generateMockDevices, getDevMockCount, isDevMockEnabled, isMockId } from "./mockDevices";
import { OsLogo } from "./OsLogo";
import { evaluatePendingTarget, staleSessionIds } from "./pendingTarget";
import {
  getDevicePreferredDirection,
  isSameDevice,
  loadSavedTopologySlots,
  placeSlot,
  rememberEdge,
  removeDeviceFromAllSlots,
  saveTopologySlots,
  type TopologySlot,
  type TopologySlots,
} from "./topologySlots";
import { useLayoutSubmission } from "./useLayoutSubmission";
import "./matrix.css";

/** A slot-like record of a device the user disconnects from its card. */
export interface DisconnectDeviceRecord {
  id?: string;
  deviceId?: string;
  discoveryId?: string;
  name?: string;
  sessionId?: string;
}

export interface ScreenTopologyMatrixProps {
  localDeviceName: string;
  localDeviceCode: string;
  platform: PlatformType;
  scanReport: ScanReport | null;
  scanning: boolean;
  pairingStatus: PairingStatus | null;
  permissionStatus: PermissionStatus | null;
  transportStatus: TransportStatus | null;
  sharingStatus: SharingStatus | null;
  onScan: () => Promise<void>;
  onPair: (discoveryId: string, pairingCode?: string) => Promise<void>;
  onConnect: (discoveryId: string) => Promise<void>;
  onConfigureLayout: (layout: EdgeLayout) => Promise<SharingStatus>;
  onStartControl: (sessionId: string) => Promise<void>;
  onStopControl: () => Promise<void>;
  onDelete: (deviceId: string) => Promise<void>;
  onDisconnectSession: (sessionId: string) => Promise<void>;
  onDisconnectDevice: (record: DisconnectDeviceRecord) => Promise<void>;
}

/** What a card hands to the drag gesture. */
export interface DragSource {
  type: "device" | "controller";
  id: string;
  name: string;
  platform: string;
  isConnected: boolean;
  sourceDir: EdgeDirection;
  device?: TopologySlot;
}

interface DragStart {
  source: DragSource;
  startX: number;
  startY: number;
  offsetX: number;
  offsetY: number;
  width: number;
  height: number;
}

interface ActiveDrag extends DragStart {
  isDragging: true;
  x: number;
  y: number;
  hoveredDir: EdgeDirection | null;
}

interface PickerState {
  direction: EdgeDirection;
  label: string;
}

const LIVE_STATES: readonly string[] = [TransportSessionState.Authenticated, TransportSessionState.Authenticating];

/** The session of a peer that controls or may control this machine. */
function findIncomingSession(transport: TransportStatus | null): TransportSessionView | null {
  const sessions = transport?.sessions ?? [];
  return (
    sessions.find((s) => LIVE_STATES.includes(s.state) && !!s.controllerEdge) ??
    sessions.find((s) => s.direction === TransportDirection.Incoming && LIVE_STATES.includes(s.state)) ??
    null
  );
}

/** A generated development device: it is placed and removed, never paired or connected. */
function isMockSlot(slot: TopologySlot): boolean {
  return isMockId(slot.deviceId) || isMockId(slot.id) || isMockId(slot.discoveryId);
}

function callSafely(call: () => Promise<unknown>): void {
  // The root reports failures of its callbacks itself.
  void call().catch(() => undefined);
}

export function ScreenTopologyMatrix(props: ScreenTopologyMatrixProps) {
  const {
    localDeviceName,
    localDeviceCode,
    platform,
    scanReport,
    scanning,
    pairingStatus,
    permissionStatus,
    transportStatus,
    sharingStatus,
    onScan,
    onPair,
    onConnect,
    onConfigureLayout,
    onStartControl,
    onStopControl,
    onDelete,
    onDisconnectSession,
    onDisconnectDevice,
  } = props;
  const { t } = useDesktopI18n();

  // ---- slots ----
  const [customSlots, setCustomSlots] = useState<TopologySlots>(loadSavedTopologySlots);
  const [dismissedSessionIds, setDismissedSessionIds] = useState<ReadonlySet<string>>(() => new Set());
  const [pendingPairingTarget, setPendingPairingTarget] = useState<PendingPairingTarget | null>(null);

  useEffect(() => saveTopologySlots(customSlots), [customSlots]);

  const activeSessions = useMemo(
    () => activeOutgoingSessions(transportStatus, dismissedSessionIds),
    [transportStatus, dismissedSessionIds],
  );
  const live = useMemo(() => currentSlots(customSlots, activeSessions), [customSlots, activeSessions]);

  const dismiss = useCallback((sessionId: string | undefined) => {
    if (!sessionId) return;
    setDismissedSessionIds((prev) => (prev.has(sessionId) ? prev : new Set([...prev, sessionId])));
  }, []);

  useEffect(() => {
    if (!activeSessions.some((s) => s.state === TransportSessionState.Authenticated)) return;
    setCustomSlots((prev) =>
      autoPlace(prev, activeSessions, {
        pendingTarget: pendingPairingTarget,
        stored: loadSavedTopologySlots(),
        preferred: getDevicePreferredDirection,
        remember: rememberEdge,
      }),
    );
  }, [activeSessions, pendingPairingTarget, dismissedSessionIds]);

  // ---- receiver mode ----
  const incomingSession = useMemo(() => findIncomingSession(transportStatus), [transportStatus]);
  const [receiverControllerDir, setReceiverControllerDir] = useState<EdgeDirection | null>(null);
  const incomingId = incomingSession?.sessionId;
  const incomingEdge = incomingSession?.controllerEdge ?? null;
  useEffect(() => {
    setReceiverControllerDir(incomingEdge);
  }, [incomingId, incomingEdge]);
  const isControlled =
    !!incomingSession && incomingSession.state === TransportSessionState.Authenticated && receiverControllerDir !== null;
  const isControlling = !!sharingStatus?.active;

  // ---- layout ----
  const { layoutError, setLayoutError, retryLayout, trustedDeviceIds } = useLayoutSubmission({
    live,
    pairingStatus,
    sharingStatus,
    permissionStatus,
    isControlled,
    onConfigureLayout,
  });

  // ---- picker ----
  const [mockVersion, setMockVersion] = useState(0);
  useEffect(() => {
    const bump = () => setMockVersion((n) => n + 1);
    window.addEventListener(DEV_MOCK_CHANGE_EVENT, bump);
    return () => window.removeEventListener(DEV_MOCK_CHANGE_EVENT, bump);
  }, []);
  const scannedDevices = scanReport?.devices;
  const candidates = useMemo(() => {
    void mockVersion;
    return candidateDevices({
      sessions: activeSessions,
      scanned: scannedDevices ?? [],
      mocks: isDevMockEnabled() ? generateMockDevices(getDevMockCount()) : [],
      live,
      pairing: pairingStatus,
      t,
    });
  }, [activeSessions, scannedDevices, live, pairingStatus, t, mockVersion]);

  const [activePickerDirection, setActivePickerDirection] = useState<PickerState | null>(null);
  const autoScanned = useRef(false);
  const pickerOpener = useRef<HTMLElement | null>(null);

  const openDevicePicker = useCallback(
    (direction: EdgeDirection, label: string) => {
      if (isControlled) return;
      pickerOpener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
      setActivePickerDirection({ direction, label });
    },
    [isControlled],
  );
  const closeDevicePicker = useCallback(() => {
    setActivePickerDirection(null);
    autoScanned.current = false;
    const opener = pickerOpener.current;
    pickerOpener.current = null;
    if (opener?.isConnected) opener.focus({ preventScroll: true });
  }, []);

  useEffect(() => {
    if (!activePickerDirection || candidates.length > 0 || scanning || autoScanned.current) return;
    autoScanned.current = true;
    callSafely(onScan);
  }, [activePickerDirection, candidates.length, scanning, onScan]);

  const othersOn = (edge: EdgeDirection, record: TopologySlot | PickerCandidate | null) =>
    live[edge].filter((s) => !record || !isSameDevice(s, record)).length;

  const handleFastConnectDevice = (c: PickerCandidate) => {
    if (!activePickerDirection) return;
    const edge = activePickerDirection.direction;
    if (c.currentPlacement?.direction === edge) {
      closeDevicePicker();
      return;
    }
    if (othersOn(edge, c) >= DEFAULT_DEVICES_PER_SIDE) {
      setLayoutError(ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED);
      closeDevicePicker();
      return;
    }
    const devicePlatform = c.platform === "macos" || c.platform === "windows" ? c.platform : "unknown";
    const discoveryId = c.discoveryId || c.id;
    const mock = isMockId(discoveryId);
    const trusted = mock || c.isConnected || c.isPaired || (!!c.deviceId && trustedDeviceIds.has(c.deviceId));
    if (!trusted) {
      if (c.allowFlash === false) {
        Toast.error(t.matrix.flashConnectDisallowed);
        closeDevicePicker();
        return;
      }
      const code = codeDigits(c.deviceCode);
      setPendingPairingTarget({
        discoveryId,
        name: c.name,
        platform: devicePlatform,
        direction: edge,
        createdAt: Date.now(),
        staleSessionIds: staleSessionIds(pairingStatus, discoveryId),
      });
      callSafely(() => onPair(discoveryId, code));
      if (!code) Toast.warning(t.matrix.firstTimePairHint, 3500);
      closeDevicePicker();
      return;
    }
    const sessionId = c.session?.sessionId;
    const slotDeviceId =
      c.deviceId ?? SLOT_EDGE_ORDER.flatMap((e) => live[e]).find((s) => isSameDevice(s, c))?.deviceId;
    const slot: TopologySlot = {
      id: sessionId || discoveryId || `${edge}_${Date.now()}`,
      name: c.name,
      platform: devicePlatform,
      isConnected: mock ? true : c.isConnected,
      direction: edge,
    };
    if (sessionId) slot.sessionId = sessionId;
    if (slotDeviceId) slot.deviceId = slotDeviceId;
    if (discoveryId) slot.discoveryId = discoveryId;
    rememberEdge(edge, c.name, slotDeviceId, discoveryId);
    setCustomSlots((prev) => placeSlot(removeDeviceFromAllSlots(prev, c), slot));
    if (!mock && !(c.session && c.session.state === TransportSessionState.Authenticated)) {
      callSafely(() => onConnect(discoveryId));
    }
    closeDevicePicker();
  };

  const handleManualAction = (text: string): string | null => {
    if (!activePickerDirection) return null;
    const edge = activePickerDirection.direction;
    const digits = normalizeDeviceCode(text);
    if (digits.length !== 9) return t.matrix.manualAddInvalidFormat;
    if (digits === normalizeDeviceCode(localDeviceCode)) return t.matrix.manualAddCannotSelf;
    if (live[edge].length >= DEFAULT_DEVICES_PER_SIDE) {
      setLayoutError(ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED);
      closeDevicePicker();
      return null;
    }
    const fromList = candidates.find((c) => normalizeDeviceCode(c.deviceCode ?? "") === digits);
    const scanned = fromList
      ? undefined
      : (scanReport?.devices ?? []).find((d) => !isMockId(d.id) && normalizeDeviceCode(d.deviceCode ?? "") === digits);
    if (!fromList && !scanned) return t.matrix.manualAddNotFound;
    const match = fromList
      ? {
          id: fromList.id,
          name: fromList.name,
          platform: fromList.platform as string,
          discoveryId: fromList.discoveryId,
          deviceId: fromList.deviceId,
          sessionId: fromList.session?.sessionId,
          paired: fromList.isPaired || fromList.isConnected,
          allowFlash: fromList.allowFlash,
        }
      : {
          id: scanned!.id,
          name: scanned!.name,
          platform: scanned!.platform,
          discoveryId: scanned!.id,
          deviceId: trustedDeviceFor(scanned!, pairingStatus) ?? scanned!.deviceId ?? undefined,
          sessionId: undefined,
          paired: scanned!.paired || !!trustedDeviceFor(scanned!, pairingStatus),
          allowFlash: scanned!.allowFlash,
        };
    const discoveryId = match.discoveryId || match.id;
    if (!discoveryId) return t.matrix.manualAddNotFound;
    const devicePlatform = match.platform === "macos" || match.platform === "windows" ? match.platform : "unknown";
    const trusted = match.paired || (!!match.deviceId && trustedDeviceIds.has(match.deviceId));
    if (!trusted) {
      if (match.allowFlash === false) {
        Toast.error(t.matrix.flashConnectDisallowed);
        return t.matrix.flashConnectDisallowed;
      }
      setPendingPairingTarget({
        discoveryId,
        name: match.name,
        platform: devicePlatform,
        direction: edge,
        createdAt: Date.now(),
        staleSessionIds: staleSessionIds(pairingStatus, discoveryId),
      });
      callSafely(() => onPair(discoveryId, digits));
      closeDevicePicker();
      return null;
    }
    const slot: TopologySlot = {
      id: match.sessionId || discoveryId,
      name: match.name,
      platform: devicePlatform,
      isConnected: false,
      direction: edge,
      discoveryId,
    };
    if (match.sessionId) slot.sessionId = match.sessionId;
    if (match.deviceId) slot.deviceId = match.deviceId;
    rememberEdge(edge, match.name, discoveryId);
    setCustomSlots((prev) => placeSlot(removeDeviceFromAllSlots(prev, slot), slot));
    callSafely(() => onConnect(discoveryId));
    closeDevicePicker();
    return null;
  };

  // ---- pending pairing target ----
  useEffect(() => {
    if (!pendingPairingTarget) return;
    const outcome = evaluatePendingTarget(pendingPairingTarget, pairingStatus, Date.now());
    if (outcome.kind === "wait") return;
    setPendingPairingTarget(null);
    if (outcome.kind === "success") {
      setCustomSlots((prev) => placeSlot(prev, outcome.slot));
      callSafely(() => onConnect(pendingPairingTarget.discoveryId));
    } else if (outcome.kind === "failed") {
      Toast.error(getPairingErrorMessage(outcome.session, t));
    }
    // Weighed again on every pairing or scan update; the target has no timer of its own.
  }, [pairingStatus, scannedDevices, pendingPairingTarget]);

  // ---- removal ----
  const handleDisconnectDevice = (edge: EdgeDirection, slotId: string, event?: ReactMouseEvent) => {
    event?.stopPropagation();
    const slot = live[edge].find((s) => s.id === slotId);
    if (!slot) return;
    if (isMockSlot(slot)) {
      dismiss(slot.sessionId);
      setCustomSlots((prev) => removeDeviceFromAllSlots(prev, slot));
      return;
    }
    if (slot.sessionId) {
      const sessionId = slot.sessionId;
      dismiss(sessionId);
      callSafely(() => onDisconnectSession(sessionId));
      if (sharingStatus?.edgeArmed && sharingStatus.sessionId === sessionId) callSafely(onStopControl);
    }
    callSafely(() => onDisconnectDevice(slot));
    if (slot.deviceId) {
      const deviceId = slot.deviceId;
      callSafely(() => onDelete(deviceId));
    }
    setCustomSlots((prev) => removeDeviceFromAllSlots(prev, slot));
  };

  // ---- slot card connect ----
  const scannedMatch = (s: TopologySlot) =>
    (scanReport?.devices ?? []).find((d) => isSameDevice({ id: d.id, discoveryId: d.id, deviceId: d.deviceId }, s));

  const connectSlot = (s: TopologySlot, discoveryId: string) => {
    const m = scannedMatch(s);
    const trusted =
      s.isConnected ||
      (!!s.deviceId && trustedDeviceIds.has(s.deviceId)) ||
      (!!m?.deviceId && trustedDeviceIds.has(m.deviceId));
    if (trusted) {
      callSafely(() => onConnect(discoveryId));
      return;
    }
    if (m && m.allowFlash === false) {
      Toast.error(t.matrix.flashConnectDisallowed);
      return;
    }
    callSafely(() => onPair(discoveryId, codeDigits(m?.deviceCode)));
  };

  // ---- take control ----
  const takingControl = useRef(false);
  const [takeControlBusy, setTakeControlBusy] = useState(false);
  const handleTakeControl = async (edge: EdgeDirection | null = receiverControllerDir) => {
    const session = incomingSession;
    if (!session || takingControl.current) return;
    if (!edge) {
      setLayoutError(t.matrix.noControlDirectionReceived);
      return;
    }
    takingControl.current = true;
    setTakeControlBusy(true);
    try {
      const remoteId = session.remoteDeviceId ?? undefined;
      const discoveryId = session.discoveryId ?? undefined;
      const slot: TopologySlot = {
        id: remoteId || discoveryId || `dev_${Date.now()}`,
        name: session.remoteName || t.matrix.remoteHostDefault,
        platform: sessionPlatform(session),
        isConnected: false,
        direction: edge,
      };
      if (remoteId) slot.deviceId = remoteId;
      if (discoveryId) slot.discoveryId = discoveryId;
      setCustomSlots((prev) => placeSlot(prev, slot));
      const probe = { deviceId: remoteId, discoveryId };
      const scanned = (scanReport?.devices ?? []).find((d) =>
        isSameDevice({ id: d.id, discoveryId: d.id, deviceId: d.deviceId }, probe),
      );
      const connectId = scanned?.id ?? discoveryId;
      // The connect must follow the disconnect: while the incoming session is still up, the
      // core would hand back that session instead of opening one of our own.
      try {
        await onDisconnectSession(session.sessionId);
      } catch {
        // An ended session is no obstacle here.
      }
      if (connectId) {
        try {
          await onConnect(connectId);
        } catch {
          // Reported by the root.
        }
      }
    } finally {
      takingControl.current = false;
      setTakeControlBusy(false);
    }
  };

  const handleDisconnectReceiver = () => {
    const session = incomingSession;
    if (!session) return;
    const record: DisconnectDeviceRecord = { id: session.sessionId, sessionId: session.sessionId };
    if (session.remoteDeviceId) record.deviceId = session.remoteDeviceId;
    if (session.discoveryId) record.discoveryId = session.discoveryId;
    if (session.remoteName) record.name = session.remoteName;
    callSafely(() => onDisconnectDevice(record));
    callSafely(() => onDisconnectSession(session.sessionId));
  };

  // ---- dragging ----
  const sideRefs = useRef<Partial<Record<EdgeDirection, HTMLDivElement | null>>>({});
  const dragStart = useRef<DragStart | null>(null);
  const [activeDrag, setActiveDrag] = useState<ActiveDrag | null>(null);
  const liveRef = useRef(live);
  liveRef.current = live;
  const dragActions = useRef({ executeMoveDevice: (_s: DragSource, _e: EdgeDirection) => {}, setLayoutError });

  const measure = (): EdgeBoxes => {
    const boxes: EdgeBoxes = {};
    for (const edge of SLOT_EDGE_ORDER) {
      const el = sideRefs.current[edge];
      boxes[edge] = el ? el.getBoundingClientRect() : null;
    }
    return boxes;
  };
  const countsWithout = (source: DragSource): EdgeCounts => {
    const counts = { top: 0, bottom: 0, left: 0, right: 0 } as EdgeCounts;
    for (const edge of SLOT_EDGE_ORDER) {
      counts[edge] = liveRef.current[edge].filter((s) => !(source.device && isSameDevice(s, source.device))).length;
    }
    return counts;
  };

  const executeMoveDevice = (source: DragSource, target: EdgeDirection) => {
    if (source.type === "controller") {
      setReceiverControllerDir(target);
      return;
    }
    const slot = source.device ?? live[source.sourceDir].find((s) => s.id === source.id);
    if (!slot) return;
    if (othersOn(target, slot) >= DEFAULT_DEVICES_PER_SIDE) {
      setLayoutError(ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED);
      return;
    }
    rememberEdge(target, slot.name, slot.deviceId, slot.discoveryId);
    setCustomSlots((prev) => {
      const stored = SLOT_EDGE_ORDER.flatMap((e) => prev[e]).find((s) => s.id === slot.id);
      const moved = { ...(stored ?? slot), direction: target };
      const without = removeDeviceFromAllSlots(prev, slot);
      if (without[target].length >= DEFAULT_DEVICES_PER_SIDE) return prev;
      return { ...without, [target]: [...without[target], moved] };
    });
  };
  dragActions.current = { executeMoveDevice, setLayoutError };

  const handleCardPointerDown = (event: ReactPointerEvent<HTMLElement>, source: DragSource) => {
    if (event.button !== 0) return;
    const rect = event.currentTarget.getBoundingClientRect();
    dragStart.current = {
      source,
      startX: event.clientX,
      startY: event.clientY,
      offsetX: event.clientX - rect.left,
      offsetY: event.clientY - rect.top,
      width: rect.width,
      height: rect.height,
    };
    const body = document.body.style;
    const previousSelect = body.userSelect;
    const previousCursor = body.cursor;
    body.userSelect = "none";
    body.cursor = "grabbing";

    const onMove = (e: PointerEvent) => {
      const start = dragStart.current;
      if (!start || !movedBeyondThreshold(start.startX, start.startY, e.clientX, e.clientY)) return;
      const hoveredDir = checkHoveredDirection(e.clientX, e.clientY, start.source.sourceDir, measure(), countsWithout(start.source));
      setActiveDrag({ ...start, isDragging: true, x: e.clientX, y: e.clientY, hoveredDir });
    };
    const onUp = (e: PointerEvent) => {
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("pointerup", onUp);
      window.removeEventListener("pointercancel", onUp);
      body.userSelect = previousSelect;
      body.cursor = previousCursor;
      const start = dragStart.current;
      dragStart.current = null;
      if (start && movedBeyondThreshold(start.startX, start.startY, e.clientX, e.clientY)) {
        const boxes = measure();
        const counts = countsWithout(start.source);
        const target = checkHoveredDirection(e.clientX, e.clientY, start.source.sourceDir, boxes, counts);
        if (target && target !== start.source.sourceDir) {
          dragActions.current.executeMoveDevice(start.source, target);
        } else if (findFullDirectionUnderPointer(e.clientX, e.clientY, start.source.sourceDir, boxes, counts)) {
          dragActions.current.setLayoutError(ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED);
        }
      }
      setActiveDrag(null);
    };
    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", onUp);
    window.addEventListener("pointercancel", onUp);
  };

  const moveWithinSide = (edge: EdgeDirection, slotId: string, offset: -1 | 1) => {
    setCustomSlots((prev) => {
      const list = prev[edge];
      const index = list.findIndex((s) => s.id === slotId);
      const next = index + offset;
      if (index < 0 || next < 0 || next >= list.length) return prev;
      const moved = [...list];
      [moved[index], moved[next]] = [moved[next]!, moved[index]!];
      return { ...prev, [edge]: moved };
    });
  };

  // ---- stage scale ----
  const wrapperRef = useRef<HTMLDivElement>(null);
  const [stageScale, setStageScale] = useState(1);
  useEffect(() => {
    const el = wrapperRef.current;
    if (!el) return;
    const update = () => setStageScale((prev) => computeStageScale(el.clientWidth, el.clientHeight, prev));
    update();
    if (typeof ResizeObserver !== "undefined") {
      const observer = new ResizeObserver(update);
      observer.observe(el);
      return () => observer.disconnect();
    }
    window.addEventListener("resize", update);
    return () => window.removeEventListener("resize", update);
  }, []);

  // ---- texts ----
  const sharingTransitionLabel =
    sharingStatus?.phase === "entering"
      ? t.matrix.statusEntering
      : sharingStatus?.phase === "returning"
        ? t.matrix.statusReturning
        : sharingStatus?.phase === "blocked"
          ? t.matrix.statusBlocked
          : null;
  // Texts the page has no words of its own for are shown as the core wrote them.
  const layoutErrorInfo = useMemo(() => parseLayoutError(layoutError, t), [layoutError, t]);

  const fullLabel: Record<EdgeDirection, string> = {
    top: t.matrix.topPc,
    bottom: t.matrix.bottomPc,
    left: t.matrix.leftPc,
    right: t.matrix.rightPc,
  };
  const addTitle: Record<EdgeDirection, string> = {
    top: t.matrix.addTopTitle,
    bottom: t.matrix.addBottomTitle,
    left: t.matrix.addLeftTitle,
    right: t.matrix.addRightTitle,
  };
  const shortDir: Record<EdgeDirection, string> = {
    top: t.matrix.dirTopShort,
    bottom: t.matrix.dirBottomShort,
    left: t.matrix.dirLeftShort,
    right: t.matrix.dirRightShort,
  };

  const controllerOn = (edge: EdgeDirection) => isControlled && receiverControllerDir === edge;
  const shownCards = (edge: EdgeDirection) => (controllerOn(edge) ? 1 : live[edge].length);
  const dropAvailable = (edge: EdgeDirection) =>
    !!activeDrag && edge !== activeDrag.source.sourceDir && shownCards(edge) < DEFAULT_DEVICES_PER_SIDE;
  const shownCount = (edge: EdgeDirection) => {
    if (controllerOn(edge)) return 1;
    const n = live[edge].length;
    if (n === 0) return 1;
    return Math.min(DEFAULT_DEVICES_PER_SIDE, n + (dropAvailable(edge) ? 1 : 0));
  };

  // ---- rendering ----
  const renderDropzoneBlock = (edge: EdgeDirection, fullSize: boolean) => {
    const classes = ["matrix-dropzone-block"];
    if (!fullSize) classes.push("matrix-dropzone-block--slot");
    else classes.push("matrix-dropzone-block--full");
    if (activeDrag?.hoveredDir === edge) classes.push("matrix-dropzone-block--drag-over");
    return (
      <div key="dropzone" className={classes.join(" ")} aria-hidden="true">
        <Plus className="matrix-dropzone-icon" size={16} />
        <span className="matrix-dropzone-text">{t.matrix.dropHere}</span>
      </div>
    );
  };

  const renderReorder = (edge: EdgeDirection, s: TopologySlot, index: number, total: number) => {
    if (total <= 1) return null;
    const vertical = edge === "left" || edge === "right";
    const [firstTitle, secondTitle] = vertical
      ? [t.matrix.moveUpSlot, t.matrix.moveDownSlot]
      : [t.matrix.moveLeftSlot, t.matrix.moveRightSlot];
    const FirstIcon = vertical ? ChevronUp : ChevronLeft;
    const SecondIcon = vertical ? ChevronDown : ChevronRight;
    return (
      <div
        className={vertical ? "matrix-slot-reorder matrix-slot-reorder--vertical" : "matrix-slot-reorder"}
        title={t.matrix.swapSlotPosition}
        role="group"
        aria-label={t.matrix.swapSlotPosition}
        onPointerDown={(e) => e.stopPropagation()}
      >
        <button
          type="button"
          className="matrix-slot-reorder-btn"
          title={firstTitle}
          aria-label={firstTitle}
          disabled={index === 0}
          onClick={() => moveWithinSide(edge, s.id, -1)}
        >
          <FirstIcon size={12} aria-hidden="true" />
        </button>
        <button
          type="button"
          className="matrix-slot-reorder-btn"
          title={secondTitle}
          aria-label={secondTitle}
          disabled={index === total - 1}
          onClick={() => moveWithinSide(edge, s.id, 1)}
        >
          <SecondIcon size={12} aria-hidden="true" />
        </button>
      </div>
    );
  };

  const renderDeviceCard = (s: TopologySlot, edge: EdgeDirection, n: number, index: number) => {
    const activelyControlled = !!sharingStatus?.active && !!s.sessionId && s.sessionId === sharingStatus.sessionId;
    const armed = s.isConnected && !!s.deviceId && (sharingStatus?.configuredDeviceIds ?? []).includes(s.deviceId);
    const linked = s.isConnected || activelyControlled || armed;
    const count = Math.min(4, Math.max(1, n));
    const classes = ["matrix-slot-card", "matrix-slot-card--placed", `matrix-slot-card--${edge}`, `matrix-slot-card--count-${count}`];
    const horizontal = edge === "top" || edge === "bottom";
    if (n > 1) classes.push("matrix-slot-card--compact");
    if (horizontal && n > 1) classes.push("matrix-slot-card--vertical-stack");
    if (activeDrag?.source.type === "device" && activeDrag.source.id === s.id) classes.push("matrix-slot-card--dragging-placeholder");
    if (linked) classes.push("matrix-slot-card--active-controlling");
    const statusWord = s.isConnected ? t.matrix.statusReadySlot : t.matrix.pendingConnection;
    const total = live[edge].length;
    const fourRows = horizontal && n > 1;
    const stop = (e: ReactPointerEvent) => e.stopPropagation();

    let status;
    if (activelyControlled) {
      status = (
        <span className="matrix-slot-status matrix-slot-status--controlling">
          <Activity className="matrix-slot-status__pulse-icon" size={12} aria-hidden="true" />
          {t.matrix.controllerStreaming}
        </span>
      );
    } else if (s.isConnected && s.sessionId) {
      const tip = fillText(t.matrix.pushToCrossTooltip, { dir: shortDir[edge] });
      status = (
        <span className="matrix-slot-status matrix-slot-status--connected" title={tip}>
          <span className="status-dot status-dot--active" />
          {armed ? fillText(t.matrix.pushToCross, { dir: shortDir[edge] }) : t.matrix.statusPaired}
        </span>
      );
    } else {
      status = (
        <span className="matrix-slot-status matrix-slot-status--pending">
          <span className="status-dot status-dot--pending" />
          {t.matrix.pendingConnection}
        </span>
      );
    }

    let action = null;
    if (!activelyControlled) {
      if (s.isConnected && s.sessionId) {
        const sessionId = s.sessionId;
        action = (
          <button
            type="button"
            className="matrix-slot-action-btn matrix-slot-action-btn--start"
            title={t.matrix.directControlTitle}
            disabled={!!sharingTransitionLabel}
            onPointerDown={stop}
            onClick={(e) => {
              e.stopPropagation();
              callSafely(() => onStartControl(sessionId));
            }}
          >
            {!fourRows && <MousePointer2 size={12} aria-hidden="true" />}
            {t.matrix.directControl}
          </button>
        );
      } else if (!isMockSlot(s)) {
        const discoveryId = s.discoveryId || scannedMatch(s)?.id;
        if (discoveryId) {
          action = (
            <button
              type="button"
              className="matrix-slot-action-btn"
              title={t.matrix.flashConnectTooltip}
              onPointerDown={stop}
              onClick={(e) => {
                e.stopPropagation();
                connectSlot(s, discoveryId);
              }}
            >
              {t.matrix.flashConnect}
            </button>
          );
        }
      }
    }

    const remove = (
      <button
        type="button"
        className="matrix-slot-disconnect-icon-btn"
        title={t.matrix.disconnectSlotTitle}
        aria-label={t.matrix.disconnectSlotTitle}
        onPointerDown={stop}
        onClick={(e) => handleDisconnectDevice(edge, s.id, e)}
      >
        <Unplug size={12} aria-hidden="true" />
      </button>
    );
    const reorder = renderReorder(edge, s, index, total);
    const identity = (
      <div className="matrix-slot-card__identity">
        <span className="matrix-slot-card__os-icon">
          <OsLogo platform={s.platform} />
        </span>
        <span className="matrix-slot-card__name">{s.name}</span>
      </div>
    );

    return (
      <div
        key={s.id}
        className={classes.join(" ")}
        data-slot-id={s.id}
        title={fillText(t.matrix.slotDragHint, { name: s.name, status: statusWord })}
        onPointerDown={(e) =>
          handleCardPointerDown(e, {
            type: "device",
            id: s.id,
            name: s.name,
            platform: s.platform,
            isConnected: s.isConnected,
            sourceDir: edge,
            device: s,
          })
        }
      >
        {fourRows ? (
          <div className="matrix-slot-card__inner matrix-slot-vertical-body">
            <div className="matrix-slot-row-name">{identity}</div>
            <div className="matrix-slot-row-actions">
              {reorder ?? <span className="matrix-slot-actions-placeholder" />}
              {remove}
            </div>
            <div className="matrix-slot-row-status">{status}</div>
            {action && <div className="matrix-slot-row-btn">{action}</div>}
          </div>
        ) : (
          <div className="matrix-slot-card__inner">
            <div className="matrix-slot-card__top">
              {identity}
              <div className="matrix-slot-card__actions">
                {reorder}
                {remove}
              </div>
            </div>
            <div className="matrix-slot-card__bottom">
              <div className="matrix-slot-ctrl-row">
                {status}
                {action}
              </div>
            </div>
          </div>
        )}
      </div>
    );
  };

  const renderControllerCard = (edge: EdgeDirection) => {
    const session = incomingSession;
    const name = session?.remoteName || t.matrix.remoteHostDefault;
    const controllerPlatform = sessionPlatform(session);
    const classes = [
      "matrix-slot-card",
      "matrix-slot-card--placed",
      `matrix-slot-card--${edge}`,
      "matrix-slot-card--controller",
      "matrix-slot-card--active-controlling",
      "matrix-slot-card--count-1",
    ];
    if (activeDrag?.source.type === "controller") classes.push("matrix-slot-card--dragging-placeholder");
    return (
      <div
        key="controller"
        className={classes.join(" ")}
        title={t.matrix.controllerCardTooltip}
        onPointerDown={(e) =>
          handleCardPointerDown(e, {
            type: "controller",
            id: "controller",
            name,
            platform: controllerPlatform,
            isConnected: true,
            sourceDir: edge,
          })
        }
      >
        <div className="matrix-slot-card__inner">
          <div className="matrix-slot-card__top">
            <div className="matrix-slot-card__identity">
              <span className="matrix-slot-card__os-icon">
                <OsLogo platform={controllerPlatform} />
              </span>
              <span className="matrix-slot-card__name">{name}</span>
            </div>
          </div>
          <div className="matrix-slot-card__bottom">
            <span className="matrix-slot-status matrix-slot-status--controlling">
              <Activity className="matrix-slot-status__pulse-icon" size={12} aria-hidden="true" />
              {t.matrix.controllerStreaming}
            </span>
          </div>
        </div>
      </div>
    );
  };

  const renderSide = (edge: EdgeDirection) => {
    const n = shownCount(edge);
    const available = dropAvailable(edge);
    const locked = !!activeDrag && edge !== activeDrag.source.sourceDir && !available;
    const classes = ["matrix-side-container", `matrix-side-container--${edge}`, `matrix-side-container--count-${n}`];
    if (available && activeDrag?.hoveredDir === edge) classes.push("matrix-side-container--drag-over");
    if (locked) classes.push("matrix-side-container--full-lock");
    let content;
    if (controllerOn(edge)) {
      content = renderControllerCard(edge);
    } else if (live[edge].length === 0) {
      content = available ? (
        renderDropzoneBlock(edge, true)
      ) : isControlled ? (
        <div className="matrix-slot-card matrix-slot-card--empty matrix-slot-card--empty-controlled" aria-hidden="true" />
      ) : (
        <button
          type="button"
          className={`matrix-slot-card matrix-slot-card--empty matrix-slot-card--${edge}`}
          title={addTitle[edge]}
          onClick={() => openDevicePicker(edge, fullLabel[edge])}
        >
          <Plus className="matrix-slot-plus-icon" size={18} aria-hidden="true" />
          <span className="matrix-slot-plus-text">{fullLabel[edge]}</span>
        </button>
      );
    } else {
      content = (
        <>
          {live[edge].map((s, i) => renderDeviceCard(s, edge, n, i))}
          {available && renderDropzoneBlock(edge, false)}
        </>
      );
    }
    return (
      <div
        className={classes.join(" ")}
        data-edge={edge}
        data-lock-label={t.matrix.sideLockLabel}
        ref={(el) => {
          sideRefs.current[edge] = el;
        }}
      >
        {content}
      </div>
    );
  };

  const hostPlatformWord = platform === "macos" ? "macOS" : platform === "linux" ? "Linux" : "Windows";
  const hostTitle = isControlled ? t.matrix.controlledHostTitle : fillText(t.matrix.hostTitle, { platform: hostPlatformWord });
  const hostStatus =
    sharingTransitionLabel ??
    (isControlled ? t.matrix.statusControlled : sharingStatus?.edgeArmed ? t.matrix.statusArmed : t.matrix.statusReady);
  const controllerName = incomingSession?.remoteName || t.matrix.remoteHostDefault;

  const renderHostCard = () => (
    <div
      className={isControlled ? "host-device-card host-device-card--controlled" : "host-device-card"}
      title={hostTitle}
    >
      {!isControlled &&
        SLOT_EDGE_ORDER.map((edge) => {
          const lit = activeDrag?.hoveredDir === edge && live[edge].length < DEFAULT_DEVICES_PER_SIDE;
          return (
            <button
              key={edge}
              type="button"
              className={`host-edge-add-btn host-edge-add-btn--${edge}${lit ? " host-edge-add-btn--drag-over" : ""}`}
              title={addTitle[edge]}
              aria-label={addTitle[edge]}
              onClick={() => openDevicePicker(edge, fullLabel[edge])}
            >
              <Plus className="host-edge-add-btn__icon" size={14} aria-hidden="true" />
            </button>
          );
        })}
      <div className="host-device-card__header">
        <span
          className={isControlled ? "host-device-badge host-device-badge--controlled" : "host-device-badge"}
          title={hostTitle}
        >
          <span className="host-device-badge__os">
            <OsLogo platform={platform} />
          </span>
          {isControlled ? t.matrix.controlledBadge : t.matrix.hostMachine}
        </span>
        {isControlled && (
          <button
            type="button"
            className="matrix-slot-disconnect-icon-btn"
            title={t.matrix.disconnectTitle}
            aria-label={t.matrix.disconnectTitle}
            onClick={handleDisconnectReceiver}
          >
            <Unplug size={13} aria-hidden="true" />
          </button>
        )}
      </div>
      <div className="host-device-card__body">
        <h2 className="host-device-card__title">{localDeviceName || t.matrix.hostMachine}</h2>
        {isControlled && (
          <div className="host-controlled-indicator">
            <span className="host-controlled-indicator__from">
              <Radio className="host-controlled-icon--pulsing" size={13} aria-hidden="true" />
              {fillText(t.matrix.controlledFrom, { name: controllerName })}
            </span>
            <button
              type="button"
              className="button button--secondary host-take-control-btn"
              title={t.matrix.takeControlTitle}
              disabled={receiverControllerDir === null || takeControlBusy}
              onClick={() => void handleTakeControl()}
            >
              <MousePointer2 size={13} aria-hidden="true" />
              {t.matrix.takeControlBtn}
            </button>
          </div>
        )}
      </div>
      <div className="host-device-card__footer">
        <span className={isControlled ? "status-dot status-dot--purple" : "status-dot status-dot--active"} />
        <span className="host-device-status">{hostStatus}</span>
      </div>
    </div>
  );

  const showCapsule = !layoutErrorInfo && (isControlled || isControlling || !!sharingTransitionLabel);
  const capsuleClass = isControlling
    ? "receiver-hotkey-capsule receiver-hotkey-capsule--controlling"
    : isControlled
      ? "receiver-hotkey-capsule receiver-hotkey-capsule--controlled"
      : "receiver-hotkey-capsule";
  const capsuleText = sharingTransitionLabel ?? (isControlling ? t.matrix.controllingHotkey : t.matrix.escExitHint);

  const pickerSlots = activePickerDirection ? live[activePickerDirection.direction] : [];

  return (
    <div className="matrix-canvas-wrapper" ref={wrapperRef}>
      {layoutErrorInfo && (
        <div className="matrix-layout-error" role="alert">
          <AlertCircle className="matrix-layout-error__icon" size={15} aria-hidden="true" />
          <span className="matrix-layout-error__text">{layoutErrorInfo.message}</span>
          {layoutErrorInfo.type === "retryable" && (
            <button type="button" className="matrix-layout-error__btn" onClick={retryLayout}>
              <RefreshCw size={12} aria-hidden="true" />
              {t.matrix.layoutRetryBtn}
            </button>
          )}
          <button
            type="button"
            className="matrix-layout-error__close-btn"
            title={t.matrix.gotItBtn}
            aria-label={t.matrix.gotItBtn}
            onClick={() => setLayoutError(null)}
          >
            <X size={13} aria-hidden="true" />
          </button>
        </div>
      )}
      {showCapsule && (
        <div className={capsuleClass} role="status">
          {capsuleText}
        </div>
      )}
      <div
        className={isControlled ? "matrix-grid-stage matrix-grid-stage--receiver-mode" : "matrix-grid-stage"}
        style={stageScale !== 1 ? { transform: `scale(${stageScale})` } : undefined}
      >
        {renderSide("top")}
        <div className="matrix-center-row">
          {renderSide("left")}
          {renderHostCard()}
          {renderSide("right")}
        </div>
        {renderSide("bottom")}
      </div>
      {activePickerDirection && (
        <DevicePicker
          direction={activePickerDirection.direction}
          label={activePickerDirection.label}
          t={t}
          slots={pickerSlots}
          candidates={candidates}
          codeOf={(slot) => slotCode(slot, candidates, scanReport?.devices ?? [])}
          scanning={scanning}
          onScan={() => callSafely(onScan)}
          onClose={closeDevicePicker}
          onPick={handleFastConnectDevice}
          onRemove={(slotId) => handleDisconnectDevice(activePickerDirection.direction, slotId)}
          onManualAdd={handleManualAction}
        />
      )}
      {activeDrag && (
        <div
          className="matrix-drag-floating-proxy"
          style={{
            left: activeDrag.x - activeDrag.offsetX,
            top: activeDrag.y - activeDrag.offsetY,
            width: activeDrag.width,
            height: activeDrag.height,
          }}
        >
          <div className="matrix-slot-card matrix-slot-card--placed matrix-slot-card--floating">
            <div className="matrix-slot-card__identity">
              <span className="matrix-slot-card__os-icon">
                <OsLogo platform={activeDrag.source.platform} />
              </span>
              <span className="matrix-slot-card__name">{activeDrag.source.name}</span>
            </div>
            {activeDrag.source.type === "controller" ? (
              <span className="matrix-slot-status matrix-slot-status--controlling">
                <Activity className="matrix-slot-status__pulse-icon" size={12} aria-hidden="true" />
                {t.matrix.controllerStreaming}
              </span>
            ) : (
              <span className="matrix-slot-status">
                <span className={activeDrag.source.isConnected ? "status-dot status-dot--active" : "status-dot status-dot--pending"} />
                {activeDrag.source.isConnected ? t.matrix.statusReadySlot : t.matrix.pendingConnection}
              </span>
            )}
          </div>
        </div>
      )}
    </div>
  );
}

