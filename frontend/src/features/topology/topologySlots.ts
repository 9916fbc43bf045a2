// The slot map: devices the user placed along the four edges of this screen, as stored in local
// storage, and the edge remembered for each device. Loading is forgiving: whatever does not fit
// the shape falls back to empty edges.
import { DEFAULT_DEVICES_PER_SIDE, EdgeDirection } from "../../shared/types";

/** One placed device. */
export interface TopologySlot {
  id: string;
  name: string;
  platform: "macos" | "windows" | "linux" | "unknown";
  /** transport session id (32 hex digits) */
  sessionId?: string;
  /** trusted device id ("mq-" and 32 hex digits) */
  deviceId?: string;
  /** discovery id of the device on the local network */
  discoveryId?: string;
  isConnected: boolean;
  direction: EdgeDirection;
}

/** Edge name -> slots along it; index 0 is the leftmost (top, bottom) or topmost (left, right). */
export type TopologySlots = Record<EdgeDirection, TopologySlot[]>;

export const TOPOLOGY_SLOTS_STORAGE_KEY = "marlune_topology_slots_v2";
export const TOPOLOGY_PREFERRED_DIR_KEY = "marlune_topology_preferred_positions";

const EDGES: readonly EdgeDirection[] = ["top", "bottom", "left", "right"];

export function emptyTopologySlots(): TopologySlots {
  return { top: [], bottom: [], left: [], right: [] };
}

/**
 * The stored slot map. Each edge keeps its first four entries; an edge that is not an array is
 * empty, and an entry that is not an object is dropped (one such entry would otherwise break
 * every reader on every start). Entries are taken as stored otherwise. When an edge had to be
 * cut to four, the cut map is written back at once.
 */
export function loadSavedTopologySlots(): TopologySlots {
  const slots = emptyTopologySlots();
  let text: string | null;
  try {
    text = window.localStorage.getItem(TOPOLOGY_SLOTS_STORAGE_KEY);
  } catch {
    return slots;
  }
  if (!text) return slots;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return slots;
  }
  if (typeof parsed !== "object" || parsed === null) return slots;
  let cut = false;
  for (const edge of EDGES) {
    const list: unknown = (parsed as Record<string, unknown>)[edge];
    if (!Array.isArray(list)) continue;
    if (list.length > DEFAULT_DEVICES_PER_SIDE) cut = true;
    slots[edge] = list
      .slice(0, DEFAULT_DEVICES_PER_SIDE)
      .filter((entry): entry is TopologySlot => typeof entry === "object" && entry !== null && !Array.isArray(entry));
  }
  if (cut) {
    try {
      window.localStorage.setItem(TOPOLOGY_SLOTS_STORAGE_KEY, JSON.stringify(slots));
    } catch {
      // The cut map is still used for this run.
    }
  }
  return slots;
}

/** Every slot of the map, edges in the order top, bottom, left, right. */
export function allSlots(slots: TopologySlots): TopologySlot[] {
  return EDGES.flatMap((edge) => slots[edge]);
}

/** The identifying fields that isSameDevice compares; names are never compared. */
export interface DeviceKeys {
  id?: string | null;
  sessionId?: string | null;
  deviceId?: string | null;
  discoveryId?: string | null;
}

const KEY_FIELDS = ["deviceId", "sessionId", "discoveryId", "id"] as const;

/** Two records denote one device when any identifier is set in both and equal. */
export function isSameDevice(a: DeviceKeys | null | undefined, b: DeviceKeys | null | undefined): boolean {
  if (!a || !b) return false;
  return KEY_FIELDS.some((field) => {
    const x = a[field];
    return !!x && x === b[field];
  });
}

/** A new map without any entry that is the same device as target. */
export function removeDeviceFromAllSlots(slots: TopologySlots, target: DeviceKeys): TopologySlots {
  const out = emptyTopologySlots();
  for (const edge of EDGES) out[edge] = slots[edge].filter((slot) => !isSameDevice(slot, target));
  return out;
}

/**
 * Places slot at the end of its edge after removing the same device from every edge. When the
 * edge is full once the device is out, the map is returned unchanged.
 */
export function placeSlot(slots: TopologySlots, slot: TopologySlot): TopologySlots {
  const without = removeDeviceFromAllSlots(slots, slot);
  if (without[slot.direction].length >= DEFAULT_DEVICES_PER_SIDE) return slots;
  without[slot.direction] = [...without[slot.direction], slot];
  return without;
}

/**
 * Moves a dragged slot to the end of another edge, keeping the stored record (not the live one)
 * with its new edge. When the edge is full once the device is out, the map is returned unchanged.
 */
export function moveSlot(slots: TopologySlots, slot: TopologySlot, target: EdgeDirection): TopologySlots {
  const stored = allSlots(slots).find((s) => s.id === slot.id);
  const moved = { ...(stored ?? slot), direction: target };
  const without = removeDeviceFromAllSlots(slots, slot);
  if (without[target].length >= DEFAULT_DEVICES_PER_SIDE) return slots;
  return { ...without, [target]: [...without[target], moved] };
}

/** Swaps a slot with its neighbour along the edge (offset -1 or 1); unchanged at either end. */
export function swapWithinEdge(slots: TopologySlots, edge: EdgeDirection, slotId: string, offset: -1 | 1): TopologySlots {
  const list = slots[edge];
  const index = list.findIndex((s) => s.id === slotId);
  const next = index + offset;
  if (index < 0 || next < 0 || next >= list.length) return slots;
  const moved = [...list];
  [moved[index], moved[next]] = [moved[next]!, moved[index]!];
  return { ...slots, [edge]: moved };
}

/** Writes the whole map; a failed write is dropped. */
export function saveTopologySlots(slots: TopologySlots): void {
  try {
    window.localStorage.setItem(TOPOLOGY_SLOTS_STORAGE_KEY, JSON.stringify(slots));
  } catch {
    // The map lives on in memory.
  }
}

const EDGE_NAMES: readonly string[] = Object.values(EdgeDirection);

export function isEdgeDirection(value: unknown): value is EdgeDirection {
  return typeof value === "string" && EDGE_NAMES.includes(value);
}

function readPreferred(): Record<string, unknown> | null {
  const text = window.localStorage.getItem(TOPOLOGY_PREFERRED_DIR_KEY);
  if (!text) return null;
  const parsed: unknown = JSON.parse(text);
  return typeof parsed === "object" && parsed !== null && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : null;
}

/** The edge remembered for a device name or id; null when none or not an edge name. */
export function getDevicePreferredDirection(identifier: string | null | undefined): EdgeDirection | null {
  const key = identifier?.trim().toLowerCase();
  if (!key) return null;
  try {
    const value = readPreferred()?.[key];
    return isEdgeDirection(value) ? value : null;
  } catch {
    return null;
  }
}

/** Remembers the edge of a device under one of its names or ids; failures are ignored. */
export function saveDevicePreferredDirection(identifier: string | null | undefined, direction: EdgeDirection): void {
  const key = identifier?.trim().toLowerCase();
  if (!key) return;
  try {
    const map = readPreferred() ?? {};
    map[key] = direction;
    window.localStorage.setItem(TOPOLOGY_PREFERRED_DIR_KEY, JSON.stringify(map));
  } catch {
    // Not remembered; placement falls back to its other rules.
  }
}

/** Remembers one edge under every identifier given. */
export function rememberEdge(direction: EdgeDirection, ...identifiers: Array<string | null | undefined>): void {
  for (const identifier of identifiers) saveDevicePreferredDirection(identifier, direction);
}
