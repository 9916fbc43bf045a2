import { describe, expect, it } from "vitest";
import { webSharingStatus } from "../../bridge/commands";
import { en } from "../../i18n/en";
import type { EdgeDirection, SharingStatus } from "../../shared/types";
import { edgeView, hostStatusText, statusCapsule, type EdgeViewInputs } from "./stage";
import { emptyTopologySlots, type TopologySlot, type TopologySlots } from "./topologySlots";

const slots = (edge: EdgeDirection, n: number): TopologySlot[] =>
  Array.from({ length: n }, (_, i) => ({ id: `${edge}${i}`, name: "", platform: "unknown", isConnected: false, direction: edge }));
const live: TopologySlots = { ...emptyTopologySlots(), top: slots("top", 2), left: slots("left", 4), right: slots("right", 1) };
const sharing = (over: Partial<SharingStatus>): SharingStatus => ({ ...webSharingStatus, ...over });

describe("edgeView", () => {
  it.each<[string, EdgeDirection, Partial<EdgeViewInputs>, unknown]>([
    ["an empty edge is laid out for one card", "bottom", {}, { controller: false, dropAvailable: false, locked: false, count: 1 }],
    ["an edge with two", "top", {}, { count: 2 }],
    ["a drag from elsewhere adds a drop zone", "top", { dragSource: "right" }, { dropAvailable: true, locked: false, count: 3 }],
    ["a full edge is locked while a card is dragged", "left", { dragSource: "right" }, { dropAvailable: false, locked: true, count: 4 }],
    ["the edge the card comes from takes no drop", "right", { dragSource: "right" }, { dropAvailable: false, locked: false, count: 1 }],
    ["the controller's card replaces a full edge", "left", { controllerEdge: "left", dragSource: "top" }, { controller: true, dropAvailable: true, count: 1 }],
  ])("%s", (_name, edge, over, expected) => {
    expect(edgeView(edge, { live, controllerEdge: null, dragSource: null, ...over })).toMatchObject(expected as object);
  });
});

describe("host status and capsule", () => {
  it.each<[string, SharingStatus | null, boolean, string]>([
    ["at rest", null, false, "Ready · Click around to add computers"],
    ["armed", sharing({ edgeArmed: true }), false, "Controlling · Edge transit ready"],
    ["controlled", null, true, "Under control · Real-time keyboard and mouse streaming"],
    ["a transition wins", sharing({ phase: "returning", edgeArmed: true }), true, "Returning · Waiting for peer release"],
  ])("%s", (_name, status, controlled, text) => {
    expect(hostStatusText(status, controlled, en)).toBe(text);
  });

  it.each<[string, SharingStatus | null, boolean, boolean, unknown]>([
    ["nothing goes on", null, false, false, null],
    ["the banner shows", sharing({ active: true }), false, true, null],
    ["controlling", sharing({ active: true }), false, false, { className: "receiver-hotkey-capsule receiver-hotkey-capsule--controlling", text: en.matrix.controllingHotkey }],
    ["controlled", null, true, false, { className: "receiver-hotkey-capsule receiver-hotkey-capsule--controlled", text: en.matrix.escExitHint }],
    ["entering", sharing({ phase: "entering" }), false, false, { className: "receiver-hotkey-capsule", text: en.matrix.statusEntering }],
  ])("capsule: %s", (_name, status, controlled, banner, expected) => {
    expect(statusCapsule(status, controlled, banner, en)).toEqual(expected);
  });
});
