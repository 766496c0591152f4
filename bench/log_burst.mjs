// A burst of 100,000 log lines into the log viewer, next to the reference: the same burst shown
// the way a re-rendered view shows it (the whole text set again into one <pre> on every piece of
// output).
//
//   node bench/log_burst.mjs [--lines N] [--runs N] [--no-reference] [--window [--input x11]]
//
// Starts `build/quillmere --serve` with a private home and opens the page in headless Chromium,
// or, with --window, starts the real window (Xvfb and WebKitWebDriver, as the window tests do,
// but drawing without accelerated compositing, as the program does for its users).
// In the page, a log viewer (js/log-viewer.js) is mounted and fed pieces of about 16 KiB, as
// "log-stream-output" events bring them, one piece per millisecond. Meanwhile real mouse clicks
// (CDP input, or WebDriver pointer actions in the window) land on a button every 50 ms. With
// `--input x11` the window's clicks come through the X server (xdotool), as a person's do: the
// driver's own round trips wait behind a busy page, X input does not.
// Printed per variant: the time until the last line is on screen; the click answer times
// (median, worst) measured outside the page, from sending the click until the page has handled it
// and drawn a frame (Chromium and X input in the window; X input less the same time on the idle
// page), or until the driver reports it handled (WebDriver in the window); the same inside
// the page, from the click's event time to the next frame; the long tasks (over 50 ms, Chromium
// only) and the longest gap between two frames; the DOM nodes of the output; and whether the kept
// text is complete and in order (it ends with the last line; the viewer keeps the newest
// 1,048,576 characters).
import { execFileSync } from "node:child_process";
import { chromium } from "playwright-core";
import { isolatedEnv, startServe, ensureDisplay, startWebDriver } from "../tests/e2e/harness.mjs";

function option(name, fallback) {
  const index = process.argv.indexOf(name);
  return index > 0 ? Number(process.argv[index + 1]) : fallback;
}

const LINES = option("--lines", 100_000);
const RUNS = option("--runs", 3);
const PIECE = 16_384;
const WINDOW = process.argv.includes("--window");
const X11 = WINDOW && process.argv.includes("--input") && process.argv[process.argv.indexOf("--input") + 1] === "x11";

// Runs in the page: mounts the variant, starts the burst, resolves when the last line is shown.
async function startBurst({ variant, lines, piece }) {
  const { modules } = await import("./app.js");
  const host = document.createElement("div");
  host.id = "burst-host";
  host.style.cssText = "position:fixed;inset:40px 40px auto 40px;height:600px;z-index:9999;background:white;overflow:hidden";
  const button = document.createElement("button");
  button.id = "burst-click";
  button.textContent = "click";
  button.style.cssText = "position:fixed;left:4px;top:4px;z-index:10000";
  window.__clicks = 0;
  window.__answers = [];
  // From the click's event time to the frame that follows its handling.
  window.__drawn = 0;
  button.addEventListener("click", (event) => {
    window.__clicks += 1;
    requestAnimationFrame(() => {
      window.__answers.push(performance.now() - event.timeStamp);
      window.__drawn += 1;
      window.__drawnAt = Date.now();
    });
  });

  document.body.append(host, button);

  let handler = null;
  let show;
  let isDone;
  let check;
  if (variant === "viewer") {
    const viewer = modules["js/log-viewer.js"].createLogViewer(host, {
      server: { id: "burst" },
      target: { source: "system", label: "burst" },
      lines: 100,
      listen: (event, next) => {
        if (event === "log-stream-output") handler = next;
        return () => {};
      },
    });
    viewer.state.streamId = "burst";
    show = (data) => handler({ sessionId: "burst", data });
    const output = host.querySelector("[data-log-output]");
    isDone = () => output.querySelector(".log-chunk:last-of-type .log-line:last-child")?.textContent.startsWith(`line ${lines} `);
    check = () => ({ text: viewer.text, nodes: output.querySelectorAll(".log-line").length });
    window.__destroy = () => viewer.destroy();
  } else {
    const pre = document.createElement("pre");
    pre.style.cssText = "height:560px;overflow:auto;margin:0";
    host.append(pre);
    let text = "";
    show = (data) => {
      text += data;
      pre.textContent = text;
      pre.scrollTop = pre.scrollHeight;
    };
    isDone = () => text.endsWith(`line ${lines} ${"x".repeat(20)}\n`);
    check = () => ({ text: pre.textContent, nodes: pre.querySelectorAll("*").length + 1 });
    window.__destroy = () => {};
  }

  let body = "";
  for (let number = 1; number <= lines; number++) body += `line ${number} ${"x".repeat(20)}\n`;
  const pieces = [];
  for (let at = 0; at < body.length; at += piece) pieces.push(body.slice(at, at + piece));

  // Frame gaps while the burst runs.
  const gaps = [];
  let last = performance.now();
  let frames = true;
  const frame = (now) => {
    gaps.push(now - last);
    last = now;
    if (frames) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);

  // Long tasks from here on: building the burst above is the benchmark's own work.
  window.__longTasks = [];
  if (PerformanceObserver.supportedEntryTypes?.includes("longtask")) {
    window.__observer = new PerformanceObserver((list) => window.__longTasks.push(...list.getEntries().map((entry) => entry.duration)));
    window.__observer.observe({ type: "longtask" });
  }
  const start = performance.now();
  window.__burstResult = null;
  new Promise((resolve) => {
    let index = 0;
    const feed = setInterval(() => {
      if (index < pieces.length) show(pieces[index++]);
      else clearInterval(feed);
    }, 1);
    const poll = () => {
      if (index >= pieces.length && isDone()) {
        const finished = performance.now() - start;
        frames = false;
        window.__observer?.disconnect();
        const { text, nodes } = check();
        const numbers = text.trimEnd().split("\n").map((line) => Number(/^line (\d+) /.exec(line)?.[1]));
        const inOrder = numbers.every((value, at) => at === 0 || value === numbers[at - 1] + 1);
        resolve({
          finished, longestFrame: Math.max(...gaps), nodes, kept: numbers.length, last: numbers.at(-1), inOrder,
          answers: window.__answers, longTasks: window.__longTasks,
        });
      } else requestAnimationFrame(poll);
    };
    requestAnimationFrame(poll);
  }).then((result) => (window.__burstResult = result));
}

// Chromium: the page through Playwright, clicks as CDP mouse input.
function chromiumPage(page) {
  return {
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    value: (expression) => page.evaluate(`(${expression})()`),
    async click() {
      const before = await page.evaluate(() => window.__clicks);
      const start = performance.now();
      await page.mouse.click(10, 10);
      await page.waitForFunction((count) => window.__clicks > count, before, { polling: "raf" });
      return performance.now() - start;
    },
  };
}

// The real window through WebDriver: WebKit reports pointer actions done once the page has
// handled them; the count checks the click arrived.
function windowPage(session) {
  const pointer = (actions) => [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }];
  return {
    evaluate: (fn, arg) => session.execute(`return (${fn})(arguments[0])`, [arg]),
    value: (expression) => session.execute(`return (${expression})()`),
    async click() {
      const before = await session.execute("return window.__clicks");
      const start = performance.now();
      await session.perform(pointer([
        { type: "pointerMove", origin: "viewport", x: 10, y: 10 },
        { type: "pointerDown", button: 0 },
        { type: "pointerUp", button: 0 },
      ]));
      const took = performance.now() - start;
      if ((await session.execute("return window.__clicks")) <= before) throw new Error("a click did not arrive");
      return took;
    },
  };
}

// The real window with clicks through the X server: the time from asking xdotool for the click
// until the page has handled it and drawn the next frame (one clock: the same machine), less that
// time on the idle page.
async function x11Page(session, display) {
  const xdotool = (...args) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: display } }).toString();
  const windowId = xdotool("search", "--onlyvisible", "--name", "Quillmere").trim().split("\n")[0];
  // Where the page is in the window: the page reports where a pointer moved into it landed.
  await session.execute(`window.__moved = null;
    document.addEventListener("mousemove", (event) => (window.__moved = [event.clientX, event.clientY]), { once: true });`);
  xdotool("mousemove", "--window", windowId, "200", "200");
  await session.waitFor("return window.__moved !== null", "the pointer to reach the page");
  const [x, y] = await session.execute("return window.__moved");
  let idle = 0;
  const page = {
    ...windowPage(session),
    async click() {
      const before = await session.execute("return window.__drawn");
      const asked = Date.now();
      xdotool("click", "1");
      await session.waitFor(`return window.__drawn > ${before}`, "the click to be handled and drawn");
      return Math.max(0, (await session.execute("return window.__drawnAt")) - asked - idle);
    },
  };
  // The button is where the burst puts it; the pointer stays over it.
  await session.execute(`const button = document.createElement("button");
    button.id = "burst-click"; button.style.cssText = "position:fixed;left:4px;top:4px;z-index:10000";
    button.textContent = "click"; window.__clicks = 0; window.__drawn = 0;
    button.addEventListener("click", () => requestAnimationFrame(() => { window.__drawn += 1; window.__drawnAt = Date.now(); }));
    document.body.append(button);`);
  xdotool("mousemove", "--window", windowId, String(200 - x + 10), String(200 - y + 10));
  const times = [];
  for (let i = 0; i < 10; i++) {
    times.push(await page.click());
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  await session.execute(`document.getElementById("burst-click").remove()`);
  idle = median(times);
  console.log(`A click on the idle page took ${idle.toFixed(1)} ms from xdotool to the next frame; the figures below are less that.`);
  return page;
}

async function runOnce(page, variant) {
  await page.evaluate(startBurst, { variant, lines: LINES, piece: PIECE });
  // Clicks until the burst is shown; its figures are read between clicks (WebDriver runs one
  // command of a session at a time, so waiting on the page would hold the clicks back).
  const clicks = [];
  let figures = null;
  while (!figures) {
    clicks.push(await page.click());
    await new Promise((resolve) => setTimeout(resolve, 50));
    figures = await page.value("() => window.__burstResult");
  }
  await page.value(`() => {
    window.__destroy();
    document.getElementById("burst-host").remove();
    document.getElementById("burst-click").remove();
  }`);
  return { ...figures, clicks };
}

const median = (values) => values.toSorted((a, b) => a - b)[Math.floor((values.length - 1) / 2)];

async function measure(page) {
  console.log(`A burst of ${LINES.toLocaleString("en-US")} log lines in ${PIECE}-byte pieces, ${RUNS} runs each, ${WINDOW ? "the real window (WebKitGTK)" : "headless Chromium"} (milliseconds)`);
  console.log("variant          last line shown   click median / worst   in page median / worst   long tasks (longest)   longest frame   DOM nodes   kept lines   complete, in order");
  for (let run = 0; run < RUNS; run++) {
    // In turns, so both variants meet the same machine.
    for (const [variant, label] of [["viewer", "log viewer"], ["pre", "re-render (ref)"]].slice(0, process.argv.includes("--no-reference") ? 1 : 2)) {
      const r = await runOnce(page, variant);
      const complete = r.last === LINES && r.inOrder;
      const longTasks = WINDOW ? "n/a" : `${r.longTasks.length} (${Math.max(0, ...r.longTasks).toFixed(0)})`;
      console.log(
        `${label.padEnd(16)} ${r.finished.toFixed(0).padStart(15)}   ${median(r.clicks).toFixed(1).padStart(12)} / ${Math.max(...r.clicks).toFixed(1).padStart(6)}` +
          `   ${median(r.answers).toFixed(1).padStart(14)} / ${Math.max(...r.answers).toFixed(1).padStart(6)}   ${longTasks.padStart(20)}` +
          `   ${r.longestFrame.toFixed(1).padStart(13)}   ${String(r.nodes).padStart(9)}   ${String(r.kept).padStart(10)}   ${complete ? "yes" : "NO"}`,
      );
    }
  }
  console.log("Target: the window answers a click within 100 ms during the burst; the newest lines are all there, in order.");
}

const ready = "() => document.querySelector('#app')?.getAttribute('aria-busy') === 'false'";
const env = isolatedEnv();
if (WINDOW) {
  const display = await ensureDisplay();
  env.env.DISPLAY = display.display;
  env.env.WEBKIT_DISABLE_COMPOSITING_MODE = "1"; // drawn as the window draws for its users
  const driver = await startWebDriver(env.env);
  let session;
  try {
    session = await driver.newSession();
    await session.waitFor(`return (${ready})()`, "the page to start", 120000);
    await measure(X11 ? await x11Page(session, display.display) : windowPage(session));
  } finally {
    await session?.close();
    await driver.stop();
    await display.stop();
    env.cleanup();
  }
} else {
  const serve = await startServe(env.env);
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    page.on("pageerror", (error) => console.error("page error:", error.message));
    await page.goto(serve.url);
    await page.waitForFunction(`(${ready})()`, null, { timeout: 120000 });
    await measure(chromiumPage(page));
  } finally {
    await browser.close();
    await serve.stop();
    env.cleanup();
  }
}
