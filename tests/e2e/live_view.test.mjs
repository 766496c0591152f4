// The page's rendering model in the real window (Xvfb + WebKitWebDriver): a live view fed by a
// fast event stream keeps its DOM and the user's text selection while the shell stays responsive,
// and rows refreshed by key keep their nodes, an open menu and the focus.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { isolatedEnv, startServe, serverDraft, ensureDisplay, startWebDriver, resultsDir } from "./harness.mjs";

let env;
let display;
let driver;
let session;

before(async () => {
  env = isolatedEnv();
  const serve = await startServe(env.env);
  await serve.invoke("save_server", { draft: serverDraft("stream box") });
  await serve.invoke("save_server", { draft: serverDraft("quiet box") });
  await serve.stop();
  display = await ensureDisplay();
  driver = await startWebDriver({ ...env.env, DISPLAY: display.display });
  session = await driver.newSession();
  await session.waitFor("return document.querySelector('#app')?.getAttribute('aria-busy') === 'false'", "the page to start");
});

after(async () => {
  await session?.close();
  await driver?.stop();
  await display?.stop();
  env?.cleanup();
});

// Runs `body` (the text of an async function taking some of the page's modules) in the page and
// returns its result.
function inPage(body) {
  return session
    .executeAsync(
      `const done = arguments[0];
       import("./app.js")
         .then(({ modules }) => ["js/views/registry.js", "js/workspace.js", "js/scheduler.js", "js/rows.js"].map((name) => modules[name]))
         .then(([registry, workspace, scheduler, rows]) => (${body})({ registry, workspace, scheduler, rows }))
         .then((value) => done({ value }), (error) => done({ error: String(error) }));`,
    )
    .then((reply) => {
      if (reply.error) throw new Error(reply.error);
      return reply.value;
    });
}

// A stand-in live view, registered for this test only (the product's navigation never shows it):
// it appends the "stand-in-output" events of each frame to its log as one block.
const registerStandIn = `async ({ registry, scheduler }) => {
  const seen = (window.__standIn = { mounts: 0, updates: 0, unmounts: 0, lines: 0 });
  let queue;
  registry.registerView("stand-in", {
    label: "Stand-in stream",
    subtitle: "Lines from a test stream.",
    mount(host, context) {
      seen.mounts += 1;
      host.innerHTML = '<p class="stand-in-first">The first line of a long stream</p><div class="stand-in-log"></div>';
      const log = host.querySelector(".stand-in-log");
      // One block per frame: the layout of earlier blocks is not redone.
      queue = scheduler.perFrame((lines) => {
        const block = document.createElement("pre");
        block.style.margin = "0";
        block.textContent = lines.join("");
        log.append(block);
        seen.lines += lines.length;
      });
      context.listen("stand-in-output", (payload) => queue.push(payload.data));
    },
    update() {
      seen.updates += 1;
    },
    unmount() {
      seen.unmounts += 1;
      queue.cancel();
    },
  });
}`;

// A stream of 5,000 events a second through the window's event entry point, in batches as the
// backend sends them (one batch per main-loop wake-up). It runs until the test stops it, and at
// least until 5,000 events went in. Each click on the page is timed from its input event to the
// end of the page's handling and to the next frame, noting whether the confirmation dialog was
// there once the page had handled it.
const startStream = `async () => {
  const flood = (window.__flood = { start: performance.now(), sent: 0, firstFiveThousandAt: 0, stop: false });
  const tick = () => {
    const due = Math.ceil(((performance.now() - flood.start) / 1000) * 5000);
    const batch = [];
    for (; flood.sent < due; flood.sent += 1) {
      batch.push(["stand-in-output", { sessionId: "stand-in", data: "line " + flood.sent + " of the stand-in stream\\n" }]);
    }
    if (batch.length) window.__quillmereEvents(batch);
    if (flood.sent >= 5000) flood.firstFiveThousandAt ||= performance.now() - flood.start;
    if (flood.sent < 5000 || !flood.stop) setTimeout(tick, 4);
    else flood.done = true;
  };
  setTimeout(tick, 0);
  window.__answers = [];
  // After the page's own handler: the dialog must be there already.
  window.addEventListener("click", (event) => {
    const dialog = document.querySelector(".dialog-confirm .dialog-title")?.textContent ?? null;
    const streaming = !flood.done;
    const handled = performance.now() - event.timeStamp;
    requestAnimationFrame(() => window.__answers.push({ handled, ms: performance.now() - event.timeStamp, dialog, streaming }));
  });
}`;

// Three clicks on the rail: each opens the confirmation to delete the other server, and Escape
// closes it again.
async function clickRailThreeTimes() {
  // The entry's buttons show while the pointer is over it: hover first to find where the button is.
  const entry = ".server-entry[aria-label='Open quiet box']";
  const origin = { "element-6066-11e4-a52e-4f735466cecf": await session.find(entry) };
  await session.perform([{ type: "pointer", id: "mouse", actions: [{ type: "pointerMove", origin, x: 0, y: 0 }] }]);
  const { x, y } = await session.execute(
    "const box = document.querySelector(arguments[0]).getBoundingClientRect(); return { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) }",
    [`${entry} [data-action=server-delete]`],
  );
  for (let click = 0; click < 3; click++) {
    await session.perform([
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [
          { type: "pointerMove", origin: "viewport", x, y },
          { type: "pointerDown", button: 0 },
          { type: "pointerUp", button: 0 },
        ],
      },
    ]);
    await session.perform([{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: "\uE00C" }, { type: "keyUp", value: "\uE00C" }] }]);
  }
}

test("a live view takes 5,000 events in a second; the rail answers and the selection survives", async () => {
  try {
    await session.click(".server-entry[aria-label='Open stream box']");
    await inPage(registerStandIn);
    await inPage(`async ({ workspace }) => workspace.switchView("stand-in")`);
    await session.waitFor("return document.querySelector('.live-view[data-live-view=stand-in] .stand-in-log') !== null", "the stand-in");
    assert.match(await session.execute("return document.querySelector('.content-heading h1').textContent"), /Stand-in stream$/);
    assert.equal(await session.execute("return document.querySelector('[data-view=stand-in]')"), null, "not in the navigation");

    // Select two words of the view's first line and note the shell's regions as they are.
    await session.execute(`
      const text = document.querySelector(".stand-in-first").firstChild;
      const range = document.createRange();
      range.setStart(text, 4);
      range.setEnd(text, 14);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      window.__shell = ["titlebar", "servers", "nav", "tabs", "heading"].map((name) =>
        document.querySelector("[data-region=" + name + "]").firstElementChild);`);
    assert.equal(await session.execute("return getSelection().toString()"), "first line");

    await inPage(startStream);
    await clickRailThreeTimes();
    await session.execute("window.__flood.stop = true");
    await session.waitFor("return window.__flood.done && window.__standIn.lines === window.__flood.sent", "every line in the view", 10000);
    await session.screenshot(path.join(resultsDir, "window", "live-view-stream.png"));

    const outcome = await session.execute(`return {
      seen: window.__standIn,
      flood: window.__flood,
      answers: window.__answers,
      lastLine: document.querySelector(".stand-in-log").textContent.trimEnd().split("\\n").at(-1),
      dialogs: document.querySelectorAll(".dialog").length,
      selection: getSelection().toString(),
      selectionInView: document.querySelector(".stand-in-first").contains(getSelection().anchorNode),
      shellKept: window.__shell.map((node) => node.isConnected),
    }`);
    const { seen, flood, answers } = outcome;
    console.log(
      `the first 5,000 events went in ${flood.firstFiveThousandAt.toFixed(0)} ms; ${flood.sent} in all; ` +
        `clicks handled after ${answers.map((answer) => answer.handled.toFixed(0)).join(", ")} ms and answered (event to next frame) after ${answers.map((answer) => answer.ms.toFixed(0)).join(", ")} ms; ` +
        `${seen.updates} updates of the live view`,
    );
    assert.equal(outcome.lastLine, `line ${flood.sent - 1} of the stand-in stream`);
    assert.ok(flood.firstFiveThousandAt < 1500, `5,000 events went in ${flood.firstFiveThousandAt} ms`);
    assert.deepEqual(answers.map((answer) => [answer.dialog, answer.streaming]), Array(3).fill(["Remove connection", true]));
    // The page answered each click at once: its dialog was in place within 100 ms of the input.
    // (The frame that shows it follows; on a machine busy with other work its timing says more
    // about the machine than about the page, so it is reported, not judged.)
    for (const answer of answers) assert.ok(answer.handled < 100, `a click was answered after ${answer.handled} ms`);
    assert.equal(outcome.dialogs, 0, "Escape closed each dialog");
    assert.equal(outcome.selection, "first line");
    assert.ok(outcome.selectionInView);
    // The stream went straight into the view: the shell redrew only the dialogs the clicks opened.
    assert.deepEqual(outcome.shellKept, [true, true, true, true, true]);
    assert.equal(seen.mounts, 1);
    assert.ok(seen.updates <= 10, `${seen.updates} shell renders during the stream`);

    // Leaving the view unmounts it and ends its subscription.
    await inPage(`async ({ workspace }) => workspace.switchView("dashboard")`);
    await session.waitFor("return document.querySelector('.live-view') === null", "the stand-in to go");
    await session.execute(`window.__quillmereEvents([["stand-in-output", { sessionId: "stand-in", data: "late\\n" }]])`);
    assert.deepEqual(await session.execute("return [window.__standIn.unmounts, window.__standIn.lines]"), [1, flood.sent]);
  } catch (error) {
    await session.screenshot(path.join(resultsDir, "window", "failed-live-view.png")).catch(() => {});
    throw error;
  }
});

test("rows refreshed by key keep their nodes, an open menu and the focus", async () => {
  const result = await inPage(`async ({ rows }) => {
    const table = document.createElement("table");
    const body = table.createTBody();
    document.body.append(table);
    const row = (item) =>
      '<tr class="' + (item.hot ? "hot" : "") + '"><td>' + item.pid + "</td><td>" + item.cpu +
      '</td><td><details><summary>Actions</summary><button type="button">Stop ' + item.pid + "</button></details></td></tr>";
    const options = { key: (item) => item.pid, row };
    const nodes = () => [...body.rows];
    rows.updateRows(body, [{ pid: 1, cpu: 5 }, { pid: 2, cpu: 7 }, { pid: 3, cpu: 1 }], options);
    const [one, two, three] = nodes();
    const menu = two.cells[2].querySelector("details");
    menu.open = true;
    menu.querySelector("button").focus();
    const untouched = one.cells[1];

    // pid 2 gets hotter and moves to the top; pid 3 is gone; pid 4 is new.
    rows.updateRows(body, [{ pid: 2, cpu: 90, hot: true }, { pid: 1, cpu: 5 }, { pid: 4, cpu: 2 }], options);
    const after = nodes();
    const report = {
      order: after.map((node) => node.cells[0].textContent),
      sameNodes: after[0] === two && after[1] === one,
      threeGone: !three.isConnected,
      unchangedCellKept: one.cells[1] === untouched,
      cpuShown: after[0].cells[1].textContent,
      hotClass: after[0].className,
      menuOpen: two.cells[2].querySelector("details").open,
      focusKept: document.activeElement === menu.querySelector("button"),
    };
    rows.updateRows(body, [], options);
    report.emptied = body.rows.length;
    table.remove();
    return report;
  }`);
  assert.deepEqual(result, {
    order: ["2", "1", "4"],
    sameNodes: true,
    threeGone: true,
    unchangedCellKept: true,
    cpuShown: "90",
    hotClass: "hot",
    menuOpen: true,
    focusKept: true,
    emptied: 0,
  });
});
