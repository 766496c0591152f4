// The fleet page with 20 servers: how long until every tile is filled, next to the slowest server
// alone and the 20 one after another. In the real window (Xvfb + WebKitWebDriver, drawing without
// accelerated compositing as the program does for its users), or with --browser in headless
// Chromium against browser mode.
//
//   node bench/fleet.mjs [--runs N (default 5)] [--delay MS (default 150)] [--browser]
//
// The 20 profiles reach the loopback test sshd; 19 directly and one ("slow") through a TCP proxy
// that holds every piece of data for --delay milliseconds each way, so the slowest server is
// clearly slower than the others. Each run is measured twice:
//   - cold: every server disconnected first, so each load connects, logs in and reads;
//   - warm: on the connections the last load left.
// For the fleet page, from the click on Refresh to the frame where all 20 tiles show figures;
// for a server alone, one get_dashboard from the page (bridge.invoke) with the others idle. The
// figures are medians over the runs, in milliseconds. Target: the page takes about as long as the
// slowest server alone, not the sum.
import { mkdirSync, writeFileSync } from "node:fs";
import { createConnection, createServer } from "node:net";
import { once } from "node:events";
import path from "node:path";
import { chromium } from "playwright-core";
import { ensureDisplay, isolatedEnv, startServe, startTestSshd, startWebDriver } from "../tests/e2e/harness.mjs";

function option(name, fallback) {
  const index = process.argv.indexOf(name);
  return index > 0 ? Number(process.argv[index + 1]) : fallback;
}
const runs = option("--runs", 5);
const delay = option("--delay", 150);
const inBrowser = process.argv.includes("--browser");
const COUNT = 20;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// A TCP proxy to `target` that delivers every piece `delayMs` late, in order, both ways.
async function delayingProxy(target, delayMs) {
  const sockets = new Set();
  const server = createServer((client) => {
    const upstream = createConnection(target);
    for (const socket of [client, upstream]) {
      sockets.add(socket);
      socket.on("error", () => {});
      socket.on("close", () => {
        sockets.delete(socket);
        client.destroy();
        upstream.destroy();
      });
    }
    const relay = (from, to) => from.on("data", (piece) => setTimeout(() => to.write(piece), delayMs));
    relay(client, upstream);
    relay(upstream, client);
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    port: server.address().port,
    close() {
      for (const socket of sockets) socket.destroy();
      server.close();
    },
  };
}

const env = isolatedEnv();
const sshd = await startTestSshd();
const proxy = await delayingProxy({ host: sshd.host, port: sshd.port }, delay);
mkdirSync(path.join(env.home, ".ssh"), { recursive: true });
const keyLine = sshd.knownHostsLine.replace(/^\S+/, "");
writeFileSync(path.join(env.home, ".ssh/known_hosts"), `${sshd.knownHostsLine}\n[${sshd.host}]:${proxy.port}${keyLine}\n`);

const draft = (name, port) => ({ name, host: sshd.host, port, username: "root", authMethod: "privateKey", keyPath: sshd.clientKey });
const setup = await startServe(env.env);
for (let i = 1; i < COUNT; i++) await setup.invoke("save_server", { draft: draft(`server-${String(i).padStart(2, "0")}`, sshd.port) });
await setup.invoke("save_server", { draft: draft("slow", proxy.port) });
await setup.stop();

// Runs `expression` (an async expression) in the page and resolves to its value.
let evaluate;
let finish;
if (inBrowser) {
  const serve = await startServe(env.env);
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run"],
  });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(serve.url);
  evaluate = (expression) => page.evaluate(expression);
  finish = async () => {
    await browser.close();
    await serve.stop();
  };
} else {
  const display = await ensureDisplay();
  const driver = await startWebDriver({ ...env.env, DISPLAY: display.display, WEBKIT_DISABLE_COMPOSITING_MODE: "1" });
  const session = await driver.newSession();
  await session.setWindowRect({ width: 1280, height: 800 });
  evaluate = async (expression) => {
    const value = await session.executeAsync(`const done = arguments[0];
      (${expression}).then(done, (error) => done({ failed: String(error?.message ?? JSON.stringify(error)) }));`);
    if (value?.failed) throw new Error(value.failed);
    return value;
  };
  finish = async () => {
    await session.close();
    await driver.stop();
    await display.stop();
  };
}

// Resolves once every tile shows figures and no load runs, with the time since `start`.
const allFilled = `new Promise((resolve, reject) => {
    const deadline = performance.now() + 60000;
    const check = () => {
      const tiles = [...document.querySelectorAll(".fleet-tile")];
      if (tiles.length === ${COUNT} && tiles.every((tile) => tile.classList.contains("online") && !tile.querySelector(".fleet-status .spinner")))
        return resolve(performance.now() - start);
      if (performance.now() > deadline) return reject(new Error(document.querySelector(".fleet-summary")?.textContent));
      requestAnimationFrame(check);
    };
    check();
  })`;
// For inside an async function that holds the page's modules in `modules`.
const disconnectAll = `Promise.all(modules["js/state.js"].state.app.servers.map((server) =>
    modules["js/bridge.js"].invoke("disconnect_server", { serverId: server.id })))`;

const figures = { page: { cold: [], warm: [] }, slowest: { cold: [], warm: [] }, sum: { cold: [], warm: [] } };
const slowestName = {};
try {
  await evaluate(`(async () => {
    while (!document.querySelector(".fleet-grid")) await new Promise((resolve) => setTimeout(resolve, 50));
    const start = performance.now();
    return ${allFilled};
  })()`);
  for (let run = 0; run < runs; run++) {
    for (const kind of ["cold", "warm"]) {
      const took = await evaluate(`(async () => {
        const { modules } = await import("./app.js");
        if (${kind === "cold"}) await ${disconnectAll};
        const start = performance.now();
        document.querySelector("[data-action=fleet-refresh]").click();
        return ${allFilled};
      })()`);
      figures.page[kind].push(took);
    }
    // The servers one at a time, each cold (just disconnected) and then warm.
    const alone = await evaluate(`(async () => {
      const { modules } = await import("./app.js");
      const { invoke } = modules["js/bridge.js"];
      const times = [];
      for (const server of modules["js/state.js"].state.app.servers) {
        await invoke("disconnect_server", { serverId: server.id });
        const time = async () => {
          const start = performance.now();
          await invoke("get_dashboard", { serverId: server.id });
          return performance.now() - start;
        };
        times.push({ name: server.name, cold: await time(), warm: await time() });
      }
      return times;
    })()`);
    for (const kind of ["cold", "warm"]) {
      const slowest = alone.reduce((worst, each) => (each[kind] > worst[kind] ? each : worst));
      slowestName[kind] = slowest.name;
      figures.slowest[kind].push(slowest[kind]);
      figures.sum[kind].push(alone.reduce((total, each) => total + each[kind], 0));
    }
  }
} finally {
  await finish();
  proxy.close();
  await sshd.stop();
  env.cleanup();
}

const where = inBrowser ? "headless Chromium, browser mode" : "the real window (WebKitGTK)";
console.log(`The fleet page with ${COUNT} servers on loopback, ${where}; "slow" through a proxy holding each piece ${delay} ms each way; median of ${runs} runs, ms`);
console.log(`${"".padEnd(36)}${"cold (connecting)".padStart(18)}${"warm (cached)".padStart(16)}`);
const row = (label, values) =>
  console.log(`${label.padEnd(36)}${median(values.cold).toFixed(0).padStart(18)}${median(values.warm).toFixed(0).padStart(16)}`);
row("fleet page, all tiles filled", figures.page);
row(`slowest server alone (${slowestName.cold}, ${slowestName.warm})`, figures.slowest);
row("the 20 alone, one after another", figures.sum);
console.log("Target: the fleet page takes about as long as the slowest server alone, far less than the sum.");
