// How the slot map meets the live transport sessions: which sessions count, the live view of
// every slot, and the automatic placement of an authenticated session that is not placed yet.
import {
  DEFAULT_DEVICES_PER_SIDE,
  EdgeDirection,
  LIVE_TRANSPORT_STATES,
  SLOT_EDGE_ORDER,
  TransportSessionState,
  type TransportSessionView,
  type TransportStatus,
} from "../../shared/types";
import { isSameDevice, placeSlot, type DeviceKeys, type TopologySlot, type TopologySlots } from "./topologySlots";

/** Where a picked, not yet paired device is to be placed once the pairing succeeds. */
export interface PendingPairingTarget {
  discoveryId: string;
  name: string;
  platform: "macos" | "windows" | "unknown";
  direction: EdgeDirection;
  createdAt: number;
  /** Pairing sessions of this device that ended before the pick; they say nothing about it. */
  staleSessionIds?: string[];
}

/** Live sessions of either direction that the user has not removed, newest first. */
export function activeOutgoingSessions(
  transport: TransportStatus | null | undefined,
  dismissed: ReadonlySet<string>,
): TransportSessionView[] {
  return (transport?.sessions ?? []).filter(
    (s) => !dismissed.has(s.sessionId) && LIVE_TRANSPORT_STATES.includes(s.state),
  );
}

/** The platform of a session's peer from its runtime summary. */
export function sessionPlatform(session: TransportSessionView | null | undefined): "macos" | "windows" | "linux" {
  const platform = session?.remoteRuntime?.platform;
  const text = typeof platform === "string" ? platform.toLowerCase() : "";
  if (text.includes("mac")) return "macos";
  if (text.includes("win")) return "windows";
  return "linux";
}

/** The identifiers of a session as a device record. */
export function sessionKeys(session: TransportSessionView): DeviceKeys {
  return { sessionId: session.sessionId, deviceId: session.remoteDeviceId, discoveryId: session.discoveryId };
}

const isAuthenticated = (s: TransportSessionView) => s.state === TransportSessionState.Authenticated;

function liveSlot(slot: TopologySlot, sessions: readonly TransportSessionView[]): TopologySlot {
  const session = sessions.find((s) => isSameDevice(slot, sessionKeys(s)));
  if (!session) {
    const { sessionId: _dropped, ...rest } = slot;
    return { ...rest, isConnected: false };
  }
  const authenticated = isAuthenticated(session);
  const live: TopologySlot = {
    ...slot,
    sessionId: session.sessionId,
    isConnected: authenticated,
    platform: sessionPlatform(session),
  };
  if (authenticated && session.remoteDeviceId) live.deviceId = session.remoteDeviceId;
  return live;
}

/** The slots as every reader sees them: at most four per edge, joined with their sessions. */
export function currentSlots(slots: TopologySlots, sessions: readonly TransportSessionView[]): TopologySlots {
  const out = {} as TopologySlots;
  for (const edge of SLOT_EDGE_ORDER) {
    out[edge] = slots[edge].slice(0, DEFAULT_DEVICES_PER_SIDE).map((slot) => liveSlot(slot, sessions));
  }
  return out;
}

export interface AutoPlaceContext {
  pendingTarget: PendingPairingTarget | null;
  /** The slot map as read from storage right now. */
  stored: TopologySlots;
  preferred: (identifier: string) => EdgeDirection | null;
  remember: (direction: EdgeDirection, ...identifiers: Array<string | null | undefined>) => void;
}

const SEARCH_ORDER: readonly EdgeDirection[] = [
  EdgeDirection.Left,
  EdgeDirection.Right,
  EdgeDirection.Top,
  EdgeDirection.Bottom,
];

function chooseEdge(session: TransportSessionView, ctx: AutoPlaceContext): EdgeDirection | null {
  if (ctx.pendingTarget && session.discoveryId && ctx.pendingTarget.discoveryId === session.discoveryId) {
    return ctx.pendingTarget.direction;
  }
  const byDevice = session.remoteDeviceId ? ctx.preferred(session.remoteDeviceId) : null;
  if (byDevice) return byDevice;
  const byDiscovery = session.discoveryId ? ctx.preferred(session.discoveryId) : null;
  if (byDiscovery) return byDiscovery;
  const keys = sessionKeys(session);
  const stored = SEARCH_ORDER.find((edge) => ctx.stored[edge].some((slot) => isSameDevice(slot, keys)));
  if (stored) return stored;
  return session.controllerEdge ?? null;
}

/**
 * Places every authenticated session that no slot holds yet, and lends a placed slot the
 * session's device id. Returns the same map object when nothing changed.
 */
export function autoPlace(
  slots: TopologySlots,
  sessions: readonly TransportSessionView[],
  ctx: AutoPlaceContext,
): TopologySlots {
  let map = slots;
  for (const session of sessions.filter(isAuthenticated)) {
    const keys = sessionKeys(session);
    const placed = SLOT_EDGE_ORDER.some((edge) => map[edge].some((slot) => isSameDevice(slot, keys)));
    if (placed) {
      const remoteId = session.remoteDeviceId;
      if (!remoteId) continue;
      const probe = { deviceId: remoteId, discoveryId: session.discoveryId };
      let changed = false;
      const next = {} as TopologySlots;
      for (const edge of SLOT_EDGE_ORDER) {
        next[edge] = map[edge].map((slot) => {
          if (!isSameDevice(slot, probe) || slot.deviceId === remoteId) return slot;
          changed = true;
          return { ...slot, deviceId: remoteId };
        });
      }
      if (changed) map = next;
      continue;
    }
    const edge = chooseEdge(session, ctx);
    if (!edge || map[edge].length >= DEFAULT_DEVICES_PER_SIDE) continue;
    ctx.remember(edge, session.remoteName, session.remoteDeviceId, session.discoveryId);
    const slot: TopologySlot = {
      id: session.sessionId,
      sessionId: session.sessionId,
      name: session.remoteName || "Remote Device",
      platform: sessionPlatform(session),
      isConnected: true,
      direction: edge,
    };
    if (session.remoteDeviceId) slot.deviceId = session.remoteDeviceId;
    if (session.discoveryId) slot.discoveryId = session.discoveryId;
    map = placeSlot(map, slot);
  }
  return map;
}
