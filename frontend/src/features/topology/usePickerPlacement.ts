// Carries out what the picker asks for: a picked device or a typed code is placed and connected,
// or paired first and placed once the pairing succeeds (reported when it fails), or refused.
import { useEffect, type Dispatch, type SetStateAction } from "react";
import type { Dictionary } from "../../i18n/en";
import type { DiscoveredDevice, PairingStatus } from "../../shared/types";
import { Toast } from "../../ui/toastManager";
import { getPairingErrorMessage, type PickerCandidate } from "./candidates";
import { ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED } from "./layout";
import type { PendingPairingTarget } from "./liveView";
import { evaluatePendingTarget } from "./pendingTarget";
import { planManualAdd, planPick, type PickContext } from "./pickerActions";
import { callSafely } from "./rootCalls";
import { placeSlot, rememberEdge, removeDeviceFromAllSlots, type TopologySlots } from "./topologySlots";
import type { PickerState } from "./usePickerState";

export interface PickerPlacementInputs {
  activePicker: PickerState | null;
  closePicker: () => void;
  live: TopologySlots;
  trustedDeviceIds: ReadonlySet<string>;
  pairingStatus: PairingStatus | null;
  localDeviceCode: string;
  candidates: readonly PickerCandidate[];
  scannedDevices: readonly DiscoveredDevice[] | undefined;
  t: Dictionary;
  setCustomSlots: Dispatch<SetStateAction<TopologySlots>>;
  pendingPairingTarget: PendingPairingTarget | null;
  setPendingPairingTarget: (target: PendingPairingTarget | null) => void;
  setLayoutError: (error: string | null) => void;
  onPair: (discoveryId: string, pairingCode?: string) => Promise<void>;
  onConnect: (discoveryId: string) => Promise<void>;
}

export function usePickerPlacement(inputs: PickerPlacementInputs) {
  const { activePicker, closePicker, live, trustedDeviceIds, pairingStatus, t, setCustomSlots } = inputs;
  const { pendingPairingTarget, setPendingPairingTarget, setLayoutError, onPair, onConnect } = inputs;
  const scannedDevices = inputs.scannedDevices;

  const pickContext = (picker: PickerState): PickContext => ({
    edge: picker.direction,
    live,
    trustedDeviceIds,
    pairing: pairingStatus,
    now: Date.now(),
  });

  const pick = (c: PickerCandidate) => {
    if (!activePicker) return;
    const plan = planPick(c, pickContext(activePicker));
    if (plan.kind === "sideFull") setLayoutError(ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED);
    if (plan.kind === "flashRefused") Toast.error(t.matrix.flashConnectDisallowed);
    if (plan.kind === "pair") {
      setPendingPairingTarget(plan.target);
      callSafely(() => onPair(plan.target.discoveryId, plan.code));
      if (!plan.code) Toast.warning(t.matrix.firstTimePairHint, 3500);
    }
    if (plan.kind === "place") {
      rememberEdge(plan.slot.direction, ...plan.remember);
      setCustomSlots((prev) => placeSlot(removeDeviceFromAllSlots(prev, plan.remove), plan.slot));
      const connectId = plan.connect;
      if (connectId) callSafely(() => onConnect(connectId));
    }
    closePicker();
  };

  /** The text to show under the code input, or null when the picker closed. */
  const addByCode = (text: string): string | null => {
    if (!activePicker) return null;
    const plan = planManualAdd(text, {
      ...pickContext(activePicker),
      localDeviceCode: inputs.localDeviceCode,
      candidates: inputs.candidates,
      scanned: scannedDevices ?? [],
      t,
    });
    switch (plan.kind) {
      case "invalid":
        return plan.message;
      case "flashRefused":
        Toast.error(plan.message);
        return plan.message;
      case "sideFull":
        setLayoutError(ERR_LAYOUT_SIDE_CAPACITY_EXCEEDED);
        break;
      case "pair":
        setPendingPairingTarget(plan.target);
        callSafely(() => onPair(plan.target.discoveryId, plan.code));
        break;
      case "place":
        rememberEdge(plan.slot.direction, ...plan.remember);
        setCustomSlots((prev) => placeSlot(removeDeviceFromAllSlots(prev, plan.slot), plan.slot));
        callSafely(() => onConnect(plan.connect));
        break;
    }
    closePicker();
    return null;
  };

  // Weighed again on every pairing or scan update; the target has no timer of its own.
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
  }, [pairingStatus, scannedDevices, pendingPairingTarget]);

  return { pick, addByCode };
}
