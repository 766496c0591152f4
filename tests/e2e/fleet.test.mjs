// The fleet page in the real window, against the tests' own OpenSSH server: profiles that reach
// it, one whose port refuses connections, one whose server accepts and never speaks, one whose
// password waits for the vault and one whose host key is not trusted. Each tile fills on its own;
// sorting by the worst figure puts the failures first; a tile opens its server without a second
// get_dashboard. Then the grid's layout at 1280×800 with 1 and with 40 servers, in both themes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { once } from "node:events";
import path from "node:path";
import { isolatedEnv, startServe, ensureDisplay, startWebDriver, startTestSshd, resultsDir, waitFor } from "./harness.mjs";

const MASTER = "correct horse 1";
let env;
let sshd;
let display;
let driver;
let stalled; // accepts connections and never answers
const openSockets = new Set(); // its connections still open

before(async () => {
  env = isolatedEnv();
  sshd = await startTestSshd();
  mkdirSync(path.join(env.home, ".ssh"), { recursive: true });
  writeFileSync(path.join(env.home, ".ssh/known_hosts"), `${sshd.knownHostsLine}\n`);
  stalled = createServer((socket) => {
    openSockets.add(socket);
    socket.on("close", () => openSockets.delete(socket));
    socket.on("error", () => {});
    socket.resume(); // reads what comes, so the client's close is seen
  }).listen(0, "127.0.0.1");
  await once(stalled, "listening");
  display = await ensureDisplay();
  driver = await startWebDriver({ ...env.env, DISPLAY: display.display });
});

after(async () => {
  await driver?.stop();
  await display?.stop();
  for (const socket of openSockets) socket.destroy();
  stalled?.close();
  await sshd?.stop();
  env?.cleanup();
});

const byKey = (name, groupName) => ({
  name,
  groupName,
  host: sshd.host,
  port: sshd.port,
  username: "root",
  authMethod: "privateKey",
  keyPath: sshd.clientKey,
});

// Saves the profiles through browser mode, which then ends; `vault` creates the vault first.
async function saveProfiles(drafts, { vault = false } = {}) {
  const serve = await startServe(env.env);
  try {
    if (vault) assert.equal((await serve.invoke("unlock_credentials", { masterPassword: MASTER })).status, 200);
    for (const draft of drafts) {
      const saved = await serve.invoke("save_server", { draft });
      assert.equal(saved.status, 200, JSON.stringify(saved.body));
    }
  } finally {
    await serve.stop();
  }
}

async function openWindow() {
  const session = await driver.newSession();
  await session.setWindowRect({ width: 1280, height: 800 });
  await session.waitFor("return document.querySelector('#app')?.getAttribute('aria-busy') === 'false'", "the page", 60000);
  return session;
}

// Every tile as the page shows it, in order.
const readTiles = (session) =>
  session.execute(`return [...document.querySelectorAll('.fleet-tile')].map((tile) => ({
    name: tile.querySelector('.fleet-tile-name').textContent.trim(),
    status: tile.querySelector('.fleet-status').dataset.status,
    loading: tile.querySelector('.fleet-status .spinner') !== null,
    message: tile.querySelector('.fleet-tile-message')?.textContent.trim() ?? null,
    values: [...tile.querySelectorAll('.fleet-meter-value')].map((node) => node.textContent.trim()),
  }))`);
const names = (tiles) => tiles.map((tile) => tile.name);
const shot = (session, name) => session.screenshot(path.join(resultsDir, "fleet", `${name}.png`));

// Switches the theme and waits until the page has painted it, its buttons' 120 ms colour
// transitions included.
const toggleTheme = (session) =>
  session.executeAsync(`const done = arguments[0];
    document.querySelector('[data-action=theme]').click();
    setTimeout(() => requestAnimationFrame(() => done()), 250);`);

async function shotBothThemes(session, name) {
  await shot(session, `${name}-light`);
  await toggleTheme(session);
  await shot(session, `${name}-dark`);
  await toggleTheme(session);
}

// Moves the pointer onto the middle of the element the selector finds.
async function pointAt(session, selector) {
  const [x, y] = await session.execute(
    "const box = document.querySelector(arguments[0]).getBoundingClientRect(); return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];",
    [selector],
  );
  await session.perform([
    { type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", duration: 0, origin: "viewport", x, y }] },
  ]);
}

// The profiles' ids by name.
const serverIds = (session) =>
  session.executeAsync(`const done = arguments[0];
    import("./app.js").then(({ modules }) => done(Object.fromEntries(modules["js/state.js"].state.app.servers.map((server) => [server.name, server.id]))));`);

// Records the commands the page sends from now on, as {command, args}.
const spy = (session) =>
  session.execute(`const handler = window.webkit.messageHandlers.quillmere;
    const send = handler.postMessage.bind(handler);
    window.__calls = [];
    handler.postMessage = (message) => {
      if (message.command) window.__calls.push({ command: message.command, args: JSON.parse(message.args) });
      return send(message);
    };`);

test("each tile fills on its own, failures sort first, and a tile opens its server without loading again", async () => {
  const port = stalled.address().port;
  await saveProfiles([
    byKey("alpha", "Lab"),
    byKey("beta", "Lab"),
    byKey("gamma", "Lab"),
    { ...byKey("refused", "Edge"), port: 1 },
    { ...byKey("silent", "Edge"), port },
    { ...byKey("new key", "Edge"), host: "localhost" },
  ]);
  const session = await openWindow();
  try {
    assert.equal(await session.execute("return document.querySelector('.content-heading h1')?.textContent"), "Fleet overview");
    await session.waitFor(
      `return [...document.querySelectorAll('.fleet-status')].filter((node) => !node.querySelector('.spinner')).length === 5`,
      "every tile but the silent server's to answer",
      30000,
    );
    const tiles = await readTiles(session);
    const tile = (name) => tiles.find((each) => each.name === name);
    for (const name of ["alpha", "beta", "gamma"]) {
      assert.equal(tile(name).status, "online", name);
      assert.equal(tile(name).values.length, 3);
      for (const value of tile(name).values) assert.match(value, /^\d+%$/, `${name} shows its figures`);
    }
    assert.deepEqual([tile("silent").status, tile("silent").loading], ["loading", true], "the silent server still loads");
    assert.equal(tile("refused").status, "failed");
    assert.match(tile("refused").message, /refused/i);
    assert.equal(tile("new key").status, "hostKey");
    assert.equal(tile("new key").message, "Its host key is not trusted yet: open the server to review it.");
    assert.equal(await session.execute("return document.querySelectorAll('.dialog').length"), 0, "no dialog pops up by itself");

    // Worst first: the failures (by name), the figures from the highest down, the silent server last.
    assert.deepEqual(names(tiles).slice(0, 2), ["new key", "refused"]);
    assert.deepEqual(names(tiles).slice(2, 5).sort(), ["alpha", "beta", "gamma"]);
    const worst = (each) => Math.max(...each.values.map((value) => Number.parseInt(value, 10)));
    const online = tiles.slice(2, 5).map(worst);
    assert.deepEqual(online, [...online].sort((a, b) => b - a), "tiles with figures go from the worst down");
    assert.equal(tiles.at(-1).name, "silent");
    await session.click("[data-action=fleet-sort][data-sort=name]");
    assert.deepEqual(names(await readTiles(session)), ["alpha", "beta", "gamma", "new key", "refused", "silent"]);
    await session.click("[data-action=fleet-sort][data-sort=worst]");
    const worstFirst = names(await readTiles(session));
    assert.deepEqual(worstFirst.slice(0, 2), ["new key", "refused"]);
    // While the pointer is over the grid the tiles stay where they are; once it leaves they move.
    await pointAt(session, ".fleet-tile:nth-child(3)");
    await session.execute("document.querySelector('[data-action=fleet-sort][data-sort=name]').click()");
    assert.deepEqual(names(await readTiles(session)), worstFirst, "held under the pointer");
    await pointAt(session, ".content-heading h1");
    await session.waitFor("return document.querySelector('.fleet-tile .fleet-tile-name').textContent.trim() === 'alpha'", "the order by name");
    await session.click("[data-action=fleet-sort][data-sort=worst]");
    // The answered servers are online in the rail.
    const onlineInRail = await session.execute(
      "return [...document.querySelectorAll('.server-entry')].filter((entry) => entry.querySelector('.avatar.online')).map((entry) => entry.querySelector('.server-name').textContent.trim()).sort()",
    );
    assert.deepEqual(onlineInRail, ["alpha", "beta", "gamma"]);
    await shotBothThemes(session, "loading-and-failures");

    const ids = await serverIds(session);
    // A group as the scope.
    await session.execute("const select = document.querySelector('#fleet-scope'); select.value = 'group:lab'; select.dispatchEvent(new Event('change', { bubbles: true }));");
    await session.waitFor("return document.querySelectorAll('.fleet-tile').length === 3", "the Lab group's three tiles");
    assert.deepEqual(names(await readTiles(session)).sort(), ["alpha", "beta", "gamma"]);
    await session.execute("const select = document.querySelector('#fleet-scope'); select.value = 'all'; select.dispatchEvent(new Event('change', { bubbles: true }));");
    await session.waitFor("return document.querySelectorAll('.fleet-tile').length === 6", "every tile again");

    // Refresh loads every tile again. Opening a tile then: its cards become the overview, with no
    // second load, and leaving the page cancels the silent server's call, which ends its connection.
    await spy(session);
    await session.click("[data-action=fleet-refresh]");
    await session.waitFor(
      `return [...document.querySelectorAll('.fleet-status')].filter((node) => !node.querySelector('.spinner')).length === 5`,
      "the refreshed tiles",
      30000,
    );
    const refreshed = await session.execute("return window.__calls.filter((call) => call.command === 'get_dashboard')");
    assert.deepEqual(refreshed.map((call) => call.args.serverId).sort(), Object.values(ids).sort(), "one call per server");
    assert.equal(new Set(refreshed.map((call) => call.args.operationId)).size, 6, "each with its own operation");
    const silentOperation = refreshed.find((call) => call.args.serverId === ids.silent).args.operationId;
    // The superseded call was cancelled too: only the running one holds a connection.
    await waitFor(() => openSockets.size === 1, "one connection to the silent server", 5000);

    await spy(session);
    await session.click(`.fleet-tile[data-server-id="${ids.alpha}"] .fleet-tile-open`);
    await session.waitFor("return document.querySelectorAll('.overview .gauge').length === 3", "the overview's figures");
    assert.equal(await session.execute("return document.querySelector('.tab.active .tab-label').textContent.trim()"), "alpha");
    const sent = await session.execute("return window.__calls");
    assert.deepEqual(sent.filter((call) => call.command === "get_dashboard"), [], "the overview takes the tile's cards");
    assert.ok(
      sent.some((call) => call.command === "cancel_operation" && call.args.operationId === silentOperation),
      "leaving the page cancels the call still running",
    );
    await waitFor(() => openSockets.size === 0, "the silent server's connection to close", 5000);
    assert.equal(await session.execute("return document.querySelector('.tab.active .status-dot.online') !== null"), true);

    // The timed refresh, with the page's clock for it sped up a hundredfold: it reads the servers
    // again while the page is shown, and stops once a tab opens.
    await session.execute(`const every = window.setInterval;
      window.setInterval = (run, ms, ...rest) => every(run, ms === 30000 ? 300 : ms, ...rest);`);
    await session.click(".tab.active [data-action=tab-close]");
    await session.waitFor("return document.querySelector('.fleet-grid') !== null", "the fleet page again");
    await spy(session);
    await session.waitFor(
      `return window.__calls.filter((call) => call.command === 'get_dashboard' && call.args.serverId === "${ids.beta}").length >= 2`,
      "two timed refreshes",
      10000,
    );
    await session.click(`.fleet-tile[data-server-id="${ids.beta}"] .fleet-tile-open`);
    await spy(session);
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.deepEqual(await session.execute("return window.__calls.filter((call) => call.command === 'get_dashboard')"), [], "no refresh once a tab is open");
  } finally {
    await session.close();
  }
});

test("with the vault locked, one prompt unlocks it and every tile that waited for it loads", async () => {
  // A password needs the vault; once it exists, key logins look there for a passphrase too.
  await saveProfiles(
    [{ name: "vaulted", groupName: "Lab", host: sshd.host, port: sshd.port, username: sshd.passwordUser, password: sshd.password }],
    { vault: true },
  );
  const session = await openWindow();
  try {
    await session.waitFor("return document.querySelectorAll('.fleet-tile.locked').length === 4", "the locked tiles", 30000);
    const locked = await session.execute("return [...document.querySelectorAll('.fleet-tile.locked .fleet-tile-name')].map((node) => node.textContent.trim()).sort()");
    assert.deepEqual(locked, ["alpha", "beta", "gamma", "vaulted"]);
    assert.equal(await session.execute("return document.querySelectorAll('.dialog').length"), 0, "no dialog pops up by itself");
    const ids = await serverIds(session);
    await spy(session);
    await session.click(".fleet-tile.locked [data-action=fleet-unlock]");
    await session.waitFor("return document.querySelector('.dialog-master') !== null", "the vault prompt");
    assert.equal(await session.execute("return document.querySelectorAll('.dialog').length"), 1);
    await session.type(".dialog-master [data-dialog-field=password]", MASTER);
    await session.click(".dialog-master button[type=submit]");
    await session.waitFor(
      "return document.querySelectorAll('.fleet-tile.online').length === 4 && !document.querySelector('.fleet-tile.online .spinner')",
      "the unlocked servers' figures",
      30000,
    );
    const retried = await session.execute("return window.__calls.filter((call) => call.command === 'get_dashboard').map((call) => call.args.serverId)");
    assert.deepEqual(retried.sort(), [ids.alpha, ids.beta, ids.gamma, ids.vaulted].sort(), "the locked tiles load again, and only they");
    assert.equal(await session.execute("return document.querySelector('.fleet-tile.failed .fleet-tile-name').textContent.trim()"), "refused");
  } finally {
    await session.close();
  }
});

test("the grid at 1280×800 with one server and with 40, in both themes, and a tile opens from the keyboard", async () => {
  const own = isolatedEnv(); // a home of its own: only these profiles
  mkdirSync(path.join(own.home, ".ssh"), { recursive: true });
  writeFileSync(path.join(own.home, ".ssh/known_hosts"), `${sshd.knownHostsLine}\n`);
  const ownDriver = await startWebDriver({ ...own.env, DISPLAY: display.display });
  let session;
  try {
    session = await ownDriver.newSession();
    await session.setWindowRect({ width: 1280, height: 800 });
    await session.waitFor("return document.querySelector('#app')?.getAttribute('aria-busy') === 'false'", "the page", 60000);
    const add = (from, to) =>
      session.executeAsync(
        `const [from, to, draft, done] = arguments;
        import("./app.js").then(async ({ modules }) => {
          for (let i = from; i < to; i++) {
            const name = "web-frontend-" + String(i).padStart(2, "0") + "-europe-west-with-a-long-name";
            await modules["js/bridge.js"].invoke("save_server", { draft: { ...draft, name, groupName: i % 2 ? "Web" : "Edge" } });
          }
          await modules["js/workspace.js"].reloadState();
          done();
        });`,
        [from, to, byKey("")],
      );
    const allAnswered = (count) =>
      session.waitFor(
        `return document.querySelectorAll('.fleet-tile.online').length === ${count} && !document.querySelector('.fleet-status .spinner')`,
        `${count} tiles with figures`,
        60000,
      );
    // What a person would call cut, overlapping or scrolling sideways, measured in the page.
    const measure = () =>
      session.execute(`const tiles = [...document.querySelectorAll('.fleet-tile')].map((tile) => tile.getBoundingClientRect());
        const content = document.querySelector('.content');
        const overlaps = tiles.some((a, i) => tiles.some((b, j) => i < j && a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1));
        const spilled = [...document.querySelectorAll('.fleet-tile')].filter((tile) => tile.scrollWidth > tile.clientWidth + 1 || tile.scrollHeight > tile.clientHeight + 1).length;
        return {
          columns: new Set(tiles.map((box) => Math.round(box.left))).size,
          widths: new Set(tiles.map((box) => Math.round(box.width))).size,
          overlaps, spilled,
          pageSideways: document.documentElement.scrollWidth - document.documentElement.clientWidth,
          contentSideways: content.scrollWidth - content.clientWidth,
        };`);

    await add(0, 1);
    await allAnswered(1);
    const one = await measure();
    assert.deepEqual([one.columns, one.overlaps, one.spilled, one.pageSideways, one.contentSideways], [1, false, 0, 0, 0]);
    assert.ok(
      await session.execute("return document.querySelector('.fleet-tile').getBoundingClientRect().width < document.querySelector('.fleet-grid').clientWidth / 2"),
      "a lone tile keeps a tile's width",
    );
    await shotBothThemes(session, "one-server");

    await add(1, 40);
    await session.waitFor("return document.querySelectorAll('.fleet-tile').length === 40", "40 tiles");
    await allAnswered(40);
    const forty = await measure();
    assert.ok(forty.columns >= 3, `at least three columns at 1280×800 (${forty.columns})`);
    assert.deepEqual([forty.widths, forty.overlaps, forty.spilled, forty.pageSideways, forty.contentSideways], [1, false, 0, 0, 0]);
    await shotBothThemes(session, "forty-servers");

    // The scope chooser lists both groups; the tiles are Tab stops after Refresh, and Enter opens one.
    assert.deepEqual(
      await session.execute("return [...document.querySelectorAll('#fleet-scope option')].map((option) => option.textContent)"),
      ["All servers (40)", "Edge (20)", "Web (20)"],
    );
    await session.execute("document.querySelector('[data-action=fleet-refresh]').focus()");
    await session.perform([{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: "\uE004" }, { type: "keyUp", value: "\uE004" }] }]);
    const focused = await session.execute("return document.activeElement.matches('.fleet-tile:first-child .fleet-tile-open') && document.activeElement.textContent");
    assert.ok(focused, "Tab moves from Refresh to the first tile");
    await session.perform([{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: "\uE007" }, { type: "keyUp", value: "\uE007" }] }]);
    await session.waitFor("return document.querySelectorAll('.overview .gauge').length === 3", "the opened server's overview");
    assert.ok(focused.includes(await session.execute("return document.querySelector('.tab.active .tab-label').textContent.trim()")));
  } finally {
    await session?.close();
    await ownDriver.stop();
    own.cleanup();
  }
});
