// The workspace's device picker on two real programs of the lab: A's page, in A's network
// namespace, finds B, pairs with B's device code and places B; the slot survives a reload and
// its removal drops B from A's trusted devices.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, it } from "node:test";
import { launchBrowser, repoRoot } from "./harness.mjs";

const skip =
  process.getuid?.() !== 0
    ? "needs root for the lab's network namespaces"
    : !existsSync(join(repoRoot, "build", "marlune"))
      ? "build/marlune is not built"
      : false;
if (skip) console.log(`workspace lab test: skipped (${skip})`);

/** The lab host: its first line describes the lab, then one answer per request. */
function startLab() {
  const child = spawn("python3", [join(repoRoot, "tests", "e2e", "lab_host.py")], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const queue = [];
  const waiting = [];
  lines.on("line", (line) => {
    const next = waiting.shift();
    if (next) next(JSON.parse(line));
    else queue.push(JSON.parse(line));
  });
  const nextLine = (ms = 60_000) =>
    new Promise((resolve, reject) => {
      if (queue.length) return resolve(queue.shift());
      const timer = setTimeout(() => reject(new Error("the lab host did not answer")), ms);
      waiting.push((value) => {
        clearTimeout(timer);
        resolve(value);
      });
    });
  return {
    child,
    ready: nextLine(),
    invoke: async (on, command, args) => {
      child.stdin.write(`${JSON.stringify({ on, command, args })}\n`);
      const answer = await nextLine();
      if ("error" in answer) throw new Error(answer.error);
      return answer.ok;
    },
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once("exit", resolve);
        child.stdin.end();
      }),
  };
}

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
    const wrapper = join(folder, "chromium-in-namespace");
    writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${info.namespace} /usr/bin/chromium "$@"\n`);
    chmodSync(wrapper, 0o755);
    browser = await launchBrowser(wrapper);
  });

  after(async () => {
    await browser?.close();
    await lab?.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it("finds B, searches, rescans, pairs by code, keeps the slot over a reload and forgets B on removal", async () => {
    const context = await browser.newContext({ viewport: { width: 1180, height: 700 } });
    const page = await context.newPage();
    const asked = [];
    page.on("request", (request) => {
      if (new URL(request.url()).pathname !== "/.marlune/invoke") return;
      asked.push(JSON.parse(request.postData() ?? "{}"));
    });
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
