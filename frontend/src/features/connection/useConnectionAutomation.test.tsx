import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { removeShell } from "../../bridge/testShell";
import type {
  PairingSessionView,
  PairingStatus,
  ScanReport,
  TransportSessionView,
  TransportStatus,
} from "../../shared/types";
import { emptyPairing, emptyScan, emptyTransport, mountApp, STEP_MS, type MountedApp } from "../app/testing";
import type { ScreenTopologyMatrixProps } from "../topology/ScreenTopologyMatrix";
import { TOPOLOGY_SLOTS_STORAGE_KEY } from "../topology/topologySlots";
import { USER_DISCONNECTED_STORAGE_KEY } from "./automation";

const workspace = vi.hoisted(() => ({ props: null as ScreenTopologyMatrixProps | null }));
vi.mock("../topology/ScreenTopologyMatrix", () => ({
  ScreenTopologyMatrix: (props: ScreenTopologyMatrixProps) => {
    workspace.props = props;
    return null;
  },
}));

beforeAll(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
});
beforeEach(() => {
  vi.useFakeTimers({ now: new Date("2026-03-01T08:00:00Z") });
});
let app: MountedApp | undefined;
afterEach(() => {
  app?.unmount();
  app = undefined;
  vi.useRealTimers();
  removeShell();
  window.localStorage.clear();
  document.body.innerHTML = "";
});

/** A time in ms, to the precision a test can observe it. */
const step = (ms: number) => Math.floor(ms / (4 * STEP_MS)) * 4 * STEP_MS;

const pairingWith = (sessions: Partial<PairingSessionView>[], trusted = emptyPairing.trustedDevices): PairingStatus => ({
  ...emptyPairing,
  trustedDevices: trusted,
  sessions: sessions.map((s) => ({ sessionId: "p1", direction: "outgoing", state: "paired", discoveryId: "d-b", ...s })),
});
const transportWith = (sessions: Partial<TransportSessionView>[]): TransportStatus => ({
  ...emptyTransport,
  sessions: sessions.map((s, i) => ({ sessionId: `t${i}`, direction: "outgoing", state: "connecting", ...s })),
});

describe("auto-confirm", () => {
  it("confirms an outgoing pairing once, and once more after a failed confirmation", async () => {
    const awaiting = pairingWith([{ state: "awaiting_confirmation" }]);
    let fail = true;
    app = await mountApp({
      confirm_pairing: () => {
        if (fail) throw "ERR_PAIRING_CONFIRM";
      },
      pairing_status: () => awaiting,
    });
    await app.emit("pairing-status-changed", awaiting);
    expect(app.count("confirm_pairing")).toBe(1);
    fail = false;
    await app.emit("pairing-status-changed", { ...awaiting });
    expect(app.count("confirm_pairing")).toBe(2);
    await app.emit("pairing-status-changed", { ...awaiting });
    expect(app.count("confirm_pairing")).toBe(2);
    // The failure was still awaiting confirmation, so it reached the user.
    expect(document.querySelector(".kestu-toast--error")).not.toBeNull();
  });
});

describe("auto-connect after a pairing", () => {
  it.each<[string, boolean]>([
    ["without other events", false],
    ["under a 1 Hz authenticated status stream", true],
  ])("connects at once, 1 s after the first failure, 3 s after the second, never a fourth time (%s)", async (_name, stream) => {
    const times: number[] = [];
    const t0 = Date.now();
    app = await mountApp({
      connect_transport: () => {
        times.push(Date.now() - t0);
        throw "ERR_TRANSPORT_CONNECT_TIMEOUT";
      },
    });
    const other = transportWith([{ sessionId: "other", state: "authenticated", remoteDeviceId: "mq-z" }]);
    await app.emit("pairing-status-changed", pairingWith([{}]));
    for (let s = 0; s < 12; s += 1) {
      if (stream) await app.emit("transport-status-changed", { ...other });
      await app.advance(1000);
    }
    expect(times.map(step)).toEqual([0, 1000, 4000]);
  });

  it("remembers the session an attempt opened and stops once the device is connected", async () => {
    let calls = 0;
    app = await mountApp({
      connect_transport: () => {
        calls += 1;
        return transportWith([{ sessionId: "new", remoteDeviceId: "mq-b" }]);
      },
    });
    await app.emit("pairing-status-changed", pairingWith([{ remoteDeviceId: "mq-b" }]));
    await app.advance(5000);
    expect(calls).toBe(1);
    await app.emit("transport-status-changed", transportWith([{ sessionId: "new", state: "authenticated", remoteDeviceId: "mq-b" }]));
    await app.emit("transport-status-changed", transportWith([{ sessionId: "new", state: "closed", remoteDeviceId: "mq-b" }]));
    await app.advance(10000);
    expect(calls).toBe(1);
  });

  it("a failed session of its own attempt leads to the next attempt after its delay", async () => {
    const times: number[] = [];
    const t0 = Date.now();
    app = await mountApp({
      connect_transport: () => {
        times.push(Date.now() - t0);
        return transportWith([{ sessionId: `s${times.length}` }]);
      },
    });
    await app.emit("pairing-status-changed", pairingWith([{}]));
    await app.advance(0);
    await app.emit("transport-status-changed", transportWith([{ sessionId: "s1", state: "failed" }]));
    await app.advance(1100);
    expect(times.map(step)).toEqual([0, 1000]);
  });

  it.each<[string, TransportStatus | null, string[]]>([
    ["while this device is controlled", transportWith([{ direction: "incoming", state: "authenticated", remoteDeviceId: "mq-z" }]), []],
    ["for a device the user disconnected", null, ["d-b"]],
  ])("makes no call %s", async (_name, status, disconnected) => {
    window.localStorage.setItem(USER_DISCONNECTED_STORAGE_KEY, JSON.stringify(disconnected));
    app = await mountApp({ transport_status: () => status ?? emptyTransport });
    await app.emit("pairing-status-changed", pairingWith([{}]));
    await app.advance(10000);
    expect(app.count("connect_transport")).toBe(0);
  });
});

describe("trusted reconnect", () => {
  const trusted = [{ deviceId: "mq-b", displayName: "Laptop" }];
  const scanWith = (devices: Partial<ScanReport["devices"][number]>[]): ScanReport => ({
    ...emptyScan,
    devices: devices.map((d) => ({
      id: "d-b",
      name: "Laptop",
      addresses: ["169.254.77.3"],
      platform: "windows",
      pairingReady: true,
      paired: true,
      deviceId: "mq-b",
      allowFlash: false,
      ...d,
    })),
  });
  const place = (fields: Record<string, string>) =>
    window.localStorage.setItem(
      TOPOLOGY_SLOTS_STORAGE_KEY,
      JSON.stringify({ left: [{ id: "slot", name: "x", platform: "windows", isConnected: false, direction: "left", ...fields }] }),
    );

  it("tries a placed device three times 3 s apart with no other event, never when unplaced", async () => {
    for (const placed of [true, false]) {
      window.localStorage.clear();
      if (placed) place({ deviceId: "mq-b" });
      const times: number[] = [];
      const t0 = Date.now();
      app = await mountApp({
        pairing_status: () => pairingWith([], trusted),
        scan_lan: () => scanWith([{}]),
        connect_transport: () => {
          times.push(Date.now() - t0);
          throw "ERR_TRANSPORT_CONNECT_TIMEOUT";
        },
      });
      await app.advance(20000);
      expect(times.map(step)).toEqual(placed ? [0, 3000, 6000] : []);
      app.unmount();
      app = undefined;
    }
  });

  it("stops at once when the attempt's session fails as untrusted", async () => {
    place({ deviceId: "mq-b" });
    app = await mountApp({
      pairing_status: () => pairingWith([], trusted),
      scan_lan: () => scanWith([{}]),
      connect_transport: () => transportWith([{ discoveryId: "d-b", state: "failed", error: "ERR_TRANSPORT_UNTRUSTED_DEVICE" }]),
    });
    await app.advance(20000);
    expect(app.count("connect_transport")).toBe(1);
  });

  it("reaches a device placed by its device id that is seen under another discovery id", async () => {
    place({ deviceId: "mq-b", discoveryId: "d-old" });
    app = await mountApp({
      pairing_status: () => pairingWith([], trusted),
      scan_lan: () => scanWith([{ id: "d-new" }]),
      connect_transport: () => transportWith([{ discoveryId: "d-new" }]),
    });
    expect(app.shell.calls.find((c) => c.command === "connect_transport")?.args).toEqual({ discoveryId: "d-new" });
  });
});

describe("devices the user disconnected", () => {
  it("a peer's disconnect marks it; Connect unmarks it, and the mark stays off through later statuses and a reload", async () => {
    const closed = transportWith([
      { sessionId: "gone", state: "closed", closeReason: "remote_user_disconnect", remoteDeviceId: "mq-b", discoveryId: "d-b", remoteName: "Laptop" },
    ]);
    app = await mountApp({ connect_transport: () => closed });
    await app.emit("transport-status-changed", closed);
    const stored = () => JSON.parse(window.localStorage.getItem(USER_DISCONNECTED_STORAGE_KEY) ?? "[]") as string[];
    expect(stored()).toEqual(["mq-b", "d-b", "laptop"]);
    await app.emit("scan-report-changed", {
      ...emptyScan,
      devices: [{ id: "d-b", name: "Laptop", addresses: [], platform: "windows", pairingReady: true, paired: true, deviceId: "mq-b", allowFlash: false }],
    });
    await app.advance(0);
    await workspace.props?.onConnect("d-b");
    expect(stored()).toEqual([]);
    await app.emit("transport-status-changed", { ...closed });
    await app.emit("transport-status-changed", { ...closed });
    expect(stored()).toEqual([]);
    app.unmount();
    app = await mountApp({ transport_status: () => closed });
    await app.emit("transport-status-changed", { ...closed });
    expect(stored()).toEqual([]);
  });
});
