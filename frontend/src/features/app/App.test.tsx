import { act } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { removeShell } from "../../bridge/testShell";
import { webPermissionStatus, webSharingStatus } from "../../bridge/commands";
import { Toast } from "../../ui/toastManager";
import type { PairingStatus, PermissionStatus, SharingStatus, TransportStatus } from "../../shared/types";
import type { SettingsPageProps } from "../settings/SettingsPage";
import type { ScreenTopologyMatrixProps } from "../topology/ScreenTopologyMatrix";
import { emptyPairing, emptyTransport, mountApp, type MountedApp } from "./testing";

const workspace = vi.hoisted(() => ({ props: null as ScreenTopologyMatrixProps | null, renders: 0 }));
const settings = vi.hoisted(() => ({ props: null as SettingsPageProps | null }));
vi.mock("../settings/SettingsPage", () => ({
  SettingsPage: (props: SettingsPageProps) => {
    settings.props = props;
    return null;
  },
}));
vi.mock("../topology/ScreenTopologyMatrix", () => ({
  ScreenTopologyMatrix: (props: ScreenTopologyMatrixProps) => {
    workspace.props = props;
    workspace.renders += 1;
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

const props = () => {
  if (!workspace.props) throw new Error("the workspace was not rendered");
  return workspace.props;
};

describe("joined disconnects", () => {
  const live: TransportStatus = {
    ...emptyTransport,
    sessions: [{ sessionId: "s1", direction: "outgoing", state: "authenticated", remoteDeviceId: "mq-b" }],
  };

  it("a second disconnect of a session in flight shares the first call; one of an ended session is not sent", async () => {
    let finish: (status: TransportStatus) => void = () => undefined;
    app = await mountApp({
      transport_status: () => live,
      disconnect_transport: () => new Promise<TransportStatus>((resolve) => (finish = resolve)),
    });
    const first = props().onDisconnectSession("s1");
    const second = props().onDisconnectSession("s1");
    expect(second).toBe(first);
    finish({ ...emptyTransport, sessions: [{ ...live.sessions[0]!, state: "closed", closeReason: "user_disconnect" }] });
    await app.advance(0);
    await first;
    await props().onDisconnectSession("s1");
    await props().onDisconnectDevice({ id: "slot", sessionId: "s1", deviceId: "mq-b" });
    expect(app.count("disconnect_transport")).toBe(1);
    expect(document.querySelector(".kestu-toast")).toBeNull();
  });

  it("a failed disconnect may be asked again", async () => {
    let fail = true;
    app = await mountApp({
      transport_status: () => live,
      disconnect_transport: () => {
        if (fail) throw "ERR_TRANSPORT_BUSY";
        return emptyTransport;
      },
    });
    await props().onDisconnectSession("s1");
    fail = false;
    await props().onDisconnectSession("s1");
    expect(app.count("disconnect_transport")).toBe(2);
  });
});

describe("transport status events", () => {
  const live = (rttMicros: number): TransportStatus => ({
    ...emptyTransport,
    sessions: [
      { sessionId: "s1", direction: "outgoing", state: "authenticated", remoteDeviceId: "mq-b", metrics: { rttMicros } } as TransportStatus["sessions"][number],
    ],
  });

  it("one equal to the status shown draws nothing again; a changed one is applied", async () => {
    app = await mountApp();
    await app.emit("transport-status-changed", live(900));
    const shown = props().transportStatus;
    expect(shown).toEqual(live(900));
    const renders = workspace.renders;
    await app.emit("transport-status-changed", live(900));
    expect(workspace.renders).toBe(renders);
    expect(props().transportStatus).toBe(shown);
    await app.emit("transport-status-changed", live(950));
    expect(workspace.renders).toBeGreaterThan(renders);
    expect(props().transportStatus).toEqual(live(950));
  });
});

describe("error pipeline", () => {
  const toasts = () => [...document.querySelectorAll(".kestu-toast")].map((el) => el.textContent);

  it("shows one toast per distinct failure and maps codes", async () => {
    app = await mountApp({ start_pairing: () => Promise.reject("ERR_PAIRING_BUSY") });
    await props().onPair("d-b");
    await app.advance(0);
    await props().onPair("d-b");
    await app.advance(0);
    expect(toasts()).toEqual(["Pairing failed. Please try again"]);
    expect(document.querySelectorAll(".kestu-toast--error")).toHaveLength(1);
  });

  it("any other toast that takes its place still clears the error, and the core's sharing error with it", async () => {
    app = await mountApp({
      sharing_status: () => ({ ...webSharingStatus, lastError: "ERR_SHARING_NO_TARGET" }),
    });
    expect(app.count("clear_sharing_error")).toBe(0);
    expect(document.querySelectorAll(".kestu-toast--error")).toHaveLength(1);
    await app.advance(0);
    Toast.success("Device code copied", 2000);
    await app.advance(0);
    expect(app.count("clear_sharing_error")).toBe(1);
    await app.advance(3000);
    expect(document.querySelector(".kestu-toast")).toBeNull();
  });

  it("the toast's own end clears the error so the same failure shows again", async () => {
    app = await mountApp({ connect_transport: () => Promise.reject("ERR_TRANSPORT_CONNECT_TIMEOUT") });
    await props().onConnect("d-b");
    await app.advance(5300);
    expect(document.querySelector(".kestu-toast")).toBeNull();
    expect(app.count("clear_sharing_error")).toBe(1);
    await props().onConnect("d-b");
    await app.advance(0);
    expect(document.querySelectorAll(".kestu-toast--error")).toHaveLength(1);
  });
});

describe("reject pairing", () => {
  it("a failed rejection keeps the pairing status when it cannot be read again either", async () => {
    const status: PairingStatus = {
      listenerReady: true,
      listenerError: null,
      sessions: [{ sessionId: "p1", direction: "incoming", state: "awaiting_confirmation", remoteName: "Peer" } as PairingStatus["sessions"][number]],
      trustedDevices: [{ deviceId: "mq-b", displayName: "Peer B" }],
    };
    let reads = 0;
    app = await mountApp({
      pairing_status: () => {
        reads += 1;
        if (reads > 1) throw "ERR_PAIRING_LOCKED";
        return status;
      },
      reject_pairing: () => Promise.reject("ERR_PAIRING_BUSY"),
    });
    await act(async () => document.querySelector<HTMLButtonElement>(".pairing-btn--reject")?.click());
    await app.advance(0);
    expect(reads).toBe(2);
    expect(props().pairingStatus).toEqual(status);
  });
});

describe("rescan and delete", () => {
  it("a rescan keeps scanning set for 1.5 s although the core answers at once, and clears the reconnect records", async () => {
    app = await mountApp();
    const scanning = () => props().scanning;
    const before = app.count("scan_lan");
    let done = false;
    void props()
      .onScan()
      .then(() => (done = true));
    await app.advance(0);
    expect(scanning()).toBe(true);
    expect(app.count("refresh_lan")).toBe(1);
    expect(app.count("clear_sharing_error")).toBe(1);
    await app.advance(1400);
    expect(scanning()).toBe(true);
    expect(app.count("scan_lan")).toBe(before);
    await app.advance(200);
    expect(done).toBe(true);
    expect(scanning()).toBe(false);
    expect(app.count("scan_lan")).toBe(before + 1);
  });

  it("deleting a trusted device applies its status and ends in a rescan", async () => {
    window.localStorage.setItem("marlune_user_disconnected_devices", JSON.stringify(["mq-b"]));
    app = await mountApp({
      delete_trusted_device: () => ({ listenerReady: true, listenerError: null, sessions: [], trustedDevices: [] }),
    });
    const deleting = props().onDelete("mq-b");
    await app.advance(0);
    expect(app.shell.calls.find((c) => c.command === "delete_trusted_device")?.args).toEqual({ deviceId: "mq-b" });
    expect(props().scanning).toBe(true);
    await app.advance(1600);
    await deleting;
    expect(props().scanning).toBe(false);
    expect(app.count("refresh_lan")).toBe(1);
    expect(JSON.parse(window.localStorage.getItem("marlune_user_disconnected_devices") ?? "")).toEqual([]);
  });

  it("a rename the core refuses shows the error and rejects to the settings page", async () => {
    app = await mountApp({ rename_device: () => Promise.reject("ERR_IDENTITY_NAME_EMPTY") });
    await act(async () => document.querySelector<HTMLButtonElement>('.dock-item[aria-label="Settings"]')?.click());
    if (!settings.props) throw new Error("the settings page was not rendered");
    await expect(settings.props.onRename("")).rejects.toBe("ERR_IDENTITY_NAME_EMPTY");
    await app.advance(0);
    expect(settings.props.error).toBe("ERR_IDENTITY_NAME_EMPTY");
    expect(document.querySelectorAll(".kestu-toast--error")).toHaveLength(1);
  });
});

describe("the permission notice's check on a desktop without X11", () => {
  const missing = { state: "not_requested", detail: "ERR_DESKTOP_WAYLAND: Wayland session without an X server: DISPLAY is not set" };
  const lacking = { supported: true, inputMonitoring: missing, postEvent: missing, accessibility: missing, captureReady: false, injectionReady: false, lastCheckedMillis: 1 };

  it("asks the core again, and a read that fails leaves the notice as it was", async () => {
    let reads = 0;
    app = await mountApp({
      permission_status: () => {
        reads += 1;
        if (reads > 1) throw "ERR_PERMISSION_UNAVAILABLE";
        return lacking;
      },
    });
    const notice = () => document.querySelector(".permission-notice");
    expect(notice()?.textContent).toContain("under Wayland");
    await act(async () => document.querySelector<HTMLButtonElement>(".permission-notice__btn")!.click());
    await app.advance(0);
    expect(reads).toBe(2);
    expect(app.count("open_macos_permission_settings")).toBe(0);
    expect(app.count("request_macos_permissions")).toBe(0);
    expect(notice()?.textContent).toContain("under Wayland");
  });
});

describe("status answers and events in either order", () => {
  // Three views of each status, oldest first; each call makes new objects, as a shell does.
  interface Kind {
    event: string;
    read: string;
    views: (() => unknown)[];
    shown: () => unknown;
    /** A command answered with the view, and how the workspace sends it. */
    command?: [string, () => Promise<void>];
  }
  const transport = (state: string): TransportStatus => ({
    ...emptyTransport,
    sessions: [{ sessionId: "s1", direction: "outgoing", state, remoteDeviceId: "mq-b" } as TransportStatus["sessions"][number]],
  });
  const trusting = (...names: string[]): PairingStatus => ({
    ...emptyPairing,
    trustedDevices: names.map((name) => ({ deviceId: `mq-${name}`, displayName: name })),
  });
  const sharing = (layoutRevision: number): SharingStatus => ({ ...webSharingStatus, layoutRevision });
  const permission = (captureReady: boolean, lastCheckedMillis: number): PermissionStatus => ({
    ...webPermissionStatus,
    supported: true,
    captureReady,
    lastCheckedMillis,
  });
  const KINDS: Array<[string, Kind]> = [
    ["transport", {
      event: "transport-status-changed",
      read: "transport_status",
      views: [() => transport("connecting"), () => transport("authenticated"), () => transport("closed")],
      shown: () => props().transportStatus,
      command: ["connect_transport", () => props().onConnect("d-b")],
    }],
    ["pairing", {
      event: "pairing-status-changed",
      read: "pairing_status",
      views: [() => trusting(), () => trusting("B"), () => trusting("B", "C")],
      shown: () => props().pairingStatus,
      command: ["start_pairing", () => props().onPair("d-b")],
    }],
    ["sharing", {
      event: "sharing-status-changed",
      read: "sharing_status",
      views: [() => sharing(1), () => sharing(2), () => sharing(3)],
      shown: () => props().sharingStatus,
      command: ["start_remote_control", () => props().onStartControl("s1")],
    }],
    ["permission", {
      event: "permission-status-changed",
      read: "permission_status",
      views: [() => permission(false, 1), () => permission(true, 2), () => permission(false, 3)],
      shown: () => props().permissionStatus,
    }],
  ];
  const held = () => {
    let finish: (view: unknown) => void = () => undefined;
    const answer = new Promise((resolve) => (finish = resolve));
    return { answer, finish: (view: unknown) => finish(view) };
  };

  it.each(KINDS)("%s: a read answered after a newer event leaves the event's status shown", async (_name, kind) => {
    const read = held();
    app = await mountApp({ [kind.read]: () => read.answer });
    const [older, newer] = kind.views;
    await app.emit(kind.event, newer!());
    read.finish(older!());
    await app.advance(0);
    expect(kind.shown()).toEqual(newer!());
  });

  it.each(KINDS)("%s: the status is read once the page listens, so a change just before is not lost", async (_name, kind) => {
    let listen: (value?: unknown) => void = () => undefined;
    const listening = new Promise((resolve) => (listen = resolve));
    let current = kind.views[0]!();
    app = await mountApp({ [kind.read]: () => current }, { listening });
    current = kind.views[1]!();
    // Nothing listens yet: the event is lost, as it is in a shell.
    await app.emit(kind.event, current);
    listen();
    await app.advance(0);
    expect(kind.shown()).toEqual(kind.views[1]!());
  });

  it.each(KINDS.filter(([, kind]) => kind.command))(
    "%s: a command's answer that an event overtook is dropped; one sent after the event is applied",
    async (_name, kind) => {
      const [name, send] = kind.command!;
      const [older, newer, newest] = kind.views;
      let answer: () => unknown = () => first.answer;
      const first = held();
      app = await mountApp({ [name]: () => answer() });
      const sending = send();
      await app.emit(kind.event, newer!());
      first.finish(older!());
      await sending;
      await app.advance(0);
      expect(kind.shown()).toEqual(newer!());
      answer = newest!;
      await send();
      await app.advance(0);
      expect(kind.shown()).toEqual(newest!());
    },
  );
});
