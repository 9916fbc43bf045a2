import { describe, expect, it } from "vitest";
import { en } from "../../i18n/en";
import type { DiscoveredDevice, EdgeDirection, PairingStatus, TransportSessionView } from "../../shared/types";
import type { PickerCandidate } from "./candidates";
import { planManualAdd, planPick, type ManualAddContext, type PickContext } from "./pickerActions";
import { emptyTopologySlots, type TopologySlot, type TopologySlots } from "./topologySlots";

const NOW = 1_700_000_000_000;
const slot = (id: string, direction: EdgeDirection, over: Partial<TopologySlot> = {}): TopologySlot => ({
  id,
  name: id,
  platform: "unknown",
  isConnected: false,
  direction,
  ...over,
});
const fullLeft = (): TopologySlots => ({ ...emptyTopologySlots(), left: ["a", "b", "c", "d"].map((id) => slot(id, "left")) });
const candidate = (over: Partial<PickerCandidate> = {}): PickerCandidate => ({
  id: "disc-x",
  name: "Host X",
  platform: "windows",
  statusLabel: "",
  isOnline: true,
  isConnected: false,
  isPaired: false,
  discoveryId: "disc-x",
  currentPlacement: null,
  ...over,
});
const authenticated: TransportSessionView = { sessionId: "s1", direction: "outgoing", state: "authenticated", remoteDeviceId: "mq-x" };
const pairing = (sessions: PairingStatus["sessions"] = []): PairingStatus => ({
  listenerReady: true,
  listenerError: null,
  sessions,
  trustedDevices: [{ deviceId: "mq-x", displayName: "X" }],
});
const ctx = (over: Partial<PickContext> = {}): PickContext => ({
  edge: "left",
  live: emptyTopologySlots(),
  trustedDeviceIds: new Set(["mq-x"]),
  pairing: pairing(),
  now: NOW,
  ...over,
});

describe("planPick", () => {
  it.each<[string, PickerCandidate, Partial<PickContext>, unknown]>([
    ["already on this edge", candidate({ currentPlacement: { direction: "left", label: "" } }), {}, { kind: "stay" }],
    ["the edge is full", candidate(), { live: fullLeft() }, { kind: "sideFull" }],
    ["untrusted and refusing flash connect", candidate({ allowFlash: false }), {}, { kind: "flashRefused" }],
  ])("%s", (_name, c, over, plan) => {
    expect(planPick(c, ctx(over))).toEqual(plan);
  });

  it("a full edge still takes a device that is one of its four", () => {
    const live = fullLeft();
    const plan = planPick(candidate({ id: "a", discoveryId: "a", isPaired: true }), ctx({ live }));
    expect(plan.kind).toBe("place");
  });

  it("an untrusted device pairs with its code; ended pairings of it are no answer", () => {
    const ended = { sessionId: "old", direction: "outgoing", state: "failed", discoveryId: "disc-x" } as const;
    const plan = planPick(candidate({ deviceCode: "123-456-789" }), ctx({ pairing: pairing([ended]), edge: "top" }));
    expect(plan).toEqual({
      kind: "pair",
      code: "123456789",
      target: { discoveryId: "disc-x", name: "Host X", platform: "windows", direction: "top", createdAt: NOW, staleSessionIds: ["old"] },
    });
    expect(planPick(candidate(), ctx())).toMatchObject({ kind: "pair", code: undefined });
  });

  it.each<[string, PickerCandidate, unknown]>([
    [
      "a trusted scanned device is placed and connected",
      candidate({ deviceId: "mq-x" }),
      {
        slot: { id: "disc-x", name: "Host X", platform: "windows", isConnected: false, direction: "left", deviceId: "mq-x", discoveryId: "disc-x" },
        remember: ["Host X", "mq-x", "disc-x"],
        connect: "disc-x",
      },
    ],
    [
      "an authenticated session is placed under its session id and not connected again",
      candidate({ id: "s1", discoveryId: undefined, session: authenticated, isConnected: true, deviceId: "mq-x" }),
      {
        slot: { id: "s1", name: "Host X", platform: "windows", isConnected: true, direction: "left", sessionId: "s1", deviceId: "mq-x", discoveryId: "s1" },
        connect: null,
      },
    ],
    [
      "a mock device is placed connected, without any call",
      candidate({ id: "mock-dev-0001", discoveryId: "mock-dev-0001" }),
      { slot: { id: "mock-dev-0001", isConnected: true }, connect: null },
    ],
  ])("%s", (_name, c, expected) => {
    expect(planPick(c, ctx())).toMatchObject({ kind: "place", ...(expected as object) });
  });

  it("a placed device without a device id lends the one its slot holds", () => {
    const live = { ...emptyTopologySlots(), top: [slot("t", "top", { discoveryId: "disc-x", deviceId: "mq-x" })] };
    expect(planPick(candidate({ isPaired: true }), ctx({ live }))).toMatchObject({ kind: "place", slot: { deviceId: "mq-x" } });
  });
});

const scanned = (id: string, over: Partial<DiscoveredDevice> = {}): DiscoveredDevice => ({
  id,
  name: `Host ${id}`,
  addresses: [],
  platform: "macos",
  pairingReady: true,
  paired: false,
  deviceId: null,
  deviceCode: null,
  allowFlash: true,
  ...over,
});
const manual = (over: Partial<ManualAddContext> = {}): ManualAddContext => ({
  ...ctx(),
  localDeviceCode: "111222333",
  candidates: [],
  scanned: [],
  t: en,
  ...over,
});

describe("planManualAdd", () => {
  it.each<[string, string, Partial<ManualAddContext>, unknown]>([
    ["too few digits", "12345678", {}, { kind: "invalid", message: "Please enter a complete 9-digit device code" }],
    ["this device's own code", "111-222-333", {}, { kind: "invalid", message: "Cannot add current device" }],
    ["a full edge", "444555666", { live: fullLeft() }, { kind: "sideFull" }],
    ["a code nobody announces", "444555666", {}, { kind: "invalid", message: en.matrix.manualAddNotFound }],
    [
      "a code only a mock device carries",
      "444555666",
      { scanned: [scanned("mock-dev-0001", { deviceCode: "444555666" })] },
      { kind: "invalid", message: en.matrix.manualAddNotFound },
    ],
    [
      "an untrusted device refusing flash connect",
      "444 555 666",
      { scanned: [scanned("d1", { deviceCode: "444555666", allowFlash: false })] },
      { kind: "flashRefused", message: "Pairing failed: Flash Connect is not allowed by the remote device" },
    ],
  ])("%s", (_name, text, over, plan) => {
    expect(planManualAdd(text, manual(over))).toEqual(plan);
  });

  it("an untrusted scanned device pairs with the typed code", () => {
    const plan = planManualAdd("444555666", manual({ scanned: [scanned("d1", { deviceCode: "444555666" })] }));
    expect(plan).toMatchObject({ kind: "pair", code: "444555666", target: { discoveryId: "d1", platform: "macos", direction: "left" } });
  });

  it("a device trusted through its pairing session is placed and connected", () => {
    const session = { sessionId: "p1", direction: "outgoing", state: "paired", discoveryId: "d1", remoteDeviceId: "mq-x" } as const;
    const plan = planManualAdd("444555666", manual({ pairing: pairing([session]), scanned: [scanned("d1", { deviceCode: "444555666" })] }));
    expect(plan).toEqual({
      kind: "place",
      slot: { id: "d1", name: "Host d1", platform: "macos", isConnected: false, direction: "left", discoveryId: "d1", deviceId: "mq-x" },
      remember: ["Host d1", "d1"],
      connect: "d1",
    });
  });

  it("the picker's list comes before the scan report, with its session", () => {
    const listed = candidate({ id: "s1", discoveryId: "disc-x", session: authenticated, isConnected: true, deviceCode: "444555666" });
    const plan = planManualAdd("444555666", manual({ candidates: [listed], scanned: [scanned("other", { deviceCode: "444555666" })] }));
    expect(plan).toMatchObject({ kind: "place", slot: { id: "s1", sessionId: "s1", discoveryId: "disc-x" }, connect: "disc-x" });
  });
});
