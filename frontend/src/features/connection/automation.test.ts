import { afterEach, describe, expect, it, vi } from "vitest";
import type { PairingStatus, ScanReport, TransportSessionView, TransportStatus } from "../../shared/types";
import { emptyTopologySlots, type TopologySlots } from "../topology/topologySlots";
import {
  closedSessionMarks,
  createConnectionBook,
  loadUserDisconnectedDevices,
  markUserDisconnected,
  planTrustedReconnect,
  unmarkUserDisconnected,
  USER_DISCONNECTED_STORAGE_KEY,
} from "./automation";

afterEach(() => {
  window.localStorage.clear();
  vi.restoreAllMocks();
});

describe("the user-disconnected set", () => {
  it.each<[string, string | null, string[]]>([
    ["absent", null, []],
    ["not JSON", "[oops", []],
    ["not an array", '{"a":1}', []],
    ["normalised elements", '[" MQ-AA ", "Studio", 7, null]', ["mq-aa", "studio", "7", "null"]],
  ])("loads %s", (_name, stored, expected) => {
    if (stored !== null) window.localStorage.setItem(USER_DISCONNECTED_STORAGE_KEY, stored);
    expect([...loadUserDisconnectedDevices()]).toEqual(expected);
  });

  it("marks and unmarks normalised keys and saves only on a change", () => {
    const book = createConnectionBook();
    const setItem = vi.spyOn(Storage.prototype, "setItem");
    expect(markUserDisconnected(book, [" Studio ", "", null, "MQ-AA"])).toBe(true);
    expect(JSON.parse(window.localStorage.getItem(USER_DISCONNECTED_STORAGE_KEY) ?? "")).toEqual(["studio", "mq-aa"]);
    expect(markUserDisconnected(book, ["studio"])).toBe(false);
    expect(unmarkUserDisconnected(book, ["other"])).toBe(false);
    expect(setItem).toHaveBeenCalledTimes(1);
    expect(unmarkUserDisconnected(book, ["STUDIO"])).toBe(true);
    expect(JSON.parse(window.localStorage.getItem(USER_DISCONNECTED_STORAGE_KEY) ?? "")).toEqual(["mq-aa"]);
  });

  it("keeps working from memory when storage fails", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("full");
    });
    expect(loadUserDisconnectedDevices().size).toBe(0);
    const book = createConnectionBook();
    expect(markUserDisconnected(book, ["a"])).toBe(true);
    expect(book.userDisconnectedDevices.has("a")).toBe(true);
  });
});

const transport = (sessions: Partial<TransportSessionView>[]): TransportStatus => ({
  endpointReady: true,
  endpointError: null,
  udpPort: 24816,
  sessions: sessions.map((s, i) => ({ sessionId: `t${i}`, direction: "outgoing", state: "connecting", ...s })),
});

describe("closed sessions marked by a user's disconnect", () => {
  it("marks each such session once, only for the two user reasons, and not those closed before the page loaded", () => {
    const book = createConnectionBook();
    expect(closedSessionMarks(transport([{ sessionId: "old", state: "closed", closeReason: "user_disconnect", remoteDeviceId: "mq-o" }]), book)).toEqual([]);
    const status = transport([
      { sessionId: "old", state: "closed", closeReason: "user_disconnect", remoteDeviceId: "mq-o" },
      { sessionId: "a", state: "closed", closeReason: "remote_user_disconnect", remoteDeviceId: "mq-a", discoveryId: "d-a", remoteName: "A" },
      { sessionId: "b", state: "closed", closeReason: "user_disconnect", remoteDeviceId: "mq-b" },
      { sessionId: "c", state: "closed", closeReason: "heartbeat_timeout", remoteDeviceId: "mq-c" },
      { sessionId: "d", state: "failed", closeReason: "user_disconnect", remoteDeviceId: "mq-d" },
    ]);
    expect(closedSessionMarks(status, book)).toEqual(["mq-a", "d-a", "A", "mq-b"]);
    expect(closedSessionMarks(status, book)).toEqual([]);
  });
});

describe("trusted reconnect", () => {
  const NOW = 1_000_000;
  const pairing: PairingStatus = {
    listenerReady: true,
    listenerError: null,
    sessions: [],
    trustedDevices: [
      { deviceId: "mq-a", displayName: "Studio" },
      { deviceId: "mq-b", displayName: "Laptop" },
    ],
  };
  const scan = (devices: Partial<ScanReport["devices"][number]>[]): ScanReport => ({
    devices: devices.map((d) => ({
      id: "d-a",
      name: "Studio",
      addresses: ["169.254.77.2"],
      platform: "macos",
      pairingReady: true,
      paired: true,
      deviceId: "mq-a",
      allowFlash: false,
      ...d,
    })),
    scannedAtMillis: 0,
    discoveryReady: true,
    lastError: null,
    ignoredAnnouncements: 0,
  });
  const placed = (fields: Partial<TopologySlots["left"][number]>): TopologySlots => ({
    ...emptyTopologySlots(),
    left: [{ id: "s1", name: "x", platform: "macos", isConnected: false, direction: "left", ...fields }],
  });

  // [name, scan, slots, transport, user-disconnected keys, expected connect list]
  const CASES: Array<[string, ScanReport, TopologySlots, TransportStatus | null, string[], string[]]> = [
    ["placed by device id", scan([{}]), placed({ deviceId: "mq-a" }), null, [], ["d-a"]],
    ["placed by name", scan([{}]), placed({ name: " STUDIO " }), null, [], ["d-a"]],
    ["matched by deviceId under another discovery id", scan([{ id: "d-new" }]), placed({ deviceId: "mq-a", discoveryId: "d-old" }), null, [], ["d-new"]],
    ["matched by name when the scan has no device id", scan([{ deviceId: null }]), placed({ deviceId: "mq-a" }), null, [], ["d-a"]],
    ["unplaced", scan([{}]), emptyTopologySlots(), null, [], []],
    ["placed elsewhere only", scan([{}]), placed({ deviceId: "mq-z" }), null, [], []],
    ["not pairing-ready", scan([{ pairingReady: false }]), placed({ deviceId: "mq-a" }), null, [], []],
    ["device id without a trusted device", scan([{ deviceId: "mq-x" }]), placed({ discoveryId: "d-a" }), null, [], []],
    ["user disconnected", scan([{}]), placed({ deviceId: "mq-a" }), null, ["studio"], []],
    ["being controlled", scan([{}]), placed({ deviceId: "mq-a" }), transport([{ direction: "incoming", state: "authenticated", remoteDeviceId: "mq-b" }]), [], []],
    ["already connected", scan([{}]), placed({ deviceId: "mq-a" }), transport([{ state: "authenticated", remoteDeviceId: "mq-a" }]), [], []],
    ["a live session by address", scan([{}]), placed({ deviceId: "mq-a" }), transport([{ state: "connecting", remoteAddress: "169.254.77.2:24816" }]), [], []],
    ["a closed session does not hold it back", scan([{}]), placed({ deviceId: "mq-a" }), transport([{ state: "closed", discoveryId: "d-a" }]), [], ["d-a"]],
    ["a permanent failure exhausts it", scan([{}]), placed({ deviceId: "mq-a" }), transport([{ state: "failed", discoveryId: "d-a", error: "ERR_TRANSPORT_UNTRUSTED_DEVICE" }]), [], []],
    ["a passing failure does not", scan([{}]), placed({ deviceId: "mq-a" }), transport([{ state: "failed", discoveryId: "d-a", error: "ERR_TRANSPORT_CONNECT_TIMEOUT" }]), [], ["d-a"]],
  ];

  it.each(CASES)("%s", (_name, report, slots, status, disconnected, expected) => {
    const book = createConnectionBook(new Set(disconnected));
    const plan = planTrustedReconnect({ pairing, scan: report, transport: status }, slots, book, NOW);
    expect(plan.connect).toEqual(expected);
  });

  it("tries a device three times at least 3 s apart and names when to look again", () => {
    const book = createConnectionBook();
    const views = { pairing, scan: scan([{}]), transport: null };
    const slots = placed({ deviceId: "mq-a" });
    const at = (t: number) => planTrustedReconnect(views, slots, book, t);
    expect(at(NOW)).toEqual({ connect: ["d-a"], retryAt: NOW + 3000 });
    expect(at(NOW + 2999)).toEqual({ connect: [], retryAt: NOW + 3000 });
    expect(at(NOW + 3000)).toEqual({ connect: ["d-a"], retryAt: NOW + 6000 });
    expect(at(NOW + 6000)).toEqual({ connect: ["d-a"], retryAt: null });
    expect(at(NOW + 60000)).toEqual({ connect: [], retryAt: null });
  });

  it("a permanent failure leaves the record exhausted after the session is gone", () => {
    const book = createConnectionBook();
    const slots = placed({ deviceId: "mq-a" });
    const failed = transport([{ state: "failed", discoveryId: "d-a", error: "untrusted peer" }]);
    planTrustedReconnect({ pairing, scan: scan([{}]), transport: failed }, slots, book, NOW);
    expect(book.trustedConnectionAttempts.get("d-a")).toEqual({ lastAttempt: NOW, count: 3 });
    expect(planTrustedReconnect({ pairing, scan: scan([{}]), transport: null }, slots, book, NOW + 10000).connect).toEqual([]);
  });
});
