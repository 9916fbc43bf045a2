// The device picker's list: live sessions first, then the devices found on the local network,
// with the search filter, the current edge of each device and the pairing failure texts.
import type { Dictionary } from "../../i18n/en";
import { normalizeDeviceCode } from "../../shared/deviceCode";
import {
  SLOT_EDGE_ORDER,
  TransportSessionState,
  type DiscoveredDevice,
  type EdgeDirection,
  type PairingRejectCode,
  type PairingSessionView,
  type PairingStatus,
  type TransportSessionView,
} from "../../shared/types";
import { isSameDevice, type DeviceKeys, type TopologySlots } from "./topologySlots";

export interface Placement {
  direction: EdgeDirection;
  label: string;
}

export interface PickerCandidate {
  id: string;
  name: string;
  platform: "macos" | "windows";
  statusLabel: string;
  isOnline: boolean;
  isConnected: boolean;
  isPaired: boolean;
  session?: TransportSessionView;
  deviceId?: string;
  discoveryId?: string;
  deviceCode?: string;
  allowFlash?: boolean;
  currentPlacement: Placement | null;
}

export function edgeLabel(edge: EdgeDirection, t: Dictionary): string {
  switch (edge) {
    case "top":
      return t.workspace.edgeTop;
    case "bottom":
      return t.workspace.edgeBottom;
    case "left":
      return t.workspace.edgeLeft;
    default:
      return t.workspace.edgeRight;
  }
}

/** The first edge, top, bottom, left, right, whose live slots hold the device. */
export function findCurrentPlacement(live: TopologySlots, record: DeviceKeys, t: Dictionary): Placement | null {
  const edge = SLOT_EDGE_ORDER.find((e) => live[e].some((slot) => isSameDevice(slot, record)));
  return edge ? { direction: edge, label: edgeLabel(edge, t) } : null;
}

export interface CandidateInputs {
  sessions: readonly TransportSessionView[];
  scanned: readonly DiscoveredDevice[];
  /** Mock devices of the development switch; appended unless a scanned device has their id or code. */
  mocks: readonly DiscoveredDevice[];
  live: TopologySlots;
  pairing: PairingStatus | null;
  t: Dictionary;
}

const opt = (value: string | null | undefined): string | undefined => value || undefined;

/**
 * The trusted device that vouches for a scanned device: one whose id is the device's own
 * announced id or the remote id of its pairing session. Names are never trusted: any host on
 * the network may announce any name.
 */
export function trustedDeviceFor(device: DiscoveredDevice, pairing: PairingStatus | null): string | undefined {
  const trusted = pairing?.trustedDevices ?? [];
  const session = pairing?.sessions.find((s) => s.discoveryId === device.id);
  const ids = [session?.remoteDeviceId, device.deviceId].filter((id): id is string => !!id);
  return trusted.find((td) => ids.includes(td.deviceId))?.deviceId;
}

export function candidateDevices({ sessions, scanned, mocks, live, pairing, t }: CandidateInputs): PickerCandidate[] {
  const list: PickerCandidate[] = sessions.map((session) => {
    const authenticated = session.state === TransportSessionState.Authenticated;
    const platform = session.remoteRuntime?.platform;
    const entry: PickerCandidate = {
      id: session.sessionId,
      name: session.remoteName || t.workspace.pairedComputer,
      platform: typeof platform === "string" && platform.toLowerCase().includes("mac") ? "macos" : "windows",
      statusLabel: authenticated ? t.matrix.statusReadySlot : t.matrix.statusConnecting,
      isOnline: true,
      isConnected: authenticated,
      isPaired: false,
      session,
      currentPlacement: findCurrentPlacement(
        live,
        { sessionId: session.sessionId, deviceId: session.remoteDeviceId, discoveryId: session.discoveryId },
        t,
      ),
    };
    const deviceId = opt(session.remoteDeviceId);
    if (deviceId) entry.deviceId = deviceId;
    const discoveryId = opt(session.discoveryId);
    if (discoveryId) entry.discoveryId = discoveryId;
    return entry;
  });

  const extra = mocks.filter(
    (m) => !scanned.some((d) => d.id === m.id || (!!d.deviceCode && d.deviceCode === m.deviceCode)),
  );
  for (const d of [...scanned, ...extra]) {
    const existing = list.find((entry) => isSameDevice(entry, { id: d.id, discoveryId: d.id }));
    if (existing) {
      existing.discoveryId ??= d.id;
      if (existing.deviceCode === undefined && d.deviceCode) existing.deviceCode = d.deviceCode;
      if (existing.deviceId === undefined && d.deviceId) existing.deviceId = d.deviceId;
      if (existing.allowFlash === undefined) existing.allowFlash = d.allowFlash;
      continue;
    }
    const trustedId = trustedDeviceFor(d, pairing);
    const isPaired = d.paired || !!trustedId;
    const slotId = SLOT_EDGE_ORDER.flatMap((e) => live[e]).find((slot) => slot.discoveryId === d.id)?.deviceId;
    const entry: PickerCandidate = {
      id: d.id,
      name: d.name,
      platform: d.platform === "macos" ? "macos" : "windows",
      statusLabel: isPaired ? t.matrix.statusPaired : t.matrix.statusOnlineLan,
      isOnline: true,
      isConnected: false,
      isPaired,
      discoveryId: d.id,
      allowFlash: d.allowFlash,
      currentPlacement: findCurrentPlacement(live, { discoveryId: d.id }, t),
    };
    const deviceId = trustedId ?? slotId ?? opt(d.deviceId);
    if (deviceId) entry.deviceId = deviceId;
    if (d.deviceCode) entry.deviceCode = d.deviceCode;
    list.push(entry);
  }
  return list;
}

/** Entries whose name holds the query (any case) or whose digits-only code holds it as typed. */
export function filterCandidates(list: readonly PickerCandidate[], search: string): PickerCandidate[] {
  const query = search.trim().toLowerCase();
  if (!query) return [...list];
  return list.filter((c) => c.name.toLowerCase().includes(query) || (!!c.deviceCode && c.deviceCode.includes(query)));
}

const ERROR_TEXT_RULES: ReadonlyArray<[string[], PairingRejectCode]> = [
  [["不允许闪连"], "flash_connect_disallowed"],
  [["配对码", "PIN"], "device_code_mismatch"],
  [["超时"], "timeout"],
  [["过多"], "busy"],
  [["拒绝"], "peer_rejected"],
  [["取消", "关闭"], "connection_closed"],
  [["本机"], "self_identity"],
];

/** The message of a failed pairing: its reject code, else the core's error text, else unknown. */
export function getPairingErrorMessage(session: PairingSessionView | null | undefined, t: Dictionary): string {
  const texts = t.pairingErrors as Record<string, string>;
  if (!session) return t.pairingErrors.unknown;
  if (session.errorCode && Object.prototype.hasOwnProperty.call(texts, session.errorCode)) {
    return texts[session.errorCode]!;
  }
  const error = session.error;
  if (error) {
    const rule = ERROR_TEXT_RULES.find(([needles]) => needles.some((n) => error.includes(n)));
    if (rule) return texts[rule[1]]!;
  }
  return t.pairingErrors.unknown;
}

/** A device code reduced to digits, or undefined when none is left. */
export function codeDigits(code: string | null | undefined): string | undefined {
  const digits = normalizeDeviceCode(code ?? "");
  return digits || undefined;
}
