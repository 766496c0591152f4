// The page in headless Chromium against a booted Debian 12 server: add it with the password-sudo
// user's password, trust its host key and see its overview.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { chromium } from "playwright-core";
import { isolatedEnv, startServe, resultsDir } from "./harness.mjs";
import { startTestServer, fingerprint } from "./test-server.mjs";

let env;
let serve;
let server;

before(async () => {
  env = isolatedEnv();
  serve = await startServe(env.env);
  server = await startTestServer("plain");
});

after(async () => {
  await serve?.stop();
  await server?.stop();
  env?.cleanup();
});

test("connects to a booted server and shows its overview", async () => {
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1200, height: 780 } });
    const problems = [];
    page.on("pageerror", (error) => problems.push(error.message));
    await page.goto(serve.url);
    await page.click(".rail-footer [data-action=server-new]");
    await page.fill("#sf-name", "booted");
    await page.fill("#sf-host", server.host);
    await page.fill("#sf-port", String(server.port));
    await page.fill("#sf-username", "qm-sudo-pw");
    await page.fill("#sf-password", server.password("qm-sudo-pw"));
    await page.click("[data-modal=server] button[type=submit]");
    await page.fill(".dialog-master [data-dialog-field=password]", "correct horse 1");
    await page.fill(".dialog-master [data-dialog-field=confirm]", "correct horse 1");
    await page.click(".dialog-master button[type=submit]");
    await page.click("[data-action=connect]");
    const presented = await page.textContent("[data-fingerprint=presented]");
    assert.ok(server.knownHosts.map(fingerprint).includes(presented), `${presented} is one of the server's keys`);
    await page.click(".dialog-hostUnknown button[type=submit]");
    await page.waitForSelector(".overview .gauge");
    const overview = await page.textContent(".overview");
    assert.ok(overview.includes(server.name), "the overview names the server");
    assert.ok(overview.includes("Debian GNU/Linux 12 (bookworm)"));
    assert.ok(overview.includes(`${server.host}/24`), "the network card shows the server's address");
    await page.screenshot({ path: path.join(resultsDir, "booted-server.png") });
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
  }
});
