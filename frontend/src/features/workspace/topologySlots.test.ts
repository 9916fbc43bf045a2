import { afterEach, describe, expect, it, vi } from "vitest";
import { loadSavedTopologySlots, TOPOLOGY_SLOTS_STORAGE_KEY, type TopologySlot } from "./topologySlots";

const slot = (id: string): TopologySlot => ({ id, name: id, platform: "macos", isConnected: false, direction: "top" });
const empty = { top: [], bottom: [], left: [], right: [] };

afterEach(() => {
  window.localStorage.clear();
  vi.restoreAllMocks();
});

describe("loadSavedTopologySlots", () => {
  it.each<[string, string | null, unknown, string | null]>([
    ["nothing stored", null, empty, null],
    ["not JSON", "{top:", empty, "{top:"],
    ["a JSON array", "[1,2]", empty, "[1,2]"],
    [
      "five top entries and a string left edge",
      JSON.stringify({ top: ["a", "b", "c", "d", "e"].map(slot), left: "x" }),
      { ...empty, top: ["a", "b", "c", "d"].map(slot) },
      JSON.stringify({ ...empty, top: ["a", "b", "c", "d"].map(slot) }),
    ],
    [
      "a null entry is dropped, objects stay as stored",
      JSON.stringify({ right: [null, { id: "r" }, 7] }),
      { ...empty, right: [{ id: "r" }] },
      JSON.stringify({ right: [null, { id: "r" }, 7] }),
    ],
  ])("%s", (_name, stored, expected, storedAfter) => {
    if (stored !== null) window.localStorage.setItem(TOPOLOGY_SLOTS_STORAGE_KEY, stored);
    expect(loadSavedTopologySlots()).toEqual(expected);
    expect(window.localStorage.getItem(TOPOLOGY_SLOTS_STORAGE_KEY)).toBe(storedAfter);
  });

  it("falls back to empty edges when storage throws", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(loadSavedTopologySlots()).toEqual(empty);
  });
});
