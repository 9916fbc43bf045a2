// Receiver mode: the session of a peer that controls this machine, and what disconnecting it and
// taking control from here hand to the root.
import {
  TransportDirection,
  TransportSessionState,
  type DiscoveredDevice,
  type EdgeDirection,
  type TransportSessionView,
  type TransportStatus,
} from "../../shared/types";
import { sessionPlatform } from "./liveView";
import { isSameDevice, type TopologySlot } from "./topologySlots";

/** A slot-like record of a device the user disconnects from its card. */
export interface DisconnectDeviceRecord {
  id?: string;
  deviceId?: string;
  discoveryId?: string;
  name?: string;
  sessionId?: string;
}

const LIVE_STATES: readonly string[] = [TransportSessionState.Authenticated, TransportSessionState.Authenticating];

/**
 * The session of a peer that controls or may control this machine: the first live one with a
 * controller edge, else the first live incoming one.
 */
export function findIncomingSession(transport: TransportStatus | null): TransportSessionView | null {
  const sessions = transport?.sessions ?? [];
  return (
    sessions.find((s) => LIVE_STATES.includes(s.state) && !!s.controllerEdge) ??
    sessions.find((s) => s.direction === TransportDirection.Incoming && LIVE_STATES.includes(s.state)) ??
    null
  );
}

/** Controlled: the incoming session is authenticated and its controller's edge is known. */
export function isControlledBy(session: TransportSessionView | null, controllerDir: EdgeDirection | null): boolean {
  return !!session && session.state === TransportSessionState.Authenticated && controllerDir !== null;
}

/** What the host card's disconnect hands to the root: the peer's keys, its session as the id. */
export function receiverDisconnectRecord(session: TransportSessionView): DisconnectDeviceRecord {
  const record: DisconnectDeviceRecord = { id: session.sessionId, sessionId: session.sessionId };
  if (session.remoteDeviceId) record.deviceId = session.remoteDeviceId;
  if (session.discoveryId) record.discoveryId = session.discoveryId;
  if (session.remoteName) record.name = session.remoteName;
  return record;
}

/** The slot of the controlling peer, placed on this machine's edge when taking control. */
export function takeControlSlot(
  session: TransportSessionView,
  edge: EdgeDirection,
  fallbackName: string,
  now: number,
): TopologySlot {
  const remoteId = session.remoteDeviceId ?? undefined;
  const discoveryId = session.discoveryId ?? undefined;
  const slot: TopologySlot = {
    id: remoteId || discoveryId || `dev_${now}`,
    name: session.remoteName || fallbackName,
    platform: sessionPlatform(session),
    isConnected: false,
    direction: edge,
  };
  if (remoteId) slot.deviceId = remoteId;
  if (discoveryId) slot.discoveryId = discoveryId;
  return slot;
}

/** The id to connect to after taking control: the scanned device of the peer, else its discovery id. */
export function takeControlConnectId(
  session: TransportSessionView,
  scanned: readonly DiscoveredDevice[],
): string | undefined {
  const probe = { deviceId: session.remoteDeviceId, discoveryId: session.discoveryId };
  const found = scanned.find((d) => isSameDevice({ id: d.id, discoveryId: d.id, deviceId: d.deviceId }, probe));
  return found?.id ?? session.discoveryId ?? undefined;
}
