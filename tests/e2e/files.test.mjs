// The files view in headless Chromium (browser mode) against the test SSH server, which runs on
// this machine: a folder of 5,000 entries that grows by "Load more" without rebuilding its rows,
// the editor, an upload that asks before replacing, a download, and the transfer toast.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, rmSync, chmodSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { isolatedEnv, startServe, resultsDir, startTestSshd } from "./harness.mjs";

let env;
let serve;
let sshd;
let remote; // the "server's" folder: the test SSH server is this machine

before(async () => {
  env = isolatedEnv();
  sshd = await startTestSshd();
  mkdirSync(path.join(env.home, ".ssh"), { recursive: true });
  writeFileSync(path.join(env.home, ".ssh/known_hosts"), `${sshd.knownHostsLine}\n`);
  serve = await startServe(env.env);
  remote = mkdtempSync(path.join(tmpdir(), "quillmere-files-e2e-"));
  chmodSync(remote, 0o755);
  mkdirSync(path.join(remote, "big"));
  for (let i = 0; i < 5000; i++) writeFileSync(path.join(remote, "big", `f${String(i).padStart(4, "0")}`), "");
  writeFileSync(path.join(remote, "app.conf"), "port = 80\n");
});

after(async () => {
  await serve?.stop();
  await sshd?.stop();
  rmSync(remote, { recursive: true, force: true });
  env.cleanup();
});

async function openFiles(page) {
  const saved = await serve.invoke("save_server", {
    draft: { name: "loopback", host: sshd.host, port: sshd.port, username: "root", authMethod: "privateKey", keyPath: sshd.clientKey },
  });
  assert.equal(saved.status, 200);
  await page.goto(serve.url);
  await page.click(".server-entry");
  await page.click("[data-action=connect]");
  await page.waitForSelector(".tab.active .status-dot.online");
  await page.click("[data-action=view][data-view=files]");
  await page.waitForSelector(".file-row [data-action=files-open-folder]");
}

async function browseTo(page, folder) {
  await page.click("[data-action=files-go-to]");
  await page.fill(".dialog [data-dialog-field=value]", folder);
  await page.click(".dialog button[type=submit]");
  await page.waitForSelector(`.breadcrumbs .crumb.current:text-is("${path.basename(folder)}")`);
}

test("browse a big folder, edit a file, upload with a conflict and download", async () => {
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const problems = [];
    page.on("pageerror", (error) => problems.push(error.message));
    page.on("console", (message) => {
      if (message.type() === "error" && !message.text().includes("status of 400")) problems.push(message.text());
    });
    await openFiles(page);
    await browseTo(page, path.join(remote, "big"));
    await page.waitForFunction(() => document.querySelectorAll("[data-files-rows] .file-row").length === 101);
    // "Load more" appends; the rows already there stay the same nodes.
    await page.evaluate(() => (document.querySelector("[data-files-rows] .file-row:nth-child(50)").dataset.marked = "yes"));
    for (let shown = 201; shown <= 301; shown += 100) {
      await page.click("[data-action=files-load-more]");
      await page.waitForFunction((count) => document.querySelectorAll("[data-files-rows] .file-row").length === count, shown);
    }
    assert.equal(await page.getAttribute("[data-files-rows] .file-row:nth-child(50)", "data-marked"), "yes");
    await page.fill("[data-files-search]", "F0042");
    await page.waitForFunction(() => document.querySelectorAll("[data-files-rows] .file-row").length === 2);

    // The editor: status follows the text, saving writes the file.
    await page.click(".breadcrumbs button.crumb:last-of-type");
    await page.waitForSelector('.file-open[data-path$="/app.conf"]');
    assert.ok(await page.isHidden("[data-action=files-load-more]"), "two entries fit on one page");
    await page.click('.file-open[data-path$="/app.conf"]');
    await page.waitForSelector("[data-editor-text]");
    assert.equal(await page.inputValue("[data-editor-text]"), "port = 80\n");
    assert.equal(await page.textContent("[data-editor-status]"), "Saved · 10 B");
    assert.ok(await page.isDisabled("[data-editor-save]"));
    await page.fill("[data-editor-text]", "port = 8080\n");
    assert.equal(await page.textContent("[data-editor-status]"), "Unsaved changes · 12 B");
    await page.click("[data-editor-save]");
    await page.waitForSelector("[data-editor-text]", { state: "detached" });
    assert.equal(readFileSync(path.join(remote, "app.conf"), "utf8"), "port = 8080\n");

    // Upload through the prompt (browser mode has no native dialog): a conflict asks first.
    const local = path.join(env.home, "upload");
    mkdirSync(local);
    writeFileSync(path.join(local, "app.conf"), "from the computer\n");
    await page.click("[data-action=files-upload-files]");
    await page.fill(".dialog [data-dialog-field=value]", path.join(local, "app.conf"));
    await page.click(".dialog button[type=submit]");
    await page.waitForSelector('.dialog-title:text-is("Replace remote files?")');
    assert.match(await page.textContent(".dialog"), /1 remote file already exists\. Replace it\?/);
    await page.click(".dialog button[type=submit]");
    await page.waitForFunction(() => document.querySelector(".toast")?.textContent.includes("Upload complete"));
    assert.equal(readFileSync(path.join(remote, "app.conf"), "utf8"), "from the computer\n");

    // Download through the prompt, into a folder that does not exist yet.
    await page.click('[data-action=files-download][data-path$="/app.conf"]');
    const target = path.join(env.home, "Downloads/copy.conf");
    await page.fill(".dialog [data-dialog-field=value]", target);
    await page.click(".dialog button[type=submit]");
    await page.waitForFunction(() => document.querySelector(".toast")?.textContent.includes("Downloaded app.conf"));
    assert.equal(readFileSync(target, "utf8"), "from the computer\n");
    assert.ok(!existsSync(path.join(env.home, "Downloads/.quillmere-download")));
    await page.screenshot({ path: path.join(resultsDir, "files-view.png") });
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
  }
});
