// Pairing between two real programs of the lab, each with its own page in its own browser. B
// disallows flash connect from its start: A's page refuses to pair with B by B's code. A then
// starts a pairing without a code, which B still puts to its user: B's page shows the banner
// with A's name and code, and B's user rejects or accepts. A's page confirms its own side by
// itself and, once paired, connects on its fixed schedule.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { ensureArtifactsDir } from "./harness.mjs";
import { labSkipReason, launchBrowserIn, recordInvocations, startLab } from "./lab.mjs";

const skip = labSkipReason;
if (skip) console.log(`pairing lab test: skipped (${skip})`);

const A_NAME = "Studio-A";
const spaced = (code) => code.replace(/(\d{3})(\d{3})(\d{3})/, "$1 $2 $3");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls `probe` until it returns something truthy; fails after `ms`. */
async function until(what, probe, ms = 20_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(200);
  }
}

/** Delay before the second and third connection attempt, counted from the failure before it. */
const RETRY_DELAYS_MS = [1000, 3000];
const LIVE = ["connecting", "authenticating", "authenticated"];

describe("pairing between two real programs", { skip }, () => {
  let lab;
  let info;
  let folder;
  let browserA;
  let browserB;
  let pageA;
  let pageB;
  let askedA;
  let askedB;

  before(async () => {
    lab = startLab({ bDisallowsFlash: true });
    info = await lab.ready;
    folder = mkdtempSync(join(tmpdir(), "marlune-pairing-lab-"));
    [browserA, browserB] = await Promise.all([launchBrowserIn(info.namespace, folder), launchBrowserIn(info.bNamespace, folder)]);
    await lab.invoke("a", "rename_device", { displayName: A_NAME });
    const open = async (browser, url) => {
      const context = await browser.newContext({ viewport: { width: 1180, height: 700 }, reducedMotion: "reduce" });
      const page = await context.newPage();
      const asked = recordInvocations(page);
      // Both pages load at once, beside the other browser test files: a loaded machine is slow.
      await page.goto(url, { timeout: 90_000 });
      await page.locator(".matrix-grid-stage").waitFor({ timeout: 90_000 });
      return { page, asked };
    };
    [{ page: pageA, asked: askedA }, { page: pageB, asked: askedB }] = await Promise.all([
      open(browserA, info.url),
      open(browserB, info.bUrl),
    ]);
  });

  after(async () => {
    await Promise.all([browserA?.close(), browserB?.close()]);
    await lab?.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  const outgoing = async (sessionId) =>
    (await lab.invoke("a", "pairing_status")).sessions.find((s) => s.sessionId === sessionId);
  const trusted = async (on) => (await lab.invoke(on, "pairing_status")).trustedDevices.map((t) => t.deviceId);
  const callsOf = (asked, cmd, sessionId) =>
    asked.filter((r) => r.cmd === cmd && (sessionId === undefined || r.args?.sessionId === sessionId));

  /** Starts a pairing from A towards B without a code, as a user with only B's name would. */
  async function startPairingFromA() {
    const found = await until("B in A's scan", async () =>
      (await lab.invoke("a", "scan_lan")).devices.find((d) => d.deviceId === info.b.deviceId && d.pairingReady),
    );
    const before = new Set((await lab.invoke("a", "pairing_status")).sessions.map((s) => s.sessionId));
    const status = await lab.invoke("a", "start_pairing", { discoveryId: found.id, pairingCode: null });
    const session = status.sessions.find((s) => s.direction === "outgoing" && !before.has(s.sessionId));
    assert.ok(session, "start_pairing lists the new outgoing session");
    return session.sessionId;
  }

  /** B's banner for A's request: its title names A and its code box shows A's code. */
  async function bannerOnB() {
    const banner = pageB.locator(".pairing-request--incoming");
    await banner.waitFor({ timeout: 20_000 });
    assert.equal(await banner.locator(".pairing-request__title").textContent(), `${A_NAME} wants to pair`);
    assert.equal(await banner.locator(".pairing-device-code__val").textContent(), spaced(info.a.deviceCode));
    return banner;
  }

  it("refuses to pair with B by its code, from the list or typed, when B disallows flash connect", async () => {
    assert.equal(await lab.invoke("b", "get_disallow_flash"), true);
    const seen = await until("B in A's scan", async () =>
      (await lab.invoke("a", "scan_lan")).devices.find((d) => d.deviceId === info.b.deviceId),
    );
    assert.equal(seen.allowFlash, false);
    const refusal = "Pairing failed: Flash Connect is not allowed by the remote device";
    const toast = pageA.locator(".kestu-toast--error", { hasText: refusal });
    const picker = pageA.locator(".device-picker-item", { hasText: info.b.displayName });

    await pageA.locator(".host-edge-add-btn--left").click();
    await picker.waitFor({ timeout: 20_000 });
    await picker.locator(".device-picker-item__action-btn").click();
    await toast.waitFor();
    await picker.waitFor({ state: "detached" });

    await pageA.locator(".host-edge-add-btn--right").click();
    await picker.waitFor({ timeout: 20_000 });
    await pageA.locator(".device-manual-add-btn").click();
    const input = pageA.locator(".device-manual-popover__input");
    await input.fill(info.b.deviceCode);
    await input.press("Enter");
    assert.equal(await pageA.locator(".device-manual-popover__error").textContent(), refusal);
    await pageA.keyboard.press("Escape");
    await pageA.keyboard.press("Escape");
    await picker.waitFor({ state: "detached" });

    assert.deepEqual(callsOf(askedA, "start_pairing"), []);
    assert.equal((await lab.invoke("a", "pairing_status")).sessions.length, 0);
    assert.equal(await pageA.locator(".matrix-slot-card--placed").count(), 0);
  });

  it("Reject on B's banner leaves A's session rejected by the peer and A connects nothing", async () => {
    const sessionId = await startPairingFromA();
    const banner = await bannerOnB();
    await until("A's own confirmation", () => callsOf(askedA, "confirm_pairing", sessionId).length > 0);

    await banner.locator(".pairing-btn--reject").click();
    const ended = await until("A's session to end", async () => {
      const s = await outgoing(sessionId);
      return s && ["rejected", "failed", "expired", "paired"].includes(s.state) ? s : null;
    });
    assert.equal(ended.state, "rejected");
    assert.equal(ended.errorCode, "peer_rejected");
    await banner.waitFor({ state: "detached" });
    assert.equal(callsOf(askedB, "reject_pairing", undefined).length, 1);
    // Nothing paired, so nothing is connected; any attempt would have been made at once.
    await sleep(1500);
    assert.equal(callsOf(askedA, "confirm_pairing", sessionId).length, 1);
    assert.equal(callsOf(askedA, "connect_transport").length, 0);
    assert.deepEqual(await trusted("a"), []);
    assert.deepEqual(await trusted("b"), []);
  });

  it("Accept on B's banner pairs both and A connects on its schedule, whatever each attempt gives", async () => {
    const sessionId = await startPairingFromA();
    const banner = await bannerOnB();
    await until("A's own confirmation", () => callsOf(askedA, "confirm_pairing", sessionId).length > 0);
    for (const lang of ["en", "zh"]) {
      if (lang !== "en") {
        await pageB.evaluate((l) => localStorage.setItem("marlune_desktop_lang", l), lang);
        await pageB.reload();
        await pageB.locator(".pairing-request--incoming").waitFor();
      }
      await pageB.evaluate(() => document.fonts.ready);
      await pageB.screenshot({ path: join(ensureArtifactsDir(), `page-real-home-banner-${lang}.png`) });
    }

    await banner.locator(".pairing-btn--accept").click();
    await until("both sides to trust each other", async () => {
      const [a, b] = await Promise.all([trusted("a"), trusted("b")]);
      return a.includes(info.b.deviceId) && b.includes(info.a.deviceId);
    });
    const paired = await outgoing(sessionId);
    assert.equal(paired.state, "paired");
    const pairedAt = Date.now();
    await banner.waitFor({ state: "detached" });
    assert.equal(callsOf(askedA, "confirm_pairing", sessionId).length, 1);
    assert.equal(callsOf(askedB, "confirm_pairing").length, 1);

    // An attempt fails when its answer is an error or when the session it opened ends; only a
    // failure is followed by the next attempt. When each session ended is seen by polling.
    const connects = () => callsOf(askedA, "connect_transport");
    const endedAt = new Map();
    const opened = (call) => call.answer?.ok?.sessions.find((s) => s.direction === "outgoing" && LIVE.includes(s.state));
    const failedAt = (call) => (call.answer && "err" in call.answer ? call.answeredAt : endedAt.get(opened(call)?.sessionId));
    let connected = null;
    await until(
      "the attempts to settle",
      async () => {
        const now = Date.now();
        const sessions = (await lab.invoke("a", "transport_status")).sessions;
        for (const s of sessions) if (!LIVE.includes(s.state) && !endedAt.has(s.sessionId)) endedAt.set(s.sessionId, now);
        const all = connects();
        if (all.length === 0 || all.some((c) => c.answer === undefined)) return false;
        connected = sessions.find((s) => s.state === "authenticated" && s.remoteDeviceId === info.b.deviceId) ?? null;
        return connected || (all.length >= 3 && all.every((c) => failedAt(c) !== undefined));
      },
      // A connection that never answers ends by the transport's own retries and idle time-outs.
      180_000,
    );
    // Longer than the last delay: no attempt comes late.
    await sleep(RETRY_DELAYS_MS.at(-1) + 1500);
    const all = connects();
    assert.ok(all.length >= 1 && all.length <= 3, `${all.length} connection attempts`);
    assert.ok(all[0].at - pairedAt < 2000, "the first attempt follows the pairing at once");
    for (const [i, call] of all.entries()) {
      assert.equal(call.args.discoveryId, paired.discoveryId);
      if (i === 0) continue;
      const delay = RETRY_DELAYS_MS[i - 1];
      const failure = failedAt(all[i - 1]);
      assert.ok(failure !== undefined, `attempt ${i + 1} followed an attempt that had not failed`);
      assert.ok(call.at - all[i - 1].at >= delay, `attempt ${i + 1} came before its delay`);
      // The failure is seen here up to one poll after the page saw it.
      assert.ok(call.at - failure >= delay - 500, `attempt ${i + 1} came ${call.at - failure} ms after the failure`);
    }
    if (connected) {
      assert.equal(opened(all.at(-1))?.sessionId, connected.sessionId, "the last attempt opened the connected session");
    } else {
      assert.equal(all.length, 3);
    }
  });
});
