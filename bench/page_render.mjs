// What one render of the page costs with 100 server profiles, in headless Chromium.
//
//   node bench/page_render.mjs [--reference <git revision>] [--runs N]
//
// Starts `build/quillmere --serve` with a private home, saves 100 profiles (five groups, tags,
// notes), opens the page, opens one server in a workspace tab and times, in the page, N renders
// of each kind (median and 90th percentile of the script and DOM work, then with the style and
// layout it causes):
//   - full: every region built and put in place, as at start-up;
//   - rail: the server list changed (a search keystroke);
//   - toast: only a toast appeared or went;
//   - nothing: a render asked for when nothing on screen changed.
// With --reference, the page as it was at that revision is measured too, in turns with this one,
// side by side: its files are served in place of this tree's ui/ through request interception
// (the backend is the same). A page older than the region renderer is driven through its
// render() export; it rebuilt everything on every render, so its rail, toast and nothing rows
// show that one cost, and its full row starts from an empty page.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { isolatedEnv, startServe, root } from "../tests/e2e/harness.mjs";

function option(name, fallback) {
  const index = process.argv.indexOf(name);
  return index > 0 ? process.argv[index + 1] : fallback;
}

const runs = Number(option("--runs", 200));
const reference = option("--reference", null);

// The page's files at a revision, in a temporary folder.
function pageAt(revision) {
  const folder = mkdtempSync(path.join(tmpdir(), "quillmere-page-"));
  const archive = execFileSync("git", ["-C", root, "archive", revision, "ui"]);
  execFileSync("tar", ["-x", "-C", folder], { input: archive });
  return { dir: path.join(folder, "ui"), cleanup: () => rmSync(folder, { recursive: true, force: true }) };
}

async function saveProfiles(serve) {
  const groups = ["Production", "Staging", "Databases", "Edge", ""];
  for (let index = 0; index < 100; index++) {
    const reply = await serve.invoke("save_server", {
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
    if (reply.status !== 200) throw new Error(`save_server failed: ${JSON.stringify(reply.body)}`);
  }
}

// Runs in the page: times `runs` renders of each kind, with either renderer; returns the times.
async function measureInPage(runs) {
  // The bundled page exports its modules; an older page served them one by one.
  const bundled = await import("/app.js").then(({ modules }) => modules, () => null);
  const module = (name) => (bundled ? bundled[`js/${name}`] : import(`/js/${name}`).catch(() => null));
  const { state } = await module("state.js");
  const scheduler = await module("scheduler.js");
  const render = scheduler
    ? () => {
        scheduler.markChanged();
        scheduler.renderNow();
      }
    : (await module("render.js")).render;
  const root = document.getElementById("app");
  const kinds = {
    full: () => root.replaceChildren(),
    rail: (run) => (state.search = run % 2 ? "e" : ""),
    toast: (run) => (state.toast = run % 2 ? { message: "Copied to the clipboard.", kind: "success" } : null),
    nothing: () => {},
  };
  const results = {};
  for (const [kind, change] of Object.entries(kinds)) {
    results[kind] = { script: [], withLayout: [] };
    for (let run = 0; run < runs; run++) {
      change(run);
      const start = performance.now();
      render();
      const rendered = performance.now();
      void document.body.offsetHeight; // the style and layout the render caused
      results[kind].script.push(rendered - start);
      results[kind].withLayout.push(performance.now() - start);
    }
    state.search = "";
    state.toast = null;
    render();
  }
  return results;
}

// Opens the page (this tree's, or the one in `pageDir`) with one server open in a tab.
async function openPage(browser, serve, pageDir) {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  if (pageDir) {
    // The whole page of that revision: its document, sources or bundle, and stylesheet.
    await page.route(/\/(index\.html|js\/.*|styles\.css|app\.js|app\.css)?$/, (route) => {
      const requested = new URL(route.request().url()).pathname;
      const file = path.join(pageDir, requested === "/" ? "index.html" : requested);
      const types = { ".css": "text/css", ".html": "text/html", ".js": "text/javascript" };
      const type = types[path.extname(file)];
      const body = existsSync(file) ? readFileSync(file) : null;
      route.fulfill(body ? { status: 200, contentType: type, body } : { status: 404, body: "" });
    });
  }
  page.on("pageerror", (error) => console.error("page error:", error.message));
  await page.goto(serve.url);
  await page.waitForSelector(".server-entry", { timeout: 120000 });
  await page.click(".server-entry");
  await page.waitForSelector(".tab.active");
  return page;
}

function add(total, results) {
  for (const [kind, { script, withLayout }] of Object.entries(results)) {
    total[kind] ??= { script: [], withLayout: [] };
    total[kind].script.push(...script);
    total[kind].withLayout.push(...withLayout);
  }
  return total;
}

function figures({ script, withLayout }) {
  const percentile = (values, p) => values.toSorted((a, b) => a - b)[Math.floor((values.length - 1) * p)];
  return [percentile(script, 0.5), percentile(script, 0.9), percentile(withLayout, 0.5), percentile(withLayout, 0.9)]
    .map((value) => value.toFixed(2).padStart(6))
    .join(" ");
}

const env = isolatedEnv();
const serve = await startServe(env.env);
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
});
const old = reference ? pageAt(reference) : null;
try {
  await saveProfiles(serve);
  const pages = [await openPage(browser, serve, null)];
  if (old) pages.push(await openPage(browser, serve, old.dir));
  // In turns, so both pages meet the same machine.
  const totals = pages.map(() => ({}));
  const rounds = 4;
  for (let round = 0; round < rounds; round++) {
    for (const [index, page] of pages.entries()) add(totals[index], await page.evaluate(measureInPage, Math.ceil(runs / rounds)));
  }
  const [ours, theirs] = totals;
  console.log(`One render with 100 profiles, ${runs} runs each, milliseconds: median p90 | with layout: median p90`);
  console.log(`${"".padEnd(8)} ${"this page".padEnd(27)}${theirs ? `   ${reference}` : ""}`);
  for (const kind of Object.keys(ours)) {
    console.log(`${kind.padEnd(8)} ${figures(ours[kind])}${theirs ? `   ${figures(theirs[kind])}` : ""}`);
  }
} finally {
  await browser.close();
  await serve.stop();
  old?.cleanup();
  env.cleanup();
}
