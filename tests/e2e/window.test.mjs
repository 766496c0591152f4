// The native window under Xvfb, driven through WebKitWebDriver, against the tests' own OpenSSH
// server. The tests share one home folder and run in order: the first one creates the profile and
// the vault that the later ones use. Each test starts the application afresh (a new session), so
// the vault starts locked.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync, readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import {
  isolatedEnv,
  startServe,
  ensureDisplay,
  startWebDriver,
  startTestSshd,
  resultsDir,
  waitFor,
} from "./harness.mjs";

const MASTER = "correct horse 1";
let env;
let display;
let driver;
let sshd;

before(async () => {
  env = isolatedEnv();
  sshd = await startTestSshd();
  display = await ensureDisplay();
  driver = await startWebDriver({ ...env.env, DISPLAY: display.display });
});

after(async () => {
  await driver?.stop();
  await display?.stop();
  await sshd?.stop();
  env?.cleanup();
});

// Records every command the page sends, in order, as {command, args}.
const spyScript = `
  const handler = window.webkit.messageHandlers.quillmere;
  const send = handler.postMessage.bind(handler);
  window.__calls = [];
  handler.postMessage = (message) => {
    if (message.command) window.__calls.push({ command: message.command, args: JSON.parse(message.args) });
    return send(message);
  };`;

// Runs `body` with a fresh application; a failure leaves a screenshot of the moment.
async function withApp(name, body) {
  const session = await openApp();
  try {
    await body(session);
  } catch (error) {
    await shot(session, `failed-${name}`).catch(() => {});
    throw error;
  } finally {
    await session.close();
  }
}

async function openApp() {
  const session = await driver.newSession();
  await session.waitFor("return document.querySelector('#app')?.getAttribute('aria-busy') === 'false'", "the page to start");
  await session.execute(spyScript);
  return session;
}

// The page's own state, read through its module.
const pageState = (session, expression) =>
  session.executeAsync(
    `const done = arguments[0]; import("./app.js").then(({ modules }) => done((${expression})(modules["js/state.js"])));`,
  );
const calls = (session) => session.execute("return window.__calls.map((call) => call.command)");
const text = (session, selector) =>
  session.execute("return document.querySelector(arguments[0])?.textContent.trim() ?? null", [selector]);
const shot = (session, name) => session.screenshot(path.join(resultsDir, "window", `${name}.png`));

// Screenshots of one state in both themes; the page is left in the light theme.
async function shotBothThemes(session, name) {
  await shot(session, `${name}-light`);
  await session.execute("document.querySelector('[data-action=theme]').click()");
  await shot(session, `${name}-dark`);
  await session.execute("document.querySelector('[data-action=theme]').click()");
}

async function unlockIfAsked(session) {
  await session.waitFor("return document.querySelector('.dialog-master') !== null", "the unlock dialog");
  assert.equal(await text(session, ".dialog-master .dialog-title"), "Unlock saved credentials");
  await session.type(".dialog-master [data-dialog-field=password]", MASTER);
  await session.click(".dialog-master button[type=submit]");
}

async function openTestBox(session) {
  await session.click(".server-entry");
  await session.waitFor("return document.querySelector('[data-action=connect]') !== null", "the idle overview");
}

const waitOnline = (session) =>
  session.waitFor("return document.querySelector('.tab.active .status-dot.online') !== null", "the online dot", 30000);

const waitForFigures = (session) =>
  session.waitFor("return document.querySelectorAll('.overview .gauge').length === 3", "the overview figures", 30000);

test("first run: add a server, create the vault, trust the host key and connect", async () => {
  await withApp("first-run", async (session) => {
    assert.equal(await session.title(), "Quillmere — Calm care for your servers");
    assert.equal(await text(session, ".hero h1"), "Welcome to Quillmere");
    const rect = await session.windowRect();
    assert.deepEqual([rect.width, rect.height], [1200, 780]);
    await shotBothThemes(session, "welcome");

    await session.click(".hero [data-action=server-new]");
    assert.equal(await text(session, "#modal-title"), "Connect a server");
    await session.type("#sf-name", "test box");
    await session.type("#sf-group", "Lab");
    await session.type("#sf-host", sshd.host);
    await session.type("#sf-port", String(sshd.port));
    await session.type("#sf-username", sshd.passwordUser);
    await session.type("#sf-password", sshd.password);
    await session.type("#sf-tags", "lab, blue");
    await shotBothThemes(session, "server-form");
    await session.click("[data-modal=server] button[type=submit]");

    // The password needs a vault, and there is none yet.
    await session.waitFor("return document.querySelector('.dialog-master') !== null", "the vault setup dialog");
    assert.equal(await text(session, ".dialog-master .dialog-title"), "Create a master password");
    await session.type(".dialog-master [data-dialog-field=password]", "short");
    await session.click(".dialog-master button[type=submit]");
    assert.equal(await text(session, ".dialog-master .form-error"), "Choose a master password that is at least 8 characters long.");
    await session.type(".dialog-master [data-dialog-field=password]", MASTER);
    await session.type(".dialog-master [data-dialog-field=confirm]", MASTER);
    await shotBothThemes(session, "vault-setup");
    await session.click(".dialog-master button[type=submit]");

    await session.waitFor("return document.querySelector('[data-action=connect]') !== null", "the idle overview");
    assert.equal(await text(session, ".idle .eyebrow"), "Connection is idle");
    assert.equal(await text(session, "[data-action=connect]"), "Connect to test box");
    assert.equal(await text(session, ".server-entry .server-name"), "test box");
    await shotBothThemes(session, "idle");

    await session.click("[data-action=connect]");
    await session.waitFor("return document.querySelector('.dialog-hostUnknown') !== null", "the first-contact dialog");
    assert.equal(await text(session, ".dialog-hostUnknown .dialog-title"), "First connection to this server");
    assert.equal(await text(session, "[data-fingerprint=presented]"), sshd.fingerprint);
    await session.click(".dialog-hostUnknown [data-action=copy]");
    await session.waitFor("return document.querySelector('.toast')?.textContent.trim() === 'Copied to the clipboard.'", "the copy toast");
    await shotBothThemes(session, "host-key-first-contact");
    await session.click(".dialog-hostUnknown button[type=submit]");

    await waitOnline(session);
    await waitForFigures(session);
    assert.deepEqual(
      (await calls(session)).filter((name) => ["connect_server", "accept_host_key", "get_dashboard"].includes(name)),
      ["connect_server", "accept_host_key", "connect_server", "get_dashboard"],
    );
    assert.match(readFileSync(path.join(env.home, ".ssh/known_hosts"), "utf8"), new RegExp(`\\[127\\.0\\.0\\.1\\]:${sshd.port} ssh-ed25519 `));
    assert.equal(await session.execute("return document.querySelector('.avatar').classList.contains('online')"), true);
    // The system disk is the root file system, whatever df lists first.
    const diskLines = await session.execute(
      "return [...document.querySelectorAll('.card[aria-label=\"System disk\"] .gauge-text span')].map((node) => node.textContent)",
    );
    assert.match(diskLines[0], / free on \/$/);
    // The navigation follows what this machine (the test server) offers.
    const has = (program) => {
      try {
        execFileSync("sh", ["-c", `command -v ${program}`]);
        return true;
      } catch {
        return false;
      }
    };
    const off = await session.execute(
      "return [...document.querySelectorAll('.nav-item .off')].map((node) => node.closest('[data-view]').dataset.view)",
    );
    const expectedOff = [
      ...(has("systemctl") && existsSync("/run/systemd/system") ? [] : ["services"]),
      ...(has("docker") || has("podman") ? [] : ["docker"]),
      ...(has("ss") || has("netstat") ? [] : ["network"]),
      ...(has("crontab") ? [] : ["cron"]),
      ...(has("apt-get") ? [] : ["packages"]),
    ];
    const order = ["services", "docker", "network", "cron", "packages"];
    assert.deepEqual(off, expectedOff.sort((a, b) => order.indexOf(a) - order.indexOf(b)));
    await shotBothThemes(session, "overview");

    await session.click("[data-action=settings]");
    await session.waitFor(
      "return document.querySelector('[data-vault-state]')?.textContent === 'Unlocked for this session'",
      "the vault state",
    );
    await shotBothThemes(session, "settings");
    // Leave the dark theme on: the next start must remember it.
    await session.execute("document.querySelector('[data-action=theme]').click()");
  });
});

test("a changed host key asks before replacing it, then the command runs once more", async () => {
  // Trust some other key for the server's address.
  const keyDir = path.join(env.home, "other-key");
  mkdirSync(keyDir, { recursive: true });
  execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-f", path.join(keyDir, "key")]);
  const [type, key] = readFileSync(path.join(keyDir, "key.pub"), "utf8").split(" ");
  writeFileSync(path.join(env.home, ".ssh/known_hosts"), `[${sshd.host}]:${sshd.port} ${type} ${key}\n`);
  const oldFingerprint = execFileSync("ssh-keygen", ["-l", "-E", "sha256", "-f", path.join(keyDir, "key.pub")], {
    encoding: "utf8",
  }).split(" ")[1];

  await withApp("changed-key", async (session) => {
    assert.equal(await session.execute("return document.documentElement.dataset.theme"), "dark");
    assert.ok(existsSync(path.join(env.home, "data/org.quillmere.Quillmere/web-view")), "page storage in the data folder");
    await session.execute("document.querySelector('[data-action=theme]').click()");
    await openTestBox(session);
    await session.click("[data-action=connect]");
    await session.waitFor("return document.querySelector('.dialog-hostChanged') !== null", "the changed-key dialog");
    assert.equal(await text(session, ".dialog-hostChanged .dialog-title"), "SSH host identity changed");
    assert.equal(
      await text(session, ".dialog-hostChanged .dialog-text"),
      `${sshd.host}:${sshd.port} presented a different Ed25519 host key.`,
    );
    assert.equal(await text(session, "[data-fingerprint=old]"), oldFingerprint);
    assert.equal(await text(session, "[data-fingerprint=presented]"), sshd.fingerprint);
    await shotBothThemes(session, "host-key-changed");
    await session.click(".dialog-hostChanged button[type=submit]");
    // The key is checked before logging in, so the vault is asked for after it.
    await unlockIfAsked(session);

    await waitOnline(session);
    const sequence = (await calls(session)).filter((name) =>
      ["connect_server", "unlock_credentials", "replace_host_key"].includes(name),
    );
    assert.deepEqual(sequence, ["connect_server", "replace_host_key", "connect_server", "unlock_credentials", "connect_server"]);
    const knownHosts = readFileSync(path.join(env.home, ".ssh/known_hosts"), "utf8");
    assert.ok(knownHosts.includes(sshd.knownHostsLine.split(" ")[2]), "the presented key is trusted now");
    assert.ok(!knownHosts.includes(key), "the old key is gone");
  });
});

test("unlock cancelled silently; a second operation cancels the first; a notes edit keeps the session", async () => {
  await withApp("cancel", async (session) => {
    await openTestBox(session);
    await session.click("[data-action=connect]");
    await session.waitFor("return document.querySelector('.dialog-master') !== null", "the unlock dialog");
    await session.click(".dialog-master [data-action=dialog-cancel]");
    await session.waitFor("return document.querySelector('.dialog') === null", "the dialog to close");
    // The connect page comes back, with no complaint.
    await session.waitFor("return document.querySelector('[data-action=connect]') !== null", "the idle overview");
    assert.equal(await session.execute("return document.querySelectorAll('.inline-error, .error-panel, .toast').length"), 0);
    assert.equal(await text(session, "[data-action=connect]"), "Connect to test box");

    await session.click("[data-action=connect]");
    await unlockIfAsked(session);
    await waitOnline(session);
    await waitForFigures(session);

    const outcome = await session.executeAsync(`
      const done = arguments[0];
      import("./app.js").then(async ({ modules }) => {
        const [{ call }, { currentTab }] = [modules["js/invoker.js"], modules["js/state.js"]];
        const serverId = currentTab().serverId;
        const first = call("get_dashboard", { serverId }).then(() => "resolved", (error) => error.name);
        const second = await call("get_dashboard", { serverId }).then((cards) => cards.map((card) => card.kind));
        done({ first: await first, second, calls: window.__calls });
      });`);
    assert.equal(outcome.first, "OperationCancelledError");
    assert.deepEqual(outcome.second, ["profile", "cpu", "memory", "storage", "uptime", "network"]);
    const dashboards = outcome.calls.filter((call) => call.command === "get_dashboard").slice(-2);
    const cancels = outcome.calls.filter((call) => call.command === "cancel_operation");
    assert.equal(cancels.at(-1).args.operationId, dashboards[0].args.operationId);
    assert.notEqual(dashboards[0].args.operationId, dashboards[1].args.operationId);

    // Editing only the notes keeps the stored password (the blank field is not sent) and the
    // live connection.
    await session.execute("document.querySelector('[data-action=server-edit]').click()");
    assert.equal(await text(session, "#modal-title"), "Edit connection");
    assert.equal(await session.execute("return document.querySelector('#sf-password').value"), "");
    await session.type("#sf-notes", "Loopback test server");
    await session.click("[data-modal=server] button[type=submit]");
    await session.waitFor("return document.querySelector('[data-modal]') === null", "the form to close");
    const save = (await session.execute("return window.__calls")).filter((call) => call.command === "save_server").at(-1);
    assert.equal(save.args.draft.notes, "Loopback test server");
    assert.equal("password" in save.args.draft, false);
    assert.equal(await session.execute("return document.querySelector('.tab.active .status-dot').classList.contains('online')"), true);
  });
});

test("closing one of two tabs keeps the connection; closing the last disconnects", async () => {
  await withApp("tabs", async (session) => {
    await openTestBox(session);
    await session.click("[data-action=connect]");
    await unlockIfAsked(session);
    await waitOnline(session);
    await waitForFigures(session);

    // Refresh reads the overview again.
    const before = (await calls(session)).filter((name) => name === "get_dashboard").length;
    await session.click("[data-action=refresh]");
    await session.waitFor(
      `return window.__calls.filter((call) => call.command === "get_dashboard").length === ${before + 1}`,
      "the refreshed overview",
    );
    await session.waitFor("return document.querySelector('.overview.refreshing') === null", "the refresh to finish");
    await waitForFigures(session);

    // A second workspace tab of the same server, then back to the first: no reload there.
    await session.execute("document.querySelector('[data-action=server-new-tab]').click()");
    await session.waitFor("return document.querySelectorAll('.tab').length === 2", "the second tab");
    await waitForFigures(session);
    const loads = (await calls(session)).filter((name) => name === "get_dashboard").length;
    await session.click(".tab:first-child .tab-label");
    await waitForFigures(session);
    assert.equal((await calls(session)).filter((name) => name === "get_dashboard").length, loads);
    await session.click(".tab:last-child .tab-label");

    await session.click(".tab.active [data-action=tab-close]");
    await session.waitFor("return document.querySelectorAll('.tab').length === 1", "one tab left");
    assert.equal((await calls(session)).includes("disconnect_server"), false);
    assert.equal(await session.execute("return document.querySelector('.tab .status-dot').classList.contains('online')"), true);

    await session.click(".tab.active [data-action=tab-close]");
    await session.waitFor("return document.querySelectorAll('.tab').length === 0", "no tabs left");
    await session.waitFor("return window.__calls.some((call) => call.command === 'disconnect_server')", "the disconnect");
    // The fleet page takes over and reads the server again, which shows it online once more.
    assert.equal(await text(session, ".content-heading h1"), "Fleet overview");
    await session.waitFor("return document.querySelector('.fleet-tile.online') !== null", "the server's tile", 30000);
    const sequence = (await calls(session)).filter((name) => ["disconnect_server", "get_dashboard"].includes(name));
    assert.deepEqual(sequence.slice(-2), ["disconnect_server", "get_dashboard"]);
    assert.equal(await session.execute("return document.querySelector('.avatar').classList.contains('online')"), true);
  });
});

test("search finds servers by tag; the interface scale follows Ctrl+=, Ctrl+- and Ctrl+0", async () => {
  const serve = await startServe(env.env);
  await serve.invoke("save_server", {
    draft: { name: "db-primary", host: "db.internal", username: "postgres", port: 22, tags: ["postgres"] },
  });
  await serve.invoke("save_server", { draft: { name: "web-1", host: "web.internal", username: "ops", port: 22 } });
  await serve.stop();

  await withApp("search-scale", async (session) => {
    const visible = () =>
      session.execute("return [...document.querySelectorAll('.server-entry .server-name')].map((node) => node.textContent.trim())");
    assert.equal((await visible()).length, 3);
    await session.controlKey("k");
    assert.equal(await session.execute("return document.activeElement.id"), "server-search");
    await session.type("#server-search", "POSTGRES");
    assert.deepEqual(await visible(), ["db-primary"]);
    await session.type("#server-search", "blue");
    assert.deepEqual(await visible(), ["test box"]);
    await session.type("#server-search", "");

    // A stored scale that is not one of the choices means 100%.
    const width = await session.execute("return window.innerWidth");
    await session.execute("localStorage.setItem('quillmere-interface-scale', '1.3'); location.reload()");
    await session.waitFor("return document.querySelector('#app')?.getAttribute('aria-busy') === 'false'", "the page to start");
    assert.equal(await pageState(session, "({ state }) => state.scale"), 1);
    assert.equal(await session.execute("return window.innerWidth"), width);

    const steps = [
      ["=", 1.2, "Interface scale set to 120%."],
      ["-", 1, "Interface scale set to 100%."],
      ["-", 0.8, "Interface scale set to 80%."],
      ["0", 1, "Interface scale set to 100%."],
    ];
    for (const [key, scale, message] of steps) {
      await session.controlKey(key);
      await session.waitFor(
        `return localStorage.getItem('quillmere-interface-scale') === "${scale}"`,
        `the stored scale ${scale}`,
      );
      assert.equal(await pageState(session, "({ state }) => state.scale"), scale);
      await session.waitFor(`return document.querySelector('.toast')?.textContent.trim() === "${message}"`, message);
      await session.waitFor(`return Math.abs(window.innerWidth - ${width} / ${scale}) <= 2`, `the zoom of ${scale}`);
    }
  });
});

test("the bridge refuses deeply nested arguments and the window keeps answering", async () => {
  await withApp("deep-nesting", async (session) => {
    // Straight to WebKit's handler, past the spy, which would parse the arguments itself.
    const replies = await session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const handler = window.webkit.messageHandlers.quillmere;
      const post = (message) => Object.getPrototypeOf(handler).postMessage.call(handler, message);
      const deep = '{"serverId":' + "[".repeat(70000) + "1" + "]".repeat(70000) + ',"name":"x"}';
      (async () => [
        JSON.parse(await post({ command: "rename_server", args: deep })),
        JSON.parse(await post({ command: "get_credential_status", args: "{}" })),
      ])().then(done, (error) => done(String(error)));`);
    assert.deepEqual(replies[0], {
      ok: false,
      error: "invalid args `args` for command `rename_server`: nested deeper than 128 levels",
    });
    assert.equal(replies[1].ok, true);
  });
});

test("a page process that crashes is replaced by a new one that loads the page", async () => {
  const session = await openApp();
  const pageProcesses = () =>
    readdirSync("/proc").filter((entry) => {
      try {
        const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
        const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
        return stat.includes("(WebKitWebProces") && parent === session.pid;
      } catch {
        return false;
      }
    });
  try {
    const [crashed] = pageProcesses();
    assert.ok(crashed, "the window has a page process");
    process.kill(Number(crashed), "SIGKILL");
    // The driver drops a session whose page crashed, so the new page is seen from outside.
    await waitFor(() => pageProcesses().some((pid) => pid !== crashed), "a new page process", 15000);
    await waitFor(() => driver.output().includes("The page's process crashed; loading the page again."), "the report");
    assert.ok(existsSync(`/proc/${session.pid}`), "the application lives on");
  } finally {
    await session.close({ timeoutMs: 2000 });
  }
});
