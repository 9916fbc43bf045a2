// The feedback form against a loopback feedback service: the multipart and JSON bodies, the
// log attachment, the contact cut, the error texts, the time-outs and what a close keeps.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, beforeEach, describe, it } from "node:test";
import { gunzipSync } from "node:zlib";
import { ensureArtifactsDir, ensureBuilt, launchBrowser, startServer } from "./harness.mjs";
import { core, withPage } from "./rig.mjs";

let server;
let browser;
let api;
/** What the service does with the next POST: "json", "text", "bad", "stall-head" or "never". */
let mode = "json";
let received = [];

const LOGS = "=== Application Main Process Logs (app.log) ===\n2026-03-01 08:00:00 INFO started\n";
const GUEST = "guest_0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b";

before(async () => {
  ensureBuilt();
  server = await startServer();
  browser = await launchBrowser();
  api = createServer((req, res) => {
    const cors = {
      "access-control-allow-origin": "*",
      "access-control-allow-methods": "POST",
      "access-control-allow-headers": "content-type",
    };
    if (req.method === "OPTIONS") {
      res.writeHead(204, cors).end();
      return;
    }
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      received.push({ url: req.url, headers: req.headers, body: Buffer.concat(chunks) });
      if (mode === "json") res.writeHead(200, { ...cors, "content-type": "application/json" }).end('{"id":"fb-1","message":"ok"}');
      else if (mode === "text") res.writeHead(200, { ...cors, "content-type": "text/plain" }).end("thanks");
      else if (mode === "bad") res.writeHead(400, { ...cors, "content-type": "application/json" }).end('{"message":"bad"}');
      else if (mode === "stall-head") {
        res.writeHead(200, { ...cors, "content-type": "application/json" });
        res.write('{"id":');
      }
    });
  });
  await new Promise((ok) => api.listen(0, "127.0.0.1", ok));
});

after(async () => {
  api?.closeAllConnections();
  await new Promise((ok) => (api ? api.close(ok) : ok()));
  await browser?.close();
  await server?.close();
});

beforeEach(() => {
  mode = "json";
  received = [];
});

const apiUrl = () => `http://127.0.0.1:${api.address().port}`;

// The page's clock stands still unless a test moves it: the success card closes itself after
// 3.5 s, which a slow machine would otherwise spend before the test has read the card.
function run(options, body) {
  const init = {
    fn: (url) => {
      window.__KESTU_API_URL__ = url;
      // Counts the answers whose head has reached the page's script.
      window.__answerHeads = 0;
      const fetch = window.fetch.bind(window);
      window.fetch = async (...args) => {
        const response = await fetch(...args);
        window.__answerHeads += 1;
        return response;
      };
    },
    arg: options.apiUrl ?? apiUrl(),
  };
  return withPage(browser, server.url, { init, clock: true, ...options }, body);
}

/** Polls check() from the test until it holds, for 30 s at most. */
async function until(what, check) {
  const deadline = Date.now() + 30_000;
  while (!(await check())) {
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function openFeedback(page) {
  await page.locator(".dock-item").nth(1).dispatchEvent("click");
  await page.locator(".feedback-modal-container").waitFor();
}

const submitButton = (page) => page.locator(".feedback-modal__footer .button--primary");

async function fillAndSend(page, { content = "The pointer sticks at the left edge", contact } = {}) {
  await page.locator(".feedback-textarea").fill(content);
  if (contact !== undefined) await page.locator(".feedback-input").fill(contact);
  await submitButton(page).click();
}

/** The multipart body as [name, value or { name, type, bytes }] in order. */
async function parts(request) {
  const form = await new Request("http://x/", { method: "POST", headers: { "content-type": request.headers["content-type"] }, body: request.body }).formData();
  const out = [];
  for (const [name, value] of form.entries()) {
    if (typeof value === "string") out.push([name, value]);
    else out.push([name, { name: value.name, type: value.type, bytes: Buffer.from(await value.arrayBuffer()) }]);
  }
  return out;
}

describe("feedback form", () => {
  it("sends the multipart form with the gzip of the logs and shows the success card", async () => {
    const script = core({ ambrion_read_recent_logs: { result: LOGS } });
    await run({ script }, async ({ page }) => {
      await openFeedback(page);
      await page.locator(".feedback-category-btn").nth(1).click();
      await fillAndSend(page, { contact: `${"a".repeat(30)}@example.org` });
      await page.locator(".feedback-success-card").waitFor();
      assert.equal(received.length, 1);
      assert.equal(received[0].url, "/api/feedback");
      assert.match(received[0].headers["content-type"], /^multipart\/form-data; boundary=/);
      const sent = await parts(received[0]);
      assert.deepEqual(sent.map(([name]) => name), [
        "category",
        "content",
        "contact",
        "clientPlatform",
        "clientVersion",
        "deviceName",
        "deviceFingerprint",
        "log",
      ]);
      assert.deepEqual(Object.fromEntries(sent.slice(0, 7)), {
        category: "feature",
        content: "The pointer sticks at the left edge",
        contact: `${"a".repeat(30)}@examp`,
        clientPlatform: "macos",
        clientVersion: "2.10.1",
        deviceName: "Studio Mac",
        deviceFingerprint: "fp-self",
      });
      const log = sent[7][1];
      assert.equal(log.name, "marlune_logs.gz");
      assert.equal(log.type, "application/octet-stream");
      assert.equal(gunzipSync(log.bytes).toString("utf8"), LOGS);
      assert.deepEqual(
        (await page.locator(".feedback-success-card").innerText()).split("\n").filter(Boolean),
        [
          "Feedback Received, Thank You!",
          "Your valuable feedback and diagnostics logs have been safely delivered to our team.",
          "Device diagnostics logs encrypted & uploaded",
          "Got it",
        ],
      );
      await page.locator(".feedback-success-close-btn").click();
      await page.locator(".feedback-modal-overlay").waitFor({ state: "detached" });
      await openFeedback(page);
      assert.equal(await page.locator(".feedback-textarea").inputValue(), "");
      // The chosen category survives.
      assert.equal(await page.locator(".feedback-category-btn--active").textContent(), "Feature Request");
    });
  });

  it("without logs sends JSON with the stored guest id, no contact of spaces and no logs pill", async () => {
    const script = core({ ambrion_read_recent_logs: { result: "" } });
    await run({ script, storage: { marlune_guest_id: GUEST } }, async ({ page }) => {
      await openFeedback(page);
      await fillAndSend(page, { content: "  abcde  ", contact: "     " });
      await page.locator(".feedback-success-card").waitFor();
      assert.equal(received.length, 1);
      assert.match(received[0].headers["content-type"], /^application\/json/);
      assert.deepEqual(JSON.parse(received[0].body.toString("utf8")), {
        category: "bug",
        content: "abcde",
        clientPlatform: "macos",
        clientVersion: "2.10.1",
        deviceName: "Studio Mac",
        deviceFingerprint: "fp-self",
        userId: GUEST,
      });
      assert.equal(await page.locator(".feedback-success-meta-pill").count(), 0);
      assert.equal(await page.locator(".feedback-success-desc").count(), 0);
    });
  });

  it("counts the trimmed text and refuses fewer than five characters", async () => {
    await run({ script: core() }, async ({ page }) => {
      await openFeedback(page);
      await page.locator(".feedback-textarea").fill("   abcd   ");
      assert.equal(await page.locator(".feedback-char-count").textContent(), "4 / 200");
      assert.equal(await submitButton(page).isDisabled(), true);
      await page.locator(".feedback-textarea").fill("   abcde   ");
      assert.equal(await page.locator(".feedback-char-count--valid").textContent(), "5 / 200");
      assert.equal(await submitButton(page).isDisabled(), false);
    });
  });

  it("a text answer is a success", async () => {
    mode = "text";
    await run({ script: core({ ambrion_read_recent_logs: { result: LOGS } }) }, async ({ page }) => {
      await openFeedback(page);
      await fillAndSend(page);
      await page.locator(".feedback-success-card").waitFor();
    });
  });

  it("shows why a report failed and keeps what was typed", async () => {
    const closed = createServer();
    await new Promise((ok) => closed.listen(0, "127.0.0.1", ok));
    const refusedUrl = `http://127.0.0.1:${closed.address().port}`;
    await new Promise((ok) => closed.close(ok));
    const CASES = [
      ["refused connection", { apiUrl: refusedUrl }, "json", "Network error. Please check your connection and try again."],
      ["400 with a message", {}, "bad", "Failed to submit, please try again later: bad"],
    ];
    for (const [name, options, serverMode, text] of CASES) {
      mode = serverMode;
      await run({ script: core({ ambrion_read_recent_logs: { result: LOGS } }), ...options }, async ({ page }) => {
        await openFeedback(page);
        await fillAndSend(page, { contact: "ana@example.org" });
        await page.locator(".feedback-error-banner").waitFor();
        assert.equal(await page.locator(".feedback-error-banner").textContent(), text, name);
        assert.equal(await page.locator(".feedback-textarea").inputValue(), "The pointer sticks at the left edge");
        assert.equal(await page.locator(".feedback-input").inputValue(), "ana@example.org");
        assert.equal(await submitButton(page).textContent(), "Submit");
      });
    }
  });

  it("times out after 15 s without an answer and with a stalled body", async () => {
    for (const serverMode of ["never", "stall-head"]) {
      mode = serverMode;
      received = [];
      await run({ script: core({ ambrion_read_recent_logs: { result: LOGS } }) }, async ({ page }) => {
        await openFeedback(page);
        await fillAndSend(page);
        await page.waitForFunction(() => document.querySelector(".feedback-modal__footer .button--primary")?.textContent === "Submitting...");
        // The request is out, so its time-out runs; a stalled body is one whose head is in.
        await until("the request", () => received.length > 0);
        if (serverMode === "stall-head") await page.waitForFunction(() => window.__answerHeads === 1);
        await page.clock.runFor(14_900);
        assert.equal(await page.locator(".feedback-error-banner").count(), 0, serverMode);
        await page.clock.runFor(200);
        await page.locator(".feedback-error-banner").waitFor();
        assert.equal(await page.locator(".feedback-error-banner").textContent(), "Request timed out. Please try again later.");
      });
    }
    api.closeAllConnections();
  });

  it("Cancel keeps the text; the close button empties it", async () => {
    await run({ script: core() }, async ({ page }) => {
      await openFeedback(page);
      await page.locator(".feedback-textarea").fill("half a thought");
      await page.locator(".feedback-modal__footer .button--secondary").click();
      await page.locator(".feedback-modal-overlay").waitFor({ state: "detached" });
      await openFeedback(page);
      assert.equal(await page.locator(".feedback-textarea").inputValue(), "half a thought");
      await page.locator(".feedback-modal__close-btn").click();
      await openFeedback(page);
      assert.equal(await page.locator(".feedback-textarea").inputValue(), "");
    });
  });
});

describe("feedback screenshots", () => {
  it("the form and the success card in both languages", async () => {
    const dir = ensureArtifactsDir();
    for (const lang of ["en", "zh"]) {
      await run({ script: core({ ambrion_read_recent_logs: { result: LOGS } }), storage: { marlune_desktop_lang: lang }, reducedMotion: "reduce" }, async ({ page }) => {
        await openFeedback(page);
        await page.locator(".feedback-textarea").fill("The pointer sticks at the left edge");
        await page.evaluate(() => document.fonts.ready);
        await page.screenshot({ path: join(dir, `feedback-form-${lang}.png`) });
        await submitButton(page).click();
        await page.locator(".feedback-success-card").waitFor();
        await page.screenshot({ path: join(dir, `feedback-success-${lang}.png`) });
      });
    }
  });
});
