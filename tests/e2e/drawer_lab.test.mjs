// The file drawer on two real programs of the lab: B, paired with A, holds a few thousand files
// and offers every one of them when it connects, as a real peer does. A's page, in Chromium in
// A's network namespace, keeps answering while they arrive and leaves no bridge request waiting
// once they are in; its drawer, opened then, lists them all; when B clears its list, A's
// drawer empties.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { labSkipReason, launchBrowserIn, startLab } from "./lab.mjs";

const skip = labSkipReason;
if (skip) console.log(`drawer lab test: skipped (${skip})`);

const FILES = 3000;
const LISTED_MS = 60_000; // the core, then the drawer, list all of B's files within this of the connect
const SETTLED_MS = 10_000; // this long after the core holds them all, no bridge request has
// been waiting longer than a round trip may take (the drawer may be reloading as it does every
// second while a session is up, but nothing is queued)
const ROUND_TRIP_MS = 3_000; // the page answers a script within this, throughout
const EMPTIED_MS = 30_000; // the drawer empties within this of B clearing its list

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** The page's POSTs to the bridge that have started and not yet ended, with when each began. */
function trackWaiting(page) {
  const waiting = new Map();
  const isBridge = (request) => new URL(request.url()).pathname === "/.marlune/invoke";
  page.on("request", (request) => isBridge(request) && waiting.set(request, Date.now()));
  for (const ended of ["requestfinished", "requestfailed"]) page.on(ended, (request) => waiting.delete(request));
  return waiting;
}

/** Evaluates a script in the page every 100 ms until stopped; the slowest answer in ms. */
function probeRoundTrips(page) {
  let stopped = false;
  let slowest = 0;
  let count = 0;
  const running = (async () => {
    while (!stopped) {
      const began = performance.now();
      await page.evaluate(() => 1);
      slowest = Math.max(slowest, performance.now() - began);
      count++;
      await sleep(100);
    }
  })();
  return {
    stop: async () => {
      stopped = true;
      await running;
      return { slowest, count };
    },
  };
}

describe("the file drawer on two real programs", { skip }, () => {
  let lab;
  let info;
  let folder;
  let browser;

  before(async () => {
    lab = startLab({ bFiles: FILES });
    info = await lab.ready;
    folder = mkdtempSync(join(tmpdir(), "marlune-drawer-lab-"));
    browser = await launchBrowserIn(info.namespace, folder);
  });

  after(async () => {
    await browser?.close();
    await lab?.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it("stays responsive while B's offers pour in, leaves no request waiting, lists every file and empties when B clears its list", async () => {
    const context = await browser.newContext({ viewport: { width: 1180, height: 700 } });
    const page = await context.newPage();
    const waiting = trackWaiting(page);
    const pill = page.locator(".transfer-drawer__count-pill");
    try {
      await page.goto(info.url);
      await page.locator(".matrix-grid-stage").waitFor();
      const probe = probeRoundTrips(page);
      let roundTrips;
      let core = [];
      const connected = Date.now();
      try {
        await lab.act("start", "b");
        await lab.act("connect");
        while (core.length < FILES) {
          assert.ok(Date.now() - connected < LISTED_MS, `A's core holds ${core.length} of ${FILES} files`);
          await sleep(250);
          core = await lab.invoke("a", "get_cached_transfers");
        }
        await sleep(SETTLED_MS);
        const now = Date.now();
        const still = [...waiting].filter(([, at]) => now - at > ROUND_TRIP_MS).map(([r, at]) => `${JSON.parse(r.postData() ?? "{}").cmd} for ${now - at} ms`);
        assert.deepEqual(still, [], `bridge requests still waiting ${SETTLED_MS} ms after the offers are in`);
      } finally {
        roundTrips = await probe.stop();
      }
      console.log(`[lab] ${FILES} offers: slowest of ${roundTrips.count} page round trips ${roundTrips.slowest.toFixed(0)} ms`);
      assert.ok(roundTrips.slowest < ROUND_TRIP_MS, `a page round trip took ${roundTrips.slowest.toFixed(0)} ms`);

      // The drawer, opened now, shows exactly the core's list (a long list draws its rows over a
      // few tasks after its count shows the whole list).
      await page.locator(".file-transfer-trigger").click();
      const listed = (n) =>
        document.querySelector(".transfer-drawer__count-pill")?.textContent === String(n) &&
        document.querySelectorAll(".transfer-file-item").length === n;
      await page.waitForFunction(listed, FILES, {
        timeout: Math.max(1, LISTED_MS - (Date.now() - connected)),
        polling: 250,
      });
      const shown = await page.locator(".transfer-file-item").evaluateAll((rows) => rows.map((r) => r.dataset.fileId));
      assert.equal(shown.length, FILES);
      assert.deepEqual(new Set(shown), new Set(core.map((r) => r.fileId)));

      // B deletes every file it offered: A's drawer follows.
      await lab.invoke("b", "clear_all_cached_transfers");
      await page.locator(".transfer-file-list--empty").waitFor({ timeout: EMPTIED_MS });
      assert.equal(await pill.textContent(), "0");
      assert.deepEqual(await lab.invoke("a", "get_cached_transfers"), []);
    } finally {
      await context.close();
    }
  });
});
