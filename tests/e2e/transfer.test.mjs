// The file drawer, its list and its tab on a scripted core: drops sent as the shell's four
// drag events, the download queue and its cancels, the save settings in the save calls, reveal
// failures, the clean-up actions, and dragging the tab.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { ensureArtifactsDir, ensureBuilt, launchBrowser, startServer, untilRendered } from "./harness.mjs";
import { callsTo, CLOCK_PAUSED, core, toastTexts, waitForCall, withPage } from "./rig.mjs";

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

const THREE_DAYS = 259_200_000;
const file = (fileId, over = {}) => ({
  fileId,
  fileName: `${fileId}.bin`,
  fileSize: 2048,
  fastHash: `h-${fileId}`,
  createdAtMillis: CLOCK_PAUSED.getTime() - 60_000,
  isInstant: false,
  cachePath: `/cache/${fileId}`,
  sourcePath: "",
  uploaderDeviceId: "mq-peer",
  uploaderDeviceName: "Design Laptop",
  ...over,
});

const drawer = (page) => page.locator(".transfer-drawer");
const row = (page, id) => page.locator(`.transfer-file-item[data-file-id="${id}"]`);
const firstAction = (page, id) => row(page, id).locator(".transfer-file-item__actions .transfer-action-btn").first();

async function openDrawer(page) {
  await page.locator(".file-transfer-trigger").click();
  await drawer(page).waitFor();
}

const position = { x: 400, y: 300 };

describe("drawer uploads", () => {
  it("a drop while open uploads once; a drop while closed or during an upload does nothing", async () => {
    const uploaded = [file("up1", { uploaderDeviceId: "", sourcePath: "/home/ana/a.txt", fileName: "a.txt" })];
    const script = core({ upload_files_to_cache: { deferred: true } });
    await run({ script }, async (view) => {
      const { page } = view;
      await view.emit("marlune://drag-drop", { paths: ["/home/ana/closed.txt"], position });
      await openDrawer(page);
      await view.emit("marlune://drag-enter", { paths: ["/home/ana/a.txt"], position });
      await view.emit("marlune://drag-over", { position });
      await page.locator(".transfer-drawer__scroll-container--dragover").waitFor();
      await view.emit("marlune://drag-leave", null);
      await page.locator(".transfer-drawer__scroll-container--dragover").waitFor({ state: "detached" });
      await view.emit("marlune://drag-drop", { paths: ["/home/ana/a.txt"], position });
      await waitForCall(view, "upload_files_to_cache");
      await view.emit("marlune://drag-drop", { paths: ["/home/ana/b.txt"], position });
      await view.emit("marlune://drag-drop", { paths: [], position });
      await view.setAnswer("get_cached_transfers", { result: uploaded });
      await view.release("upload_files_to_cache", { result: uploaded });
      await row(page, "up1").waitFor();
      assert.deepEqual((await callsTo(view, "upload_files_to_cache")).map((c) => c.args), [{ paths: ["/home/ana/a.txt"] }]);
      // The uploaded file's source is where its folder opens, without a download.
      assert.match((await firstAction(page, "up1").getAttribute("class")) ?? "", /transfer-action-btn--success/);
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("marlune_downloaded_files_map")));
      assert.deepEqual(stored, { up1: "/home/ana/a.txt" });
      await page.keyboard.press("Escape");
      await drawer(page).waitFor({ state: "detached" });
      await view.emit("marlune://drag-drop", { paths: ["/home/ana/c.txt"], position });
      await untilRendered(page);
      assert.equal((await callsTo(view, "upload_files_to_cache")).length, 1);
    });
  });
});

describe("downloads", () => {
  it("queue in order; a queued cancel needs no command; cancelling the active one starts the next", async () => {
    const files = [file("f1"), file("f2"), file("f3")];
    const script = core({ get_cached_transfers: { result: files }, save_transfer_file: { deferred: true } });
    await run({ script }, async (view) => {
      const { page } = view;
      await openDrawer(page);
      for (const id of ["f1", "f2", "f3"]) await firstAction(page, id).click();
      await waitForCall(view, "save_transfer_file");
      assert.deepEqual(await row(page, "f2").locator(".transfer-tag--queued").allTextContents(), ["Queued"]);
      assert.deepEqual(await row(page, "f3").locator(".transfer-tag--queued").allTextContents(), ["Queued"]);
      // Spinner until the first progress, then the cancel button.
      assert.equal(await firstAction(page, "f1").isDisabled(), true);
      assert.match((await firstAction(page, "f1").getAttribute("class")) ?? "", /transfer-action-btn--loading/);
      assert.equal(await row(page, "f1").locator(".transfer-file-progress-bar__fill--indeterminate").count(), 1);
      await view.emit("transfer-progress", { fileId: "f1", received: 0, total: 2048 });
      await row(page, "f1").locator(".transfer-action-btn--cancel").waitFor();
      assert.equal(await row(page, "f1").locator(".transfer-file-progress-bar__fill").evaluate((el) => el.style.width), "2%");
      await view.emit("transfer-progress", { fileId: "f1", received: 1024, total: 2048 });
      await page.waitForFunction(() => document.querySelector('[data-file-id="f1"] .transfer-file-item__percent')?.textContent === "50%");
      assert.equal(await row(page, "f1").locator(".transfer-file-item__progress-bytes").textContent(), "1.0 KB / 2.0 KB");
      assert.equal(await row(page, "f1").locator(".transfer-action-btn--cancel + .qtip-bubble").textContent(), "Cancel Download (50%)");
      assert.equal(await row(page, "f1").locator(".transfer-action-btn--danger").count(), 1);

      await firstAction(page, "f2").click();
      await row(page, "f2").locator(".transfer-tag--queued").waitFor({ state: "detached" });
      await firstAction(page, "f1").click();
      await waitForCall(view, "cancel_transfer_download");
      assert.deepEqual((await callsTo(view, "cancel_transfer_download")).map((c) => c.args), [{ fileId: "f1" }]);
      await view.release("save_transfer_file", { error: "ERR_USER_CANCELLED: download cancelled" });
      await waitForCall(view, "save_transfer_file", 2);
      assert.deepEqual((await callsTo(view, "save_transfer_file")).map((c) => c.args.fileId), ["f1", "f3"]);
      await view.release("save_transfer_file", { error: "ERR_TRANSFER_STREAM: peer went away" });
      await page.locator(".kestu-toast--error").waitFor();
      assert.deepEqual(await toastTexts(page, "error"), ["Failed to download file"]);
      assert.equal((await callsTo(view, "save_transfer_file")).length, 2);
      assert.match((await firstAction(page, "f3").getAttribute("class")) ?? "", /^transfer-action-btn$/);
    });
  });

  it("a download keeps the settings it started with; the next one takes the new ones", async () => {
    const files = [file("f1"), file("f2")];
    const script = core({
      get_cached_transfers: { result: files },
      save_transfer_file: { deferred: true },
      pick_download_directory: { result: "/media/usb/Inbox" },
    });
    await run({ script }, async (view) => {
      const { page } = view;
      await openDrawer(page);
      await firstAction(page, "f1").click();
      await waitForCall(view, "save_transfer_file");
      await page.locator(".transfer-header-btn").first().click();
      await page.locator(".transfer-settings-bar").waitFor();
      assert.equal(await page.locator(".transfer-settings-dir-text").textContent(), "/home/ana/Downloads");
      await page.locator(".transfer-settings-change-btn").click();
      await page.locator(".transfer-settings-reset-btn").waitFor();
      assert.equal(await page.locator(".transfer-settings-dir-text").textContent(), "/media/usb/Inbox");
      await page.locator(".transfer-settings-checkbox-row").click();
      await page.locator(".transfer-custom-checkbox--checked").waitFor();
      // Switching the language meanwhile does not start the download again.
      await page.keyboard.press("Escape");
      await page.locator(".dock-item").first().dispatchEvent("click");
      await page.locator(".custom-lang-trigger").click();
      await page.locator(".custom-lang-option").first().click();
      await page.keyboard.press("Escape");
      await page.locator(".settings-modal-overlay").waitFor({ state: "detached" });
      await openDrawer(page);
      assert.equal(await page.locator(".transfer-drawer__title").textContent(), "闪传");
      await firstAction(page, "f2").click();
      await view.release("save_transfer_file", { result: "/home/ana/Downloads/f1.bin" });
      await waitForCall(view, "save_transfer_file", 2);
      await view.release("save_transfer_file", { error: "ERR_USER_CANCELLED" });
      assert.deepEqual((await callsTo(view, "save_transfer_file")).map((c) => c.args), [
        { fileId: "f1", targetDir: "/home/ana/Downloads", askLocation: false },
        { fileId: "f2", targetDir: "/media/usb/Inbox", askLocation: true },
      ]);
      await row(page, "f1").locator(".transfer-action-btn--success").waitFor();
      assert.deepEqual(
        await page.evaluate(() => [
          localStorage.getItem("marlune_download_dir"),
          localStorage.getItem("marlune_download_always_ask"),
          localStorage.getItem("marlune_downloaded_files_map"),
        ]),
        ["/media/usb/Inbox", "true", '{"f1":"/home/ana/Downloads/f1.bin"}'],
      );
      await page.locator(".transfer-settings-reset-btn").click();
      assert.equal(await page.locator(".transfer-settings-dir-text").textContent(), "/home/ana/Downloads");
      assert.equal(await page.evaluate(() => localStorage.getItem("marlune_download_dir")), null);
      await untilRendered(page);
      assert.equal(await page.locator(".kestu-toast").count(), 0);
    });
  });

  it("with an unusable default folder shows Downloads and lets the core choose; a stored [WARN] folder is dropped", async () => {
    const script = core({
      get_cached_transfers: { result: [file("f1")] },
      get_default_downloads_dir: { result: "[WARN] no downloads folder" },
      save_transfer_file: { result: "/home/ana/f1.bin" },
    });
    await run({ script, storage: { marlune_download_dir: "/home/ana [WARN] x" } }, async (view) => {
      const { page } = view;
      assert.equal(await page.evaluate(() => localStorage.getItem("marlune_download_dir")), null);
      await openDrawer(page);
      await page.locator(".transfer-header-btn").first().click();
      assert.equal(await page.locator(".transfer-settings-dir-text").textContent(), "Downloads");
      await firstAction(page, "f1").click();
      await waitForCall(view, "save_transfer_file");
      assert.deepEqual((await callsTo(view, "save_transfer_file"))[0].args, { fileId: "f1", targetDir: null, askLocation: false });
    });
  });
});

describe("drawer rows and actions", () => {
  it("reveal: a moved file asks to download again; other failures show their mapped text", async () => {
    const files = [file("mine", { uploaderDeviceId: "mq-self", sourcePath: "/home/ana/mine.txt", fileName: "mine.txt" })];
    const script = core({
      get_cached_transfers: { result: files },
      show_file_in_folder: { sequence: [{ result: null }, { error: "ERR_TRANSFER_OPEN_FINDER: xdg-open failed" }, { error: "FILE_NOT_FOUND" }] },
    });
    await run({ script }, async (view) => {
      const { page } = view;
      await openDrawer(page);
      for (let i = 0; i < 3; i++) {
        await firstAction(page, "mine").click();
        await waitForCall(view, "show_file_in_folder", i + 1);
      }
      await page.waitForFunction(() => document.querySelectorAll(".kestu-toast--error").length > 0);
      assert.deepEqual((await callsTo(view, "show_file_in_folder")).map((c) => c.args.path), Array(3).fill("/home/ana/mine.txt"));
      await page.waitForFunction(() => document.querySelector('[data-file-id="mine"] .transfer-action-btn')?.className === "transfer-action-btn");
      assert.deepEqual(await toastTexts(page, "error"), ["The file has been moved or deleted. Please download again."]);
    });
  });

  it("labels, tags and the count follow the list; a deleted peer file leaves the stored map", async () => {
    const files = [
      file("p1", { uploaderDeviceName: "", isInstant: true, fileName: "photo.PNG" }),
      file("p2", { createdAtMillis: 0 }),
    ];
    const script = core({ get_cached_transfers: { sequence: [{ result: files }, { error: "ERR_IO" }] }, save_transfer_file: { deferred: true } });
    await run({ script, storage: { marlune_downloaded_files_map: '{"p2":"/home/ana/p2.bin","gone":"/x"}' } }, async (view) => {
      const { page } = view;
      await page.locator(".file-transfer-trigger__badge").waitFor();
      assert.equal(await page.locator(".file-transfer-trigger__badge").textContent(), "2");
      // Opening reloads; this load fails, which empties the list and the tab's count.
      await openDrawer(page);
      await page.locator(".transfer-file-list--empty").waitFor();
      await page.locator(".file-transfer-trigger__badge").waitFor({ state: "detached" });
      await view.setAnswer("get_cached_transfers", { result: files });
      await view.emit("transfer-peer-file-refreshed", null);
      await firstAction(page, "p2").waitFor();
      assert.equal(await row(page, "p1").locator(".transfer-tag--peer").textContent(), "From Peer");
      assert.equal(await row(page, "p1").locator(".transfer-file-icon--image").count(), 1);
      await firstAction(page, "p2").evaluate((el) => el.className).then((c) => assert.equal(c, "transfer-action-btn transfer-action-btn--success"));
      assert.equal(await row(page, "p2").locator(".transfer-file-item__time").count(), 0);
      assert.equal(await page.locator(".transfer-drawer__count-pill").textContent(), "2");

      // Queued and instant: both tags after the origin, queued first.
      await view.setAnswer("get_cached_transfers", { result: [file("busy"), ...files] });
      await view.emit("transfer-peer-file-received", file("busy"));
      await firstAction(page, "busy").click();
      await firstAction(page, "p1").click();
      await row(page, "p1").locator(".transfer-tag--queued").waitFor();
      assert.deepEqual(await row(page, "p1").locator(".transfer-tag").allTextContents(), ["From Peer", "Queued", "⚡ Instant"]);

      await view.emit("transfer-peer-file-deleted", "p2");
      await page.waitForFunction(() => !localStorage.getItem("marlune_downloaded_files_map").includes("p2"));
      await firstAction(page, "p2").evaluate((el) => el.className).then((c) => assert.equal(c, "transfer-action-btn"));

      // The tab's count follows reloads also with the drawer closed.
      await page.keyboard.press("Escape");
      await view.setAnswer("get_cached_transfers", { result: [files[0]] });
      await view.emit("transport-status-changed", { endpointReady: true, endpointError: null, udpPort: 24816, sessions: [] });
      await page.waitForFunction(() => document.querySelector(".file-transfer-trigger__badge")?.textContent === "1");
    });
  });

  it("clean older counts files exactly three days old; with none it only tells", async () => {
    const now = CLOCK_PAUSED.getTime();
    const files = [file("old", { createdAtMillis: now - THREE_DAYS }), file("new", { createdAtMillis: now - THREE_DAYS + 60_000 })];
    const script = core({ get_cached_transfers: { result: files }, clear_older_transfers: { result: 1 } });
    await run({ script, clock: true }, async (view) => {
      const { page } = view;
      await openDrawer(page);
      await row(page, "old").waitFor();
      const more = page.locator(".transfer-header-icon-btn").nth(1);
      await more.click();
      await page.locator(".transfer-more-menu-item").first().click();
      await page.locator(".confirm-dialog-card").waitFor();
      assert.equal(await page.locator(".confirm-dialog-title").textContent(), "Clean History Files");
      await page.locator(".confirm-dialog-btn--warning").click();
      await waitForCall(view, "clear_older_transfers");
      assert.deepEqual((await callsTo(view, "clear_older_transfers"))[0].args, { days: 3 });
      // The listing after the clean comes at the end of the drawer's spacing between listings:
      // on the paused clock, that time has to pass.
      const success = page.locator(".kestu-toast--success");
      for (let i = 0; i < 40 && !(await success.isVisible()); i += 1) await page.clock.runFor(250);
      await success.waitFor();
      assert.deepEqual(await toastTexts(page, "success"), ["Successfully cleared 1 older files"]);

      await view.setAnswer("get_cached_transfers", { result: [files[1]] });
      await page.locator(".transfer-header-icon-btn").first().click();
      await page.clock.runFor(1500);
      await row(page, "old").waitFor({ state: "detached" });
      await more.click();
      await page.locator(".transfer-more-menu-item").first().click();
      // The success toast leaves first (its exit runs on the paused clock).
      await page.clock.runFor(400);
      await page.locator(".kestu-toast--info").waitFor();
      assert.deepEqual(await toastTexts(page, "info"), ["No transfer files older than 3 days"]);
      assert.equal(await page.locator(".confirm-dialog-card").count(), 0);

      // Empty list: both items are disabled, and the empty area opens the picker.
      await view.setAnswer("get_cached_transfers", { result: [] });
      await view.emit("transfer-peer-file-refreshed", null);
      await page.locator(".transfer-file-list--empty").waitFor();
      await more.click();
      assert.deepEqual(await page.locator(".transfer-more-menu-item").evaluateAll((els) => els.map((el) => el.disabled)), [true, true]);
      await page.locator(".transfer-drawer__title").click();
      await page.locator(".transfer-more-menu").waitFor({ state: "detached" });
      await page.locator(".transfer-file-list--empty").click();
      await waitForCall(view, "pick_transfer_files");
    });
  });

  it("delete and clear all ask first; a running download goes on", async () => {
    const files = [file("f1"), file("f2")];
    const script = core({ get_cached_transfers: { result: files }, save_transfer_file: { deferred: true } });
    await run({ script }, async (view) => {
      const { page } = view;
      await openDrawer(page);
      await firstAction(page, "f1").click();
      await firstAction(page, "f2").click();
      await row(page, "f2").locator(".transfer-action-btn--danger").click();
      await page.locator(".confirm-dialog-card").waitFor();
      assert.equal(await page.locator(".confirm-dialog-title").textContent(), "Delete File");
      await page.locator(".confirm-dialog-btn--danger").click();
      await waitForCall(view, "delete_cached_file");
      assert.deepEqual((await callsTo(view, "delete_cached_file"))[0].args, { fileId: "f2" });
      await page.locator(".confirm-dialog-card").waitFor({ state: "detached" });
      await row(page, "f2").locator(".transfer-tag--queued").waitFor({ state: "detached" });
      await page.locator(".transfer-header-icon-btn").nth(1).click();
      await page.locator(".transfer-more-menu-item").nth(1).click();
      assert.equal(await page.locator(".confirm-dialog-title").textContent(), "Clear Files");
      await page.locator(".confirm-dialog-btn--danger").click();
      await waitForCall(view, "clear_all_cached_transfers");
      await view.release("save_transfer_file", { result: "/home/ana/Downloads/f1.bin" });
      await page.waitForFunction(() => localStorage.getItem("marlune_downloaded_files_map") === '{"f1":"/home/ana/Downloads/f1.bin"}');
      assert.deepEqual((await callsTo(view, "save_transfer_file")).map((c) => c.args.fileId), ["f1"]);
      assert.equal((await callsTo(view, "cancel_transfer_download")).length, 0);
    });
  });
});

describe("drawer tab", () => {
  const trigger = (page) => page.locator(".file-transfer-trigger");
  const topOf = (page) => trigger(page).evaluate((el) => parseFloat(el.style.top));

  async function press(page, dy, button = "left") {
    const box = await trigger(page).boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down({ button });
    await page.mouse.move(x, y + dy / 2);
    await page.mouse.move(x, y + dy);
    await page.mouse.up({ button });
  }

  it("3 px toggles, 4 px drags and stores, the limits hold, the secondary button does nothing", async () => {
    await run({ script: core() }, async ({ page }) => {
      assert.equal(await topOf(page), 185);
      await press(page, 3);
      await drawer(page).waitFor();
      assert.equal(await trigger(page).getAttribute("aria-expanded"), "true");
      await page.keyboard.press("Escape");
      await drawer(page).waitFor({ state: "detached" });

      await press(page, 4);
      assert.equal(await topOf(page), 189);
      assert.equal(await page.evaluate(() => localStorage.getItem("marlune_flash_transfer_trigger_top")), "189");
      assert.equal(await drawer(page).count(), 0);

      const headerBottom = await page.locator(".app-header").evaluate((el) => Math.round(el.getBoundingClientRect().bottom));
      await press(page, -500);
      assert.equal(await topOf(page), headerBottom + 8);
      await press(page, 2000);
      assert.equal(await topOf(page), 760 - 56);
      assert.equal(await drawer(page).count(), 0);

      await press(page, -100, "right");
      assert.equal(await topOf(page), 760 - 56);
      assert.equal(await drawer(page).count(), 0);
    });
  });

  it("the badge is absent at 0, 99 at 99 and 99+ at 100", async () => {
    for (const [count, badge] of [[0, null], [99, "99"], [100, "99+"]]) {
      const files = Array.from({ length: count }, (_, i) => file(`f${i}`));
      await run({ script: core({ get_cached_transfers: { result: files } }), storage: { marlune_flash_transfer_trigger_top: "240px" } }, async ({ page }) => {
        if (badge) await page.locator(".file-transfer-trigger__badge").waitFor();
        else await page.waitForFunction(() => window.__shellCalls.some((c) => c.command === "get_cached_transfers"));
        const shown = await page.locator(".file-transfer-trigger__badge").allTextContents();
        assert.deepEqual(shown, badge ? [badge] : [], String(count));
        assert.equal(await topOf(page), 240);
      });
    }
  });
});

describe("drawer screenshots", () => {
  it("a download in progress and a queue, in both languages", async () => {
    const dir = ensureArtifactsDir();
    for (const lang of ["en", "zh"]) {
      const files = [
        file("report", { fileName: "quarterly-report.pdf", fileSize: 4_718_592 }),
        file("photos", { fileName: "holiday-photos.zip", fileSize: 73_400_320, isInstant: true }),
        file("notes", { fileName: "notes.md", uploaderDeviceId: "mq-self", sourcePath: "/home/ana/notes.md", fileSize: 1280 }),
      ];
      const script = core({ get_cached_transfers: { result: files }, save_transfer_file: { deferred: true } });
      await run({ script, storage: { marlune_desktop_lang: lang }, reducedMotion: "reduce" }, async (view) => {
        const { page } = view;
        await openDrawer(page);
        await firstAction(page, "report").click();
        await firstAction(page, "photos").click();
        await view.emit("transfer-progress", { fileId: "report", received: 1_966_080, total: 4_718_592 });
        await row(page, "report").locator(".transfer-action-btn--cancel").waitFor();
        await page.evaluate(() => document.fonts.ready);
        await page.screenshot({ path: join(dir, `drawer-progress-queue-${lang}.png`) });
      });
    }
  });
});
