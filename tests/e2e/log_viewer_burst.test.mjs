// The log viewer under bursts of output, in headless Chromium: lines reach the DOM over several
// frames, yet at every frame the DOM holds at most 5,000 complete lines, numbered without a gap and in
// order, with the unfinished line only after all the lines before it; once the burst is drawn the
// DOM ends with the newest lines and the kept text is complete. A selection survives lines drawn
// over many frames, and a filter set while lines still wait applies to them.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { isolatedEnv, startServe } from "./harness.mjs";

let env;
let serve;
let browser;
let page;

before(async () => {
  env = isolatedEnv();
  serve = await startServe(env.env);
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  page = await browser.newPage({ viewport: { width: 1200, height: 780 } });
  const problems = [];
  page.on("pageerror", (error) => problems.push(error.message));
  await page.goto(serve.url);
  await page.waitForFunction(() => document.querySelector("#app")?.getAttribute("aria-busy") === "false");
  // A viewer fed by the test in place of "log-stream-output" events, and a watcher that checks
  // the DOM after every frame's drawing.
  await page.evaluate(async () => {
    const { modules } = await import("./app.js");
    const host = document.createElement("div");
    host.style.cssText = "position:fixed;inset:20px;z-index:9999;background:white";
    document.body.append(host);
    let handler = null;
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
    const output = host.querySelector("[data-log-output]");
    const numbers = () => [...output.querySelectorAll(".log-line")].map((line) => Number(line.dataset.line));
    const faults = [];
    const watch = () => {
      const shown = numbers();
      const complete = output.querySelectorAll(".log-line:not(.log-tail)").length;
      if (complete > 5000) faults.push(`${complete} complete lines in the DOM`);
      const gap = shown.findIndex((number, at) => at > 0 && number !== shown[at - 1] + 1);
      if (gap > 0) faults.push(`line ${shown[gap]} follows line ${shown[gap - 1]}`);
      const tail = output.querySelector(".log-tail");
      if (tail && tail !== output.lastElementChild) faults.push("the unfinished line is not the last");
      if (window.__watching) requestAnimationFrame(() => setTimeout(watch));
    };
    window.__burst = {
      viewer,
      output,
      host,
      faults,
      numbers,
      texts: () => [...output.querySelectorAll(".log-line")].map((line) => line.textContent),
      feed: (text) => handler({ sessionId: "burst", data: text }),
      watch() {
        window.__watching = true;
        watch();
      },
    };
  });
});

after(async () => {
  await browser?.close();
  await serve?.stop();
  env?.cleanup();
});

// Lines "<prefix> N" for N in [from, to], cut into pieces of about 16 KiB that break lines apart.
function pieces(prefix, from, to) {
  let text = "";
  for (let number = from; number <= to; number++) text += `${prefix} ${number} ${"x".repeat(24)}\n`;
  const result = [];
  for (let at = 0; at < text.length; at += 16_381) result.push(text.slice(at, at + 16_381));
  return result;
}

// Feeds the pieces one per task, as events arrive, and waits until every waiting line is drawn.
async function burst(list) {
  await page.evaluate(async (list) => {
    for (const piece of list) {
      window.__burst.feed(piece);
      await new Promise((resolve) => setTimeout(resolve));
    }
  }, list);
}

const settled = (expected) =>
  page.waitForFunction((expected) => window.__burst.texts().at(-1)?.startsWith(expected), expected, { polling: "raf" });

test("a burst reaches the DOM over frames in order, at most 5,000 lines, ending with the newest", async () => {
  await page.evaluate(() => window.__burst.watch());
  await burst(pieces("line", 1, 60_000));
  await page.evaluate(() => window.__burst.feed("unfinished"));
  await settled("unfinished");
  const result = await page.evaluate(() => {
    window.__watching = false;
    const { viewer, numbers, texts, faults, host } = window.__burst;
    return {
      faults,
      numbers: numbers(),
      texts: texts(),
      kept: viewer.text.split("\n"),
      count: host.querySelector("[data-log-count]").textContent,
    };
  });
  assert.deepEqual(result.faults.slice(0, 5), []);
  assert.equal(result.numbers.length, 5000 + 1, "the newest 5,000 lines and the unfinished one");
  assert.deepEqual(result.texts.slice(-3), [`line 59999 ${"x".repeat(24)}`, `line 60000 ${"x".repeat(24)}`, "unfinished"]);
  // The kept text is the newest lines under the cap, whole and in order.
  const kept = result.kept.slice(0, -1).map((line) => Number(/^line (\d+) x{24}$/.exec(line)?.[1]));
  assert.equal(kept.at(-1), 60_000);
  assert.ok(kept.every((value, at) => at === 0 || value === kept[at - 1] + 1), "kept lines in order");
  assert.equal(result.kept.join("\n").length <= 1_048_576, true);
  assert.match(result.count, new RegExp(`^${(kept.length + 1).toLocaleString("en-US")} lines · newest 5,000 shown$`));
});

test("a selection survives lines drawn over several frames; a filter applies to waiting lines", async () => {
  await page.evaluate(() => window.__burst.viewer.setTarget({ source: "system", label: "burst" }));
  await burst(pieces("first", 1, 50));
  await settled("first 50 ");
  const selected = await page.evaluate(() => {
    const line = [...window.__burst.output.querySelectorAll(".log-line")].find((node) => node.textContent.startsWith("first 20 "));
    getSelection().selectAllChildren(line);
    window.__selected = line;
    return getSelection().toString();
  });
  assert.match(selected, /^first 20 x{24}/);
  await burst(pieces("more", 1, 4000));
  await settled("more 4000 ");
  assert.deepEqual(
    await page.evaluate(() => [window.__selected.isConnected, getSelection().toString(), window.__burst.numbers().length]),
    [true, selected, 4050],
  );

  // Typing a filter while a burst still waits to be drawn: only matching lines are drawn after it.
  await page.evaluate((list) => {
    for (const piece of list) window.__burst.feed(piece);
    const query = window.__burst.host.querySelector("[data-log-query]");
    query.value = "7 x";
    query.dispatchEvent(new Event("input", { bubbles: true }));
    window.__burst.feed("late 17 x\n");
  }, pieces("again", 1, 20_000));
  await settled("late 17 x");
  const texts = await page.evaluate(() => window.__burst.texts());
  assert.ok(texts.every((text) => text.includes("7 x")), texts.find((text) => !text.includes("7 x")));
  // Of "again 1..20000", those ending in 7 (2,000), the 400 of "more" in the kept text, and "late 17".
  assert.equal(texts.filter((text) => text.startsWith("again ")).length, 2000);
  assert.equal(texts.at(-2), `again 19997 ${"x".repeat(24)}`);
});

test("scrolled up, even where the text overflows by less than a line, new lines leave the view where it is", async () => {
  const frames = (count) => page.evaluate((count) => new Promise((resolve) => {
    const next = (left) => (left ? requestAnimationFrame(() => next(left - 1)) : resolve());
    next(count);
  }), count);
  const place = () => page.evaluate(() => {
    const { output } = window.__burst;
    return { top: output.scrollTop, fromBottom: output.scrollHeight - output.scrollTop - output.clientHeight };
  });
  await page.evaluate(() => {
    const query = window.__burst.host.querySelector("[data-log-query]");
    query.value = "";
    query.dispatchEvent(new Event("input", { bubbles: true }));
    window.__burst.viewer.setTarget({ source: "system", label: "burst" });
  });
  // Lines one at a time until the text just overflows the view.
  let count = 0;
  for (;;) {
    count += 1;
    await page.evaluate((count) => window.__burst.feed(`short ${count}\n`), count);
    await settled(`short ${count}`);
    const { top, fromBottom } = await place();
    if (top > 0 || fromBottom > 0) break;
  }
  const overflow = (await place()).top;
  assert.ok(overflow > 0 && overflow < 30, `the text overflows by ${overflow} px`);

  await page.evaluate(() => (window.__burst.output.scrollTop = 0));
  await frames(2);
  await page.evaluate((count) => window.__burst.feed(`short ${count + 1}\nshort ${count + 2}\n`), count);
  await settled(`short ${count + 2}`);
  await frames(2);
  assert.equal((await place()).top, 0, "the view stayed at the top");

  // Back at the bottom, it follows again.
  await page.evaluate(() => (window.__burst.output.scrollTop = window.__burst.output.scrollHeight));
  await frames(2);
  await page.evaluate((count) => window.__burst.feed(`short ${count + 3}\n`), count);
  await settled(`short ${count + 3}`);
  await frames(1);
  const back = await place();
  assert.ok(back.top > overflow && back.fromBottom <= 2, JSON.stringify(back));
});
