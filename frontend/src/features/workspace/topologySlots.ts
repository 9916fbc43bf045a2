// The slot map: devices the user placed along the four edges of this screen, as stored in local
// storage. Loading is forgiving: whatever does not fit the shape falls back to empty edges.
import { DEFAULT_DEVICES_PER_SIDE, type EdgeDirection } from "../../shared/types";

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
