import { describe, expect, it } from "vitest";
import { webSharingStatus } from "../../bridge/commands";
import type { DiscoveredDevice, SharingStatus } from "../../shared/types";
import { removalPlan, slotCardState, slotConnectAction } from "./slotActions";
import type { TopologySlot } from "./topologySlots";

const slot = (over: Partial<TopologySlot> = {}): TopologySlot => ({
  id: "slot",
  name: "Peer",
  platform: "macos",
  isConnected: false,
  direction: "left",
  ...over,
});
const sharing = (over: Partial<SharingStatus> = {}): SharingStatus => ({ ...webSharingStatus, ...over });

describe("slotCardState", () => {
  it.each<[string, Partial<TopologySlot>, SharingStatus | null, unknown]>([
    ["pending", {}, null, { activelyControlled: false, armed: false, linked: false }],
    ["connected, not in the core's layout", { isConnected: true, sessionId: "s", deviceId: "mq-a" }, sharing(), { armed: false, linked: true }],
    ["connected and in the layout", { isConnected: true, sessionId: "s", deviceId: "mq-a" }, sharing({ configuredDeviceIds: ["mq-a"] }), { armed: true }],
    ["in the layout but not connected is not armed", { deviceId: "mq-a" }, sharing({ configuredDeviceIds: ["mq-a"] }), { armed: false, linked: false }],
    ["driven now", { sessionId: "s" }, sharing({ active: true, sessionId: "s" }), { activelyControlled: true, linked: true }],
    ["another session is driven", { sessionId: "s" }, sharing({ active: true, sessionId: "t" }), { activelyControlled: false }],
  ])("%s", (_name, over, status, expected) => {
    expect(slotCardState(slot(over), status)).toMatchObject(expected as object);
  });
});

describe("slotConnectAction", () => {
  const found = (over: Partial<DiscoveredDevice>) => [{ id: "d1", deviceCode: "123456789", allowFlash: true, ...over } as DiscoveredDevice];
  it.each<[string, Partial<TopologySlot>, DiscoveredDevice[], unknown]>([
    ["a trusted slot connects", { deviceId: "mq-t", discoveryId: "d1" }, [], { kind: "connect" }],
    ["a slot whose scanned device is trusted connects", { discoveryId: "d1" }, found({ deviceId: "mq-t" }), { kind: "connect" }],
    ["an untrusted device pairs with its scanned code", { discoveryId: "d1" }, found({}), { kind: "pair", code: "123456789" }],
    ["an untrusted device refusing flash connect is refused", { discoveryId: "d1" }, found({ allowFlash: false }), { kind: "flashRefused" }],
    ["a device not scanned pairs without a code", { discoveryId: "d9" }, found({}), { kind: "pair", code: undefined }],
  ])("%s", (_name, over, scanned, expected) => {
    expect(slotConnectAction(slot(over), scanned, new Set(["mq-t"]))).toEqual(expected);
  });
});

describe("removalPlan", () => {
  it.each<[string, Partial<TopologySlot>, SharingStatus | null, unknown]>([
    [
      "a connected slot being driven through its edge",
      { sessionId: "s", deviceId: "mq-a" },
      sharing({ edgeArmed: true, sessionId: "s" }),
      { dismissSessionId: "s", disconnectSessionId: "s", stopControl: true, disconnectDevice: true, deleteDeviceId: "mq-a" },
    ],
    [
      "another session is armed",
      { sessionId: "s", deviceId: "mq-a" },
      sharing({ edgeArmed: true, sessionId: "t" }),
      { dismissSessionId: "s", disconnectSessionId: "s", stopControl: false, disconnectDevice: true, deleteDeviceId: "mq-a" },
    ],
    ["a slot without session or trust", {}, null, { stopControl: false, disconnectDevice: true }],
    ["a mock device is only dismissed", { id: "mock-dev-0001", sessionId: "s", deviceId: "mock-uuid-0001" }, sharing({ edgeArmed: true, sessionId: "s" }), { dismissSessionId: "s", stopControl: false, disconnectDevice: false }],
  ])("%s", (_name, over, status, expected) => {
    expect(removalPlan(slot(over), status)).toEqual(expected);
  });
});
