// The settings page on a scripted core: renaming, the switches, the permission rows, Escape,
// and the update check and install through the shell's updater and process calls.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { ensureArtifactsDir, ensureBuilt, launchBrowser, startServer, untilRendered } from "./harness.mjs";
import { callsTo, core, permission, toastTexts, waitForCall, withPage } from "./rig.mjs";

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

const run = (options, body) => withPage(browser, server.url, options, body);

async function openSettings(page) {
  await page.locator(".dock-item").first().dispatchEvent("click");
  await page.locator(".settings-page").waitFor();
}

const nameInput = (page) => page.locator(".settings-device-inline-input");

async function startRename(page) {
  await page.locator(".settings-device-edit-btn").click();
  await page.waitForFunction(() => document.activeElement?.classList.contains("settings-device-inline-input"));
}

const UPDATE = { version: "2.11.0", currentVersion: "2.10.1", date: null, notes: "" };

describe("device name", () => {
  it("surrounding spaces make no call; a failure keeps the form; save is disabled while busy", async () => {
    const script = core({ rename_device: { sequence: [{ error: "device name must contain 1 to 64 visible characters" }, { deferred: true }] } });
    await run({ script }, async (view) => {
      const { page } = view;
      await openSettings(page);
      await startRename(page);
      // The text is selected on focus: typing replaces it.
      await page.keyboard.type("  Studio Mac  ");
      await page.keyboard.press("Enter");
      await page.locator(".settings-device-display").waitFor();
      assert.equal((await callsTo(view, "rename_device")).length, 0);

      await startRename(page);
      await page.keyboard.type("   ");
      assert.equal(await page.locator(".settings-icon-btn--save").isDisabled(), true);
      await nameInput(page).fill("Bad\u200b");
      await page.locator(".settings-icon-btn--save").click();
      await page.locator(".settings-error-toast").waitFor();
      assert.equal(await page.locator(".settings-error-toast").textContent(), "device name must contain 1 to 64 visible characters");
      assert.equal(await nameInput(page).inputValue(), "Bad\u200b");

      await nameInput(page).fill("Atelier");
      await page.locator(".settings-icon-btn--save").click();
      await waitForCall(view, "rename_device", 2);
      assert.equal(await page.locator(".settings-icon-btn--save").isDisabled(), true);
      await page.keyboard.press("Enter");
      assert.equal((await callsTo(view, "rename_device")).length, 2);
      await view.release("rename_device", { result: { deviceId: "mq-self", displayName: "Atelier", fingerprint: "fp-self" } });
      await page.locator(".settings-device-saved-badge").waitFor();
      assert.equal(await page.locator(".settings-device-val").textContent(), "Atelier");
      assert.deepEqual((await callsTo(view, "rename_device")).map((c) => c.args), [
        { displayName: "Bad\u200b" },
        { displayName: "Atelier" },
      ]);
    });
  });

  it("keeps 16 code units, typed or pasted, and never half an emoji", async () => {
    await run({ script: core() }, async ({ page }) => {
      await openSettings(page);
      await startRename(page);
      await page.keyboard.type("abcdefghijklmnopq");
      assert.equal(await nameInput(page).inputValue(), "abcdefghijklmnop");
      await nameInput(page).fill("");
      await page.keyboard.insertText("01234567890123456789");
      assert.equal(await nameInput(page).inputValue(), "0123456789012345");
      await nameInput(page).fill("");
      await page.keyboard.insertText("abcdefghijklmno😀");
      assert.equal(await nameInput(page).inputValue(), "abcdefghijklmno");
    });
  });

  it("Escape in the input cancels the edit only; Escape on the page closes it", async () => {
    await run({ script: core() }, async ({ page }) => {
      await openSettings(page);
      await startRename(page);
      await page.keyboard.type("Changed");
      await page.keyboard.press("Escape");
      await page.locator(".settings-device-display").waitFor();
      assert.equal(await page.locator(".settings-device-val").textContent(), "Studio Mac");
      assert.equal(await page.locator(".settings-page").count(), 1);
      await page.keyboard.press("Escape");
      await page.locator(".settings-modal-overlay").waitFor({ state: "detached" });
    });
  });
});

describe("switches", () => {
  it("are read once per opening; a refused write says so and shows the value the core reads back", async () => {
    const script = core({
      get_clipboard_sync: { result: true },
      get_disallow_flash: { error: "ERR_SETTINGS_IO" },
      set_clipboard_sync: { error: "ERR_SETTINGS_WRITE: read-only file system (os error 30)" },
      set_disallow_flash: { result: null },
    });
    await run({ script }, async (view) => {
      const { page } = view;
      await openSettings(page);
      const switches = page.locator(".toggle-switch input");
      await page.waitForFunction(() => document.querySelector(".toggle-switch input")?.checked === true);
      assert.deepEqual([await switches.nth(0).isChecked(), await switches.nth(1).isChecked()], [true, false]);
      await page.locator(".toggle-switch").nth(0).click();
      await page.locator(".toggle-switch").nth(1).click();
      await waitForCall(view, "set_disallow_flash");
      await waitForCall(view, "set_clipboard_sync");
      // The clipboard switch could not be stored: the core still reads it as on.
      await waitForCall(view, "get_clipboard_sync", 2);
      await page.waitForFunction(() => document.querySelector(".toggle-switch input")?.checked === true);
      assert.deepEqual([await switches.nth(0).isChecked(), await switches.nth(1).isChecked()], [true, true]);
      assert.deepEqual(await toastTexts(page, "error"), ["Operation failed. Please try again"]);
      assert.deepEqual((await callsTo(view, "set_clipboard_sync")).map((c) => c.args), [{ enabled: false }]);
      assert.deepEqual((await callsTo(view, "set_disallow_flash")).map((c) => c.args), [{ enabled: true }]);
      assert.equal((await callsTo(view, "get_clipboard_sync")).length, 2);
      assert.equal((await callsTo(view, "get_disallow_flash")).length, 1);
      const tip = page.locator(".settings-item-help-icon").first();
      assert.match((await tip.getAttribute("aria-label")) ?? "", /^Text limit: 1MB/);
    });
  });
});

describe("permission rows", () => {
  const CASES = [
    ["not arrived yet", { deferred: true }, [["System Input Permissions", "Granted"]]],
    ["not supported", { result: permission() }, [["System Input Permissions", "Granted"]]],
    [
      "both ready",
      { result: permission({ supported: true, inputMonitoring: { state: "granted", detail: "" }, accessibility: { state: "granted", detail: "" } }) },
      [["System Permissions", "Granted"]],
    ],
    [
      "input granted, accessibility denied",
      {
        result: permission({
          supported: true,
          injectionReady: false,
          inputMonitoring: { state: "granted", detail: "" },
          accessibility: { state: "denied", detail: "" },
        }),
      },
      [
        ["Input Monitoring", "Granted"],
        ["Accessibility", "DeniedAuthorize"],
      ],
    ],
    [
      "revoked and waiting",
      {
        result: permission({
          supported: true,
          captureReady: false,
          injectionReady: false,
          inputMonitoring: { state: "revoked", detail: "" },
          accessibility: { state: "waiting_for_user", detail: "" },
        }),
      },
      [
        ["Input Monitoring", "DeniedAuthorize"],
        ["Accessibility", "Waiting for confirmationAuthorize"],
      ],
    ],
  ];

  it("follow the permission status", async () => {
    for (const [name, answer, rows] of CASES) {
      await run({ script: core({ permission_status: answer }) }, async ({ page }) => {
        await openSettings(page);
        const section = page.locator(".settings-section").nth(1);
        const found = await section.locator(".settings-row-item--bordered").evaluateAll((els) =>
          els.map((el) => [el.querySelector(".settings-item-label")?.textContent, el.querySelector(".settings-item-control")?.textContent]),
        );
        assert.deepEqual(found, rows, name);
        if (name === "revoked and waiting") {
          const pills = await section.locator(".settings-status-pill").evaluateAll((els) => els.map((el) => el.className));
          assert.deepEqual(pills, ["settings-status-pill settings-status-pill--pending", "settings-status-pill settings-status-pill--pending"]);
        }
      });
    }
  });

  it("Authorize on accessibility asks with accept_control and opens its pane", async () => {
    const status = permission({
      supported: true,
      injectionReady: false,
      inputMonitoring: { state: "granted", detail: "" },
      accessibility: { state: "denied", detail: "" },
    });
    await run({ script: core({ permission_status: { result: status }, request_macos_permissions: { result: status } }) }, async (view) => {
      const { page } = view;
      await openSettings(page);
      const buttons = page.locator(".settings-permission-state-wrap .settings-action-btn");
      assert.equal(await buttons.count(), 1);
      await buttons.click();
      await waitForCall(view, "open_macos_permission_settings");
      await waitForCall(view, "request_macos_permissions");
      assert.deepEqual((await callsTo(view, "open_macos_permission_settings")).map((c) => c.args), [{ kind: "accessibility" }]);
      assert.ok((await callsTo(view, "request_macos_permissions")).every((c) => c.args.role === "accept_control"));
    });
  });
});

const checkButton = (page) => page.locator(".settings-update-buttons .settings-action-btn").first();

describe("update check", () => {
  it("an answer at 300 ms toasts at once and the button keeps checking until 2,000 ms", async () => {
    await run({ script: core({ "plugin:updater|check": { deferred: true } }), clock: true }, async (view) => {
      const { page } = view;
      await openSettings(page);
      await checkButton(page).click();
      await waitForCall(view, "plugin:updater|check");
      assert.equal(await checkButton(page).textContent(), "Checking for updates...");
      await page.clock.runFor(300);
      await view.release("plugin:updater|check", { result: null });
      await page.locator(".kestu-toast--success").waitFor();
      assert.deepEqual(await toastTexts(page, "success"), ["You are on the latest version (v2.10.1)"]);
      await page.clock.runFor(1650);
      assert.equal(await checkButton(page).textContent(), "Checking for updates...");
      assert.equal(await checkButton(page).isDisabled(), true);
      await page.clock.runFor(60);
      await page.waitForFunction(() => document.querySelector(".settings-update-buttons .settings-action-btn")?.textContent === "Check for Updates");
    });
  });

  const OUTCOMES = [
    ["Could Not Find A Release For Your Platform", "success", "You are on the latest version (v2.10.1)"],
    [
      "Could not fetch https://releases.radoviruvu.invalid/marlune/latest.json: connection refused",
      "error",
      "Error checking for updates: Could not fetch https://releases.radoviruvu.invalid/marlune/latest.json: connection refused",
    ],
    ["", "error", "Error checking for updates: Network Timeout"],
  ];

  it("reads updater failures", async () => {
    for (const [message, type, text] of OUTCOMES) {
      await run({ script: core({ "plugin:updater|check": { error: message } }) }, async ({ page }) => {
        await openSettings(page);
        await checkButton(page).click();
        await page.locator(`.kestu-toast--${type}`).waitFor();
        assert.deepEqual(await toastTexts(page, type), [text], message);
      });
    }
  });
});

async function findUpdate(view) {
  const { page } = view;
  await openSettings(page);
  await checkButton(page).click();
  await page.locator(".kestu-toast--info").waitFor();
  assert.deepEqual(await toastTexts(page, "info"), ["New version found: v2.11.0"]);
  assert.equal(await checkButton(page).textContent(), "Upgrade Now");
  assert.equal(await page.locator(".settings-tag__dot").getAttribute("title"), "New version found: v2.11.0");
}

const progressRow = (page) => page.locator(".settings-update-progress-row");
const rowTexts = async (page) => [
  await page.locator(".settings-update-progress-meta__left").textContent(),
  await page.locator(".settings-update-progress-meta__right").textContent(),
  await page.locator(".settings-update-progress-fill").evaluate((el) => el.style.width),
  await checkButton(page).textContent(),
];
const progress = (view, payload) => view.emit("marlune://updater-progress", payload);

/** Waits until the progress row and the button read as expected (the page renders on its own time). */
async function expectRow(page, expected) {
  const until = Date.now() + 10_000;
  let seen = await rowTexts(page);
  while (JSON.stringify(seen) !== JSON.stringify(expected) && Date.now() < until) {
    await new Promise((r) => setTimeout(r, 25));
    seen = await rowTexts(page);
  }
  assert.deepEqual(seen, expected);
}

describe("install", () => {
  it("shows the progress with a length, then relaunches", async () => {
    const script = core({ "plugin:updater|check": { result: UPDATE }, "plugin:updater|download_and_install": { deferred: true } });
    await run({ script }, async (view) => {
      const { page } = view;
      await findUpdate(view);
      await checkButton(page).click();
      await waitForCall(view, "plugin:updater|download_and_install");
      assert.deepEqual((await callsTo(view, "plugin:updater|download_and_install"))[0].args, { version: "2.11.0" });
      await progressRow(page).waitFor();
      await progress(view, { event: "Started", contentLength: 2_097_152 });
      await progress(view, { event: "Progress", chunkLength: 1_048_576 });
      await expectRow(page, ["Downloading update package and verifying signature...", "1.0MB / 2.0MB (50%)", "50%", "50%"]);
      assert.equal(await checkButton(page).isDisabled(), true);
      await progress(view, { event: "Progress", chunkLength: 1_048_576 });
      await progress(view, { event: "Finished" });
      await expectRow(page, ["Update is ready, restarting...", "2.0MB / 2.0MB (100%)", "100%", "100%"]);
      assert.equal((await callsTo(view, "plugin:process|restart")).length, 0);
      await view.release("plugin:updater|download_and_install", { result: null });
      await waitForCall(view, "plugin:process|restart");
      assert.deepEqual(await toastTexts(page, "info"), ["Update is ready, restarting..."]);
    });
  });

  it("without a length shows only the percentage until the finish", async () => {
    const script = core({ "plugin:updater|check": { result: UPDATE }, "plugin:updater|download_and_install": { deferred: true } });
    await run({ script }, async (view) => {
      const { page } = view;
      await findUpdate(view);
      await checkButton(page).click();
      await progressRow(page).waitFor();
      await progress(view, { event: "Started", contentLength: null });
      await progress(view, { event: "Progress", chunkLength: 1_000_000 });
      await progress(view, { event: "Progress", chunkLength: 572_864 });
      await expectRow(page, ["Downloading update package and verifying signature...", "0%", "2%", "0%"]);
      // The answer may come before the finish event: nothing is done until both are in.
      await view.release("plugin:updater|download_and_install", { result: null });
      await untilRendered(page);
      assert.equal((await callsTo(view, "plugin:process|restart")).length, 0);
      await progress(view, { event: "Finished" });
      await waitForCall(view, "plugin:process|restart");
      await expectRow(page, ["Update is ready, restarting...", "1.5MB / 1.5MB (100%)", "100%", "100%"]);
    });
  });

  it("a refused connection is a failure: the toast, no row, and Upgrade again", async () => {
    const script = core({
      "plugin:updater|check": { result: UPDATE },
      "plugin:updater|download_and_install": { error: "connection refused" },
    });
    await run({ script }, async (view) => {
      const { page } = view;
      await findUpdate(view);
      await checkButton(page).click();
      await page.locator(".kestu-toast--error").waitFor();
      assert.deepEqual(await toastTexts(page, "error"), ["Installation failed: connection refused"]);
      assert.equal(await progressRow(page).count(), 0);
      assert.equal(await checkButton(page).textContent(), "Upgrade Now");
      assert.equal(await checkButton(page).isDisabled(), false);
      assert.equal((await callsTo(view, "plugin:process|restart")).length, 0);
    });
  });
});

describe("settings screenshots", () => {
  it("update found and downloading, in both languages", async () => {
    const dir = ensureArtifactsDir();
    for (const lang of ["en", "zh"]) {
      const script = core({ "plugin:updater|check": { result: UPDATE }, "plugin:updater|download_and_install": { deferred: true } });
      await run({ script, storage: { marlune_desktop_lang: lang }, reducedMotion: "reduce" }, async (view) => {
        const { page } = view;
        await openSettings(page);
        await checkButton(page).click();
        await page.locator(".settings-tag__dot").waitFor();
        await page.evaluate(() => document.fonts.ready);
        await page.screenshot({ path: join(dir, `settings-update-found-${lang}.png`) });
        await checkButton(page).click();
        await progressRow(page).waitFor();
        await progress(view, { event: "Started", contentLength: 31_457_280 });
        await progress(view, { event: "Progress", chunkLength: 13_107_200 });
        await page.screenshot({ path: join(dir, `settings-downloading-${lang}.png`) });
      });
    }
  });
});

