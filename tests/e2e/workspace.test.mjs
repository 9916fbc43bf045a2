// Browser tests of the topology workspace on a scripted shell: the device picker, dragging and
// reordering, the slot cards, removal, receiver mode and take control, the keyboard paths, and
// screenshots in both languages.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { ensureArtifactsDir, ensureBuilt, idleSharingStatus, launchBrowser, openPage, startServer, untilRendered } from "./harness.mjs";

let server;
let browser;

before(async () => {
  ensureBuilt();
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const SLOTS_KEY = "marlune_topology_slots_v2";
const PREFERRED_KEY = "marlune_topology_preferred_positions";

const permission = {
  supported: false,
  inputMonitoring: { state: "not_applicable", detail: "" },
  postEvent: { state: "not_applicable", detail: "" },
  accessibility: { state: "not_applicable", detail: "" },
  captureReady: true,
  injectionReady: true,
  lastCheckedMillis: 0,
};
const sharing = idleSharingStatus;
const trusted = (...ids) => ids.map((deviceId) => ({ deviceId, displayName: `Trusted ${deviceId}` }));
const pairing = (sessions = [], trustedDevices = []) => ({ listenerReady: true, listenerError: null, sessions, trustedDevices });
const transport = (sessions = []) => ({ endpointReady: true, endpointError: null, udpPort: 24816, sessions });
const scan = (devices = []) => ({ devices, scannedAtMillis: 0, discoveryReady: true, lastError: null, ignoredAnnouncements: 0 });
const device = (id, over = {}) => ({
  id,
  name: `Host ${id}`,
  addresses: ["192.168.1.20"],
  platform: "windows",
  pairingReady: true,
  paired: false,
  deviceId: null,
  deviceCode: null,
  allowFlash: true,
  ...over,
});
const session = (id, over = {}) => ({
  sessionId: id,
  direction: "outgoing",
  state: "authenticated",
  discoveryId: `d-${id}`,
  remoteDeviceId: `mq-${id}`,
  remoteName: `Peer ${id}`,
  remoteRuntime: { platform: "macos" },
  ...over,
});
const slot = (id, direction, over = {}) => ({ id, name: id, platform: "windows", isConnected: false, direction, ...over });
const slotMap = (over = {}) => ({ top: [], bottom: [], left: [], right: [], ...over });

function core(over = {}) {
  return {
    answers: {
      runtime_status: {
        result: { deviceName: "studio", platform: "linux", appVersion: "2.10.1", captureBackend: "x11", injectionBackend: "x11", capabilities: [], nativeRuntime: true },
      },
      device_identity: { result: { deviceId: "mq-self", displayName: "Studio Mac", fingerprint: "fp" } },
      pairing_status: { result: pairing() },
      permission_status: { result: permission },
      transport_status: { result: transport() },
      sharing_status: { result: sharing() },
      clear_sharing_error: { result: sharing() },
      configure_sharing_layout: { result: sharing() },
      scan_lan: { result: scan() },
      get_device_code: { result: "482913657" },
      get_cached_transfers: { result: [] },
      start_pairing: { result: pairing() },
      connect_transport: { result: transport() },
      disconnect_transport: { result: transport() },
      delete_trusted_device: { result: pairing() },
      ...over,
    },
  };
}

async function withPage(options, body) {
  const view = await openPage(browser, { viewport: { width: 1180, height: 700 }, ...options });
  try {
    const storage = { ...(options.storage ?? {}) };
    if (options.slots) storage[SLOTS_KEY] = JSON.stringify(options.slots);
    if (Object.keys(storage).length > 0) {
      await view.page.route(`${server.url}/`, (route) => route.fulfill({ status: 200, contentType: "text/html", body: "" }));
      await view.page.goto(`${server.url}/`);
      await view.page.evaluate((items) => {
        for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
      }, storage);
      await view.page.unroute(`${server.url}/`);
    }
    await view.page.addInitScript(() => {
      window.__copied = [];
      Object.defineProperty(navigator, "clipboard", {
        configurable: true,
        value: { writeText: async (text) => void window.__copied.push(text) },
      });
    });
    await view.page.goto(`${server.url}/`);
    await view.page.locator(".matrix-grid-stage").waitFor();
    const shown = () => view.page.evaluate(() => window.__shellCalls.some((c) => c.command === "mark_window_shown"));
    if (options.clock) {
      // The page says it is shown from its first animation frame, which the paused clock holds
      // back: the clock moves one frame at a time until it has.
      for (let frame = 0; frame < 100 && !(await shown()); frame++) await view.page.clock.runFor(16);
      assert.ok(await shown(), "the page reported itself shown");
    } else {
      await view.page.waitForFunction(() => window.__shellCalls.some((c) => c.command === "mark_window_shown"));
    }
    await body(view);
    assert.deepEqual(view.problems, []);
  } finally {
    await view.close();
  }
}

const callsTo = async (view, command) => (await view.calls()).filter((c) => c.command === command);
const waitForCall = (view, command, n = 1) =>
  view.page.waitForFunction(([c, k]) => window.__shellCalls.filter((x) => x.command === c).length >= k, [command, n]);
// Lets the page draw and run its effects; tests on a paused clock advance the clock instead.
const settle = (view) => view.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
const rendered = (view) => untilRendered(view.page);
const namesOn = (view, edge) => view.page.locator(`.matrix-side-container--${edge} .matrix-slot-card__name`).allTextContents();
const storedSlots = async (view) => JSON.parse(await view.page.evaluate((k) => localStorage.getItem(k), SLOTS_KEY));
const lastLayout = async (view) => (await callsTo(view, "configure_sharing_layout")).at(-1)?.args.layout;
const toastText = (view) => view.page.locator(".kestu-toast__message").allTextContents();

async function openPicker(view, edge) {
  await view.page.locator(`.host-edge-add-btn--${edge}`).click();
  await view.page.locator(".device-picker-modal").waitFor();
}
const pickerEntry = (view, id) => view.page.locator(`.device-picker-item[data-candidate="${id}"]`);

describe("device picker", () => {
  it("scans by itself once per opening while the list is empty", async () => {
    await withPage({ script: core() }, async (view) => {
      const before = (await callsTo(view, "refresh_lan")).length;
      await openPicker(view, "left");
      await waitForCall(view, "refresh_lan", before + 1);
      await view.page.locator(".device-rescan-icon-btn:not([disabled])").waitFor({ timeout: 10_000 });
      await settle(view);
      assert.equal((await callsTo(view, "refresh_lan")).length, before + 1);
      assert.equal(await view.page.locator(".device-picker-empty strong").textContent(), "No computers found on local network");
      await view.page.locator(".device-picker-modal .modal-close-btn").click();
      await openPicker(view, "top");
      await waitForCall(view, "refresh_lan", before + 2);
    });
  });

  // [name, scanned device, pairing code sent, hint shown]
  const UNTRUSTED = [
    ["without a code pairs without one and shows the hint", device("d1"), null, true],
    ["with a code pairs with its digits and shows no hint", device("d1", { deviceCode: "123456789" }), "123456789", false],
    ["whose announced id only shares a trusted name stays untrusted", device("d1", { name: "Trusted mq-x", deviceCode: "123456789" }), "123456789", false],
  ];
  for (const [name, d, code, hint] of UNTRUSTED) {
    it(`picking an untrusted device ${name}`, async () => {
      const script = core({ scan_lan: { result: scan([d]) }, pairing_status: { result: pairing([], trusted("mq-x")) } });
      await withPage({ script, clock: true }, async (view) => {
        await openPicker(view, "left");
        await pickerEntry(view, "d1").locator(".device-picker-item__action-btn").click();
        await waitForCall(view, "start_pairing");
        assert.deepEqual((await callsTo(view, "start_pairing"))[0].args, { discoveryId: "d1", pairingCode: code });
        assert.equal(await view.page.locator(".device-picker-modal").count(), 0);
        const hintText = "First connection requires one-time confirmation on peer device, then instant connect anytime";
        assert.deepEqual(await toastText(view), hint ? [hintText] : []);
        assert.equal((await callsTo(view, "connect_transport")).length, 0);
        if (hint) {
          await view.page.clock.runFor(3_300);
          assert.deepEqual(await toastText(view), [hintText]);
          await view.page.clock.runFor(1_000);
          await view.page.locator(".kestu-toast").waitFor({ state: "detached" });
        }
      });
    });
  }

  it("refuses an untrusted device that forbids flash connect, and places a trusted one normally", async () => {
    const script = core({
      scan_lan: { result: scan([device("d1", { allowFlash: false }), device("d2", { allowFlash: false, deviceId: "mq-2" })]) },
      pairing_status: { result: pairing([], trusted("mq-2")) },
    });
    await withPage({ script }, async (view) => {
      await openPicker(view, "left");
      await pickerEntry(view, "d1").locator(".device-picker-item__action-btn").click();
      await view.page.locator(".kestu-toast--error").waitFor();
      assert.deepEqual(await toastText(view), ["Pairing failed: Flash Connect is not allowed by the remote device"]);
      await openPicker(view, "left");
      await pickerEntry(view, "d2").locator(".device-picker-item__action-btn").click();
      await waitForCall(view, "connect_transport");
      assert.equal((await callsTo(view, "start_pairing")).length, 0);
      assert.deepEqual(await namesOn(view, "left"), ["Host d2"]);
    });
  });

  it("appends a trusted device and connects it unless it is already authenticated", async () => {
    const script = core({
      scan_lan: { result: scan([device("d2", { deviceId: "mq-2" }), device("d-s3")]) },
      pairing_status: { result: pairing([], trusted("mq-2", "mq-s3", "mq-first")) },
      transport_status: { result: transport([session("s3", { state: "authenticating" })]) },
    });
    const slots = slotMap({ left: [slot("first", "left", { deviceId: "mq-first", discoveryId: "d-first" })] });
    await withPage({ script, slots }, async (view) => {
      await openPicker(view, "left");
      await pickerEntry(view, "d2").locator(".device-picker-item__action-btn").click();
      await waitForCall(view, "connect_transport");
      assert.deepEqual(await namesOn(view, "left"), ["first", "Host d2"]);
      // The root's own reconnect of trusted slots may ask for the same device too.
      assert.deepEqual([...new Set((await callsTo(view, "connect_transport")).map((c) => c.args.discoveryId))], ["d2"]);
      const placed = (await storedSlots(view)).left[1];
      assert.deepEqual(placed, { id: "d2", name: "Host d2", platform: "windows", isConnected: false, direction: "left", deviceId: "mq-2", discoveryId: "d2" });
      // The session authenticates: its entry is placed without another connect.
      await view.emit("transport-status-changed", transport([session("s3", { remoteName: "Peer s3", direction: "incoming" })]));
      await settle(view);
      const connects = (await callsTo(view, "connect_transport")).length;
      await openPicker(view, "right");
      await pickerEntry(view, "s3").locator(".device-picker-item__action-btn").click();
      await settle(view);
      assert.deepEqual(await namesOn(view, "right"), ["Peer s3"]);
      assert.equal((await callsTo(view, "connect_transport")).length, connects);
    });
  });

  it("moves a device from another edge and remembers the new edge", async () => {
    const script = core({ scan_lan: { result: scan([device("d2", { deviceId: "mq-2" })]) }, pairing_status: { result: pairing([], trusted("mq-2")) } });
    const slots = slotMap({ top: [slot("d2", "top", { name: "Host d2", deviceId: "mq-2", discoveryId: "d2" })] });
    await withPage({ script, slots }, async (view) => {
      await openPicker(view, "left");
      const entry = pickerEntry(view, "d2");
      assert.equal(await entry.locator(".device-tag--placement").textContent(), "Currently at Top");
      await entry.getByRole("button", { name: "Move here" }).click();
      await settle(view);
      assert.deepEqual(await namesOn(view, "top"), []);
      assert.deepEqual(await namesOn(view, "left"), ["Host d2"]);
      const remembered = JSON.parse(await view.page.evaluate((k) => localStorage.getItem(k), PREFERRED_KEY));
      assert.deepEqual(remembered, { "host d2": "left", "mq-2": "left", d2: "left" });
      await openPicker(view, "left");
      assert.equal(await entry.locator(".device-picker-item__action-btn").textContent(), "Already at this position");
      assert.ok(await entry.locator(".device-picker-item__action-btn").isDisabled());
    });
  });

  it("on a full edge offers no pick and no manual add", async () => {
    const script = core({ scan_lan: { result: scan([device("d9", { deviceCode: "555666777" })]) } });
    const left = ["a", "b", "c", "d"].map((id) => slot(id, "left", { discoveryId: `d-${id}` }));
    await withPage({ script, slots: slotMap({ left }) }, async (view) => {
      await openPicker(view, "left");
      const button = pickerEntry(view, "d9").locator(".device-picker-item__action-btn");
      assert.equal(await button.textContent(), "Full");
      assert.ok(await button.isDisabled());
      assert.equal(await view.page.locator(".device-picker-column__badge--full").textContent(), "4 / 4");
      await view.page.locator(".slot-limit-alert").waitFor();
      await view.page.locator(".device-manual-add-btn").click();
      await view.page.locator(".device-manual-popover__input").fill("555666777");
      assert.ok(await view.page.locator(".device-manual-popover__submit-btn").isDisabled());
    });
  });

  it("manual add: format, own code, unknown code, then a found code pairs", async () => {
    const script = core({ scan_lan: { result: scan([device("d5", { deviceCode: "555666777" })]) } });
    await withPage({ script }, async (view) => {
      await openPicker(view, "bottom");
      await view.page.locator(".device-manual-add-btn").click();
      const input = view.page.locator(".device-manual-popover__input");
      const error = view.page.locator(".device-manual-popover__error");
      for (const [typed, shown, message] of [
        ["12345678", "123-456-78", "Please enter a complete 9-digit device code"],
        ["482-913-657", "482-913-657", "Cannot add current device"],
        ["111222333", "111-222-333", "No computer with this device code found on LAN. Please ensure the target computer has Marlune open and is on the same network"],
      ]) {
        await input.fill(typed);
        assert.equal(await input.inputValue(), shown);
        await input.press("Enter");
        assert.equal(await error.textContent(), message);
      }
      await input.fill("555 666 777");
      assert.equal(await error.count(), 0, "typing clears the error");
      await input.press("Enter");
      await waitForCall(view, "start_pairing");
      assert.deepEqual((await callsTo(view, "start_pairing"))[0].args, { discoveryId: "d5", pairingCode: "555666777" });
      assert.equal(await view.page.locator(".device-picker-modal").count(), 0);
    });
  });

  it("a pending target: placed on success, reported when rejected, kept 5 s, dropped after 45 s", async () => {
    const paired = (sessionOver = {}) =>
      pairing([{ sessionId: "p2", direction: "outgoing", state: "paired", discoveryId: "d1", remoteDeviceId: "mq-1", ...sessionOver }], trusted("mq-1"));
    const script = core({ scan_lan: { result: scan([device("d1", { deviceCode: "123456789" })]) } });
    await withPage({ script, clock: true }, async (view) => {
      const pick = async (edge) => {
        const n = (await callsTo(view, "start_pairing")).length;
        await openPicker(view, edge);
        await pickerEntry(view, "d1").locator(".device-picker-item__action-btn").click();
        await waitForCall(view, "start_pairing", n + 1);
      };
      // Rejected with a code, then with only a Chinese error text.
      for (const over of [{ sessionId: "r1", errorCode: "peer_rejected" }, { sessionId: "r2", error: "对方拒绝了配对请求" }]) {
        await pick("left");
        await view.emit("pairing-status-changed", pairing([{ direction: "outgoing", state: "rejected", discoveryId: "d1", ...over }]));
        await view.page.locator(".kestu-toast--error").waitFor();
        assert.deepEqual(await toastText(view), ["The remote computer rejected the pairing request"]);
        await view.page.clock.runFor(6_000);
        await view.page.locator(".kestu-toast").waitFor({ state: "detached" });
      }
      // A new pick is not failed by the old rejection; no session within 5 s keeps the target,
      // and the later success places it.
      await pick("top");
      await view.page.clock.runFor(200);
      assert.deepEqual(await toastText(view), []);
      await view.page.clock.fastForward(4_900);
      await view.emit("pairing-status-changed", pairing());
      await view.emit("pairing-status-changed", paired());
      await view.page.locator(".matrix-side-container--top .matrix-slot-card__name").waitFor();
      assert.deepEqual(await namesOn(view, "top"), ["Host d1"]);
      assert.equal((await storedSlots(view)).top[0].deviceId, "mq-1");
      assert.ok((await callsTo(view, "connect_transport")).some((c) => c.args.discoveryId === "d1"));
    });
    await withPage({ script, clock: true }, async (view) => {
      await openPicker(view, "top");
      await pickerEntry(view, "d1").locator(".device-picker-item__action-btn").click();
      await waitForCall(view, "start_pairing");
      await view.page.clock.fastForward(46_000);
      await view.emit("pairing-status-changed", pairing());
      // The first change after 45 s drops the target; a rejection in the same render would be
      // reported instead.
      await rendered(view);
      await view.emit("pairing-status-changed", paired({ state: "rejected", remoteDeviceId: null }));
      await view.page.clock.runFor(200);
      assert.deepEqual(await toastText(view), [], "dropped without a message");
      assert.deepEqual(await namesOn(view, "top"), []);
    });
  });
});

describe("dragging", () => {
  const trustedSlots = slotMap({
    left: [slot("A", "left", { deviceId: "mq-a", discoveryId: "d-a" }), slot("B", "left", { deviceId: "mq-b", discoveryId: "d-b" })],
    top: ["T1", "T2", "T3", "T4"].map((id) => slot(id, "top", { deviceId: `mq-${id}`, discoveryId: `d-${id}` })),
  });
  const script = () => core({ pairing_status: { result: pairing([], trusted("mq-a", "mq-b", "mq-T1", "mq-T2", "mq-T3", "mq-T4")) } });
  const centre = async (locator) => {
    const b = await locator.boundingBox();
    return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  };

  it("starts beyond 3 px, drops onto an edge with room and resubmits the layout", async () => {
    await withPage({ script: script(), slots: trustedSlots }, async (view) => {
      const { page } = view;
      await waitForCall(view, "configure_sharing_layout");
      const from = await centre(page.locator('[data-slot-id="A"]'));
      await page.mouse.move(from.x, from.y);
      await page.mouse.down();
      await page.mouse.move(from.x + 3, from.y);
      await settle(view);
      assert.equal(await page.locator(".matrix-drag-floating-proxy").count(), 0, "3 px is still a click");
      await page.mouse.move(from.x + 4, from.y);
      await page.locator(".matrix-drag-floating-proxy").waitFor();
      assert.equal(await page.locator(".matrix-side-container--top.matrix-side-container--full-lock").count(), 1);
      assert.equal(await page.locator(".matrix-side-container--right .matrix-dropzone-block--full").count(), 1);
      const right = await page.locator(".matrix-side-container--right").boundingBox();
      await page.mouse.move(right.x + right.width + 10, right.y + 20, { steps: 4 });
      await page.locator(".matrix-side-container--right.matrix-side-container--drag-over").waitFor();
      await page.mouse.up();
      await settle(view);
      assert.equal(await page.locator(".matrix-drag-floating-proxy").count(), 0);
      assert.deepEqual(await namesOn(view, "left"), ["B"]);
      assert.deepEqual(await namesOn(view, "right"), ["A"]);
      await page.waitForFunction(() => {
        const layouts = window.__shellCalls.filter((c) => c.command === "configure_sharing_layout");
        return layouts.at(-1).args.layout.placements.some((p) => p.direction === "right");
      });
      const layout = await lastLayout(view);
      assert.deepEqual(
        layout.placements.filter((p) => p.direction !== "top"),
        [
          { direction: "left", deviceId: "mq-b", order: 0 },
          { direction: "right", deviceId: "mq-a", order: 0 },
        ],
      );
      const remembered = JSON.parse(await page.evaluate((k) => localStorage.getItem(k), PREFERRED_KEY));
      assert.deepEqual(remembered, { a: "right", "mq-a": "right", "d-a": "right" });
    });
  });

  it("a drop onto a full edge shows the capacity banner; far from every edge nothing happens", async () => {
    await withPage({ script: script(), slots: trustedSlots }, async (view) => {
      const { page } = view;
      const from = await centre(page.locator('[data-slot-id="A"]'));
      const top = await centre(page.locator(".matrix-side-container--top"));
      await page.mouse.move(from.x, from.y);
      await page.mouse.down();
      await page.mouse.move(from.x + 30, from.y, { steps: 3 });
      await page.mouse.move(20, 690, { steps: 3 });
      await page.mouse.up();
      await settle(view);
      assert.equal(await page.locator(".matrix-layout-error").count(), 0);
      await page.mouse.move(from.x, from.y);
      await page.mouse.down();
      await page.mouse.move(top.x, top.y, { steps: 5 });
      await page.locator(".matrix-side-container--top.matrix-side-container--full-lock").waitFor();
      await page.mouse.up();
      await page.locator(".matrix-layout-error").waitFor();
      assert.equal(
        await page.locator(".matrix-layout-error__text").textContent(),
        "This edge has reached its capacity (max 4 devices). Please move devices to another side",
      );
      assert.equal(await page.locator(".matrix-layout-error__btn").count(), 0, "no Retry for a capacity error");
      assert.deepEqual(await namesOn(view, "left"), ["A", "B"]);
      await page.locator(".matrix-layout-error__close-btn").click();
      await page.locator(".matrix-layout-error").waitFor({ state: "detached" });
    });
  });

  it("a pointer cancel drops the card where the pointer was", async () => {
    await withPage({ script: script(), slots: trustedSlots }, async (view) => {
      const { page } = view;
      const from = await centre(page.locator('[data-slot-id="B"]'));
      const bottom = await centre(page.locator(".matrix-side-container--bottom"));
      await page.mouse.move(from.x, from.y);
      await page.mouse.down();
      await page.mouse.move(bottom.x, bottom.y, { steps: 5 });
      await page.locator(".matrix-drag-floating-proxy").waitFor();
      await page.evaluate(([x, y]) => window.dispatchEvent(new PointerEvent("pointercancel", { clientX: x, clientY: y, bubbles: true })), [bottom.x, bottom.y]);
      await settle(view);
      await page.mouse.up();
      assert.equal(await page.locator(".matrix-drag-floating-proxy").count(), 0);
      assert.deepEqual(await namesOn(view, "bottom"), ["B"]);
    });
  });

  it("reorders with the arrows, whose ends are disabled, and resubmits the new orders", async () => {
    await withPage({ script: script(), slots: trustedSlots }, async (view) => {
      const { page } = view;
      await waitForCall(view, "configure_sharing_layout");
      const first = page.locator('[data-slot-id="A"]');
      const last = page.locator('[data-slot-id="B"]');
      assert.ok(await first.getByRole("button", { name: "Move position up" }).isDisabled());
      assert.ok(await last.getByRole("button", { name: "Move position down" }).isDisabled());
      assert.ok(await page.locator('[data-slot-id="T1"]').getByRole("button", { name: "Move position left" }).isDisabled());
      const before = (await callsTo(view, "configure_sharing_layout")).length;
      await first.getByRole("button", { name: "Move position down" }).click();
      await waitForCall(view, "configure_sharing_layout", before + 1);
      assert.equal(await page.locator(".matrix-drag-floating-proxy").count(), 0);
      assert.deepEqual(await namesOn(view, "left"), ["B", "A"]);
      const layout = await lastLayout(view);
      assert.deepEqual(
        layout.placements.filter((p) => p.direction === "left"),
        [
          { direction: "left", deviceId: "mq-b", order: 0 },
          { direction: "left", deviceId: "mq-a", order: 1 },
        ],
      );
    });
  });
});

describe("slot cards and removal", () => {
  it("follows the session and sharing states; Direct Control waits out transitions", async () => {
    const slots = slotMap({ left: [slot("k", "left", { discoveryId: "d-s1", deviceId: "mq-s1" })] });
    const script = core({ transport_status: { result: transport([session("s1")]) }, pairing_status: { result: pairing([], trusted("mq-s1")) } });
    await withPage({ script, slots }, async (view) => {
      const card = view.page.locator('[data-slot-id="k"]');
      const status = card.locator(".matrix-slot-status");
      const button = card.locator(".matrix-slot-action-btn");
      // [sharing, status text, button: null when absent, else disabled]
      const CASES = [
        [sharing(), "Paired", false],
        [sharing({ configuredDeviceIds: ["mq-s1"] }), "Left side transit", false],
        [sharing({ configuredDeviceIds: ["mq-s1"], phase: "entering" }), "Left side transit", true],
        [sharing({ phase: "returning" }), "Paired", true],
        [sharing({ phase: "blocked" }), "Paired", true],
        [sharing({ active: true, sessionId: "s1", phase: "remote" }), "Streaming Control", null],
      ];
      for (const [state, text, disabled] of CASES) {
        await view.emit("sharing-status-changed", state);
        await settle(view);
        assert.equal(await status.textContent(), text, JSON.stringify(state));
        if (disabled === null) assert.equal(await button.count(), 0);
        else assert.equal(await button.isDisabled(), disabled, text);
      }
      await view.emit("sharing-status-changed", sharing({ active: true, sessionId: "s1", phase: "remote" }));
      assert.equal(await view.page.locator(".receiver-hotkey-capsule--controlling").textContent(), "Controlling (Esc x3)");
      await view.emit("sharing-status-changed", sharing());
      await view.emit("transport-status-changed", transport([session("s1", { state: "closed" })]));
      await settle(view);
      assert.equal(await status.textContent(), "Pending");
      assert.equal(await button.textContent(), "Connect");
      await button.click();
      await waitForCall(view, "connect_transport");
      assert.equal((await callsTo(view, "connect_transport")).at(-1).args.discoveryId, "d-s1");
    });
  });

  it("removal dismisses, disconnects once, stops control, deletes the trust, and the card is gone", async () => {
    const armed = sharing({ edgeArmed: true, sessionId: "s1", configuredDeviceIds: ["mq-s1"], layoutRevision: 1 });
    const slots = slotMap({ left: [slot("k", "left", { discoveryId: "d-s1", deviceId: "mq-s1" })] });
    const script = core({
      transport_status: { result: transport([session("s1")]) },
      pairing_status: { result: pairing([], trusted("mq-s1")) },
      sharing_status: { result: armed },
      configure_sharing_layout: { result: armed },
      disconnect_transport: { deferred: true },
    });
    await withPage({ script, slots }, async (view) => {
      const before = (await view.calls()).length;
      await view.page.locator('[data-slot-id="k"] .matrix-slot-disconnect-icon-btn').click();
      await waitForCall(view, "delete_trusted_device");
      const order = (await view.calls())
        .slice(before)
        .map((c) => c.command)
        .filter((c) => ["disconnect_transport", "stop_remote_control", "delete_trusted_device"].includes(c));
      assert.equal(order[0], "disconnect_transport");
      assert.equal(order.at(-1), "delete_trusted_device");
      assert.ok(order.includes("stop_remote_control"));
      assert.equal(order.filter((c) => c === "disconnect_transport").length, 1);
      assert.deepEqual((await callsTo(view, "delete_trusted_device"))[0].args, { deviceId: "mq-s1" });
      // The session is still authenticated while it closes: the card does not come back.
      await view.emit("transport-status-changed", transport([session("s1")]));
      await settle(view);
      assert.deepEqual(await namesOn(view, "left"), []);
      assert.deepEqual((await storedSlots(view)).left, []);
    });
  });

  it("with the development switch on, the picker lists mock devices that place without pairing", async () => {
    const storage = { marlune_dev_mock_enabled: "true", marlune_dev_mock_count: "50" };
    await withPage({ script: core(), storage }, async (view) => {
      await openPicker(view, "top");
      assert.equal(await view.page.locator(".device-picker-item").count(), 20);
      const entry = pickerEntry(view, "mock-dev-0017");
      assert.equal(await entry.locator(".device-picker-item__name").textContent(), "MacBook-Pro-M3-17");
      assert.equal(await entry.locator(".device-picker-item__code").textContent(), "800-000-017");
      await entry.locator(".device-picker-item__action-btn").click();
      await settle(view);
      assert.deepEqual(await namesOn(view, "top"), ["MacBook-Pro-M3-17"]);
      const commands = (await view.calls()).map((c) => c.command);
      assert.ok(!commands.includes("start_pairing") && !commands.includes("connect_transport"));
    });
  });

  it("a mock slot offers no connect and is only removed", async () => {
    const slots = slotMap({ right: [slot("mock-dev-0003", "right", { deviceId: "mock-uuid-0003", discoveryId: "mock-dev-0003" })] });
    await withPage({ script: core(), slots }, async (view) => {
      const before = (await view.calls()).length;
      assert.equal(await view.page.locator('[data-slot-id="mock-dev-0003"] .matrix-slot-action-btn').count(), 0, "no Connect for a mock");
      await view.page.locator('[data-slot-id="mock-dev-0003"] .matrix-slot-disconnect-icon-btn').click();
      await settle(view);
      assert.deepEqual(await namesOn(view, "right"), []);
      const after = (await view.calls()).slice(before).map((c) => c.command);
      for (const command of ["disconnect_transport", "delete_trusted_device", "start_pairing", "connect_transport"]) {
        assert.ok(!after.includes(command), command);
      }
    });
  });
});

describe("receiver mode", () => {
  const incoming = (over = {}) =>
    session("c1", { direction: "incoming", controllerEdge: "left", remoteName: "Design Laptop", discoveryId: "d-c1", remoteDeviceId: "mq-c1", ...over });

  it("shows the controller at its edge, submits an empty layout, follows drags and new edges", async () => {
    const slots = slotMap({ left: [slot("k", "left", { deviceId: "mq-k", discoveryId: "d-k" })] });
    const script = core({ pairing_status: { result: pairing([], trusted("mq-k", "mq-c1")) } });
    await withPage({ script, slots }, async (view) => {
      const { page } = view;
      await page.waitForFunction(() => window.__shellCalls.some((c) => c.command === "configure_sharing_layout" && c.args.layout.placements.length === 1));
      await view.emit("transport-status-changed", transport([incoming()]));
      await page.locator(".matrix-side-container--left .matrix-slot-card--controller").waitFor();
      assert.deepEqual(await namesOn(view, "left"), ["Design Laptop"]);
      assert.equal(await page.locator(".host-device-badge").textContent(), "Under Control");
      assert.equal(await page.locator(".host-controlled-indicator__from").textContent(), "From Design Laptop");
      assert.equal(await page.locator(".host-edge-add-btn").count(), 0);
      await page.waitForFunction(() => {
        const layouts = window.__shellCalls.filter((c) => c.command === "configure_sharing_layout");
        return layouts.at(-1).args.layout.placements.length === 0;
      });
      // Drag the controller card to the top edge.
      const card = await page.locator(".matrix-slot-card--controller").boundingBox();
      const top = await page.locator(".matrix-side-container--top").boundingBox();
      await page.mouse.move(card.x + card.width / 2, card.y + card.height / 2);
      await page.mouse.down();
      await page.mouse.move(top.x + top.width / 2, top.y + top.height / 2, { steps: 5 });
      await page.mouse.up();
      await page.locator(".matrix-side-container--top .matrix-slot-card--controller").waitFor();
      // The peer's session was placed at its controller edge meanwhile, like any authenticated session.
      assert.deepEqual(await namesOn(view, "left"), ["k", "Design Laptop"], "the left edge shows its slots again");
      const layouts = (await callsTo(view, "configure_sharing_layout")).length;
      // A new controller edge from the core wins over the drag.
      await view.emit("transport-status-changed", transport([incoming({ controllerEdge: "right" })]));
      await page.locator(".matrix-side-container--right .matrix-slot-card--controller").waitFor();
      await settle(view);
      assert.equal((await callsTo(view, "configure_sharing_layout")).length, layouts, "moving the controller changes no layout");
      // Control ends: the real layout goes out again.
      await view.emit("transport-status-changed", transport([incoming({ controllerEdge: null })]));
      await page.waitForFunction(() => {
        const list = window.__shellCalls.filter((c) => c.command === "configure_sharing_layout");
        return list.at(-1).args.layout.placements.some((p) => p.deviceId === "mq-k");
      });
    });
  });

  it("the host card's disconnect drops the session and keeps the trust", async () => {
    const script = core({ transport_status: { result: transport([incoming()]) }, pairing_status: { result: pairing([], trusted("mq-c1")) } });
    await withPage({ script }, async (view) => {
      await view.page.getByRole("button", { name: "Disconnect control immediately" }).click();
      await waitForCall(view, "disconnect_transport");
      assert.deepEqual((await callsTo(view, "disconnect_transport"))[0].args, { sessionId: "c1" });
      await settle(view);
      assert.equal((await callsTo(view, "delete_trusted_device")).length, 0);
    });
  });

  it("without a controller edge an authenticated incoming session is no receiver mode", async () => {
    const script = core({ transport_status: { result: transport([incoming({ controllerEdge: null }), incoming({ sessionId: "c2", state: "authenticating" })]) } });
    await withPage({ script }, async (view) => {
      await settle(view);
      assert.equal(await view.page.locator(".host-device-card--controlled").count(), 0);
      assert.equal(await view.page.locator(".host-edge-add-btn").count(), 4);
    });
  });

  // [name, slots already on the controller's edge]
  const TAKE = [
    ["places the peer, connects only after the disconnect, once per press", slotMap()],
    ["on a full edge still disconnects and connects", slotMap({ left: ["a", "b", "c", "d"].map((id) => slot(id, "left", { discoveryId: `d-${id}` })) })],
  ];
  for (const [name, slots] of TAKE) {
    it(`take control ${name}`, async () => {
      const script = core({
        transport_status: { result: transport([incoming()]) },
        pairing_status: { result: pairing([], trusted("mq-c1")) },
        scan_lan: { result: scan([device("d-c1", { deviceId: "mq-c1", name: "Design Laptop" })]) },
        disconnect_transport: { deferred: true },
      });
      await withPage({ script, slots }, async (view) => {
        const { page } = view;
        const button = page.getByRole("button", { name: "Take Control from Here" });
        // Two presses before the page has drawn the first one.
        await button.evaluate((b) => {
          b.click();
          b.click();
        });
        await waitForCall(view, "disconnect_transport");
        assert.ok(await button.isDisabled(), "disabled while the switch runs");
        await settle(view);
        assert.equal((await callsTo(view, "connect_transport")).length, 0, "no connect before the disconnect ends");
        // The core keeps the incoming session up until the disconnect answers.
        await view.release("disconnect_transport", { result: transport([incoming({ state: "closed", controllerEdge: null })]) });
        await waitForCall(view, "connect_transport");
        await settle(view);
        assert.equal((await callsTo(view, "disconnect_transport")).length, 1);
        // The root's reconnect of trusted slots may ask for the same peer as well, never another.
        const connects = await callsTo(view, "connect_transport");
        assert.deepEqual([...new Set(connects.map((c) => c.args.discoveryId))], ["d-c1"]);
        const marked = JSON.parse((await page.evaluate(() => localStorage.getItem("marlune_user_disconnected_devices"))) ?? "[]");
        for (const key of ["mq-c1", "d-c1"]) assert.ok(!marked.includes(key), `${key} is not marked as disconnected`);
        const left = (await storedSlots(view)).left;
        if (slots.left.length === 4) assert.deepEqual(left.map((s) => s.id), ["a", "b", "c", "d"]);
        else assert.deepEqual(left, [{ id: "mq-c1", name: "Design Laptop", platform: "macos", isConnected: false, direction: "left", deviceId: "mq-c1", discoveryId: "d-c1" }]);
        // The new outgoing session authenticates: the slot serves the layout on the left edge.
        if (slots.left.length === 0) {
          await view.emit("transport-status-changed", transport([session("o1", { discoveryId: "d-c1", remoteDeviceId: "mq-c1", remoteName: "Design Laptop" })]));
          await page.waitForFunction(() => {
            const list = window.__shellCalls.filter((c) => c.command === "configure_sharing_layout");
            return JSON.stringify(list.at(-1).args.layout.placements) === JSON.stringify([{ direction: "left", deviceId: "mq-c1", order: 0 }]);
          });
        }
      });
    });
  }

  it("ends when the peer clears its controller edge", async () => {
    const script = core({ transport_status: { result: transport([incoming()]) } });
    await withPage({ script }, async (view) => {
      const button = view.page.getByRole("button", { name: "Take Control from Here" });
      assert.ok(!(await button.isDisabled()));
      await view.emit("transport-status-changed", transport([incoming({ controllerEdge: null })]));
      await settle(view);
      assert.equal(await view.page.locator(".host-device-card--controlled").count(), 0, "receiver mode ends with the edge");
    });
  });
});

describe("keyboard", () => {
  it("the picker is a labelled modal: focus inside, Escape closes the popover then the picker", async () => {
    const script = core({ scan_lan: { result: scan([device("d1", { deviceCode: "123456789", deviceId: "mq-1" })]) } });
    await withPage({ script }, async (view) => {
      const { page } = view;
      await page.locator(".host-edge-add-btn--right").focus();
      await page.keyboard.press("Enter");
      const dialog = page.getByRole("dialog", { name: "Select a computer to connect" });
      await dialog.waitFor();
      assert.ok(await page.locator(".device-search-bar__input").evaluate((el) => el === document.activeElement));
      for (let i = 0; i < 12; i++) {
        await page.keyboard.press(i % 3 === 2 ? "Shift+Tab" : "Tab");
        assert.ok(await dialog.evaluate((el) => el.contains(document.activeElement)), `Tab ${i} stays inside`);
      }
      // The code chip copies on Enter without picking.
      await page.locator(".device-picker-item__code").focus();
      await page.keyboard.press("Enter");
      await page.locator(".kestu-toast--success").waitFor();
      assert.deepEqual(await page.evaluate(() => window.__copied), ["123456789"]);
      assert.deepEqual(await toastText(view), ["Device code copied"]);
      await page.keyboard.press(" ");
      await settle(view);
      assert.equal((await callsTo(view, "start_pairing")).length, 0);
      assert.equal(await dialog.count(), 1);
      // Popover first, then the picker.
      await page.locator(".device-manual-add-btn").click();
      await page.locator(".device-manual-popover").waitFor();
      await page.waitForFunction(() => document.activeElement?.classList.contains("device-manual-popover__input"));
      await page.keyboard.press("Escape");
      await page.locator(".device-manual-popover").waitFor({ state: "detached" });
      assert.equal(await dialog.count(), 1);
      assert.ok(await page.locator(".device-manual-add-btn").evaluate((el) => el === document.activeElement));
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      assert.ok(await page.locator(".host-edge-add-btn--right").evaluate((el) => el === document.activeElement));
    });
  });

  it("Move here and the reorder arrows work from the keyboard", async () => {
    const script = core({ scan_lan: { result: scan([device("d2", { deviceId: "mq-2" })]) }, pairing_status: { result: pairing([], trusted("mq-2")) } });
    const slots = slotMap({ top: [slot("d2", "top", { name: "Host d2", deviceId: "mq-2", discoveryId: "d2" }), slot("x", "top", { discoveryId: "d-x" })] });
    await withPage({ script, slots }, async (view) => {
      const { page } = view;
      await page.locator('[data-slot-id="d2"]').getByRole("button", { name: "Move position right" }).focus();
      await page.keyboard.press("Enter");
      await settle(view);
      assert.deepEqual(await namesOn(view, "top"), ["x", "Host d2"]);
      await page.locator(".host-edge-add-btn--bottom").focus();
      await page.keyboard.press("Enter");
      await pickerEntry(view, "d2").getByRole("button", { name: "Move here" }).focus();
      await page.keyboard.press("Enter");
      await settle(view);
      assert.deepEqual(await namesOn(view, "bottom"), ["Host d2"]);
    });
  });
});

describe("workspace screenshots", () => {
  it("renders the workspace states in both languages", async () => {
    const dir = ensureArtifactsDir();
    const many = slotMap({
      top: [slot("Studio-A", "top", { platform: "macos", discoveryId: "d-sa" }), slot("Lab-B", "top", { discoveryId: "d-lb" }), slot("Cafe-C", "top", { platform: "linux", discoveryId: "d-cc" })],
      bottom: [slot("Bottom-1", "bottom", { discoveryId: "d-s1", deviceId: "mq-s1" })],
      left: [slot("Left-1", "left", { platform: "macos", discoveryId: "d-l1" })],
      right: [slot("Right-1", "right", { discoveryId: "d-r1" })],
    });
    const fullTop = slotMap({
      top: ["T1", "T2", "T3", "T4"].map((id) => slot(id, "top", { discoveryId: `d-${id}` })),
      left: [slot("Drag-me", "left", { discoveryId: "d-dm" })],
    });
    const scanned = scan([
      device("d1", { name: "Design-Laptop", platform: "macos", deviceCode: "915204873" }),
      device("d2", { name: "Render-Box", deviceCode: "300111222", deviceId: "mq-2" }),
      device("d-l1", { name: "Left-1", platform: "macos", deviceCode: "777888999" }),
    ]);
    for (const lang of ["en", "zh"]) {
      const storage = { marlune_desktop_lang: lang };
      const shot = async (view, name) => {
        await view.page.evaluate(() => document.fonts.ready);
        await settle(view);
        await view.page.screenshot({ path: join(dir, `workspace-${name}-${lang}.png`) });
      };
      await withPage({ script: core(), storage, reducedMotion: "reduce" }, async (view) => shot(view, "empty"));
      await withPage(
        {
          script: core({ transport_status: { result: transport([session("s1")]) }, pairing_status: { result: pairing([], trusted("mq-s1", "mq-2")) }, scan_lan: { result: scanned } }),
          storage,
          slots: many,
          reducedMotion: "reduce",
        },
        async (view) => {
          await shot(view, "one-per-edge-three-on-top");
          await openPicker(view, "left");
          await shot(view, "picker-list");
          await view.page.locator(".device-manual-add-btn").click();
          await view.page.locator(".device-manual-popover__input").fill("123");
          await view.page.locator(".device-manual-popover__input").press("Enter");
          await view.page.locator(".device-manual-popover__error").waitFor();
          await shot(view, "picker-manual-error");
          await view.page.keyboard.press("Escape");
          await view.page.keyboard.press("Escape");
          await view.emit("sharing-status-changed", sharing({ active: true, sessionId: "s1", phase: "remote" }));
          await view.page.locator(".receiver-hotkey-capsule--controlling").waitFor();
          await shot(view, "controlling-capsule");
        },
      );
      await withPage({ script: core({ scan_lan: { deferred: true } }), storage, reducedMotion: "reduce" }, async (view) => {
        await openPicker(view, "top");
        await shot(view, "picker-empty-radar");
      });
      await withPage({ script: core(), storage, slots: fullTop, reducedMotion: "reduce" }, async (view) => {
        const { page } = view;
        const b = await page.locator('[data-slot-id="Drag-me"]').boundingBox();
        await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
        await page.mouse.down();
        const top = await page.locator(".matrix-side-container--top").boundingBox();
        await page.mouse.move(top.x - 40, top.y + top.height + 30, { steps: 5 });
        await page.locator(".matrix-side-container--full-lock").waitFor();
        await shot(view, "drag-locked-edge");
        await page.mouse.move(top.x + 10, top.y + 10, { steps: 3 });
        await page.mouse.up();
        await page.locator(".matrix-layout-error").waitFor();
        await shot(view, "layout-banner");
      });
      await withPage(
        {
          script: core({ transport_status: { result: transport([session("c1", { direction: "incoming", controllerEdge: "left", remoteName: "Design-Laptop" })]) } }),
          storage,
          slots: many,
          reducedMotion: "reduce",
        },
        async (view) => {
          await view.page.locator(".matrix-slot-card--controller").waitFor();
          await shot(view, "receiver-mode");
        },
      );
    }
  });
});
