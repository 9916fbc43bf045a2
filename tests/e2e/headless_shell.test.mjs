// Browser tests of the headless shell itself: Debian's Chromium opens the start URL of a real
// shell process (build/marlune_e2e_host) and uses window.__MARLUNE__ over HTTP and SSE.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { ensureArtifactsDir, launchBrowser, repoRoot, startHost as startShell } from "./harness.mjs";

const hostPath = join(repoRoot, "build", "marlune_e2e_host");
const startHost = (args = []) => startShell(hostPath, args);

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe("headless shell", { skip: existsSync(hostPath) ? false : "build/marlune_e2e_host is not built" }, () => {
  let host;
  let startUrl;
  let origin;
  before(async () => {
    host = startHost();
    startUrl = await host.url;
    origin = new URL(startUrl).origin;
  });
  after(async () => {
    assert.equal(await host.stop(), 0);
  });

  async function openShellPage() {
    const context = await browser.newContext();
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(error.message));
    await page.goto(startUrl);
    await page.waitForFunction(() => document.getElementById("root")?.textContent === "fixture page");
    return { page, problems, close: () => context.close() };
  }

  it("refuses requests without the token", async () => {
    for (const path of ["/", "/index.html", "/.marlune/shell.js", "/.marlune/events"]) {
      const response = await fetch(origin + path);
      assert.equal(response.status, 403, path);
    }
  });

  it("loads the page from its token and runs only the inline script its hash admits", async () => {
    const { page, problems, close } = await openShellPage();
    try {
      assert.equal(new URL(page.url()).search, "", "the token leaves the address bar");
      assert.equal(await page.evaluate(() => document.documentElement.dataset.inline), "ran");
      assert.equal(await page.evaluate(() => typeof window.__MARLUNE__.invoke), "function");
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  it("answers invoke, delivers events from a worker thread in order and stops after unlisten", async () => {
    const { page, close } = await openShellPage();
    try {
      const result = await page.evaluate(async () => {
        const shell = window.__MARLUNE__;
        const seen = [];
        const id = await shell.listen("test-event", (event) => seen.push(event.payload.i));
        const count = await shell.invoke("burst", { n: 25 });
        while (seen.length < 25) await new Promise((r) => setTimeout(r, 10));
        const errors = [];
        for (const [command, args] of [["fail"], ["nope"], ["plugin:window|set_title", { title: "x" }]]) {
          try {
            await shell.invoke(command, args);
            errors.push("resolved");
          } catch (error) {
            errors.push(error);
          }
        }
        await shell.unlisten(id);
        // Events arrive in order and reach every listener at once: when a later listener has
        // the next burst, the removed one would have had it too.
        const later = [];
        const second = await shell.listen("test-event", (event) => later.push(event.payload.i));
        await shell.invoke("burst", { n: 3 });
        while (later.length < 3) await new Promise((r) => setTimeout(r, 10));
        await shell.unlisten(second);
        return {
          count,
          seen,
          errors,
          pong: await shell.invoke("ping", { n: 5 }),
          version: await shell.appVersion(),
          name: await shell.invoke("plugin:app|name"),
          title: await shell.invoke("plugin:window|title"),
        };
      });
      assert.equal(result.count, 25);
      assert.deepEqual(result.seen, [...Array(25).keys()]);
      assert.deepEqual(result.errors, [
        "ERR_TEST_FAILURE: asked to fail",
        "Command nope not found",
        "plugin:window|set_title not allowed by ACL",
      ]);
      assert.deepEqual(result.pong, { pong: 5 });
      assert.equal(result.version, "2.10.1");
      assert.equal(result.name, "Marlune");
      assert.equal(result.title, "Marlune");
    } finally {
      await close();
    }
  });

  it("keeps every event of a burst for a page that is busy for seconds meanwhile", async () => {
    const { page, close } = await openShellPage();
    try {
      const result = await page.evaluate(async () => {
        const shell = window.__MARLUNE__;
        const n = 20000; // about 20 MB: more than the sockets and the browser hold unread
        let next = 0;
        let wrong = -1;
        const id = await shell.listen("test-event", (event) => {
          if (wrong < 0 && event.payload.i !== next) wrong = next;
          next++;
        });
        await shell.invoke("burst", { n, pad: 1000 });
        // Longer than a write on the stream would wait by default.
        const end = Date.now() + 7000;
        while (Date.now() < end);
        const deadline = Date.now() + 60000;
        while (next < n && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
        await shell.unlisten(id);
        return { next, wrong };
      });
      assert.deepEqual(result, { next: 20000, wrong: -1 });
    } finally {
      await close();
    }
  });

  it("refuses a bridge call that a page of another origin sends with the user's cookie", async () => {
    const { page: shellPage, close } = await openShellPage();
    // Another site on this machine, in the same browser, so it holds the same cookies.
    const foreign = createServer((req, res) => {
      res.writeHead(200, { "content-type": "text/html" }).end("<!doctype html><title>other</title>");
    });
    await new Promise((ok) => foreign.listen(0, "127.0.0.1", ok));
    try {
      await shellPage.evaluate(async () => {
        window.__seen = [];
        await window.__MARLUNE__.listen("test-event", (event) => window.__seen.push(event.payload));
      });
      const page = await shellPage.context().newPage();
      await page.goto(`http://127.0.0.1:${foreign.address().port}/`);
      const sent = await page.evaluate(async (target) => {
        try {
          await fetch(`${target}/.marlune/invoke`, {
            method: "POST",
            mode: "no-cors",
            credentials: "include",
            headers: { "Content-Type": "text/plain" },
            body: JSON.stringify({ cmd: "burst", args: { n: 1 } }),
          });
          return "sent";
        } catch (error) {
          return String(error);
        }
      }, origin);
      assert.equal(sent, "sent");
      // A call that got through would show up as an event on the shell's own page, ahead of
      // the event of a burst that the page asks for after it.
      const seen = await shellPage.evaluate(async () => {
        await window.__MARLUNE__.invoke("burst", { n: 1 });
        while (window.__seen.length === 0) await new Promise((r) => setTimeout(r, 10));
        return window.__seen;
      });
      assert.deepEqual(seen, [{ i: 0 }]);
      const direct = await fetch(`${origin}/.marlune/invoke`, {
        method: "POST",
        headers: { Origin: "http://127.0.0.1:1", "Content-Type": "application/json" },
        body: JSON.stringify({ cmd: "ping" }),
      });
      assert.equal(direct.status, 403);
    } finally {
      await close();
      await new Promise((ok) => foreign.close(ok));
    }
  });
});

describe("headless shell edge cases", { skip: existsSync(hostPath) ? false : "not built" }, () => {
  it("runs no inline script whose text no longer matches its hash, and still loads the page", async () => {
    const host = startHost(["--tampered"]);
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(await host.url);
      await page.waitForFunction(() => document.getElementById("root")?.textContent === "fixture page");
      assert.equal(await page.evaluate(() => document.documentElement.dataset.inline), undefined);
    } finally {
      await context.close();
      assert.equal(await host.stop(), 0);
    }
  });

  it("restarts the program on plugin:process|restart, with a new token", async () => {
    const host = startHost();
    const context = await browser.newContext();
    try {
      const first = await host.url;
      const page = await context.newPage();
      await page.goto(first);
      await page.waitForFunction(() => window.__MARLUNE__ !== undefined);
      await page.evaluate(() => window.__MARLUNE__.invoke("plugin:process|restart"));
      const second = await host.nextLine();
      assert.match(second, /^http:\/\/127\.0\.0\.1:\d+\/index\.html\?token=[0-9a-f]{64}$/);
      assert.notEqual(second, first);
      assert.equal((await fetch(second, { redirect: "manual" })).status, 303);
      const old = new URL(first);
      const stale = `${new URL(second).origin}/index.html${old.search}`;
      assert.equal((await fetch(stale, { redirect: "manual" })).status, 403);
    } finally {
      await context.close();
      assert.equal(await host.stop(), 0);
    }
  });
});

describe("headless shell with the real front end", { skip: existsSync(hostPath) ? false : "not built" }, () => {
  it("serves the embedded page, which renders without script errors", async () => {
    const host = startHost(["--frontend"]);
    const context = await browser.newContext({ viewport: { width: 1180, height: 700 } });
    try {
      const page = await context.newPage();
      const problems = [];
      page.on("pageerror", (error) => problems.push(error.message));
      page.on("console", (message) => {
        if (message.type() === "error" && /Content Security Policy/i.test(message.text()))
          problems.push(message.text());
      });
      await page.goto(await host.url);
      await page.waitForLoadState("load");
      await page.waitForFunction(() => document.getElementById("root")?.childElementCount > 0);
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(ensureArtifactsDir(), "headless-shell-frontend.png") });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      assert.equal(await host.stop(), 0);
    }
  });
});
