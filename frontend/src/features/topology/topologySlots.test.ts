import { afterEach, describe, expect, it, vi } from "vitest";
import {
  getDevicePreferredDirection,
  isSameDevice,
  loadSavedTopologySlots,
  moveSlot,
  placeSlot,
  removeDeviceFromAllSlots,
  saveDevicePreferredDirection,
  swapWithinEdge,
  TOPOLOGY_PREFERRED_DIR_KEY,
  TOPOLOGY_SLOTS_STORAGE_KEY,
  type TopologySlot,
} from "./topologySlots";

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

describe("isSameDevice", () => {
  it.each<[string, object | null | undefined, object | null | undefined, boolean]>([
    ["different device ids, same discovery id", { deviceId: "mq-a", discoveryId: "d1" }, { deviceId: "mq-b", discoveryId: "d1" }, true],
    ["same session id", { sessionId: "s1" }, { sessionId: "s1", id: "x" }, true],
    ["same slot id", { id: "k" }, { id: "k" }, true],
    ["only the name is shared", { name: "Mac", deviceId: "mq-a" }, { name: "Mac", deviceId: "mq-b" }, false],
    ["an id field never matches another field", { id: "d1" }, { discoveryId: "d1" }, false],
    ["empty values are not identifiers", { deviceId: "", discoveryId: "" }, { deviceId: "", discoveryId: "" }, false],
    ["a missing record", null, { id: "k" }, false],
    ["a missing second record", { id: "k" }, undefined, false],
  ])("%s", (_name, a, b, same) => {
    expect(isSameDevice(a as never, b as never)).toBe(same);
  });
});

describe("placeSlot", () => {
  const at = (id: string, direction: TopologySlot["direction"], extra: Partial<TopologySlot> = {}): TopologySlot => ({
    ...slot(id),
    direction,
    ...extra,
  });

  it("moves the device: removed from every edge, appended to the target", () => {
    const map = { ...empty, top: [at("a", "top"), at("b", "top")], left: [at("c", "left")] };
    const next = placeSlot(map, at("x", "left", { discoveryId: "dx", id: "a" }));
    expect(next.top.map((s) => s.id)).toEqual(["b"]);
    expect(next.left.map((s) => s.id)).toEqual(["c", "a"]);
    expect(removeDeviceFromAllSlots(map, { id: "c" }).left).toEqual([]);
  });

  it("keeps the map when the target edge is full without the device", () => {
    const map = { ...empty, top: ["a", "b", "c", "d"].map((id) => at(id, "top")) };
    expect(placeSlot(map, at("e", "top"))).toBe(map);
    // The device itself on a full edge goes to its end.
    expect(placeSlot(map, at("a", "top")).top.map((s) => s.id)).toEqual(["b", "c", "d", "a"]);
  });
});

describe("remembered edges", () => {
  it.each<[string, string | null, string, string | null]>([
    ["a saved edge, any case and spaces", JSON.stringify({ "mq-a": "left" }), "  MQ-A ", "left"],
    ["a blank identifier", JSON.stringify({ "": "left" }), "  ", null],
    ["a value that is no edge", JSON.stringify({ "mq-a": "middle" }), "mq-a", null],
    ["text that is not JSON", "{oops", "mq-a", null],
    ["nothing stored", null, "mq-a", null],
  ])("%s", (_name, stored, identifier, expected) => {
    if (stored !== null) window.localStorage.setItem(TOPOLOGY_PREFERRED_DIR_KEY, stored);
    expect(getDevicePreferredDirection(identifier)).toBe(expected);
  });

  it("saves under the trimmed lower-case key, keeps other entries, ignores blank ids", () => {
    window.localStorage.setItem(TOPOLOGY_PREFERRED_DIR_KEY, JSON.stringify({ other: "top" }));
    saveDevicePreferredDirection(" Studio ", "right");
    saveDevicePreferredDirection("", "left");
    expect(JSON.parse(window.localStorage.getItem(TOPOLOGY_PREFERRED_DIR_KEY)!)).toEqual({ other: "top", studio: "right" });
  });
});

describe("moving along and between edges", () => {
  const on = (id: string, direction: TopologySlot["direction"], over: Partial<TopologySlot> = {}): TopologySlot => ({
    ...slot(id),
    direction,
    ...over,
  });

  it("a moved slot keeps its stored record, not the live one, and goes to the end of the edge", () => {
    const stored = on("a", "top", { sessionId: "old", isConnected: false });
    const map = { ...empty, top: [stored], left: [on("l", "left")] };
    const liveRecord = { ...stored, sessionId: "s-live", isConnected: true };
    expect(moveSlot(map, liveRecord, "left")).toEqual({ ...empty, left: [on("l", "left"), { ...stored, direction: "left" }] });
  });

  it("a full edge takes no moved slot", () => {
    const map = { ...empty, top: [on("a", "top")], left: ["1", "2", "3", "4"].map((id) => on(id, "left")) };
    expect(moveSlot(map, on("a", "top"), "left")).toBe(map);
  });

  it.each<[string, string, -1 | 1, string[]]>([
    ["forward", "a", 1, ["b", "a", "c"]],
    ["back", "c", -1, ["a", "c", "b"]],
    ["past the start", "a", -1, ["a", "b", "c"]],
    ["past the end", "c", 1, ["a", "b", "c"]],
    ["an unknown slot", "x", 1, ["a", "b", "c"]],
  ])("swapping %s", (_name, id, offset, order) => {
    const map = { ...empty, bottom: ["a", "b", "c"].map((s) => on(s, "bottom")) };
    expect(swapWithinEdge(map, "bottom", id, offset).bottom.map((s) => s.id)).toEqual(order);
  });
});
