// How quickly the window answers a click while a large download streams its progress events.
//
//   node bench/transfer_click.mjs [--size-mib N] [--clicks N]
//
// Starts the real window under Xvfb through WebKitWebDriver (as the end-to-end tests do),
// connects to the loopback test sshd, starts download_path of a sparse file of N MiB (default
// 1024: 8,192 progress events of 128 KiB) and, while it runs, clicks the tab's overview button
// again and again; each sample is the time from the click to the next frame after the page's
// answer to a command the click's handler makes (get_state through the same bridge the click
// would use). The same samples are taken with no transfer running, for reference.
// Target: under 100 ms during the transfer. Times are in milliseconds.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync, openSync, ftruncateSync, closeSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { ensureDisplay, isolatedEnv, startServe, startTestSshd, startWebDriver } from "../tests/e2e/harness.mjs";

function option(name, fallback) {
  const index = process.argv.indexOf(name);
  return index > 0 ? process.argv[index + 1] : fallback;
}
const sizeMib = Number(option("--size-mib", 1024));
const clicks = Number(option("--clicks", 40));

const sshd = await startTestSshd();
const home = isolatedEnv();
const serve = await startServe(home.env);
await serve.invoke("save_server", {
  draft: { name: "test box", host: sshd.host, port: sshd.port, username: "root", authMethod: "privateKey", keyPath: sshd.clientKey },
});
await serve.stop();
mkdirSync(path.join(home.home, ".ssh"), { recursive: true });
writeFileSync(path.join(home.home, ".ssh/known_hosts"), `${sshd.knownHostsLine}\n`);

const remote = mkdtempSync(path.join(tmpdir(), "quillmere-click-bench-"));
const big = path.join(remote, "big.bin");
const fd = openSync(big, "w");
ftruncateSync(fd, sizeMib * 1024 * 1024);
closeSync(fd);

// Samples `count` clicks; each resolves once the page has answered and drawn the next frame.
const sampleScript = `
  const [count, done] = arguments;
  import("./app.js").then(async ({ modules }) => {
    const { call } = modules["js/invoker.js"];
    const samples = [];
    const button = document.querySelector("[data-action=view][data-view=overview]") ?? document.body;
    for (let i = 0; i < count; i++) {
      const answered = new Promise((resolve) => {
        button.addEventListener("click", () => call("get_state").then(resolve, resolve), { once: true });
      });
      const start = performance.now();
      button.click();
      await answered;
      await new Promise((resolve) => requestAnimationFrame(() => resolve()));
      samples.push(performance.now() - start);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    done(samples);
  });`;

const startDownload = `
  const [remotePath, localPath, done] = arguments;
  import("./app.js").then(({ modules }) => {
    const { call } = modules["js/invoker.js"];
    const { currentTab } = modules["js/state.js"];
    const { beginTransfer, endTransfer } = modules["js/transfer-toast.js"];
    beginTransfer("download", remotePath); // as the files view does
    window.__transfer = { done: false, error: null, started: performance.now() };
    call("download_path", { serverId: currentTab().serverId, remotePath, localPath }).then(
      () => { window.__transfer.done = true; endTransfer(); },
      (error) => { window.__transfer.done = true; window.__transfer.error = String(error?.message ?? error); endTransfer(); },
    );
    done(true);
  });`;

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5), p90: at(0.9), max: sorted.at(-1), n: sorted.length };
};

const display = await ensureDisplay();
const driver = await startWebDriver({ ...home.env, DISPLAY: display.display });
let idle;
let busy;
let transfer;
try {
  const session = await driver.newSession();
  try {
    await session.waitFor("return document.querySelector('#app')?.getAttribute('aria-busy') === 'false'", "the page", 60000);
    await session.click(".server-entry[aria-label='Open test box']");
    await session.waitFor("return document.querySelector('[data-action=connect]') !== null", "the connect button");
    await session.click("[data-action=connect]");
    await session.waitFor("return document.querySelectorAll('.overview .gauge').length === 3", "the overview", 60000);
    idle = await session.executeAsync(sampleScript, [clicks]);
    const local = path.join(home.home, "Downloads", "big.bin");
    await session.executeAsync(startDownload, [big, local]);
    await session.waitFor("return document.querySelector('.transfer-toast .meter-fill') !== null && !window.__transfer.done", "the transfer toast", 60000);
    busy = await session.executeAsync(sampleScript, [clicks]);
    transfer = await session.execute("return { ...window.__transfer, at: performance.now() }");
    await session.waitFor("return window.__transfer.done", "the download to end", 600000);
    transfer = { ...transfer, ...(await session.execute("return { done: window.__transfer.done, error: window.__transfer.error, ended: performance.now() - window.__transfer.started }")) };
    if (!existsSync(local)) throw new Error(`the download did not arrive: ${transfer.error}`);
  } finally {
    await session.close();
  }
} finally {
  await driver.stop();
  await display.stop();
  await sshd.stop();
  home.cleanup();
  rmSync(remote, { recursive: true, force: true });
}

const row = (name, s) =>
  console.log(`${name.padEnd(34)}${s.median.toFixed(1).padStart(10)}${s.p90.toFixed(1).padStart(10)}${s.max.toFixed(1).padStart(10)}${String(s.n).padStart(6)}`);
console.log(`Click to answer in the window, ms (target under 100 ms during a ${sizeMib} MiB download)`);
console.log(`${"".padEnd(34)}${"median".padStart(10)}${"p90".padStart(10)}${"max".padStart(10)}${"n".padStart(6)}`);
row("no transfer", stats(idle));
row(`during a ${sizeMib} MiB download`, stats(busy));
console.log(`download of ${sizeMib} MiB took ${(transfer.ended / 1000).toFixed(1)} s${transfer.error ? ` (failed: ${transfer.error})` : ""}; all samples were taken while it ran: ${transfer.at - transfer.started < transfer.ended}`);
