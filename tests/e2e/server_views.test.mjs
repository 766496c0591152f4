// The processes, network sockets and services views in the real window (Xvfb, WebKitWebDriver)
// against one booted Debian 12 server: refresh in place and only while shown, the socket table,
// a failed unit found, its journal read and the unit restarted, and a declined stop that sends
// nothing.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { isolatedEnv, ensureDisplay, startWebDriver, resultsDir, connectBootedServer } from "./harness.mjs";
import { startTestServer } from "./test-server.mjs";

const MASTER = "correct horse 1";
const USER = "qm-sudo-pw";
let env;
let display;
let driver;
let server;
let session;

// A command on the server as root, through OpenSSH with the server's client key.
function onServer(command) {
  return execFileSync("ssh", [
    "-o", "BatchMode=yes", "-o", `UserKnownHostsFile=${server.knownHostsFile}`, "-i", server.clientKey,
    "-p", String(server.port), `root@${server.host}`, command,
  ], { encoding: "utf8" });
}

const spyScript = `
  const handler = window.webkit.messageHandlers.quillmere;
  const send = handler.postMessage.bind(handler);
  window.__calls = [];
  handler.postMessage = (message) => {
    if (message.command) window.__calls.push({ command: message.command, args: JSON.parse(message.args), at: Date.now() });
    return send(message);
  };`;
const callsOf = (name) => session.execute("return window.__calls.filter((c) => c.command === arguments[0]).length", [name]);
const text = (selector) =>
  session.execute("return document.querySelector(arguments[0])?.textContent.trim() ?? null", [selector]);
const shot = (name) => session.screenshot(path.join(resultsDir, "window", `${name}.png`));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const rowOf = (table, key) => `document.querySelector('${table} tbody tr[data-key="${key}"]')`;

before(async () => {
  env = isolatedEnv();
  server = await startTestServer("plain");
  onServer(
    "printf '[Unit]\\nDescription=Fails at every start\\n[Service]\\nExecStart=/bin/false\\n' > /etc/systemd/system/qm-broken.service" +
      " && systemctl daemon-reload && (systemctl start qm-broken.service || true)" +
      // An administrator who reads the journal without sudo, as Debian's systemd-journal group allows.
      ` && usermod -aG systemd-journal ${USER}`,
  );
  display = await ensureDisplay();
  driver = await startWebDriver({ ...env.env, DISPLAY: display.display });
  session = await driver.newSession();
  await session.waitFor("return document.querySelector('#app')?.getAttribute('aria-busy') === 'false'", "the page to start");
  await session.execute(spyScript);
  // The password-sudo user, its password stored as the sudo password too.
  await connectBootedServer(session, server, USER, MASTER);
});

after(async () => {
  await session?.close();
  await driver?.stop();
  await display?.stop();
  await server?.stop();
  env?.cleanup();
});

test("processes refresh in place every 5 seconds while shown, and stop when another view is", async () => {
  const sleeper = onServer("setsid sleep 1000.5151 >/dev/null 2>&1 </dev/null & echo $!").trim();
  await session.click("[data-view=processes]");
  await session.waitFor(`return ${rowOf(".processes-table", sleeper)} !== null`, "the sleep we started", 20000);
  assert.match(await session.execute(`return ${rowOf(".processes-table", sleeper)}.textContent`), /sleep 1000\.5151[^]*root/);

  // Open the row's menu and keep a handle on the row: both survive the refreshes.
  await session.execute(`window.__row = ${rowOf(".processes-table", sleeper)}; window.__row.querySelector('summary').click();`);
  const before = await callsOf("get_processes");
  await sleep(11000);
  const during = (await callsOf("get_processes")) - before;
  assert.ok(during >= 2 && during <= 3, `${during} refreshes in 11 seconds`);
  assert.equal(await session.execute(`return window.__row === ${rowOf(".processes-table", sleeper)}`), true);
  assert.equal(await session.execute("return window.__row.querySelector('details').open"), true);
  await shot("processes");

  // Sorting by memory, then by command.
  await session.click(".processes-table [data-column=command]");
  const commands = await session.execute(
    "return [...document.querySelectorAll('.processes-table tbody .command')].map((node) => node.textContent)",
  );
  const sorted = [...commands].sort((a, b) => a.localeCompare(b, undefined, { numeric: true, sensitivity: "base" }));
  assert.deepEqual(commands, sorted);

  // Stop from the menu: the process ends, and the row goes with the next load.
  await session.execute("window.__row.querySelector('[data-action=process-signal]').click()");
  await session.waitFor("return document.querySelector('.dialog-confirm') !== null", "the confirmation");
  assert.equal(await text(".dialog-confirm .dialog-title"), "Confirm process action");
  await session.click(".dialog-confirm button[type=submit]");
  await session.waitFor(`return ${rowOf(".processes-table", sleeper)} === null`, "the row to go", 20000);
  assert.equal(onServer(`kill -0 ${sleeper} 2>/dev/null && echo alive || echo gone`).trim(), "gone");

  // Another view: no more process refreshes.
  await session.click("[data-view=network]");
  const after = await callsOf("get_processes");
  await sleep(6000);
  assert.equal(await callsOf("get_processes"), after);
});

test("network sockets list sshd's listener with the counts and the permission note", async () => {
  await session.click("[data-view=network]");
  await session.waitFor("return document.querySelectorAll('.network-table tbody tr').length > 0", "the sockets", 20000);
  const rows = await session.execute(
    "return [...document.querySelectorAll('.network-table tbody tr')].map((row) => row.textContent.replace(/\\s+/g, ' '))",
  );
  assert.ok(rows.some((row) => /tcp LISTEN 0\.0\.0\.0:22 0\.0\.0\.0:\* —/.test(row)), rows.join("\n"));
  const counts = await session.execute("return [...document.querySelectorAll('.count-value')].map((node) => Number(node.textContent))");
  // sshd listens on IPv4 and IPv6 (both "tcp" to ss); our own session is the connection.
  assert.ok(counts[0] >= 2 && counts[1] >= 1 && counts[2] >= 1, `counts ${counts}`);
  assert.equal(await text(".table-note"), "Process mapping depends on the remote user's permissions.");
  await shot("network");
});

test("services: a declined stop sends nothing; the failed unit's journal is read and it restarts", async () => {
  await session.click("[data-view=services]");
  const ticker = rowOf(".services-table", "ticker.service");
  await session.waitFor(`return ${ticker} !== null`, "ticker.service", 20000);

  const actionsBefore = await callsOf("service_action");
  await session.execute(`${ticker}.querySelector('[data-service-action=stop]').click()`);
  await session.waitFor("return document.querySelector('.dialog-confirm') !== null", "the confirmation");
  assert.equal(await text(".dialog-confirm .dialog-text"), "Stop ticker.service?");
  await session.click(".dialog-confirm [data-action=dialog-cancel]");
  await sleep(500);
  assert.equal(await callsOf("service_action"), actionsBefore);
  assert.equal(onServer("systemctl is-active ticker.service").trim(), "active");

  // Find the failed unit through the filter, read its journal, restart it.
  await session.click("[data-failed-toggle]");
  const visible = await session.execute("return [...document.querySelectorAll('.services-table tbody tr')].map((row) => row.dataset.key)");
  assert.deepEqual(visible, ["qm-broken.service"]);
  await session.execute(`${rowOf(".services-table", "qm-broken.service")}.querySelector('[data-action=service-details]').click()`);
  await session.waitFor("return document.querySelector('[data-journal]') !== null", "the journal", 20000);
  assert.match(await text("[data-journal]"), /qm-broken\.service/);
  assert.match(await text(".service-details .property-list"), /ActiveStatefailed/);
  await shot("service-details");
  const restarts = await callsOf("service_action");
  await session.click(".service-details [data-service-action=restart]");
  await session.waitFor(
    `return window.__calls.filter((c) => c.command === 'get_service_details').length >= 2 && !document.querySelector('.service-details [disabled]')`,
    "the details again",
    20000,
  );
  assert.equal((await callsOf("service_action")) - restarts, 1);
  // /bin/false fails again at once: the unit is failed again, and says so.
  assert.equal(onServer("systemctl is-active qm-broken.service || true").trim(), "failed");
  await session.click(".service-details [data-action=service-details-close]");
  assert.equal(await session.execute("return document.querySelector('.service-details')"), null);
  await session.click("[data-failed-toggle]");
  await shot("services");
});
