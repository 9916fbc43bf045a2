// The page on a scripted core for the settings, feedback and file-drawer tests: a quiet core's
// answers, a page opened with stored values and a paused clock when asked, and call helpers.
import assert from "node:assert/strict";
import { idleSharingStatus, openPage } from "./harness.mjs";

export const permission = (over = {}) => ({
  supported: false,
  inputMonitoring: { state: "not_applicable", detail: "" },
  postEvent: { state: "not_applicable", detail: "" },
  accessibility: { state: "not_applicable", detail: "" },
  captureReady: true,
  injectionReady: true,
  lastCheckedMillis: 0,
  ...over,
});

export const runtime = {
  deviceName: "studio",
  platform: "macos",
  appVersion: "2.10.1",
  captureBackend: "x11",
  injectionBackend: "x11",
  capabilities: [],
  nativeRuntime: true,
};

const sharing = idleSharingStatus();

/** Answers of a quiet core; over replaces single commands. */
export function core(over = {}) {
  return {
    answers: {
      runtime_status: { result: runtime },
      device_identity: { result: { deviceId: "mq-self", displayName: "Studio Mac", fingerprint: "fp-self" } },
      pairing_status: { result: { listenerReady: true, listenerError: null, sessions: [], trustedDevices: [] } },
      permission_status: { result: permission() },
      transport_status: { result: { endpointReady: true, endpointError: null, udpPort: 24816, sessions: [] } },
      sharing_status: { result: sharing },
      clear_sharing_error: { result: sharing },
      scan_lan: {
        result: { devices: [], scannedAtMillis: 0, discoveryReady: true, lastError: null, ignoredAnnouncements: 0 },
      },
      get_device_code: { result: "482913657" },
      get_cached_transfers: { result: [] },
      get_default_downloads_dir: { result: "/home/ana/Downloads" },
      ...over,
    },
  };
}

export { CLOCK_PAUSED } from "./harness.mjs";

/**
 * Opens the page at url with options { script, clock, storage, viewport, reducedMotion, init },
 * runs body(view) and checks that nothing left 127.0.0.1 and nothing threw. With clock, the
 * page loads on a clock paused at CLOCK_PAUSED.
 */
export async function withPage(browser, url, options, body) {
  const view = await openPage(browser, options);
  try {
    if (options.init) await view.page.addInitScript(options.init.fn, options.init.arg);
    if (options.storage) {
      await view.page.route(`${url}/`, (route) => route.fulfill({ status: 200, contentType: "text/html", body: "" }));
      await view.page.goto(`${url}/`);
      await view.page.evaluate((items) => {
        for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
      }, options.storage);
      await view.page.unroute(`${url}/`);
    }
    await view.page.goto(`${url}/`);
    await view.page.locator(".app-shell").waitFor();
    await body(view);
    assert.deepEqual(view.problems, []);
  } finally {
    await view.close();
  }
}

export const callsTo = async (view, command) => (await view.calls()).filter((c) => c.command === command);
export const waitForCall = (view, command, n = 1) =>
  view.page.waitForFunction(([c, k]) => window.__shellCalls.filter((x) => x.command === c).length >= k, [command, n]);
export const toastTexts = (page, type) =>
  page.locator(`.kestu-toast-container .kestu-toast${type ? `--${type}` : ""} .kestu-toast__message`).allTextContents();
