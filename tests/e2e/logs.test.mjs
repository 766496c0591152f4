// The logs view in the real window (Xvfb, WebKitWebDriver) against a booted plain Debian 12
// server whose ticker.service writes "tick N" to the journal every two seconds: a service's
// journal loads and filters; following it adds lines at the bottom without redrawing the ones
// shown (a selection survives), scrolling up stops the auto-scroll, pause stops the growth and
// resume catches up; error lines are red in both themes. Last, the login loses journalctl and the
// server gets a BusyBox syslog buffer: the viewer polls it ("Live · polling") and shows new lines.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { isolatedEnv, ensureDisplay, startWebDriver, resultsDir, connectBootedServer, waitFor } from "./harness.mjs";
import { startTestServer } from "./test-server.mjs";

const MASTER = "correct horse 1";
const USER = "qm-sudo-pw";
let env;
let display;
let driver;
let server;
let session;

function onServer(command, input = "") {
  return execFileSync("ssh", [
    "-o", "BatchMode=yes", "-o", `UserKnownHostsFile=${server.knownHostsFile}`, "-i", server.clientKey,
    "-p", String(server.port), `root@${server.host}`, command,
  ], { encoding: "utf8", input });
}

// The newest tick the server's journal holds.
const serverTick = () => Number(/tick (\d+)/.exec(onServer("journalctl -u ticker.service -n 1 -o cat --no-pager"))?.[1] ?? 0);

// What the viewer shows: its status, counter, the lines in the DOM and where it is scrolled.
const shown = () =>
  session.execute(`const root = document.querySelector('[data-live-view=logs] [data-log-viewer]');
    if (!root) return null;
    const output = root.querySelector('[data-log-output]');
    const lines = [...output.querySelectorAll('.log-line')].map((node) => node.textContent);
    const ticks = lines.map((line) => Number(/tick (\\d+)/.exec(line)?.[1] ?? 0));
    return {
      status: root.querySelector('[data-log-status]').textContent,
      count: root.querySelector('[data-log-count]').textContent,
      empty: root.querySelector('[data-log-empty]').hidden ? '' : root.querySelector('[data-log-empty]').textContent,
      follow: root.querySelector('.log-follow').textContent.trim(),
      lines,
      lastTick: Math.max(0, ...ticks),
      fromBottom: output.scrollHeight - output.scrollTop - output.clientHeight,
      scrollTop: output.scrollTop,
    };`);

async function until(check, what, timeoutMs = 30000) {
  let last = null;
  try {
    return await waitFor(async () => {
      last = await shown();
      return last && check(last) ? last : null;
    }, what, timeoutMs);
  } catch (error) {
    error.message += `\nThe viewer shows: ${JSON.stringify(last && { ...last, lines: last.lines.slice(-5) })}`;
    throw error;
  }
}

const countOf = (view) => Number(view.count.replaceAll(",", "").split(" ")[0]);

before(async () => {
  env = isolatedEnv();
  server = await startTestServer("plain");
  // The login reads the whole journal as members of systemd-journal do.
  onServer(`usermod -aG systemd-journal ${USER}`);
  display = await ensureDisplay();
  driver = await startWebDriver({ ...env.env, DISPLAY: display.display });
  session = await driver.newSession();
  await session.waitFor("return document.querySelector('#app')?.getAttribute('aria-busy') === 'false'", "the page to start");
  await connectBootedServer(session, server, USER, MASTER);
  await session.click("[data-view=logs]");
  await until((view) => view.status === "Ready" && view.lines.length > 0, "the system journal", 60000);
});

after(async () => {
  await session?.close();
  await driver?.stop();
  await display?.stop();
  await server?.stop();
  env?.cleanup();
});

test("a service's journal loads, and the search and level filters narrow it", async () => {
  await waitFor(() => serverTick() >= 3, "three ticks on the server", 30000);
  await session.type("[data-logs-field=service]", "ticker.service\uE007");
  const loaded = await until((view) => view.status === "Ready" && view.lastTick >= 3 && view.lines.every((line) => !/systemd\[1\]: Started/.test(line) || /ticker/i.test(line)), "the ticker's lines");
  assert.match(await session.execute("return document.querySelector('[data-log-heading]').textContent"), /^System journal · ticker\.service$/);
  assert.equal(countOf(loaded), loaded.lines.length);

  await session.type("[data-log-query]", "TICK 2");
  const filtered = await until((view) => view.lines.length > 0 && view.lines.every((line) => line.includes("tick 2")), "the filtered lines");
  assert.equal(countOf(filtered), filtered.lines.length);
  assert.ok(filtered.lines.length < loaded.lines.length);
  await session.type("[data-log-query]", "no such words in any line");
  await until((view) => view.lines.length === 0 && view.empty === "No log lines match the current filter." && view.count === "0 lines", "the empty filter");
  await session.type("[data-log-query]", "");
  await until((view) => view.lines.length >= loaded.lines.length, "all lines again");
});

test("following adds lines at the bottom, keeps a selection, stops scrolling when scrolled up, pauses and catches up", async () => {
  await session.click("[data-log-follow]");
  const live = await until((view) => view.status === "Live" && view.follow === "Pause", "the live stream", 60000);

  // New ticks arrive and the view stays at the bottom.
  const grown = await until((view) => view.lastTick >= live.lastTick + 2 && countOf(view) > countOf(live), "two new ticks");
  assert.ok(grown.fromBottom <= 48, `the view stays at the bottom (${grown.fromBottom} px from it)`);

  // A selection over a shown line survives the next ten lines.
  const selected = await session.execute(`const node = [...document.querySelectorAll('[data-log-output] .log-line')].findLast((line) => /tick \\d+/.test(line.textContent));
    window.__selectedLine = node;
    const range = document.createRange();
    range.selectNodeContents(node);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    return selection.toString();`);
  assert.match(selected, /tick \d+/);
  const tenLater = await until((view) => view.lastTick >= grown.lastTick + 10, "ten more ticks", 60000);
  assert.equal(await session.execute("return window.getSelection().toString()"), selected, "the selection survived the new lines");
  assert.equal(await session.execute("return window.__selectedLine.isConnected"), true, "the selected line was not redrawn");
  assert.ok(tenLater.fromBottom <= 48);

  // Scrolled up, new lines no longer pull the view down.
  await session.execute("document.querySelector('[data-log-output]').scrollTop = 0");
  const scrolledAt = (await shown()).lastTick;
  const after = await until((view) => view.lastTick >= scrolledAt + 1, "a tick after scrolling up");
  assert.equal(after.scrollTop, 0, "the view stayed where the user scrolled");

  // Pause: the server goes on ticking, the view does not grow.
  await session.click("[data-log-follow]");
  const paused = await until((view) => view.status === "Paused" && view.follow === "Resume", "the paused viewer");
  await waitFor(() => serverTick() >= paused.lastTick + 2, "two ticks on the server during the pause", 30000);
  const stillPaused = await shown();
  assert.equal(stillPaused.lastTick, paused.lastTick, "no line arrived while paused");
  assert.equal(stillPaused.count, paused.count);

  // Resume: the ticks written during the pause show, then new ones follow.
  const missed = serverTick();
  await session.click("[data-log-follow]");
  const resumed = await until((view) => view.status === "Live" && view.lastTick >= missed, "the caught-up viewer", 60000);
  await until((view) => view.lastTick > resumed.lastTick, "a new tick after resuming");
  await session.screenshot(path.join(resultsDir, "window", "logs-following.png"));
  await session.click("[data-log-follow]");
  await until((view) => view.status === "Paused", "the stream closed again");
});

test("error lines are highlighted in both themes and the level filter keeps them", async () => {
  await session.type("[data-log-query]", "");
  onServer("logger -p user.err -t qm-e2e 'qm-e2e disk failure on sda'; logger -p user.warning -t qm-e2e 'qm-e2e warning: low space'");
  // Back to the whole journal: the emptied service field, confirmed with Enter.
  await session.type("[data-logs-field=service]", "\uE007");
  await until((view) => view.status === "Ready" && view.lines.some((line) => line.includes("qm-e2e disk failure")), "the logged error", 60000);
  const colours = () =>
    session.execute(`const lines = [...document.querySelectorAll('[data-log-output] .log-line')];
      const error = lines.find((line) => line.textContent.includes('qm-e2e disk failure'));
      const warning = lines.find((line) => line.textContent.includes('qm-e2e warning'));
      const plain = lines.find((line) => !line.classList.contains('log-error') && !line.classList.contains('log-warn'));
      const probe = document.createElement('span');
      probe.style.color = 'var(--danger)';
      document.body.append(probe);
      const danger = getComputedStyle(probe).color;
      probe.remove();
      return { error: error.className, warning: warning.className, errorColour: getComputedStyle(error).color, plainColour: getComputedStyle(plain).color,
        warningColour: getComputedStyle(warning).color, danger, theme: document.documentElement.dataset.theme };`);
  const first = await colours();
  await session.click("[data-action=theme]");
  await session.waitFor(`return document.documentElement.dataset.theme !== '${first.theme}'`, "the other theme");
  const second = await colours();
  for (const seen of [first, second]) {
    assert.match(seen.error, /log-error/);
    assert.match(seen.warning, /log-warn/);
    assert.equal(seen.errorColour, seen.danger, `errors use the theme's danger colour (${seen.theme})`);
    assert.notEqual(seen.errorColour, seen.plainColour);
    assert.notEqual(seen.warningColour, seen.plainColour);
  }
  assert.notEqual(first.errorColour, second.errorColour, "each theme has its own red");
  await session.screenshot(path.join(resultsDir, "window", `logs-${second.theme}.png`));

  await session.execute("const select = document.querySelector('[data-log-severity]'); select.value = 'error'; select.dispatchEvent(new Event('change', {bubbles: true}));");
  const errors = await until((view) => view.lines.length > 0 && view.lines.every((line) => /error|fail|fatal|crit/i.test(line)), "only error lines");
  assert.ok(errors.lines.some((line) => line.includes("qm-e2e disk failure")));
  assert.ok(!errors.lines.some((line) => line.includes("qm-e2e warning")));
  await session.click("[data-action=theme]");
});

test("a syslog buffer without journalctl is polled, and new lines appear", async () => {
  await session.execute("const select = document.querySelector('[data-log-severity]'); select.value = 'all'; select.dispatchEvent(new Event('change', {bubbles: true}));");
  onServer("cat > /tmp/qm-busybox", readFileSync("/bin/busybox"));
  const socket = onServer(`sh -s ${USER}`, readFileSync(path.join(import.meta.dirname, "../servers/syslog-buffer.sh"))).trim();
  const log = (text) => onServer(`logger -u '${socket}' -t qm-e2e '${text}'`);
  log("qm-e2e buffer first");
  // A new connection finds logread and no journalctl.
  await session.click("[data-action=disconnect]");
  await session.waitFor("return document.querySelector('[data-action=disconnect]') === null", "the disconnection", 30000);
  // The views are disabled while disconnected: back to the overview, which offers to connect.
  await session.execute(`return import("./app.js").then(({ modules }) => { modules["js/workspace.js"].switchView("dashboard"); })`);
  await session.waitFor("return document.querySelector('[data-action=connect]') !== null", "the disconnected overview", 30000);
  await session.click("[data-action=connect]");
  await session.waitFor("return document.querySelectorAll('.overview .gauge').length === 3", "the overview", 60000);
  await session.click("[data-view=logs]");
  await until((view) => view.status === "Ready" && view.lines.some((line) => line.includes("qm-e2e buffer first")), "the syslog buffer", 60000);
  assert.equal(await session.execute("return document.querySelector('[data-log-heading]').textContent"), "Syslog buffer");

  await session.click("[data-log-follow]");
  await until((view) => view.status === "Live · polling" && view.follow === "Pause", "the polling viewer", 30000);
  for (const text of ["qm-e2e polled one", "qm-e2e polled two"]) {
    log(text);
    const seen = await until((view) => view.lines.some((line) => line.includes(text)), text, 30000);
    assert.equal(seen.status, "Live · polling");
    assert.ok(seen.fromBottom <= 48, "the view stays at the bottom");
  }
  const lines = (await shown()).lines;
  assert.equal(lines.filter((line) => line.includes("qm-e2e buffer first")).length, 1, "polling does not repeat lines");
  await session.click("[data-log-follow]");
  await until((view) => view.status === "Paused", "the paused viewer");
});
