// The shell's updater end to end: a copy of the shell program checks a loopback release
// manifest, downloads and installs a package signed by Debian's minisign over its own file, and
// "plugin:process|restart" then runs the new file.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { machine, tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launchBrowser, repoRoot, startHost } from "./harness.mjs";

const builtHost = join(repoRoot, "build", "marlune_e2e_host");
const marker = "marlune-updated-program-ran";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe("updater", { skip: existsSync(builtHost) ? false : "build/marlune_e2e_host is not built" }, () => {
  let dir;
  let server;
  before(() => {
    dir = mkdtempSync(join(tmpdir(), "marlune-updater-e2e-"));
  });
  after(async () => {
    if (server) await new Promise((ok) => server.close(ok));
    rmSync(dir, { recursive: true, force: true });
  });

  it("checks, reports progress, installs over the program file and restarts into it", async () => {
    const program = join(dir, "marlune_e2e_host");
    copyFileSync(builtHost, program);
    chmodSync(program, 0o755);

    // A release: a shell script that prints the marker, signed for this version and platform.
    const pkg = join(dir, "package.sh");
    writeFileSync(pkg, `#!/bin/sh\necho ${marker}\n`);
    const pub = join(dir, "key.pub");
    const sec = join(dir, "key.sec");
    execFileSync("minisign", ["-G", "-f", "-W", "-p", pub, "-s", sec], { stdio: "ignore" });
    const platformKey = `linux-${machine()}`;
    execFileSync("minisign", ["-S", "-s", sec, "-t", `marlune 2.11.0 ${platformKey}`, "-m", pkg], {
      stdio: "ignore",
    });
    const packageBytes = readFileSync(pkg);
    const signature = readFileSync(`${pkg}.minisig`, "utf8");
    const pubkey = readFileSync(pub).toString("base64");

    server = createServer((req, res) => {
      const base = `http://127.0.0.1:${server.address().port}`;
      if (req.url === "/latest.json") {
        res.writeHead(200, { "content-type": "application/json" });
        res.end(
          JSON.stringify({
            version: "2.11.0",
            notes: "New things",
            date: "2026-12-01T10:00:00Z",
            platforms: { [platformKey]: { url: `${base}/package`, size: packageBytes.length, signature } },
          }),
        );
      } else if (req.url === "/package") {
        res.writeHead(200, { "content-type": "application/octet-stream" });
        res.end(packageBytes);
      } else {
        res.writeHead(404).end();
      }
    });
    await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
    const manifestUrl = `http://127.0.0.1:${server.address().port}/latest.json`;

    const host = startHost(program, ["--updater", manifestUrl, pubkey]);
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(await host.url);
      await page.waitForFunction(() => window.__MARLUNE__ !== undefined);
      const outcome = await page.evaluate(async () => {
        const shell = window.__MARLUNE__;
        const events = [];
        await shell.listen("marlune://updater-progress", (event) => events.push(event.payload));
        const update = await shell.invoke("plugin:updater|check");
        let wrongVersion;
        try {
          await shell.invoke("plugin:updater|download_and_install", { version: "9.9.9" });
        } catch (error) {
          wrongVersion = error;
        }
        const installed = await shell.invoke("plugin:updater|download_and_install", { version: "2.11.0" });
        // The events come on a stream of their own and may trail the answer.
        const deadline = Date.now() + 10_000;
        while (events.at(-1)?.event !== "Finished" && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
        return { update, wrongVersion, installed, events };
      });
      assert.deepEqual(outcome.update, {
        version: "2.11.0",
        currentVersion: "2.10.1",
        date: "2026-12-01T10:00:00Z",
        notes: "New things",
      });
      assert.equal(outcome.wrongVersion, "No update has been found yet; check for updates first");
      assert.equal(outcome.installed, null);
      const kinds = outcome.events.map((e) => e.event);
      assert.equal(kinds[0], "Started");
      assert.equal(outcome.events[0].contentLength, packageBytes.length);
      assert.equal(kinds.at(-1), "Finished");
      const chunks = outcome.events.filter((e) => e.event === "Progress");
      assert.equal(chunks.length, kinds.length - 2);
      assert.equal(chunks.reduce((sum, e) => sum + e.chunkLength, 0), packageBytes.length);
      assert.deepEqual(readFileSync(program), packageBytes);

      await page.evaluate(() => window.__MARLUNE__.invoke("plugin:process|restart"));
      assert.equal(await host.nextLine(), marker);
    } finally {
      await context.close();
      await host.stop();
    }
  });
});
