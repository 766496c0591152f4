// How fast the window starts and how much memory it holds, next to another build.
//
//   node bench/window_startup.mjs [--reference <path to another quillmere>] [--runs N]
//
// Starts the real window under Xvfb through WebKitWebDriver (as the end-to-end tests do), with 0
// and with 100 saved profiles, and reports medians over N starts (default 5) of:
//   - window:       process start to the window being mapped on the screen (needs xwininfo);
//   - first paint:  process start to the page's first contentful paint;
//   - first answer: process start to the answer of the page's first command (get_state);
//   - shell:        process start to the page's shell being drawn;
//   - PSS idle:     proportional set size of the program and its WebKit processes, 3 s after
//                   start;
//   - PSS overview: the same, 3 s after the overview of a server (the loopback test sshd, key
//                   login) was shown; with 100 profiles only.
// With --reference, that build is measured too, in turns with this one, so both meet the same
// load on the machine. Times are in milliseconds, memory in MB (10^6 bytes).
import { execFile } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import {
  binary,
  ensureDisplay,
  isolatedEnv,
  startServe,
  startTestSshd,
  startWebDriver,
} from "../tests/e2e/harness.mjs";

const run = promisify(execFile);

function option(name, fallback) {
  const index = process.argv.indexOf(name);
  return index > 0 ? process.argv[index + 1] : fallback;
}

const runs = Number(option("--runs", 5));
const reference = option("--reference", null);

// --- Reading the processes ------------------------------------------------------------------------

const bootTime = Number(/^btime (\d+)$/m.exec(readFileSync("/proc/stat", "utf8"))[1]);
const ticksPerSecond = Number((await run("getconf", ["CLK_TCK"])).stdout);

function statFields(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  return stat.slice(stat.lastIndexOf(")") + 2).split(" "); // fields from the state on
}

// When the process started, in milliseconds since the epoch (to 1/CLK_TCK).
function startedAt(pid) {
  return (bootTime + Number(statFields(pid)[19]) / ticksPerSecond) * 1000;
}

// The process and everything it started, WebKit's web and network processes included.
function family(pid) {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const parent = Number(statFields(entry)[1]);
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

function pssMegabytes(pid) {
  let kilobytes = 0;
  for (const member of family(pid)) {
    try {
      kilobytes += Number(/^Pss:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${member}/smaps_rollup`, "utf8"))[1]);
    } catch {
      // ended meanwhile
    }
  }
  return (kilobytes * 1024) / 1e6;
}

// Notes when each window titled "Quillmere…" on `display` first became viewable, until
// stop.done; resolves to a function that gives the time for a process's window, or null.
function watchWindows(display, stop) {
  const env = { ...process.env, DISPLAY: display };
  const seen = new Map(); // window id -> time it was first viewable
  return (async () => {
    while (!stop.done) {
      try {
        const { stdout } = await run("xwininfo", ["-root", "-children"], { env });
        for (const [, id] of stdout.matchAll(/^\s+(0x[0-9a-f]+) "Quillmere/gm)) {
          if (seen.has(id)) continue;
          const { stdout: info } = await run("xwininfo", ["-id", id], { env });
          if (/Map State: IsViewable/.test(info)) seen.set(id, Date.now());
        }
      } catch (error) {
        if (error.code === "ENOENT") return () => null; // no xwininfo here
      }
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    return async (pid) => {
      for (const [id, time] of seen) {
        const { stdout } = await run("xprop", ["-id", id, "_NET_WM_PID"], { env }).catch(() => ({ stdout: "" }));
        if (stdout.trim().endsWith(`= ${pid}`)) return time;
      }
      return null;
    };
  })();
}

// --- One start ----------------------------------------------------------------------------------

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function measure(driver, display, program, { overview }) {
  const stop = { done: false };
  const windows = watchWindows(display, stop);
  const session = await driver.newSession([], { program });
  try {
    await session.waitFor("return document.querySelector('#app')?.getAttribute('aria-busy') === 'false'", "the page", 60000);
    stop.done = true;
    const start = startedAt(session.pid);
    const page = await session.execute(`
      const entry = (name) => performance.getEntriesByName(name)[0]?.startTime ?? null;
      return { origin: performance.timeOrigin, paint: entry("first-contentful-paint"),
               answer: entry("quillmere:first-answer"), shell: entry("quillmere:shell") };`);
    const since = (value) => (value === null ? null : page.origin + value - start);
    const mapped = await (await windows)(session.pid);
    const figures = {
      window: mapped === null ? null : mapped - start,
      "first paint": since(page.paint),
      "first answer": since(page.answer),
      shell: since(page.shell),
    };
    await sleep(3000);
    figures["PSS idle"] = pssMegabytes(session.pid);
    if (overview) {
      await session.click(".server-entry[aria-label='Open test box']");
      await session.waitFor("return document.querySelector('[data-action=connect]') !== null", "the connect button");
      await session.click("[data-action=connect]");
      await session.waitFor("return document.querySelectorAll('.overview .gauge').length === 3", "the overview", 60000);
      await sleep(3000);
      figures["PSS overview"] = pssMegabytes(session.pid);
    }
    return figures;
  } finally {
    stop.done = true;
    await session.close();
  }
}

// --- The homes ------------------------------------------------------------------------------------

async function homeWith(profiles, sshd) {
  const home = isolatedEnv();
  if (profiles === 0) return home;
  const serve = await startServe(home.env);
  const groups = ["Production", "Staging", "Databases", "Edge", ""];
  for (let index = 0; index < profiles - 1; index++) {
    await serve.invoke("save_server", {
      draft: {
        name: `server-${String(index).padStart(3, "0")}`,
        host: `host${index}.example.net`,
        username: "ops",
        port: 22,
        groupName: groups[index % groups.length],
        tags: ["web", `rack-${index % 7}`],
        notes: `Machine number ${index}`,
        favorite: index % 9 === 0,
      },
    });
  }
  await serve.invoke("save_server", {
    draft: {
      name: "test box",
      host: sshd.host,
      port: sshd.port,
      username: "root",
      authMethod: "privateKey",
      keyPath: sshd.clientKey,
    },
  });
  await serve.stop();
  mkdirSync(path.join(home.home, ".ssh"), { recursive: true });
  writeFileSync(path.join(home.home, ".ssh/known_hosts"), `${sshd.knownHostsLine}\n`);
  return home;
}

// --- Main -------------------------------------------------------------------------------------------

const median = (values) => {
  const known = values.filter((value) => value !== null).sort((a, b) => a - b);
  if (!known.length) return null;
  const middle = Math.floor(known.length / 2);
  return known.length % 2 ? known[middle] : (known[middle - 1] + known[middle]) / 2;
};

const sshd = await startTestSshd();
const display = await ensureDisplay();
const configs = [
  { name: "0 profiles", home: await homeWith(0, sshd), overview: false },
  { name: "100 profiles", home: await homeWith(100, sshd), overview: true },
];
// Under WebDriver the window keeps WebKit's default compositing (its automation needs it); this
// build runs without accelerated compositing otherwise, so it is measured that way here.
const programs = [
  { name: "this build", path: binary, env: { WEBKIT_DISABLE_COMPOSITING_MODE: "1" } },
  ...(reference ? [{ name: "reference", path: reference, env: {} }] : []),
];
const results = new Map(); // "config|program" -> {metric: [values]}
try {
  for (const config of configs) {
    config.drivers = {};
    for (const program of programs) {
      config.drivers[program.name] = await startWebDriver({ ...config.home.env, ...program.env, DISPLAY: display.display });
    }
  }
  for (let round = 0; round < runs; round++) {
    for (const config of configs) {
      for (const program of programs) {
        const figures = await measure(config.drivers[program.name], display.display, program.path, config);
        const key = `${config.name}|${program.name}`;
        if (!results.has(key)) results.set(key, {});
        for (const [metric, value] of Object.entries(figures)) (results.get(key)[metric] ??= []).push(value);
        console.error(`round ${round + 1}, ${config.name}, ${program.name}: ${JSON.stringify(figures, (k, v) => (typeof v === "number" ? Math.round(v) : v))}`);
      }
    }
  }
} finally {
  for (const config of configs) for (const driver of Object.values(config.drivers ?? {})) await driver.stop();
  await display.stop();
  await sshd.stop();
  for (const config of configs) config.home.cleanup();
}

console.log(`Window start-up and memory, medians of ${runs} starts (ms from process start; MB of PSS)`);
console.log(`${"".padEnd(28)}${programs.map((program) => program.name.padStart(14)).join("")}`);
for (const config of configs) {
  const metrics = Object.keys(results.get(`${config.name}|this build`));
  for (const metric of metrics) {
    const cells = programs.map((program) => {
      const value = median(results.get(`${config.name}|${program.name}`)[metric]);
      return (value === null ? "–" : value.toFixed(0)).padStart(14);
    });
    console.log(`${`${config.name}, ${metric}`.padEnd(28)}${cells.join("")}`);
  }
}
