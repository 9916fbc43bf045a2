// A root mounted on a scripted shell, for the root's own tests: commands answer from a table
// (a thrown value becomes the failure) and events are emitted by the test. Time is the fake
// clock's: the caller has called vi.useFakeTimers().
import { act } from "react";
import { createRoot } from "react-dom/client";
import { vi } from "vitest";
import { webPermissionStatus, webSharingStatus } from "../../bridge/commands";
import { installFakeShell, type FakeShell, type FakeShellOptions } from "../../bridge/testShell";
import { DesktopI18nProvider } from "../../i18n/I18nProvider";
import type { PairingStatus, ScanReport, TransportStatus } from "../../shared/types";
import { App } from "./App";

// Work that a timer's callback starts renders at the end of its step, so a step is the
// precision of the times a test can observe.
export const STEP_MS = 10;

/** Lets answers still on their way through the promise chain arrive, then renders. */
async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 20; i += 1) await Promise.resolve();
  });
}

export type Answer = (args: Record<string, unknown> | undefined) => unknown;

export const emptyPairing: PairingStatus = { listenerReady: true, listenerError: null, sessions: [], trustedDevices: [] };
export const emptyTransport: TransportStatus = { endpointReady: true, endpointError: null, udpPort: 24816, sessions: [] };
export const emptyScan: ScanReport = {
  devices: [],
  scannedAtMillis: 0,
  discoveryReady: true,
  lastError: null,
  ignoredAnnouncements: 0,
};

const DEFAULTS: Record<string, Answer> = {
  runtime_status: () => ({
    deviceName: "host",
    platform: "macos",
    appVersion: "2.10.1",
    captureBackend: "",
    injectionBackend: "",
    capabilities: [],
    nativeRuntime: true,
  }),
  device_identity: () => ({ deviceId: "mq-self", displayName: "Host", fingerprint: "fp" }),
  pairing_status: () => emptyPairing,
  transport_status: () => emptyTransport,
  sharing_status: () => webSharingStatus,
  clear_sharing_error: () => webSharingStatus,
  permission_status: () => webPermissionStatus,
  scan_lan: () => emptyScan,
  get_device_code: () => "123456789",
  get_cached_transfers: () => [],
};

export interface MountedApp {
  shell: FakeShell;
  count: (command: string) => number;
  emit: (event: string, payload: unknown) => Promise<void>;
  advance: (ms: number) => Promise<void>;
  unmount: () => void;
}

/** Mounts the root; answers override the default answers per command. */
export async function mountApp(answers: Record<string, Answer> = {}, options: FakeShellOptions = {}): Promise<MountedApp> {
  const table = { ...DEFAULTS, ...answers };
  const shell = installFakeShell((command, args) => {
    const answer = table[command];
    return answer ? answer(args) : null;
  }, options);
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  await act(async () => {
    root.render(
      <DesktopI18nProvider>
        <App />
      </DesktopI18nProvider>,
    );
    await vi.advanceTimersByTimeAsync(0);
  });
  await settle();
  return {
    shell,
    count: (command) => shell.calls.filter((c) => c.command === command).length,
    emit: async (event, payload) => {
      await act(async () => {
        shell.emit(event, payload);
        await vi.advanceTimersByTimeAsync(0);
      });
      await settle();
    },
    // In steps, so that React renders (and runs effects) between timers as a browser would.
    advance: async (ms) => {
      for (let left = ms; left >= 0; left -= STEP_MS) {
        await settle();
        await act(async () => {
          await vi.advanceTimersByTimeAsync(Math.min(left, STEP_MS));
        });
        if (left < STEP_MS) break;
      }
      await settle();
    },
    unmount: () => act(() => root.unmount()),
  };
}
