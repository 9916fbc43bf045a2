// The page's connection automation, as plain functions over the views and the bookkeeping the
// root keeps between renders: confirm outgoing pairings, connect after a fresh pairing, reconnect
// trusted devices the user placed on an edge, and leave alone every device the user disconnected.
// Functions update the bookkeeping they are given and return what is to be called.
import { isPermanentFailure } from "../../i18n/errors";
import {
  LIVE_TRANSPORT_STATES,
  PairingDirection,
  PairingSessionState,
  SessionCloseReason,
  TransportDirection,
  TransportSessionState,
  type DiscoveredDevice,
  type PairingStatus,
  type ScanReport,
  type TransportSessionView,
  type TransportStatus,
  type TrustedDeviceView,
} from "../../shared/types";
import { allSlots, type TopologySlots } from "../topology/topologySlots";

/** Delay before the first, second and third connection attempt after a pairing (ms). */
export const AUTO_CONNECT_RETRY_DELAYS_MS: readonly number[] = [0, 1000, 3000];
/** Least time between two reconnect attempts to one trusted device (ms). */
export const TRUSTED_RECONNECT_INTERVAL_MS = 3000;
/** Reconnect attempts per trusted device; a record at this count is exhausted. */
export const MAX_TRUSTED_AUTO_CONNECT_ATTEMPTS = 3;
export const USER_DISCONNECTED_STORAGE_KEY = "marlune_user_disconnected_devices";

export interface AttemptRecord {
  /** ms since the epoch */
  lastAttempt: number;
  count: number;
}

/** What the root remembers between renders; only the user-disconnected set is persisted. */
export interface ConnectionBook {
  /** outgoing pairing sessions already confirmed or being confirmed */
  autoConfirmedSessions: Set<string>;
  /** pairing session id -> connection attempts made after it */
  autoConnectAttempts: Map<string, number>;
  /** pairing session id -> the transport session its last attempt opened */
  autoConnectSessionIds: Map<string, string>;
  /** discovery id (or slot id) -> trusted-reconnect attempts */
  trustedConnectionAttempts: Map<string, AttemptRecord>;
  /** normalised keys of devices the user disconnected */
  userDisconnectedDevices: Set<string>;
  /** closed sessions whose user-disconnect reason has already been marked */
  markedClosedSessions: Set<string>;
  /** a transport status has been seen since the page loaded */
  transportSeen: boolean;
}

export function createConnectionBook(userDisconnected: Set<string> = new Set()): ConnectionBook {
  return {
    autoConfirmedSessions: new Set(),
    autoConnectAttempts: new Map(),
    autoConnectSessionIds: new Map(),
    trustedConnectionAttempts: new Map(),
    userDisconnectedDevices: userDisconnected,
    markedClosedSessions: new Set(),
    transportSeen: false,
  };
}

export function normalizeKey(key: string | null | undefined): string {
  return (key ?? "").trim().toLowerCase();
}

// ---- the user-disconnected set ----

export function loadUserDisconnectedDevices(): Set<string> {
  try {
    const text = window.localStorage.getItem(USER_DISCONNECTED_STORAGE_KEY);
    if (!text) return new Set();
    const parsed: unknown = JSON.parse(text);
    if (!Array.isArray(parsed)) return new Set();
    return new Set(parsed.map((entry) => normalizeKey(String(entry))));
  } catch {
    return new Set();
  }
}

export function saveUserDisconnectedDevices(set: ReadonlySet<string>): void {
  try {
    window.localStorage.setItem(USER_DISCONNECTED_STORAGE_KEY, JSON.stringify([...set]));
  } catch {
    // The set still holds for this run.
  }
}

/** Adds the non-empty keys; saves when the set changed. */
export function markUserDisconnected(book: ConnectionBook, keys: ReadonlyArray<string | null | undefined>): boolean {
  let changed = false;
  for (const key of keys) {
    const k = normalizeKey(key);
    if (!k || book.userDisconnectedDevices.has(k)) continue;
    book.userDisconnectedDevices.add(k);
    changed = true;
  }
  if (changed) saveUserDisconnectedDevices(book.userDisconnectedDevices);
  return changed;
}

/** Removes the keys; saves when the set changed. */
export function unmarkUserDisconnected(book: ConnectionBook, keys: ReadonlyArray<string | null | undefined>): boolean {
  let changed = false;
  for (const key of keys) {
    const k = normalizeKey(key);
    if (k && book.userDisconnectedDevices.delete(k)) changed = true;
  }
  if (changed) saveUserDisconnectedDevices(book.userDisconnectedDevices);
  return changed;
}

function anyDisconnected(book: ConnectionBook, keys: ReadonlyArray<string | null | undefined>): boolean {
  return keys.some((key) => {
    const k = normalizeKey(key);
    return k !== "" && book.userDisconnectedDevices.has(k);
  });
}

/**
 * Keys of sessions newly seen closed by a user's disconnect on either side. Each session counts
 * once, so a later Connect by the user is not undone by the next status while it stays listed.
 * Sessions already closed in the first status a page sees were marked by the page before a
 * reload (and possibly unmarked by the user since), so they count as seen.
 */
export function closedSessionMarks(status: TransportStatus, book: ConnectionBook): string[] {
  const first = !book.transportSeen;
  book.transportSeen = true;
  const keys: string[] = [];
  for (const s of status.sessions) {
    if (s.state !== TransportSessionState.Closed) continue;
    if (first) {
      book.markedClosedSessions.add(s.sessionId);
      continue;
    }
    if (s.closeReason !== SessionCloseReason.UserDisconnect && s.closeReason !== SessionCloseReason.RemoteUserDisconnect)
      continue;
    if (book.markedClosedSessions.has(s.sessionId)) continue;
    book.markedClosedSessions.add(s.sessionId);
    for (const key of [s.remoteDeviceId, s.discoveryId, s.remoteName]) if (key) keys.push(key);
  }
  return keys;
}

/** Sets the attempt record of the key to exhausted. */
export function exhaustTrustedAttempts(book: ConnectionBook, key: string | null | undefined, now: number): void {
  if (!key) return;
  book.trustedConnectionAttempts.set(key, { lastAttempt: now, count: MAX_TRUSTED_AUTO_CONNECT_ATTEMPTS });
}

// ---- auto-confirm ----

/** Outgoing pairings waiting for this side's confirmation, not yet confirmed; now marked as such. */
export function autoConfirmCandidates(pairing: PairingStatus | null, book: ConnectionBook): string[] {
  const ids: string[] = [];
  for (const s of pairing?.sessions ?? []) {
    if (s.direction !== PairingDirection.Outgoing || s.state !== PairingSessionState.AwaitingConfirmation) continue;
    if (book.autoConfirmedSessions.has(s.sessionId)) continue;
    book.autoConfirmedSessions.add(s.sessionId);
    ids.push(s.sessionId);
  }
  return ids;
}

// ---- auto-connect after a pairing ----

const isLive = (s: TransportSessionView) => LIVE_TRANSPORT_STATES.includes(s.state);

function beingControlled(transport: TransportStatus | null): boolean {
  return (transport?.sessions ?? []).some(
    (s) => s.state === TransportSessionState.Authenticated && s.direction === TransportDirection.Incoming,
  );
}

export interface AutoConnectPlan {
  pairingSessionId: string;
  discoveryId: string;
  /** attempts made so far */
  attempt: number;
  /** ms */
  delayMs: number;
  /** transport sessions listed when the attempt was planned */
  knownSessionIds: string[];
}

/** The next connection attempt after the newest completed outgoing pairing, or null. */
export function planAutoConnect(
  pairing: PairingStatus | null,
  transport: TransportStatus | null,
  book: ConnectionBook,
): AutoConnectPlan | null {
  if (beingControlled(transport)) return null;
  const session = (pairing?.sessions ?? []).find(
    (s) => s.direction === PairingDirection.Outgoing && s.state === PairingSessionState.Paired && !!s.discoveryId,
  );
  if (!session?.discoveryId) return null;
  if (anyDisconnected(book, [session.remoteDeviceId, session.discoveryId, session.remoteName])) return null;
  const sessions = transport?.sessions ?? [];
  if (
    session.remoteDeviceId &&
    sessions.some((s) => s.state === TransportSessionState.Authenticated && s.remoteDeviceId === session.remoteDeviceId)
  ) {
    book.autoConnectAttempts.set(session.sessionId, AUTO_CONNECT_RETRY_DELAYS_MS.length);
    return null;
  }
  const remembered = book.autoConnectSessionIds.get(session.sessionId);
  if (remembered !== undefined) {
    const listed = sessions.find((s) => s.sessionId === remembered);
    if (listed && isLive(listed)) return null;
    book.autoConnectSessionIds.delete(session.sessionId);
  }
  const attempt = book.autoConnectAttempts.get(session.sessionId) ?? 0;
  const delayMs = AUTO_CONNECT_RETRY_DELAYS_MS[attempt];
  if (delayMs === undefined) return null;
  return {
    pairingSessionId: session.sessionId,
    discoveryId: session.discoveryId,
    attempt,
    delayMs,
    knownSessionIds: sessions.map((s) => s.sessionId),
  };
}

/** After a successful attempt: remembers the outgoing live session it opened, if any. */
export function rememberAutoConnectSession(plan: AutoConnectPlan, status: TransportStatus, book: ConnectionBook): void {
  const opened = status.sessions.find(
    (s) => s.direction === TransportDirection.Outgoing && !plan.knownSessionIds.includes(s.sessionId) && isLive(s),
  );
  if (opened) book.autoConnectSessionIds.set(plan.pairingSessionId, opened.sessionId);
}

// ---- trusted reconnect ----

export interface TrustedReconnectPlan {
  /** discovery ids to call "connect_transport" for now */
  connect: string[];
  /** when the rule should run again for a device held back only by the interval (ms), or null */
  retryAt: number | null;
}

function hostOf(address: string | null | undefined): string {
  if (!address) return "";
  const bracketed = /^\[([^\]]+)\](?::\d+)?$/.exec(address);
  if (bracketed?.[1]) return bracketed[1];
  const colon = address.lastIndexOf(":");
  // One colon: host and port. More: an IPv6 address without a port.
  if (colon > 0 && address.indexOf(":") === colon) return address.slice(0, colon);
  return address;
}

function matchingTrusted(device: DiscoveredDevice, trusted: readonly TrustedDeviceView[]): TrustedDeviceView | undefined {
  if (device.deviceId) return trusted.find((t) => t.deviceId === device.deviceId);
  const name = normalizeKey(device.name);
  return trusted.find((t) => normalizeKey(t.displayName) === name);
}

function sessionOf(
  device: DiscoveredDevice,
  trusted: TrustedDeviceView | undefined,
  sessions: readonly TransportSessionView[],
): TransportSessionView | undefined {
  const name = normalizeKey(device.name);
  const hosts = new Set(
    [device.address, ...device.addresses].map((a) => hostOf(a)).filter((h) => h !== ""),
  );
  return sessions.find(
    (s) =>
      (!!s.discoveryId && s.discoveryId === device.id) ||
      (!!s.remoteName && normalizeKey(s.remoteName) === name) ||
      (!!trusted && !!s.remoteDeviceId && s.remoteDeviceId === trusted.deviceId) ||
      (!!s.remoteAddress && hosts.has(hostOf(s.remoteAddress))),
  );
}

/** Placed, visible, trusted devices without a live session, tried a bounded number of times. */
export function planTrustedReconnect(
  views: { pairing: PairingStatus | null; scan: ScanReport | null; transport: TransportStatus | null },
  slots: TopologySlots,
  book: ConnectionBook,
  now: number,
): TrustedReconnectPlan {
  const plan: TrustedReconnectPlan = { connect: [], retryAt: null };
  const trusted = views.pairing?.trustedDevices ?? [];
  const devices = views.scan?.devices ?? [];
  if (trusted.length === 0 || devices.length === 0) return plan;
  const slotKeys = new Set<string>();
  for (const slot of allSlots(slots)) {
    for (const key of [slot.deviceId, slot.discoveryId, slot.name]) {
      const k = normalizeKey(key);
      if (k) slotKeys.add(k);
    }
  }
  if (slotKeys.size === 0) return plan;
  if (beingControlled(views.transport)) return plan;
  const sessions = views.transport?.sessions ?? [];
  const connected = new Set(
    sessions.filter((s) => s.state === TransportSessionState.Authenticated && s.remoteDeviceId).map((s) => s.remoteDeviceId),
  );
  if (trusted.every((t) => connected.has(t.deviceId))) return plan;

  const later = (at: number) => {
    plan.retryAt = plan.retryAt === null ? at : Math.min(plan.retryAt, at);
  };
  for (const device of devices) {
    if (!device.pairingReady) continue;
    const match = matchingTrusted(device, trusted);
    if (device.deviceId && !match) continue;
    const keys = [device.id, device.name, device.deviceId, match?.deviceId];
    if (!keys.some((key) => slotKeys.has(normalizeKey(key)))) continue;
    if (match && connected.has(match.deviceId)) {
      book.trustedConnectionAttempts.delete(device.id);
      continue;
    }
    if (anyDisconnected(book, keys)) continue;
    const session = sessionOf(device, match, sessions);
    if (session && isLive(session)) {
      if (session.state === TransportSessionState.Authenticated) book.trustedConnectionAttempts.delete(device.id);
      continue;
    }
    if (session?.state === TransportSessionState.Failed && isPermanentFailure(session.error)) {
      exhaustTrustedAttempts(book, device.id, now);
      continue;
    }
    const record = book.trustedConnectionAttempts.get(device.id) ?? { lastAttempt: 0, count: 0 };
    if (record.count >= MAX_TRUSTED_AUTO_CONNECT_ATTEMPTS) continue;
    if (now - record.lastAttempt < TRUSTED_RECONNECT_INTERVAL_MS) {
      later(record.lastAttempt + TRUSTED_RECONNECT_INTERVAL_MS);
      continue;
    }
    const count = record.count + 1;
    book.trustedConnectionAttempts.set(device.id, { lastAttempt: now, count });
    plan.connect.push(device.id);
    // A failed call changes no view, so nothing else would run the rule again.
    if (count < MAX_TRUSTED_AUTO_CONNECT_ATTEMPTS) later(now + TRUSTED_RECONNECT_INTERVAL_MS);
  }
  return plan;
}
