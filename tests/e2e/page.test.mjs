// Browser tests of the page itself on a scripted shell: the skeleton, start-up, the error
// toasts, the header, the pairing banner, the permission notice, the dock, the settings
// overlay and the close flow, with screenshots in both languages.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, it } from "node:test";
import { CLOCK_PAUSED, ensureArtifactsDir, idleSharingStatus, openPage, servePageToBrowser } from "./harness.mjs";

let server;
let browser;
servePageToBrowser((s, b) => {
  server = s;
  browser = b;
});

const permission = (over = {}) => ({
  supported: false,
  inputMonitoring: { state: "not_applicable", detail: "" },
  postEvent: { state: "not_applicable", detail: "" },
  accessibility: { state: "not_applicable", detail: "" },
  captureReady: true,
  injectionReady: true,
  lastCheckedMillis: 0,
  ...over,
});
const sharing = idleSharingStatus;
const pairing = (sessions = [], trustedDevices = []) => ({ listenerReady: true, listenerError: null, sessions, trustedDevices });
const transport = (sessions = []) => ({ endpointReady: true, endpointError: null, udpPort: 24816, sessions });
const scan = (devices = [], over = {}) => ({
  devices,
  scannedAtMillis: 0,
  discoveryReady: true,
  lastError: null,
  ignoredAnnouncements: 0,
  ...over,
});
const runtime = { deviceName: "studio", platform: "macos", appVersion: "2.10.1", captureBackend: "x11", injectionBackend: "x11", capabilities: [], nativeRuntime: true };

/** Answers of a quiet core; over replaces single commands. */
function core(over = {}) {
  return {
    answers: {
      runtime_status: { result: runtime },
      device_identity: { result: { deviceId: "mq-self", displayName: "Studio Mac", fingerprint: "fp" } },
      pairing_status: { result: pairing() },
      permission_status: { result: permission() },
      transport_status: { result: transport() },
      sharing_status: { result: sharing() },
      clear_sharing_error: { result: sharing() },
      scan_lan: { result: scan() },
      get_device_code: { result: "482913657" },
      get_cached_transfers: { result: [] },
      ...over,
    },
  };
}

async function withPage(options, body) {
  const view = await openPage(browser, options);
  try {
    if (options.storage) {
      // Storage belongs to the page's origin: open it once, fill it, then load the page anew.
      await view.page.route(`${server.url}/`, (route) => route.fulfill({ status: 200, contentType: "text/html", body: "" }));
      await view.page.goto(`${server.url}/`);
      await view.page.evaluate((items) => {
        for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
      }, options.storage);
      await view.page.unroute(`${server.url}/`);
    }
    if (options.blockBundle) await view.page.route(/\/assets\/index-.*\.js$/, (route) => route.abort());
    await view.page.goto(`${server.url}/`);
    if (!options.blockBundle) await view.page.locator(".app-shell").waitFor();
    await body(view);
    assert.deepEqual(
      view.problems.filter((p) => !(options.blockBundle && p.includes("index-"))),
      [],
    );
  } finally {
    await view.close();
  }
}

const commandsOf = async (view) => (await view.calls()).map((c) => c.command);
const callsTo = async (view, command) => (await view.calls()).filter((c) => c.command === command);
const waitForCall = (view, command, n = 1) =>
  view.page.waitForFunction(([c, k]) => window.__shellCalls.filter((x) => x.command === c).length >= k, [command, n]);

describe("skeleton", () => {
  // [name, cached name, cached code, title, groups or null when the card stays hidden]
  const CASES = [
    ["empty storage", null, null, "Windows", null],
    ["a cached name and a 9-character code", "Atelier", "123456789", "Atelier", ["123", "456", "789"]],
    ["an 8-character code", "Atelier", "12345678", "Atelier", null],
    ["a 10-character code", null, "1234567890", "Windows", null],
    ["characters are not checked", null, "ab3456789", "Windows", ["ab3", "456", "789"]],
  ];

  it("shows the cached name and code before the bundle runs", async () => {
    for (const [name, cachedName, cachedCode, title, groups] of CASES) {
      const storage = {};
      if (cachedName) storage.marlune_cached_device_name = cachedName;
      if (cachedCode) storage.marlune_cached_device_code = cachedCode;
      await withPage({ script: core(), storage, blockBundle: true }, async ({ page }) => {
        await page.locator("#sk-dev-name").waitFor();
        assert.equal(await page.locator("#sk-dev-name").textContent(), title, name);
        const card = page.locator("#sk-code-card");
        assert.equal(await card.isVisible(), groups !== null, name);
        if (groups) assert.deepEqual(await page.locator(".sk-code-group").allTextContents(), groups, name);
        assert.equal(await page.locator("[style]").count(), groups ? 1 : 0, `${name}: only the shown card has a style`);
        assert.equal(await page.evaluate(() => document.documentElement.lang), "zh-CN");
      });
    }
  });

  it("is replaced by the page once the bundle runs, which first shows the cached identity", async () => {
    const script = core({ device_identity: { deferred: true }, get_device_code: { deferred: true }, runtime_status: { deferred: true } });
    const storage = { marlune_cached_device_name: "Atelier", marlune_cached_device_code: "123456789" };
    await withPage({ script, storage }, async ({ page }) => {
      assert.equal(await page.locator(".sk-page").count(), 0);
      assert.equal(await page.locator(".host-device-card__title").textContent(), "Atelier");
      assert.deepEqual(await page.locator(".device-code-card__group").allTextContents(), ["123", "456", "789"]);
      assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
      const icon = await page.locator('link[rel="icon"]').getAttribute("href");
      assert.match(icon, /^\.\/assets\/marlune-icon-[A-Za-z0-9_-]{8}\.svg$/);
    });
  });
});

describe("start-up", () => {
  it("asks for every view once, the code and the file list, and reports the first frame", async () => {
    await withPage({ script: core() }, async (view) => {
      await waitForCall(view, "mark_window_shown");
      const seen = new Set((await commandsOf(view)).filter((c) => c !== "ambrion_write"));
      assert.deepEqual([...seen].sort(), [
        "configure_sharing_layout",
        "device_identity",
        "get_cached_transfers",
        "get_default_downloads_dir",
        "get_device_code",
        "mark_window_shown",
        "pairing_status",
        "permission_status",
        "runtime_status",
        "scan_lan",
        "set_desktop_language",
        "sharing_status",
        "transport_status",
      ]);
      const [shown] = await callsTo(view, "mark_window_shown");
      assert.ok(shown.args.frontendElapsedMs > 0);
      assert.equal(await view.page.locator(".host-device-card__title").textContent(), "Studio Mac");
      const cache = await view.page.evaluate(() => ({
        name: localStorage.getItem("marlune_cached_device_name"),
        id: localStorage.getItem("marlune_cached_device_id"),
        code: localStorage.getItem("marlune_cached_device_code"),
      }));
      assert.deepEqual(cache, { name: "Studio Mac", id: "mq-self", code: "482913657" });
    });
  });

  it("on a paused clock loads without time moving, so a test's steps count from the paused instant", async () => {
    const view = await openPage(browser, { script: core(), clock: true });
    try {
      const { page } = view;
      await page.addInitScript(() => (window.__firstNow = Date.now()));
      await page.goto(`${server.url}/`);
      await page.locator(".app-shell").waitFor();
      const paused = CLOCK_PAUSED.getTime();
      assert.deepEqual(await page.evaluate(() => [window.__firstNow, Date.now()]), [paused, paused]);
      await page.clock.runFor(1_000);
      assert.equal(await page.evaluate(() => Date.now()), paused + 1_000);
      assert.deepEqual(view.problems, []);
    } finally {
      await view.close();
    }
  });

  it("renders without a shell and shows one toast", async () => {
    await withPage({ script: null }, async ({ page }) => {
      const toast = page.locator(".kestu-toast");
      await toast.waitFor();
      assert.equal(await toast.count(), 1);
      assert.equal(await toast.locator(".kestu-toast__message").textContent(), "LAN discovery requires the desktop runtime");
      assert.equal(await page.locator(".device-code-card").count(), 0);
      assert.equal(await page.locator(".host-device-card__title").textContent(), "Browser Preview Mode");
    });
  });
});

describe("error toasts", () => {
  it("one toast per distinct error; closing it clears the core's sharing error", async () => {
    const script = core({
      sharing_status: { result: sharing({ lastError: "ERR_SHARING_NO_TARGET" }) },
    });
    await withPage({ script, clock: true }, async (view) => {
      const { page } = view;
      const toast = page.locator(".kestu-toast--error");
      await toast.waitFor();
      assert.equal(await toast.locator(".kestu-toast__message").textContent(), "No target device selected");
      await view.emit("sharing-status-changed", sharing({ lastError: "ERR_SHARING_NO_TARGET" }));
      await page.clock.runFor(100);
      assert.equal(await callsTo(view, "clear_sharing_error").then((c) => c.length), 0);
      await toast.locator(".kestu-toast__close").click();
      await page.clock.runFor(300);
      await waitForCall(view, "clear_sharing_error");
      await toast.waitFor({ state: "detached" });
      // A different failure is a new toast.
      await view.emit("sharing-status-changed", sharing({ lastError: "ERR_CAPTURE_STOPPED" }));
      await page.locator(".kestu-toast--warning").waitFor();
    });
  });

  it("a toast that takes the error's place still clears it, so the same error shows again", async () => {
    const script = core({ sharing_status: { result: sharing({ lastError: "ERR_SHARING_NO_TARGET" }) } });
    await withPage({ script }, async (view) => {
      const { page } = view;
      await view.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
      await page.locator(".kestu-toast--error").waitFor();
      await page.locator(".device-code-card").click();
      await page.locator(".kestu-toast--success").waitFor();
      await waitForCall(view, "clear_sharing_error");
      await view.emit("sharing-status-changed", sharing({ lastError: "ERR_SHARING_NO_TARGET" }));
      await page.locator(".kestu-toast--error").waitFor();
    });
  });
});

describe("header", () => {
  it("the pill copies the code with the pointer and the keyboard", async () => {
    await withPage({ script: core() }, async (view) => {
      const { page } = view;
      await view.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
      const pill = page.locator(".device-code-card");
      await pill.waitFor();
      assert.deepEqual(await pill.locator(".device-code-card__group").allTextContents(), ["482", "913", "657"]);
      assert.equal(await pill.getAttribute("title"), "Anyone with this code can connect to this machine. Share only with trusted people");
      await pill.click();
      await page.locator(".kestu-toast--success", { hasText: "Device code copied" }).waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "482913657");
      await page.evaluate(() => navigator.clipboard.writeText(""));
      await page.locator(".brand-lockup").focus();
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.className), "device-code-card");
      await page.keyboard.press("Space");
      await page.waitForFunction(() => navigator.clipboard.readText().then((t) => t === "482913657"));
    });
  });

  it("the brand button opens the product website", async () => {
    await withPage({ script: core() }, async (view) => {
      await view.page.locator(".brand-lockup").click();
      await waitForCall(view, "open_external_url");
      const [open] = await callsTo(view, "open_external_url");
      assert.match(open.args.url, /^https:\/\/[a-z.]+\.invalid$/);
    });
  });
});

describe("pairing banner", () => {
  const incoming = (sessionId, over = {}) => ({
    sessionId,
    direction: "incoming",
    state: "awaiting_confirmation",
    remoteName: `Peer ${sessionId}`,
    remoteDeviceCode: "987654321",
    ...over,
  });

  it("shows the newest waiting request, then the next; names a nameless peer and hides a missing code", async () => {
    const script = core({ pairing_status: { result: pairing([incoming("p2"), incoming("p1", { remoteName: null, remoteDeviceCode: null })]) } });
    await withPage({ script }, async (view) => {
      const { page } = view;
      const banner = page.locator(".pairing-request");
      await banner.waitFor();
      assert.equal(await banner.locator(".pairing-request__title").textContent(), "Peer p2 wants to pair");
      assert.equal(await banner.locator(".pairing-device-code__val").textContent(), "987 654 321");
      await banner.locator(".pairing-btn--accept").click();
      await waitForCall(view, "confirm_pairing");
      assert.deepEqual((await callsTo(view, "confirm_pairing"))[0].args, { sessionId: "p2" });
      await view.emit("pairing-status-changed", pairing([incoming("p2", { state: "paired" }), incoming("p1", { remoteName: null, remoteDeviceCode: null })]));
      await page.locator(".pairing-request__title", { hasText: "Nearby Computer wants to pair" }).waitFor();
      assert.equal(await banner.locator(".pairing-device-code").count(), 0);
      await banner.locator(".pairing-btn--reject").click();
      await waitForCall(view, "reject_pairing");
      assert.deepEqual((await callsTo(view, "reject_pairing"))[0].args, { sessionId: "p1" });
    });
  });

  it("shows a failed accept as the user's text", async () => {
    const script = core({
      pairing_status: { result: pairing([incoming("p1")]) },
      confirm_pairing: { error: "ERR_PAIRING_SESSION_GONE" },
    });
    await withPage({ script }, async ({ page }) => {
      await page.locator(".pairing-btn--accept").click();
      const line = page.locator(".pairing-request__error");
      await line.waitFor();
      assert.equal(await line.textContent(), "Pairing failed. Please try again");
    });
  });
});

describe("permission notice", () => {
  for (const [granted, kind] of [
    ["granted", "accessibility"],
    ["denied", "input_monitoring"],
  ]) {
    it(`opens the ${kind} pane when input monitoring is ${granted}`, async () => {
      const status = permission({
        supported: true,
        captureReady: false,
        inputMonitoring: { state: granted, detail: "" },
        accessibility: { state: "denied", detail: "" },
      });
      await withPage({ script: core({ permission_status: { result: status } }) }, async (view) => {
        const notice = view.page.locator(".permission-notice");
        await notice.waitFor();
        assert.equal(await notice.getAttribute("aria-labelledby"), "permission-title");
        await notice.locator(".permission-notice__btn").focus();
        await view.page.keyboard.press("Enter");
        await waitForCall(view, "open_macos_permission_settings");
        assert.deepEqual((await callsTo(view, "open_macos_permission_settings"))[0].args, { kind });
        assert.deepEqual((await callsTo(view, "request_macos_permissions"))[0].args, { role: "control_remote" });
      });
    });
  }

  it("is not drawn while everything is ready or the platform asks for nothing", async () => {
    await withPage({ script: core({ permission_status: { result: permission({ captureReady: false }) } }) }, async ({ page }) => {
      assert.equal(await page.locator(".permission-notice").count(), 0);
    });
  });
});

describe("bottom dock", () => {
  it("stays while the pointer comes back within 300 ms, hides 300 ms after it left", async () => {
    await withPage({ script: core(), clock: true }, async ({ page }) => {
      const dock = page.locator(".bottom-dock");
      const expanded = async () => ((await dock.getAttribute("class")) ?? "").includes("bottom-dock--expanded");
      assert.equal(await page.locator(".home-beta-indicator").count(), 0);
      const box = await page.locator(".bottom-dock-wrapper").boundingBox();
      const inside = [box.x + box.width / 2, box.y + box.height - 5];
      await page.mouse.move(...inside);
      assert.equal(await expanded(), true);
      await page.mouse.move(10, 200);
      await page.clock.runFor(250);
      await page.mouse.move(...inside);
      await page.clock.runFor(500);
      assert.equal(await expanded(), true);
      await page.mouse.move(10, 200);
      await page.clock.runFor(299);
      assert.equal(await expanded(), true);
      await page.clock.runFor(2);
      assert.equal(await expanded(), false);
    });
  });

  it("focus inside reveals it and the settings overlay shows its placeholder until the runtime arrives", async () => {
    await withPage({ script: core({ runtime_status: { deferred: true } }), clock: true }, async (view) => {
      const { page } = view;
      await page.locator(".dock-item").first().focus();
      assert.match((await page.locator(".bottom-dock").getAttribute("class")) ?? "", /bottom-dock--expanded/);
      await page.keyboard.press("Enter");
      const overlay = page.locator(".settings-modal-overlay");
      await overlay.waitFor();
      assert.equal(await overlay.getAttribute("aria-label"), "Settings");
      assert.equal(await page.locator(".settings-loading").textContent(), "Opening Settings");
      await view.release("runtime_status", { result: runtime });
      await page.locator(".settings-page").waitFor();
      assert.equal(await page.locator(".settings-loading").count(), 0);
      await page.locator(".settings-page .modal-close-btn").click();
      await overlay.waitFor({ state: "detached" });
      await page.clock.runFor(400);
      assert.match((await page.locator(".bottom-dock").getAttribute("class")) ?? "", /bottom-dock--collapsed/);
    });
  });
});

describe("close flow", () => {
  const controlled = transport([
    { sessionId: "in1", direction: "incoming", state: "authenticated", remoteDeviceId: "mq-peer", remoteName: "Peer", discoveryId: "d-peer" },
  ]);
  const dialog = (page) => page.locator(".confirm-dialog-card");

  it("exits at once when nothing is going on", async () => {
    await withPage({ script: core() }, async (view) => {
      await view.emit("window-close-requested", null);
      await waitForCall(view, "exit_app");
      assert.equal(await dialog(view.page).count(), 0);
    });
  });

  it("asks while controlled: one dialog for two requests, Escape just closes, Continue minimises", async () => {
    await withPage({ script: core({ transport_status: { result: controlled } }) }, async (view) => {
      const { page } = view;
      await page.locator(".bottom-dock-wrapper").waitFor();
      await page.locator(".brand-lockup").focus();
      await view.emit("window-close-requested", null);
      await view.emit("window-close-requested", null);
      await dialog(page).waitFor();
      assert.equal(await dialog(page).count(), 1);
      assert.equal(await page.locator(".confirm-dialog-title").textContent(), "Exit Confirmation");
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Continue Using");
      for (const expected of ["Force Quit", "Close", "Continue Using"]) {
        await page.keyboard.press("Tab");
        const focused = await page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent);
        assert.equal(focused, expected);
      }
      await page.keyboard.press("Escape");
      await dialog(page).waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => document.activeElement?.className), "brand-lockup");
      await view.emit("window-close-requested", null);
      await page.locator(".confirm-dialog-cancel-btn").click();
      await waitForCall(view, "minimize_window");
      await dialog(page).waitFor({ state: "detached" });
      const commands = await commandsOf(view);
      assert.ok(!commands.includes("exit_app"));
      assert.ok(!commands.includes("disconnect_transport"));
    });
  });

  it("Force Quit on a hanging core exits about 1 s later and leaves every peer disconnected by the user", async () => {
    const slots = {
      top: [],
      bottom: [],
      left: [{ id: "s1", name: "Left Peer", platform: "windows", deviceId: "mq-left", discoveryId: "d-left", isConnected: true, direction: "left" }],
      right: [{ id: "s2", name: "Right Peer", platform: "macos", deviceId: "mq-right", discoveryId: "d-right", isConnected: true, direction: "right" }],
    };
    const script = core({
      pairing_status: { result: pairing([{ sessionId: "p1", direction: "outgoing", state: "connecting" }]) },
      transport_status: {
        result: transport([
          { sessionId: "a", direction: "outgoing", state: "authenticated", remoteDeviceId: "mq-left", discoveryId: "d-left", remoteName: "Left Peer" },
          { sessionId: "b", direction: "outgoing", state: "authenticated", remoteDeviceId: "mq-right", discoveryId: "d-right", remoteName: "Right Peer" },
        ]),
      },
      reject_pairing: { deferred: true },
    });
    await withPage({ script, clock: true, storage: { marlune_topology_slots_v2: JSON.stringify(slots) } }, async (view) => {
      const { page } = view;
      await page.locator(".bottom-dock-wrapper").waitFor();
      await view.emit("window-close-requested", null);
      await dialog(page).waitFor();
      await page.locator(".confirm-dialog-btn--danger").click();
      await waitForCall(view, "reject_pairing");
      await page.locator(".confirm-dialog-btn--danger .animate-spin").waitFor();
      // Quitting: nothing answers any more, and the keyboard cannot leave the dialog.
      for (const key of ["Tab", "Shift+Tab", "Tab"]) {
        await page.keyboard.press(key);
        assert.equal(await page.evaluate(() => document.querySelector(".confirm-dialog-card")?.contains(document.activeElement)), true, key);
      }
      await page.keyboard.press("Escape");
      await page.locator(".confirm-dialog-btn--danger").click({ force: true });
      await page.locator(".confirm-dialog-cancel-btn").click({ force: true });
      await page.mouse.click(5, 5);
      await view.emit("window-close-requested", null);
      assert.equal(await dialog(page).count(), 1);
      for (const sel of [".confirm-dialog-close-btn", ".confirm-dialog-cancel-btn", ".confirm-dialog-btn--danger"]) {
        assert.equal(await page.locator(sel).isDisabled(), true, sel);
      }
      await page.clock.runFor(900);
      assert.equal((await callsTo(view, "exit_app")).length, 0);
      await page.clock.runFor(150);
      await waitForCall(view, "exit_app");
      assert.equal((await callsTo(view, "minimize_window")).length, 0);
      assert.equal((await callsTo(view, "reject_pairing")).length, 1);
    });

    // With a core that answers, the wind-down finishes and marks both peers.
    const answering = { ...script, answers: { ...script.answers, reject_pairing: { result: null } } };
    await withPage({ script: answering, storage: { marlune_topology_slots_v2: JSON.stringify(slots) } }, async (view) => {
      const { page } = view;
      await page.locator(".bottom-dock-wrapper").waitFor();
      await view.emit("window-close-requested", null);
      await page.locator(".confirm-dialog-btn--danger").click();
      await waitForCall(view, "exit_app");
      assert.deepEqual((await callsTo(view, "disconnect_transport")).map((c) => c.args.sessionId), ["a", "b"]);
      const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("marlune_user_disconnected_devices")));
      for (const key of ["mq-left", "d-left", "left peer", "mq-right", "d-right", "right peer"]) assert.ok(stored.includes(key), key);
    });
  });
});

describe("page screenshots", () => {
  it("renders the skeleton, home, settings placeholder and close dialog in both languages", async () => {
    const dir = ensureArtifactsDir();
    const viewport = { width: 1180, height: 700 };
    for (const lang of ["en", "zh"]) {
      const storage = { marlune_desktop_lang: lang, marlune_cached_device_name: "Atelier", marlune_cached_device_code: "482913657" };
      await withPage({ script: core(), storage, blockBundle: true, viewport, reducedMotion: "reduce" }, async ({ page }) => {
        await page.locator("#sk-code-card").waitFor();
        await page.screenshot({ path: join(dir, `page-skeleton-${lang}.png`) });
      });
      const script = core({
        runtime_status: { deferred: true },
        pairing_status: {
          result: pairing([{ sessionId: "p1", direction: "incoming", state: "awaiting_confirmation", remoteName: "Design Laptop", remoteDeviceCode: "915204873" }]),
        },
        permission_status: { result: permission({ supported: true, captureReady: false, inputMonitoring: { state: "denied", detail: "" } }) },
        transport_status: { result: transport([{ sessionId: "t1", direction: "incoming", state: "authenticated", remoteName: "Design Laptop" }]) },
      });
      await withPage({ script, storage, viewport, reducedMotion: "reduce" }, async (view) => {
        const { page } = view;
        await page.locator(".pairing-request").waitFor();
        await page.waitForFunction((l) => document.documentElement.lang === (l === "zh" ? "zh-CN" : "en"), lang);
        const box = await page.locator(".bottom-dock-wrapper").boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height - 5);
        await page.evaluate(() => document.fonts.ready);
        await page.screenshot({ path: join(dir, `page-home-${lang}.png`) });
        await page.locator(".dock-item").first().click();
        await page.locator(".settings-loading").waitFor();
        await page.screenshot({ path: join(dir, `page-settings-loading-${lang}.png`) });
        await page.keyboard.press("Escape");
        await page.mouse.click(5, 300);
        await page.locator(".settings-modal-overlay").waitFor({ state: "detached" });
        await view.setAnswer("reject_pairing", { deferred: true });
        await view.emit("window-close-requested", null);
        await page.locator(".confirm-dialog-card").waitFor();
        await page.screenshot({ path: join(dir, `page-close-dialog-${lang}.png`) });
        await page.locator(".confirm-dialog-btn--danger").click();
        await page.locator(".confirm-dialog-btn--danger .animate-spin").waitFor();
        await page.screenshot({ path: join(dir, `page-close-quitting-${lang}.png`) });
      });
    }
  });
});
