import { describe, expect, it } from "vitest";
import { en } from "../../i18n/en";
import { zh } from "../../i18n/zh";
import type { DiscoveredDevice, PairingSessionView, PairingStatus, TransportSessionView } from "../../shared/types";
import { candidateDevices, filterCandidates, findCurrentPlacement, getPairingErrorMessage, type PickerCandidate } from "./candidates";
import { generateMockDevices } from "./mockDevices";
import { emptyTopologySlots, type TopologySlots } from "./topologySlots";

const device = (id: string, over: Partial<DiscoveredDevice> = {}): DiscoveredDevice => ({
  id,
  name: `Host ${id}`,
  addresses: [],
  platform: "linux",
  pairingReady: true,
  paired: false,
  deviceId: null,
  deviceCode: null,
  allowFlash: true,
  ...over,
});
const pairing = (trusted: string[], sessions: Partial<PairingSessionView>[] = []): PairingStatus => ({
  listenerReady: true,
  listenerError: null,
  sessions: sessions.map((s, i) => ({ sessionId: `p${i}`, direction: "outgoing", state: "connecting", ...s })),
  trustedDevices: trusted.map((deviceId) => ({ deviceId, displayName: `Name of ${deviceId}` })),
});
const session = (id: string, over: Partial<TransportSessionView> = {}): TransportSessionView => ({
  sessionId: id,
  direction: "outgoing",
  state: "authenticated",
  ...over,
});
const build = (over: { sessions?: TransportSessionView[]; scanned?: DiscoveredDevice[]; mocks?: DiscoveredDevice[]; live?: TopologySlots; pairing?: PairingStatus | null }) =>
  candidateDevices({
    sessions: over.sessions ?? [],
    scanned: over.scanned ?? [],
    mocks: over.mocks ?? [],
    live: over.live ?? emptyTopologySlots(),
    pairing: over.pairing ?? null,
    t: en,
  });

describe("candidateDevices", () => {
  it("lists sessions first and fills their missing fields from the scanned device", () => {
    const list = build({
      sessions: [
        session("s1", { discoveryId: "d1", remoteDeviceId: "mq-1", remoteName: null, remoteRuntime: { platform: "macos" } }),
        session("s2", { state: "connecting" }),
      ],
      scanned: [device("d1", { deviceId: "mq-other", deviceCode: "123456789", allowFlash: false }), device("d3")],
    });
    expect(list.map((c) => c.id)).toEqual(["s1", "s2", "d3"]);
    expect(list[0]).toMatchObject({
      name: "Paired Computer",
      platform: "macos",
      statusLabel: "Ready",
      isConnected: true,
      deviceId: "mq-1",
      discoveryId: "d1",
      deviceCode: "123456789",
      allowFlash: false,
    });
    expect(list[1]).toMatchObject({ platform: "windows", statusLabel: "Connecting", isConnected: false });
  });

  // [name, scanned device, pairing, paired, device id]
  it.each<[string, DiscoveredDevice, PairingStatus | null, boolean, string | undefined]>([
    ["announced as paired", device("d", { paired: true }), null, true, undefined],
    ["its own id is trusted", device("d", { deviceId: "mq-a" }), pairing(["mq-a"]), true, "mq-a"],
    [
      "its pairing session's remote id is trusted",
      device("d", { deviceId: "mq-claimed" }),
      pairing(["mq-real"], [{ discoveryId: "d", remoteDeviceId: "mq-real" }]),
      true,
      "mq-real",
    ],
    ["a trusted name alone stays untrusted", device("d", { name: "Name of mq-a" }), pairing(["mq-a"]), false, undefined],
    ["an untrusted announced id is carried along", device("d", { deviceId: "mq-b" }), pairing(["mq-a"]), false, "mq-b"],
  ])("a scanned device %s", (_name, d, p, paired, deviceId) => {
    const [c] = build({ scanned: [d], pairing: p });
    expect(c!.isPaired).toBe(paired);
    expect(c!.statusLabel).toBe(paired ? "Paired" : "LAN Online");
    expect(c!.deviceId).toBe(deviceId);
  });

  it("takes a placed slot's device id and placement for a scanned device", () => {
    const live = { ...emptyTopologySlots(), left: [{ id: "k", name: "k", platform: "linux" as const, isConnected: false, direction: "left" as const, discoveryId: "d", deviceId: "mq-slot" }] };
    const [c] = build({ scanned: [device("d")], live });
    expect(c).toMatchObject({ deviceId: "mq-slot", currentPlacement: { direction: "left", label: "Left" } });
  });

  it("appends mock devices unless a scanned device has their id or code", () => {
    const mocks = generateMockDevices(3);
    const list = build({ scanned: [device("mock-dev-0001"), device("x", { deviceCode: "800000002" })], mocks });
    expect(list.map((c) => c.id)).toEqual(["mock-dev-0001", "x", "mock-dev-0003"]);
  });
});

describe("filterCandidates", () => {
  const list = [
    { name: "Studio Mac", deviceCode: "123456789" },
    { name: "Lab PC", deviceCode: "987654321" },
    { name: "Nameless 456" },
  ] as PickerCandidate[];
  it.each<[string, string, string[]]>([
    ["an empty query keeps all", "   ", ["Studio Mac", "Lab PC", "Nameless 456"]],
    ["part of a name in any case", "  sTuDiO ", ["Studio Mac"]],
    ["digits of a code", "456", ["Studio Mac", "Nameless 456"]],
    ["a dash never matches a code", "123-456", []],
    ["a space inside never matches a code", "123 456", []],
  ])("%s", (_name, query, names) => {
    expect(filterCandidates(list, query).map((c) => c.name)).toEqual(names);
  });
});

describe("findCurrentPlacement", () => {
  it("gives the first edge in the order top, bottom, left, right, in the dictionary's words", () => {
    const s = (direction: "left" | "bottom") => ({ id: "k", name: "k", platform: "linux" as const, isConnected: false, direction, discoveryId: "d" });
    const live = { ...emptyTopologySlots(), left: [s("left")], bottom: [s("bottom")] };
    expect(findCurrentPlacement(live, { discoveryId: "d" }, en)).toEqual({ direction: "bottom", label: "Bottom" });
    expect(findCurrentPlacement(live, { discoveryId: "d" }, zh)?.label).toBe(zh.workspace.edgeBottom);
    expect(findCurrentPlacement(live, { discoveryId: "other" }, en)).toBeNull();
  });
});

describe("getPairingErrorMessage", () => {
  const failed = (over: Partial<PairingSessionView>): PairingSessionView => ({ sessionId: "p", direction: "outgoing", state: "rejected", ...over });
  it.each<[string, PairingSessionView | null, string]>([
    ["no session", null, "unknown"],
    ["a reject code wins over the text", failed({ errorCode: "peer_rejected", error: "超时" }), "peer_rejected"],
    ["an unknown code falls to the text", failed({ errorCode: "odd" as never, error: "对方拒绝了" }), "peer_rejected"],
    ["flash connect before pairing code", failed({ error: "对方不允许闪连，配对码无效" }), "flash_connect_disallowed"],
    ["pairing code", failed({ error: "配对码错误" }), "device_code_mismatch"],
    ["PIN", failed({ error: "bad PIN" }), "device_code_mismatch"],
    ["timed out before rejected", failed({ error: "确认超时，已拒绝" }), "timeout"],
    ["too many", failed({ error: "请求过多" }), "busy"],
    ["rejected before cancelled", failed({ error: "拒绝并取消" }), "peer_rejected"],
    ["cancelled", failed({ error: "已取消" }), "connection_closed"],
    ["closed", failed({ error: "连接关闭" }), "connection_closed"],
    ["this machine", failed({ error: "不能与本机配对" }), "self_identity"],
    ["neither code nor a known text", failed({ error: "boom" }), "unknown"],
  ])("%s", (_name, s, key) => {
    expect(getPairingErrorMessage(s, en)).toBe(en.pairingErrors[key as keyof typeof en.pairingErrors]);
  });
});
