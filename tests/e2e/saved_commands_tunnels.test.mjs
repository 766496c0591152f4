// The saved-commands and SSH-tunnels views in headless Chromium (browser mode), against the
// tests' OpenSSH server: save and run a command into the results panel, then define, start, use,
// stop and delete tunnels.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { connect, createServer } from "node:net";
import { once } from "node:events";
import path from "node:path";
import { chromium } from "playwright-core";
import { isolatedEnv, startServe, startTestSshd, resultsDir, freePort, waitFor } from "./harness.mjs";

let env;
let serve;
let sshd;
let browser;
let page;
const problems = [];

before(async () => {
  env = isolatedEnv();
  sshd = await startTestSshd();
  mkdirSync(path.join(env.home, ".ssh"), { recursive: true });
  writeFileSync(path.join(env.home, ".ssh/known_hosts"), `${sshd.knownHostsLine}\n`);
  serve = await startServe(env.env);
  const draft = { name: "loopback", host: sshd.host, port: sshd.port, username: "root", authMethod: "privateKey", keyPath: sshd.clientKey };
  assert.equal((await serve.invoke("save_server", { draft })).status, 200);
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
  page = await browser.newPage({ viewport: { width: 1200, height: 780 } });
  page.on("pageerror", (error) => problems.push(error.message));
  page.on("console", (message) => {
    if (message.type() === "error" && !message.text().includes("status of 400")) problems.push(message.text());
  });
  await page.goto(serve.url);
  await page.click(".server-entry");
  await page.click("[data-action=connect]");
  await page.waitForSelector(".tab.active .status-dot.online");
});

after(async () => {
  await browser?.close();
  await serve?.stop();
  await sshd?.stop();
  env?.cleanup();
});

// Screenshots in both themes; the page is left in the theme it had.
async function shots(name) {
  mkdirSync(path.join(resultsDir, "views"), { recursive: true });
  await page.screenshot({ path: path.join(resultsDir, "views", `${name}-light.png`) });
  await page.click("[data-action=theme]");
  await page.screenshot({ path: path.join(resultsDir, "views", `${name}-dark.png`) });
  await page.click("[data-action=theme]");
}

const rowTexts = () => page.$$eval(".records .record-title", (nodes) => nodes.map((node) => node.textContent));

test("saved commands: save, run into the results panel, edit and delete", async () => {
  await page.click("[data-view=commands]");
  await page.waitForSelector(".records-empty:not([hidden])");
  await page.click("[data-action=saved-command-new]");
  assert.equal(await page.textContent("[data-saved-command-form] h2"), "Save a command");
  await page.click("[data-saved-command-form] [name=save]");
  // The refusal comes back from the backend: wait for it rather than read the form at once.
  await page.waitForFunction(() => document.querySelector("[data-saved-command-form] .form-error")?.textContent);
  assert.equal(await page.textContent("[data-saved-command-form] .form-error"), "Enter a command name");
  await page.fill("[data-saved-command-form] [name=name]", "Who am I");
  await page.fill("[data-saved-command-form] [name=command]", "id -un; echo warn >&2; exit 4");
  await page.click("[data-saved-command-form] [name=save]");
  await page.waitForFunction(() => document.querySelectorAll(".records .record").length === 1);
  assert.equal(await page.textContent(".record-scope"), "This server");

  await page.click("[data-action=saved-command-run]");
  await page.waitForSelector(".results-panel");
  assert.equal(await page.textContent(".result-name"), "loopback");
  assert.equal(await page.textContent(".result-badge"), "exit 4");
  assert.equal(await page.textContent(".result-text"), "root\n\nwarn\n");
  await shots("saved-commands");

  await page.click("[data-action=saved-command-edit]");
  assert.equal(await page.textContent("[data-saved-command-form] h2"), "Edit saved command");
  await page.fill("[data-saved-command-form] [name=name]", "Everywhere");
  await page.check("[data-saved-command-form] [name=global]");
  await page.click("[data-saved-command-form] [name=save]");
  await page.waitForFunction(() => document.querySelector(".record-scope")?.textContent === "Every server");
  assert.deepEqual(await rowTexts(), ["Everywhere"]);

  await page.click("[data-action=saved-command-delete]");
  assert.equal(await page.textContent(".dialog-confirm .dialog-text"), "Delete “Everywhere”?");
  await page.click(".dialog-confirm button[type=submit]");
  await page.waitForSelector(".records-empty:not([hidden])");
  // The panel belongs to the view: it is gone after a view change.
  await page.click("[data-view=tunnels]");
  await page.click("[data-view=commands]");
  await page.waitForSelector("[data-saved-command-form]", { state: "attached" });
  assert.equal(await page.$(".results-panel"), null);
});

// A TCP echo server on this machine, which is also the SSH server's machine.
async function echoServer() {
  const server = createServer((socket) => socket.pipe(socket));
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return server;
}

async function throughTunnel(port, text) {
  const socket = connect(port, "127.0.0.1");
  await once(socket, "connect");
  socket.end(text);
  let answer = "";
  socket.on("data", (chunk) => (answer += chunk));
  await once(socket, "close");
  return answer;
}

async function fillTunnel({ name, kind = "local", bindHost, bindPort, targetPort }) {
  await page.fill("[data-tunnel-form] [name=name]", name);
  await page.selectOption("[data-tunnel-form] [name=kind]", kind);
  await page.fill("[data-tunnel-form] [name=bindHost]", bindHost);
  await page.fill("[data-tunnel-form] [name=bindPort]", String(bindPort));
  if (kind !== "socks") {
    await page.fill("[data-tunnel-form] [name=targetHost]", "127.0.0.1");
    await page.fill("[data-tunnel-form] [name=targetPort]", String(targetPort));
  }
}

const stateOf = (name) =>
  page.evaluate(
    (wanted) =>
      [...document.querySelectorAll(".records .record")]
        .find((row) => row.querySelector(".record-title").textContent === wanted)
        ?.querySelector("[data-tunnel-state]").textContent,
    name,
  );

test("tunnels: add with the public-binding question, start, use, stop, fail and delete", async () => {
  const echo = await echoServer();
  try {
    await page.click("[data-view=tunnels]");
    await page.waitForSelector(".records-empty:not([hidden])");
    const port = await freePort();
    await page.click("[data-action=tunnel-new]");
    assert.equal(await page.inputValue("[data-tunnel-form] [name=bindHost]"), "127.0.0.1");
    await fillTunnel({ name: "Echo", bindHost: "0.0.0.0", bindPort: port, targetPort: echo.address().port });
    await page.click("[data-tunnel-form] [name=save]");
    assert.equal(await page.textContent(".dialog-confirm .dialog-title"), "Public tunnel binding");
    assert.equal(await page.textContent(".dialog-confirm .dialog-text"), "Binding to 0.0.0.0 may expose this tunnel to other machines. Continue?");
    await page.click(".dialog-confirm [data-action=dialog-cancel]");
    assert.deepEqual(await rowTexts(), [], "a declined question saves nothing");
    await page.fill("[data-tunnel-form] [name=bindHost]", "127.0.0.1");
    await page.click("[data-tunnel-form] [name=save]");
    await page.waitForFunction(() => document.querySelectorAll(".records .record").length === 1);
    assert.equal(await stateOf("Echo"), "Stopped");

    await page.click("[data-action=tunnel-start]");
    await waitFor(async () => (await stateOf("Echo")) === "Running", "the tunnel to run");
    assert.equal(await throughTunnel(port, "through the page"), "through the page");
    await shots("tunnels");
    await page.click("[data-action=tunnel-stop]");
    await waitFor(async () => (await stateOf("Echo")) === "Stopped", "the tunnel to stop");

    // A second tunnel on the same port fails while the first runs, and says why.
    await page.click("[data-action=tunnel-start]");
    await page.click("[data-action=tunnel-new]");
    await fillTunnel({ name: "Clash", bindHost: "127.0.0.1", bindPort: port, targetPort: echo.address().port });
    await page.click("[data-tunnel-form] [name=save]");
    await page.waitForFunction(() => document.querySelectorAll(".records .record").length === 2);
    await page.click(".record:has-text('Clash') [data-action=tunnel-start]");
    await waitFor(async () => (await stateOf("Clash")) === "Failed", "the clash to fail");
    assert.equal(
      await page.textContent(".record:has-text('Clash') .record-error"),
      `Could not bind 127.0.0.1:${port}: Address already in use`,
    );

    for (const name of ["Clash", "Echo"]) {
      await page.click(`.record:has-text('${name}') [data-action=tunnel-delete]`);
      assert.equal(await page.textContent(".dialog-confirm .dialog-text"), "Delete this saved tunnel?");
      await page.click(".dialog-confirm button[type=submit]");
      await page.waitForFunction((gone) => ![...document.querySelectorAll(".record-title")].some((node) => node.textContent === gone), name);
    }
    // Deleting stopped the running one: its port is free again.
    await waitFor(async () => {
      const probe = createServer();
      probe.on("error", () => {});
      probe.listen(port, "127.0.0.1");
      const ok = await Promise.race([once(probe, "listening").then(() => true), once(probe, "error").then(() => false)]);
      probe.close();
      return ok;
    }, "the port to be free");
    assert.deepEqual(problems, []);
  } finally {
    echo.close();
  }
});
