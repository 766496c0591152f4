// The disk-usage and administration views in the real window (Xvfb + WebKitWebDriver) against a
// booted Debian 12 server: each administration tab loads its data, a declined "Schedule reboot"
// sends nothing, and the disk view shows its bars and hides the system's own mounts.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { isolatedEnv, ensureDisplay, startWebDriver, resultsDir } from "./harness.mjs";
import { startTestServer } from "./test-server.mjs";

let env;
let display;
let driver;
let server;
let session;

// Records every command the page sends, in order.
const spyScript = `
  const handler = window.webkit.messageHandlers.quillmere;
  const send = handler.postMessage.bind(handler);
  window.__calls = [];
  handler.postMessage = (message) => {
    if (message.command) window.__calls.push(message.command);
    return send(message);
  };`;

const text = (selector) =>
  session.execute("return document.querySelector(arguments[0])?.textContent.replace(/\\s+/g, ' ').trim() ?? null", [selector]);
const shot = (name) => session.screenshot(path.join(resultsDir, "window", `${name}.png`));
async function shotBothThemes(name) {
  await shot(`${name}-light`);
  await session.execute("document.querySelector('[data-action=theme]').click()");
  await shot(`${name}-dark`);
  await session.execute("document.querySelector('[data-action=theme]').click()");
}
const waitText = (selector, expected, what) =>
  session.waitFor(
    `return document.querySelector(${JSON.stringify(selector)})?.textContent.includes(${JSON.stringify(expected)}) ?? false`,
    what,
    30000,
  );

before(async () => {
  env = isolatedEnv();
  server = await startTestServer("plain");
  // The server's host keys are trusted from the start; the profile logs in as root by key.
  mkdirSync(path.join(env.home, ".ssh"), { recursive: true });
  writeFileSync(path.join(env.home, ".ssh/known_hosts"), `${server.knownHosts.join("\n")}\n`);
  display = await ensureDisplay();
  driver = await startWebDriver({ ...env.env, DISPLAY: display.display });
  session = await driver.newSession();
  await session.waitFor("return document.querySelector('#app')?.getAttribute('aria-busy') === 'false'", "the page to start", 90000);
  await session.execute(spyScript);
  const draft = { name: "booted", host: server.host, port: server.port, username: "root", authMethod: "privateKey", keyPath: server.clientKey };
  await session.executeAsync(
    `const done = arguments[1];
     import("./app.js")
       .then(({ modules }) => [modules["js/bridge.js"], modules["js/workspace.js"]])
       .then(([bridge, workspace]) => bridge.invoke("save_server", { draft: arguments[0] }).then(() => workspace.reloadState()))
       .then(() => done(true), (error) => done(String(error)));`,
    [draft],
  );
  await session.waitFor("return document.querySelector('.server-entry') !== null", "the saved server", 30000);
  await session.click(".server-entry");
  await session.click("[data-action=connect]");
  await session.waitFor("return document.querySelectorAll('.overview .gauge').length === 3", "the overview", 30000);
});

after(async () => {
  await session?.close();
  await driver?.stop();
  await display?.stop();
  await server?.stop();
  env?.cleanup();
});

test("the administration tabs load their data, and a declined reboot sends nothing", async () => {
  await session.click("[data-action=view][data-view=administration]");
  await waitText(".admin-firewall", "Firewall disabled", "the firewall tab");
  assert.equal(await text(".admin-firewall h2"), "UFW");
  assert.match(await text(".admin-firewall .notice-text"), /port 22\/tcp/);
  await shotBothThemes("administration-firewall");

  await session.click("[data-action=admin-tab][data-tab=keys]");
  await waitText(".admin-keys", "SHA256:", "the SSH keys tab");
  assert.equal(await text(".admin-keys tbody tr .status-chip"), "In use");

  await session.click("[data-action=admin-tab][data-tab=security]");
  await waitText(".admin-security", "update available", "the security tab");
  assert.equal(await text(".admin-security .card .figure"), "1");
  assert.doesNotMatch(await text(".admin-security .facts"), /Unknown/, "the index time reads as a date");
  await shotBothThemes("administration-security");

  await session.click("[data-action=admin-tab][data-tab=maintenance]");
  await session.execute("window.__calls.length = 0");
  await session.click("[data-quick-action=reboot]");
  await session.waitFor("return document.querySelector('.dialog-confirm') !== null", "the confirmation");
  assert.equal(await text(".dialog-confirm .dialog-title"), "Confirm server action");
  assert.equal(await text(".dialog-confirm .dialog-text"), "Run reboot on booted?");
  await shotBothThemes("administration-confirm-reboot");
  await session.click(".dialog-confirm [data-action=dialog-cancel]");
  await session.waitFor("return document.querySelector('.dialog-confirm') === null", "the dialog to close");
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.deepEqual(await session.execute("return window.__calls"), []);

  // A quick action that runs puts its output in the results panel.
  await session.click("[data-quick-action=update-index]");
  await waitText("[data-results-panel]", "exit 0", "the results panel");
  assert.match(await text("[data-results-panel]"), /Reading package lists/);
});

test("the disk view shows mounts as bars with the system's own mounts hidden until asked", async () => {
  await session.click("[data-action=view][data-view=disk]");
  await session.waitFor("return document.querySelector('.disk-usage .usage-row .bar') !== null", "the mounts", 60000);
  const shown = () => session.execute("return [...document.querySelectorAll('.usage-row .usage-name strong')].map((node) => node.textContent)");
  const before = await shown();
  assert.ok(before.includes("/"), before.join(", "));
  assert.ok(!before.includes("/dev"), "devtmpfs and /dev's tmpfs are hidden");
  await shotBothThemes("disk-mounts");
  await session.click("[data-action=disk-show-all]");
  const all = await shown();
  assert.ok(all.includes("/dev") && all.length > before.length, all.join(", "));

  await session.click("[data-action=disk-section][data-section=varlog]");
  await waitText(".disk-usage", "/var/log", "the /var/log measurement");
  await session.waitFor("return document.querySelector('.disk-usage [data-action=disk-open]') !== null", "the /var/log folders", 30000);
  await shot("disk-varlog-light");
});
