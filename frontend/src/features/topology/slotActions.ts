// What a placed slot's card shows and what its buttons do: its state against the sharing
// status, its Connect button, and the steps of removing it.
import type { DiscoveredDevice, SharingStatus } from "../../shared/types";
import { codeDigits } from "./candidates";
import { isMockId } from "./mockDevices";
import { isSameDevice, type TopologySlot } from "./topologySlots";

/** A generated development device: it is placed and removed, never paired or connected. */
export function isMockSlot(slot: TopologySlot): boolean {
  return isMockId(slot.deviceId) || isMockId(slot.id) || isMockId(slot.discoveryId);
}

/** The scanned device that is the slot's device. */
export function scannedMatch(slot: TopologySlot, scanned: readonly DiscoveredDevice[]): DiscoveredDevice | undefined {
  return scanned.find((d) => isSameDevice({ id: d.id, discoveryId: d.id, deviceId: d.deviceId }, slot));
}

export interface SlotCardState {
  /** This machine drives the slot's device now. */
  activelyControlled: boolean;
  /** The device is in the layout the core holds: pushing the pointer through the edge crosses. */
  armed: boolean;
  linked: boolean;
}

export function slotCardState(slot: TopologySlot, sharing: SharingStatus | null): SlotCardState {
  const activelyControlled = !!sharing?.active && !!slot.sessionId && slot.sessionId === sharing.sessionId;
  const armed = slot.isConnected && !!slot.deviceId && (sharing?.configuredDeviceIds ?? []).includes(slot.deviceId);
  return { activelyControlled, armed, linked: slot.isConnected || activelyControlled || armed };
}

export type SlotConnect =
  | { kind: "connect" }
  /** An untrusted device that refuses flash connect. */
  | { kind: "flashRefused" }
  | { kind: "pair"; code: string | undefined };

/** The Connect button of a pending slot: connect a trusted device, else pair with its code. */
export function slotConnectAction(
  slot: TopologySlot,
  scanned: readonly DiscoveredDevice[],
  trustedDeviceIds: ReadonlySet<string>,
): SlotConnect {
  const m = scannedMatch(slot, scanned);
  const trusted =
    slot.isConnected ||
    (!!slot.deviceId && trustedDeviceIds.has(slot.deviceId)) ||
    (!!m?.deviceId && trustedDeviceIds.has(m.deviceId));
  if (trusted) return { kind: "connect" };
  if (m && m.allowFlash === false) return { kind: "flashRefused" };
  return { kind: "pair", code: codeDigits(m?.deviceCode) };
}

export interface RemovalPlan {
  /** The session whose card must not come back while it closes. */
  dismissSessionId?: string;
  disconnectSessionId?: string;
  /** The session is the one this machine is about to drive through the edge. */
  stopControl: boolean;
  disconnectDevice: boolean;
  /** The trust to delete: the device must be paired again before it can be used. */
  deleteDeviceId?: string;
}

/** The steps of removing a slot; a mock slot is only dismissed and removed. */
export function removalPlan(slot: TopologySlot, sharing: SharingStatus | null): RemovalPlan {
  if (isMockSlot(slot)) {
    const plan: RemovalPlan = { stopControl: false, disconnectDevice: false };
    if (slot.sessionId) plan.dismissSessionId = slot.sessionId;
    return plan;
  }
  const plan: RemovalPlan = { stopControl: false, disconnectDevice: true };
  if (slot.sessionId) {
    plan.dismissSessionId = slot.sessionId;
    plan.disconnectSessionId = slot.sessionId;
    plan.stopControl = !!sharing?.edgeArmed && sharing.sessionId === slot.sessionId;
  }
  if (slot.deviceId) plan.deleteDeviceId = slot.deviceId;
  return plan;
}
