// Terminals in the real window (Xvfb + WebKitWebDriver, as the end-to-end tests run it, but
// drawing without accelerated compositing, as the program does for its users), against the
// loopback test sshd:
//   - clicks during a flood: a terminal prints as fast as it can (`yes` into the emulator) while
//     real clicks go to the page; each click's delay is the time from the driver being asked to
//     click to the page's handler running, less the same delay measured on an idle page. The
//     page's main thread is also sampled every 10 ms; its longest stall is reported. Target: a
//     click is answered within 100 ms throughout.
//   - memory of ten open terminals (measured first, before the flood): resident set (RSS) and
//     PSS summed over the program and every process it started (the WebKit web and network
//     processes included), with the terminal view showing and no session open, then with ten
//     sessions, each having run a command. The flood then runs in the tenth.
//
//   node bench/terminal_window.mjs [--clicks N (default 30)] [--flood-seconds S (default 15)]
//                                  [--flood yes|base64 (default yes)] [--input webdriver|x11]
// `base64` floods with `head -c 200M /dev/urandom | base64` instead of `yes`.
// Memory in MB (10^6 bytes), times in milliseconds. QM_BENCH_DEBUG=1 shows the screen while waiting.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { ensureDisplay, isolatedEnv, startServe, startTestSshd, startWebDriver } from "../tests/e2e/harness.mjs";

function option(name, fallback) {
  const index = process.argv.indexOf(name);
  return index > 0 ? Number(process.argv[index + 1]) : fallback;
}
const clicks = option("--clicks", 30);
const floodSeconds = option("--flood-seconds", 15);
// "webdriver" clicks through the driver; "x11" through the X server with xdotool, the way a person's
// click comes (the driver's own round trips to the page wait behind a busy page too).
const input = process.argv.includes("--input") ? process.argv[process.argv.indexOf("--input") + 1] : "webdriver";
const floodKind = process.argv.includes("--flood") ? process.argv[process.argv.indexOf("--flood") + 1] : "yes";
if (!["yes", "base64"].includes(floodKind)) throw new Error("--flood takes yes or base64");
const floodCommand =
  floodKind === "yes"
    ? `timeout ${floodSeconds} yes 'flooding the terminal with output, line after line'`
    : `timeout ${floodSeconds} sh -c 'head -c 200M /dev/urandom | base64'`;

// --- Processes and memory -----------------------------------------------------------------------

function parentOf(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
}

// The process and everything it started, WebKit's processes included.
function family(pid) {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const parent = parentOf(entry);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // ended meanwhile
    }
  }
  const all = [pid];
  for (let index = 0; index < all.length; index++) all.push(...(children.get(all[index]) ?? []));
  return all;
}

function memory(pid) {
  let rss = 0;
  let pss = 0;
  for (const member of family(pid)) {
    try {
      const rollup = readFileSync(`/proc/${member}/smaps_rollup`, "utf8");
      rss += Number(/^Rss:\s+(\d+) kB$/m.exec(rollup)[1]);
      pss += Number(/^Pss:\s+(\d+) kB$/m.exec(rollup)[1]);
    } catch {
      // ended meanwhile
    }
  }
  return { rss: (rss * 1024) / 1e6, pss: (pss * 1024) / 1e6 };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};
const max = (values) => Math.max(...values);
const p90 = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.ceil(sorted.length * 0.9) - 1)] : NaN;
};

// --- The window ---------------------------------------------------------------------------------

const env = isolatedEnv();
const sshd = await startTestSshd();
mkdirSync(path.join(env.home, ".ssh"), { recursive: true });
writeFileSync(path.join(env.home, ".ssh/known_hosts"), `${sshd.knownHostsLine}\n`);
const serve = await startServe(env.env);
const saved = await serve.invoke("save_server", {
  draft: { name: "loopback", host: sshd.host, port: sshd.port, username: "root", authMethod: "privateKey", keyPath: sshd.clientKey },
});
if (saved.status !== 200) throw new Error(`could not save the profile: ${JSON.stringify(saved.body)}`);
await serve.stop();
const display = await ensureDisplay();
// Drawn as the window draws for its users, without accelerated compositing.
const driver = await startWebDriver({ ...env.env, DISPLAY: display.display, WEBKIT_DISABLE_COMPOSITING_MODE: "1" });
const session = await driver.newSession();

const openSessions = () => session.execute("return document.querySelectorAll('.terminal-tab').length");

async function openTerminal(selector) {
  const before = await openSessions();
  await session.click(selector);
  await session.waitFor(`return document.querySelectorAll('.terminal-tab').length === ${before + 1}`, "a new terminal tab");
  await session.waitFor(
    "return document.querySelector('[data-terminal-status]')?.textContent.includes('Interactive SSH · xterm')",
    "the session to open",
    60000,
  );
}

// What the shown emulator holds, as text.
const screenText = () =>
  session.executeAsync(`const done = arguments[0];
    import("./app.js").then(({ modules }) => {
      const term = modules["js/views/terminal.js"].emulator();
      const buffer = term.buffer.active;
      const lines = [];
      for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i).translateToString(true));
      done(lines.join("\\n"));
    });`);

async function typeLine(text) {
  const actions = [];
  for (const character of `${text}\n`) {
    const value = character === "\n" ? "\uE007" : character;
    actions.push({ type: "keyDown", value }, { type: "keyUp", value });
  }
  await session.perform([{ type: "key", id: "keyboard", actions }]);
}

async function runAndWait(command, marker, timeoutMs = 60000) {
  if (command !== null) await typeLine(command);
  const deadline = Date.now() + timeoutMs;
  let shownAt = 0;
  for (;;) {
    const text = await screenText();
    if (text.split("\n").some((line) => line.startsWith(marker))) break;
    if (process.env.QM_BENCH_DEBUG && Date.now() - shownAt > 5000) {
      shownAt = Date.now();
      console.error(new Date().toISOString(), JSON.stringify(text.trimEnd().slice(-300)));
    }
    if (Date.now() > deadline) throw new Error(`Timed out waiting for the answer to ${command}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

const xdotool = (...args) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: display.display } });

// Puts the pointer over the status line: the page reports where a pointer moved to the window's
// corner lands, which gives the web view's place in the window.
async function pointAtStatus() {
  const windowId = xdotool("search", "--onlyvisible", "--name", "Quillmere").toString().trim().split("\n")[0];
  await session.execute(`window.__moved = null;
    document.addEventListener("mousemove", (event) => (window.__moved = [event.clientX, event.clientY]), { once: true });`);
  xdotool("mousemove", "--window", windowId, "200", "200");
  await session.waitFor("return window.__moved !== null", "the pointer to reach the page");
  const [x, y] = await session.execute("return window.__moved");
  const [left, top] = await session.execute(`const r = document.querySelector("[data-terminal-status]").getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];`);
  xdotool("mousemove", "--window", windowId, String(200 - x + left), String(200 - y + top));
}

// Clicks on the status line; the page notes when each one's handler ran. The n-th handler run
// answers the n-th click (a click call may return before the page has handled it, so they are
// paired once all have been handled).
async function clickDelays(count) {
  await session.execute(`window.__clicks = [];
    window.__clickListener ??= document.addEventListener("click", (event) => {
      if (event.target.closest("[data-terminal-status]")) window.__clicks.push(Date.now());
    }, { capture: true }) ?? true;`);
  const asked = [];
  for (let i = 0; i < count; i++) {
    asked.push(Date.now());
    if (input === "x11") {
      xdotool("click", "1");
      await new Promise((resolve) => setTimeout(resolve, 150));
    } else {
      await session.click("[data-terminal-status]");
    }
  }
  await session.waitFor(`return window.__clicks.length >= ${count}`, "every click to be handled", 120000);
  const seen = await session.execute("return window.__clicks");
  // The status line took the focus: give it back to the emulator.
  await session.click(".terminal-screen .xterm");
  if (input === "x11") await pointAtStatus();
  return asked.map((at, i) => seen[i] - at);
}

const figures = {};
const triple = (values) => `${median(values).toFixed(1)} / ${p90(values).toFixed(1)} / ${max(values).toFixed(1)}`;
try {
  await session.waitFor("return document.querySelector('#app')?.getAttribute('aria-busy') === 'false'", "the page", 60000);
  await session.click(".server-entry");
  await session.click("[data-action=connect]");
  await session.waitFor("return document.querySelector('.tab.active .status-dot.online') !== null", "the online dot", 60000);
  await session.click("[data-action=view][data-view=terminal]");
  await session.waitFor("return document.querySelector('[data-terminal=open]') !== null", "Open terminal");
  const before = memory(session.pid);

  await openTerminal("[data-terminal=open]");
  await session.click(".terminal-screen .xterm");
  await runAndWait("echo ready-$((1 + 1))", "ready-2");

  // Ten sessions, each having run a command.
  for (let i = (await openSessions()) + 1; i <= 10; i++) {
    await openTerminal("[data-terminal=new]");
    await session.click(".terminal-screen .xterm");
    await runAndWait(`echo session-${i}-open`, `session-${i}-open`);
  }
  const ten = memory(session.pid);
  figures["memory, terminal view without sessions: RSS / PSS MB"] = `${before.rss.toFixed(1)} / ${before.pss.toFixed(1)}`;
  figures["memory, ten terminals: RSS / PSS MB"] = `${ten.rss.toFixed(1)} / ${ten.pss.toFixed(1)}`;
  figures["memory added by ten terminals: RSS / PSS MB (target PSS <= 60)"] =
    `${(ten.rss - before.rss).toFixed(1)} / ${(ten.pss - before.pss).toFixed(1)}`;

  // Idle clicks first: what the driver itself costs.
  if (input === "x11") await pointAtStatus();
  const idle = await clickDelays(Math.max(5, Math.floor(clicks / 3)));

  // The flood: the main thread is sampled while clicks arrive.
  await session.execute(`window.__gaps = []; window.__last = performance.now();
    window.__sampler = setInterval(() => { const now = performance.now(); window.__gaps.push(now - window.__last); window.__last = now; }, 10);`);
  await typeLine(`${floodCommand}; echo; echo flood-$((6 * 7))`);
  const started = Date.now();
  const flooded = await clickDelays(clicks);
  const clickedFor = Date.now() - started;
  await runAndWait(null, "flood-42", 300000);
  const drained = Date.now() - started;
  const gaps = await session.execute("clearInterval(window.__sampler); return window.__gaps");
  const text = await screenText();
  if (floodKind === "yes" && !text.includes("flooding the terminal")) throw new Error("the flood never reached the emulator");

  const driverCost = median(idle);
  const extra = flooded.map((delay) => Math.max(0, delay - driverCost));
  figures["flood"] = floodCommand;
  figures["click, idle page (driver's own delay): median / p90 / worst"] = triple(idle);
  figures["click during flood, as measured: median / p90 / worst"] = triple(flooded);
  figures["click during flood, less the idle median: median / p90 / worst (target worst <= 100)"] = triple(extra);
  figures["clicks during flood"] = `${flooded.length} over ${(clickedFor / 1000).toFixed(1)} s`;
  figures[`flood of ${floodSeconds} s shown whole after, s`] = drained / 1000;
  figures["main thread stall during flood, median of 10 ms ticks"] = median(gaps);
  figures["main thread stall during flood, longest"] = max(gaps);
  figures["main thread stalls over 100 ms during flood"] = gaps.filter((gap) => gap > 100).length;

  figures["processes in the program's tree"] = family(session.pid).length;
} finally {
  await session.close().catch(() => {});
  await driver.stop();
  await display.stop();
  await sshd.stop();
  env.cleanup();
}

const width = Math.max(...Object.keys(figures).map((name) => name.length));
for (const [name, value] of Object.entries(figures)) {
  console.log(`${name.padEnd(width)}  ${typeof value === "number" ? value.toFixed(1) : value}`);
}
console.log("target: a click is answered within 100 ms during the flood (worst, less the idle median)");
