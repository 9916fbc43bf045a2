// The workspace's device picker on two real programs of the lab: A's page, in A's network
// namespace, finds B, pairs with B's device code and places B; the slot survives a reload and
// its removal drops B from A's trusted devices.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { labSkipReason, launchBrowserIn, recordInvocations, startLab } from "./lab.mjs";

const skip = labSkipReason;
if (skip) console.log(`workspace lab test: skipped (${skip})`);

const dashed = (code) => code.replace(/(\d{3})(\d{3})(\d{3})/, "$1-$2-$3");

describe("the workspace on two real programs", { skip }, () => {
  let lab;
  let info;
  let folder;
  let browser;

  before(async () => {
    lab = startLab();
    info = await lab.ready;
    folder = mkdtempSync(join(tmpdir(), "marlune-workspace-lab-"));
    browser = await launchBrowserIn(info.namespace, folder);
  });

  after(async () => {
    await browser?.close();
    await lab?.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it("finds B, searches, rescans, pairs by code, keeps the slot over a reload and forgets B on removal", async () => {
    const context = await browser.newContext({ viewport: { width: 1180, height: 700 } });
    const page = await context.newPage();
    const asked = recordInvocations(page);
    const askedFor = (cmd) => asked.filter((r) => r.cmd === cmd);
    const { b, a } = info;
    try {
      await page.goto(info.url);
      await page.locator(".matrix-grid-stage").waitFor();
      await page.locator(".host-edge-add-btn--left").click();
      const entry = page.locator(".device-picker-item", { hasText: b.displayName });
      await entry.waitFor({ timeout: 20_000 });
      assert.equal(await entry.locator(".device-picker-item__code").textContent(), dashed(b.deviceCode));

      const search = page.locator(".device-search-bar__input");
      await search.fill(b.displayName.slice(1, 4).toUpperCase());
      await entry.waitFor();
      await search.fill(b.deviceCode.slice(2, 7));
      await entry.waitFor();
      await search.fill(dashed(b.deviceCode));
      await page.locator(".device-picker-empty strong", { hasText: "No matching devices found" }).waitFor();
      await search.fill("");

      const rescans = askedFor("refresh_lan").length;
      await page.locator(".device-rescan-icon-btn").click();
      await page.waitForFunction(() => true);
      await entry.waitFor();
      assert.equal(askedFor("refresh_lan").length, rescans + 1);

      await page.locator(".device-manual-add-btn").click();
      const input = page.locator(".device-manual-popover__input");
      const error = page.locator(".device-manual-popover__error");
      await input.fill(a.deviceCode);
      await input.press("Enter");
      assert.equal(await error.textContent(), "Cannot add current device");
      await input.fill(a.deviceCode === "111222333" ? "111222334" : "111222333");
      await input.press("Enter");
      assert.match(await error.textContent(), /^No computer with this device code found on LAN/);
      await page.keyboard.press("Escape");

      await entry.locator(".device-picker-item__action-btn").click();
      await page.locator(".matrix-side-container--left .matrix-slot-card__name", { hasText: b.displayName }).waitFor({ timeout: 30_000 });
      const pairings = askedFor("start_pairing");
      assert.equal(pairings.length, 1);
      assert.equal(pairings[0].args.pairingCode, b.deviceCode);
      const stored = async () => JSON.parse(await page.evaluate(() => localStorage.getItem("marlune_topology_slots_v2")));
      assert.equal((await stored()).left[0].deviceId, b.deviceId);
      const trustedIds = async () => (await lab.invoke("a", "pairing_status")).trustedDevices.map((t) => t.deviceId);
      assert.deepEqual(await trustedIds(), [b.deviceId]);

      await page.reload();
      await page.locator(".matrix-side-container--left .matrix-slot-card__name", { hasText: b.displayName }).waitFor();

      await page.locator(".matrix-side-container--left .matrix-slot-disconnect-icon-btn").click();
      await page.waitForFunction(() => document.querySelectorAll(".matrix-side-container--left .matrix-slot-card--placed").length === 0);
      for (let i = 0; i < 50 && (await trustedIds()).length > 0; i++) await new Promise((r) => setTimeout(r, 200));
      assert.deepEqual(await trustedIds(), []);

      // B's code typed with dashes pairs again.
      await page.locator(".host-edge-add-btn--right").click();
      await entry.waitFor({ timeout: 20_000 });
      await page.locator(".device-manual-add-btn").click();
      await input.pressSequentially(dashed(b.deviceCode));
      await input.press("Enter");
      await page.locator(".matrix-side-container--right .matrix-slot-card__name", { hasText: b.displayName }).waitFor({ timeout: 30_000 });
      assert.equal(askedFor("start_pairing").at(-1).args.pairingCode, b.deviceCode);
      assert.equal((await stored()).right[0].deviceId, b.deviceId);
    } finally {
      await context.close();
    }
  });
});
