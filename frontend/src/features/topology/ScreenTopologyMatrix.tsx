// The topology workspace: this computer in the middle of a stage, the devices placed along its
// four edges, the picker that places them, dragging, the layout handed to the core, and the
// receiver mode while a peer controls this machine. The rules live in the modules beside it;
// this component holds the state together and hands the root's callbacks to the cards.
import { useMemo, type MouseEvent as ReactMouseEvent } from "react";
import { useDesktopI18n } from "../../i18n/I18nProvider";
import { fillText } from "../../i18n/format";
import {
  DEFAULT_DEVICES_PER_SIDE,
  type EdgeDirection,
  type EdgeLayout,
  type PairingStatus,
  type PermissionStatus,
  type PlatformType,
  type ScanReport,
  type SharingStatus,
  type TransportStatus,
} from "../../shared/types";
import { Toast } from "../../ui/toastManager";
import { ControllerCard } from "./ControllerCard";
import { DevicePicker, slotCode } from "./DevicePicker";
import { DragProxy } from "./DragProxy";
import { EdgeSide } from "./EdgeSide";
import { HostCard } from "./HostCard";
import { ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED, parseLayoutError } from "./layout";
import { LayoutErrorBanner } from "./LayoutErrorBanner";
import { sessionPlatform } from "./liveView";
import type { DisconnectDeviceRecord } from "./receiver";
import { callSafely } from "./rootCalls";
import { SlotCard } from "./SlotCard";
import { isMockSlot, removalPlan, scannedMatch, slotCardState, slotConnectAction } from "./slotActions";
import { edgeTexts, edgeView, hostPlatformWord, hostStatusText, sharingTransitionLabel, statusCapsule } from "./stage";
import { isSameDevice, moveSlot, rememberEdge, removeDeviceFromAllSlots, swapWithinEdge, type TopologySlot } from "./topologySlots";
import { useCardDrag, type DragSource } from "./useCardDrag";
import { useLayoutSubmission } from "./useLayoutSubmission";
import { usePickerPlacement } from "./usePickerPlacement";
import { usePickerState } from "./usePickerState";
import { useReceiverMode } from "./useReceiverMode";
import { useSlotMap } from "./useSlotMap";
import { useStageScale } from "./useStageScale";
import { useTakeControl } from "./useTakeControl";
import "./matrix.css";

export type { DisconnectDeviceRecord } from "./receiver";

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

export function ScreenTopologyMatrix(props: ScreenTopologyMatrixProps) {
  const { localDeviceName, localDeviceCode, platform, scanReport, scanning, pairingStatus, permissionStatus } = props;
  const { transportStatus, sharingStatus, onScan, onPair, onConnect, onConfigureLayout, onStartControl } = props;
  const { onStopControl, onDelete, onDisconnectSession, onDisconnectDevice } = props;
  const { t } = useDesktopI18n();
  const scannedDevices = scanReport?.devices;
  const scanned = scannedDevices ?? [];

  const { setCustomSlots, live, activeSessions, dismiss, pendingPairingTarget, setPendingPairingTarget } =
    useSlotMap(transportStatus);
  const { incomingSession, receiverControllerDir, setReceiverControllerDir, isControlled } = useReceiverMode(transportStatus);
  const { layoutError, setLayoutError, retryLayout, trustedDeviceIds } = useLayoutSubmission({
    live,
    pairingStatus,
    sharingStatus,
    permissionStatus,
    isControlled,
    onConfigureLayout,
  });
  const { candidates, activePicker, openPicker, closePicker } = usePickerState({
    activeSessions,
    scannedDevices,
    live,
    pairingStatus,
    t,
    isControlled,
    scanning,
    scan: () => callSafely(onScan),
  });

  const { pick, addByCode } = usePickerPlacement({
    activePicker,
    closePicker,
    live,
    trustedDeviceIds,
    pairingStatus,
    localDeviceCode,
    candidates,
    scannedDevices,
    t,
    setCustomSlots,
    pendingPairingTarget,
    setPendingPairingTarget,
    setLayoutError,
    onPair,
    onConnect,
  });
  const { takeControl, takeControlBusy, disconnectReceiver } = useTakeControl({
    incomingSession,
    receiverControllerDir,
    scanned,
    t,
    setCustomSlots,
    setLayoutError,
    onConnect,
    onDisconnectSession,
    onDisconnectDevice,
  });

  // ---- slot cards ----

  const handleDisconnectDevice = (edge: EdgeDirection, slotId: string, event?: ReactMouseEvent) => {
    event?.stopPropagation();
    const slot = live[edge].find((s) => s.id === slotId);
    if (!slot) return;
    const plan = removalPlan(slot, sharingStatus);
    dismiss(plan.dismissSessionId);
    const sessionId = plan.disconnectSessionId;
    if (sessionId) callSafely(() => onDisconnectSession(sessionId));
    if (plan.stopControl) callSafely(onStopControl);
    if (plan.disconnectDevice) callSafely(() => onDisconnectDevice(slot));
    const deviceId = plan.deleteDeviceId;
    if (deviceId) callSafely(() => onDelete(deviceId));
    setCustomSlots((prev) => removeDeviceFromAllSlots(prev, slot));
  };

  const connectSlot = (s: TopologySlot, discoveryId: string) => {
    const action = slotConnectAction(s, scanned, trustedDeviceIds);
    if (action.kind === "connect") callSafely(() => onConnect(discoveryId));
    else if (action.kind === "flashRefused") Toast.error(t.matrix.flashConnectDisallowed);
    else callSafely(() => onPair(discoveryId, action.code));
  };

  // ---- dragging ----

  const executeMoveDevice = (source: DragSource, target: EdgeDirection) => {
    if (source.type === "controller") {
      setReceiverControllerDir(target);
      return;
    }
    const slot = source.device ?? live[source.sourceDir].find((s) => s.id === source.id);
    if (!slot) return;
    if (live[target].filter((s) => !isSameDevice(s, slot)).length >= DEFAULT_DEVICES_PER_SIDE) {
      setLayoutError(ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED);
      return;
    }
    rememberEdge(target, slot.name, slot.deviceId, slot.discoveryId);
    setCustomSlots((prev) => moveSlot(prev, slot, target));
  };
  const { activeDrag, startDrag, sideRef } = useCardDrag({
    live,
    onMove: executeMoveDevice,
    onFullEdge: () => setLayoutError(ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED),
  });

  // ---- rendering ----

  const { wrapperRef, stageScale } = useStageScale();
  const transition = sharingTransitionLabel(sharingStatus, t);
  // Texts the page has no words of its own for are shown as the core wrote them.
  const layoutErrorInfo = useMemo(() => parseLayoutError(layoutError, t), [layoutError, t]);
  const capsule = statusCapsule(sharingStatus, isControlled, !!layoutErrorInfo, t);
  const controllerName = incomingSession?.remoteName || t.matrix.remoteHostDefault;
  const controllerPlatform = sessionPlatform(incomingSession);
  const hoveredDir = activeDrag?.hoveredDir ?? null;
  const viewInputs = {
    live,
    controllerEdge: isControlled ? receiverControllerDir : null,
    dragSource: activeDrag?.source.sourceDir ?? null,
  };

  const renderSide = (edge: EdgeDirection) => {
    const view = edgeView(edge, viewInputs);
    const texts = edgeTexts(edge, t);
    const cards = live[edge].map((s, index) => {
      const discoveryId = s.discoveryId || scannedMatch(s, scanned)?.id;
      return (
        <SlotCard
          key={s.id}
          slot={s}
          edge={edge}
          shown={view.count}
          index={index}
          total={live[edge].length}
          state={slotCardState(s, sharingStatus)}
          shortDir={texts.short}
          transitionBusy={!!transition}
          placeholder={activeDrag?.source.type === "device" && activeDrag.source.id === s.id}
          canConnect={!isMockSlot(s) && !!discoveryId}
          t={t}
          onPointerDown={(e) =>
            startDrag(e, { type: "device", id: s.id, name: s.name, platform: s.platform, isConnected: s.isConnected, sourceDir: edge, device: s })
          }
          onStartControl={(sessionId) => callSafely(() => onStartControl(sessionId))}
          onConnect={() => discoveryId && connectSlot(s, discoveryId)}
          onRemove={(e) => handleDisconnectDevice(edge, s.id, e)}
          onReorder={(offset) => setCustomSlots((prev) => swapWithinEdge(prev, edge, s.id, offset))}
        />
      );
    });
    const controller = view.controller ? (
      <ControllerCard
        key="controller"
        edge={edge}
        name={controllerName}
        platform={controllerPlatform}
        placeholder={activeDrag?.source.type === "controller"}
        t={t}
        onPointerDown={(e) =>
          startDrag(e, { type: "controller", id: "controller", name: controllerName, platform: controllerPlatform, isConnected: true, sourceDir: edge })
        }
      />
    ) : null;
    return (
      <EdgeSide
        edge={edge}
        view={view}
        hovered={hoveredDir === edge}
        isControlled={isControlled}
        texts={texts}
        t={t}
        controller={controller}
        cards={cards}
        sideRef={sideRef(edge)}
        onAdd={() => openPicker(edge, texts.full)}
      />
    );
  };

  const hostTitle = isControlled
    ? t.matrix.controlledHostTitle
    : fillText(t.matrix.hostTitle, { platform: hostPlatformWord(platform) });
  const litEdge = hoveredDir && live[hoveredDir].length < DEFAULT_DEVICES_PER_SIDE ? hoveredDir : null;
  const pickerSlots = activePicker ? live[activePicker.direction] : [];

  return (
    <div className="matrix-canvas-wrapper" ref={wrapperRef}>
      {layoutErrorInfo && (
        <LayoutErrorBanner info={layoutErrorInfo} t={t} onRetry={retryLayout} onClose={() => setLayoutError(null)} />
      )}
      {capsule && (
        <div className={capsule.className} role="status">
          {capsule.text}
        </div>
      )}
      <div
        className={isControlled ? "matrix-grid-stage matrix-grid-stage--receiver-mode" : "matrix-grid-stage"}
        style={stageScale !== 1 ? { transform: `scale(${stageScale})` } : undefined}
      >
        {renderSide("top")}
        <div className="matrix-center-row">
          {renderSide("left")}
          <HostCard
            name={localDeviceName}
            platform={platform}
            title={hostTitle}
            status={hostStatusText(sharingStatus, isControlled, t)}
            isControlled={isControlled}
            controllerName={controllerName}
            canTakeControl={receiverControllerDir !== null && !takeControlBusy}
            litEdge={litEdge}
            t={t}
            onAdd={(edge) => openPicker(edge, edgeTexts(edge, t).full)}
            onDisconnect={disconnectReceiver}
            onTakeControl={() => void takeControl()}
          />
          {renderSide("right")}
        </div>
        {renderSide("bottom")}
      </div>
      {activePicker && (
        <DevicePicker
          direction={activePicker.direction}
          label={activePicker.label}
          t={t}
          slots={pickerSlots}
          candidates={candidates}
          codeOf={(slot) => slotCode(slot, candidates, scanned)}
          scanning={scanning}
          onScan={() => callSafely(onScan)}
          onClose={closePicker}
          onPick={pick}
          onRemove={(slotId) => handleDisconnectDevice(activePicker.direction, slotId)}
          onManualAdd={addByCode}
        />
      )}
      {activeDrag && <DragProxy drag={activeDrag} t={t} />}
    </div>
  );
}
