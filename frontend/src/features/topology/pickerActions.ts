// What picking a device for an edge, or adding one by its code, does: place it (and connect it),
// start a pairing that places it once paired, or refuse with a reason.
import type { Dictionary } from "../../i18n/en";
import { normalizeDeviceCode } from "../../shared/deviceCode";
import {
  DEFAULT_DEVICES_PER_SIDE,
  SLOT_EDGE_ORDER,
  TransportSessionState,
  type DiscoveredDevice,
  type EdgeDirection,
  type PairingStatus,
} from "../../shared/types";
import { codeDigits, trustedDeviceFor, type PickerCandidate } from "./candidates";
import type { PendingPairingTarget } from "./liveView";
import { isMockId } from "./mockDevices";
import { staleSessionIds } from "./pendingTarget";
import { isSameDevice, type DeviceKeys, type TopologySlot, type TopologySlots } from "./topologySlots";

export interface PickContext {
  edge: EdgeDirection;
  live: TopologySlots;
  trustedDeviceIds: ReadonlySet<string>;
  pairing: PairingStatus | null;
  now: number;
}

export type PickPlan =
  /** The device already sits on this edge. */
  | { kind: "stay" }
  | { kind: "sideFull" }
  /** An untrusted device that refuses flash connect. */
  | { kind: "flashRefused" }
  /** Pair first; the target places the device once paired. */
  | { kind: "pair"; target: PendingPairingTarget; code: string | undefined }
  /** Remove the same device everywhere, append the slot, remember its edge, and connect when asked. */
  | { kind: "place"; slot: TopologySlot; remove: DeviceKeys; remember: Array<string | undefined>; connect: string | null };

type SlotPlatform = TopologySlot["platform"] & PendingPairingTarget["platform"];

const slotPlatform = (platform: string): SlotPlatform =>
  platform === "macos" || platform === "windows" ? platform : "unknown";

function pairingTarget(
  ctx: PickContext,
  discoveryId: string,
  name: string,
  platform: SlotPlatform,
): PendingPairingTarget {
  return {
    discoveryId,
    name,
    platform,
    direction: ctx.edge,
    createdAt: ctx.now,
    staleSessionIds: staleSessionIds(ctx.pairing, discoveryId),
  };
}

/** A device picked from the list for the edge. */
export function planPick(c: PickerCandidate, ctx: PickContext): PickPlan {
  const { edge, live } = ctx;
  if (c.currentPlacement?.direction === edge) return { kind: "stay" };
  const others = live[edge].filter((s) => !isSameDevice(s, c)).length;
  if (others >= DEFAULT_DEVICES_PER_SIDE) return { kind: "sideFull" };
  const platform = slotPlatform(c.platform);
  const discoveryId = c.discoveryId || c.id;
  const mock = isMockId(discoveryId);
  const trusted = mock || c.isConnected || c.isPaired || (!!c.deviceId && ctx.trustedDeviceIds.has(c.deviceId));
  if (!trusted) {
    if (c.allowFlash === false) return { kind: "flashRefused" };
    return { kind: "pair", target: pairingTarget(ctx, discoveryId, c.name, platform), code: codeDigits(c.deviceCode) };
  }
  const sessionId = c.session?.sessionId;
  const slotDeviceId = c.deviceId ?? SLOT_EDGE_ORDER.flatMap((e) => live[e]).find((s) => isSameDevice(s, c))?.deviceId;
  const slot: TopologySlot = {
    id: sessionId || discoveryId || `${edge}_${ctx.now}`,
    name: c.name,
    platform,
    isConnected: mock ? true : c.isConnected,
    direction: edge,
  };
  if (sessionId) slot.sessionId = sessionId;
  if (slotDeviceId) slot.deviceId = slotDeviceId;
  if (discoveryId) slot.discoveryId = discoveryId;
  const authenticated = c.session?.state === TransportSessionState.Authenticated;
  return {
    kind: "place",
    slot,
    remove: c,
    remember: [c.name, slotDeviceId, discoveryId],
    connect: mock || authenticated ? null : discoveryId,
  };
}

export interface ManualAddContext extends PickContext {
  localDeviceCode: string;
  candidates: readonly PickerCandidate[];
  scanned: readonly DiscoveredDevice[];
  t: Dictionary;
}

export type ManualAddPlan =
  /** The text to show under the input; the picker stays open. */
  | { kind: "invalid"; message: string }
  | { kind: "sideFull" }
  | { kind: "flashRefused"; message: string }
  | { kind: "pair"; target: PendingPairingTarget; code: string }
  | { kind: "place"; slot: TopologySlot; remember: Array<string | undefined>; connect: string };

/** A device added by its typed 9-digit code. */
export function planManualAdd(text: string, ctx: ManualAddContext): ManualAddPlan {
  const { t } = ctx;
  const digits = normalizeDeviceCode(text);
  if (digits.length !== 9) return { kind: "invalid", message: t.matrix.manualAddInvalidFormat };
  if (digits === normalizeDeviceCode(ctx.localDeviceCode)) return { kind: "invalid", message: t.matrix.manualAddCannotSelf };
  if (ctx.live[ctx.edge].length >= DEFAULT_DEVICES_PER_SIDE) return { kind: "sideFull" };
  const fromList = ctx.candidates.find((c) => normalizeDeviceCode(c.deviceCode ?? "") === digits);
  const scanned = fromList
    ? undefined
    : ctx.scanned.find((d) => !isMockId(d.id) && normalizeDeviceCode(d.deviceCode ?? "") === digits);
  let match;
  if (fromList) {
    match = {
      id: fromList.id,
      name: fromList.name,
      platform: fromList.platform as string,
      discoveryId: fromList.discoveryId,
      deviceId: fromList.deviceId,
      sessionId: fromList.session?.sessionId,
      paired: fromList.isPaired || fromList.isConnected,
      allowFlash: fromList.allowFlash,
    };
  } else if (scanned) {
    const trustedId = trustedDeviceFor(scanned, ctx.pairing);
    match = {
      id: scanned.id,
      name: scanned.name,
      platform: scanned.platform,
      discoveryId: scanned.id,
      deviceId: trustedId ?? scanned.deviceId ?? undefined,
      sessionId: undefined,
      paired: scanned.paired || !!trustedId,
      allowFlash: scanned.allowFlash,
    };
  } else {
    return { kind: "invalid", message: t.matrix.manualAddNotFound };
  }
  const discoveryId = match.discoveryId || match.id;
  if (!discoveryId) return { kind: "invalid", message: t.matrix.manualAddNotFound };
  const platform = slotPlatform(match.platform);
  const trusted = match.paired || (!!match.deviceId && ctx.trustedDeviceIds.has(match.deviceId));
  if (!trusted) {
    if (match.allowFlash === false) return { kind: "flashRefused", message: t.matrix.flashConnectDisallowed };
    return { kind: "pair", target: pairingTarget(ctx, discoveryId, match.name, platform), code: digits };
  }
  const slot: TopologySlot = {
    id: match.sessionId || discoveryId,
    name: match.name,
    platform,
    isConnected: false,
    direction: ctx.edge,
    discoveryId,
  };
  if (match.sessionId) slot.sessionId = match.sessionId;
  if (match.deviceId) slot.deviceId = match.deviceId;
  return { kind: "place", slot, remember: [match.name, discoveryId], connect: discoveryId };
}
