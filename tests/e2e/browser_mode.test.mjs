// Browser mode: the HTTP protocol, its refusals and limits, and the page in headless Chromium.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { once } from "node:events";
import { readFileSync } from "node:fs";
import { request } from "node:http";
import { connect, createServer } from "node:net";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { chromium } from "playwright-core";
import { isolatedEnv, startServe, serverDraft, resultsDir, startTestSshd, waitFor } from "./harness.mjs";

let env;
let serve;

before(async () => {
  env = isolatedEnv();
  serve = await startServe(env.env);
});

after(async () => {
  assert.equal(await serve.stop(), 0, "SIGTERM ends browser mode cleanly");
  env.cleanup();
});

// fetch() will not send a Host header of our choosing, so raw requests go through node:http.
function rawRequest({ method = "POST", urlPath = "/invoke/get_state", headers = {}, body = "{}" }) {
  return new Promise((resolve, reject) => {
    const req = request(
      { host: "127.0.0.1", port: serve.port, method, path: urlPath, headers },
      (res) => {
        let text = "";
        res.on("data", (chunk) => (text += chunk));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, text }));
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

test("prints the address line and answers commands with the token", async () => {
  assert.match(serve.output(), /^Quillmere is serving on http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{64}\n$/);
  const empty = await serve.invoke("get_state");
  assert.equal(empty.status, 200);
  assert.deepEqual(empty.body, { version: 1, servers: [], sshKeys: [], sshConfigEntries: [], sshAgent: { running: false, keys: 0 } });

  const saved = await serve.invoke("save_server", { draft: serverDraft("web", { tags: ["#prod"] }) });
  assert.equal(saved.status, 200);
  assert.deepEqual(saved.body.invalidatedServerIds, [saved.body.server.id]);
  assert.deepEqual(saved.body.server.tags, ["prod"]);

  const failed = await serve.invoke("save_server", { draft: serverDraft("x", { port: 0 }) });
  assert.equal(failed.status, 400);
  assert.deepEqual(failed.body, { kind: "message", message: "Port must be between 1 and 65535" });

  const unknown = await serve.invoke("launch_rockets");
  assert.equal(unknown.status, 400);
  assert.equal(unknown.body, "command launch_rockets not found");

  const badArgs = await serve.invoke("rename_server", { serverId: 7, name: "x" });
  assert.equal(badArgs.status, 400);
  assert.equal(
    badArgs.body,
    "invalid args `serverId` for command `rename_server`: invalid type: integer `7`, expected a string",
  );
});

test("refuses requests without the token, for another host, or from another origin", async () => {
  const bearer = { Authorization: `Bearer ${serve.token}`, "Content-Type": "application/json" };
  const host = `127.0.0.1:${serve.port}`;
  const cases = [
    { name: "no token", headers: { Host: host }, status: 401 },
    { name: "wrong token", headers: { Host: host, Authorization: "Bearer 00" }, status: 401 },
    {
      name: "token of the same length but different",
      headers: { Host: host, Authorization: `Bearer ${"0".repeat(64)}` },
      status: 401,
    },
    // A cookie for 127.0.0.1 reaches every other local port, and a query string ends up in
    // histories: neither carries the token.
    { name: "token as a cookie", headers: { Host: host, Cookie: `quillmere-token=${serve.token}` }, status: 401 },
    { name: "token in the query", headers: { Host: host }, urlPath: `/invoke/get_state?token=${serve.token}`, status: 401 },
    { name: "wrong Host header", headers: { ...bearer, Host: `evil.example:${serve.port}` }, status: 421 },
    { name: "loopback Host on another port", headers: { ...bearer, Host: "127.0.0.1:1" }, status: 421 },
    {
      name: "cross-origin POST",
      headers: { ...bearer, Host: host, Origin: "http://evil.example" },
      status: 403,
    },
    {
      name: "cross-site fetch metadata",
      headers: { ...bearer, Host: host, "Sec-Fetch-Site": "cross-site" },
      status: 403,
    },
    { name: "events without the token", headers: { Host: host }, method: "GET", urlPath: "/events", status: 401 },
    {
      name: "events with the token in the query",
      headers: { Host: host },
      method: "GET",
      urlPath: `/events?token=${serve.token}`,
      status: 401,
    },
    { name: "commands are posted", headers: { ...bearer, Host: host }, method: "GET", urlPath: "/invoke/get_state", status: 405 },
    { name: "the page needs no token", headers: { Host: host }, method: "GET", urlPath: "/", status: 200 },
    { name: "the page on another host", headers: { Host: "evil.example" }, method: "GET", urlPath: "/", status: 421 },
  ];
  for (const c of cases) {
    const response = await rawRequest({ method: c.method, urlPath: c.urlPath, headers: c.headers, body: c.method === "GET" ? "" : "{}" });
    assert.equal(response.status, c.status, c.name);
    assert.equal(response.headers["set-cookie"], undefined, `${c.name}: no cookie is ever set`);
  }
  const sameOrigin = await rawRequest({
    headers: { ...bearer, Host: host, Origin: `http://127.0.0.1:${serve.port}` },
  });
  assert.equal(sameOrigin.status, 200);
});

test("no other page may frame Quillmere", async () => {
  const host = `127.0.0.1:${serve.port}`;
  const responses = [
    await rawRequest({ method: "GET", urlPath: "/", headers: { Host: host }, body: "" }),
    await rawRequest({ headers: { Host: host, Authorization: `Bearer ${serve.token}` } }),
    await rawRequest({ headers: { Host: host } }),
  ];
  for (const response of responses) assert.equal(response.headers["x-frame-options"], "DENY");
  assert.match(responses[0].headers["content-security-policy"], /frame-ancestors 'none'/);
});

// Sends `body` as the arguments of `command` and answers {status, body}.
async function invokeText(command, body, target = serve) {
  const response = await fetch(`${target.base}/invoke/${command}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${target.token}`, "Content-Type": "application/json" },
    body,
  });
  return { status: response.status, body: await response.json() };
}

test("deeply nested arguments are refused, and the server lives on", async () => {
  const refused = "invalid args `args` for command `save_server`: nested deeper than 128 levels";
  const bodies = [
    `{"draft":${"[".repeat(70000)}1${"]".repeat(70000)}}`,
    `{"draft":${'{"a":'.repeat(100000)}1${"}".repeat(100000)}}`,
    "[".repeat(70000),
  ];
  for (const body of bodies) assert.deepEqual(await invokeText("save_server", body), { status: 400, body: refused });
  assert.equal((await serve.invoke("get_state")).status, 200);
});

// The largest resident size the process has had, in megabytes.
function peakMegabytes(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]) / 1024;
}

// Streams up to `megabytes` of chunked body to /invoke/get_state and answers the status the
// server gave and how much it took before answering.
async function sendChunked(headers, megabytes) {
  const socket = connect(serve.port, "127.0.0.1");
  await once(socket, "connect");
  let reply = "";
  socket.on("data", (chunk) => (reply += chunk));
  // The server may close while data is still on its way; that shows as a reset here.
  socket.on("error", () => {});
  const closed = new Promise((resolve) => socket.once("close", resolve));
  socket.write(
    `POST /invoke/get_state HTTP/1.1\r\nHost: 127.0.0.1:${serve.port}\r\n${headers}` +
      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
  );
  const chunk = `100000\r\n${" ".repeat(0x100000)}\r\n`;
  let sent = 0;
  while (sent < megabytes && !reply && !socket.destroyed) {
    if (!socket.write(chunk)) await Promise.race([new Promise((resolve) => socket.once("drain", resolve)), closed]);
    sent++;
  }
  if (!reply) await Promise.race([closed, sleep(5000)]);
  socket.destroy();
  return { status: Number(/^HTTP\/1\.1 (\d+)/.exec(reply)?.[1]), sent };
}

test("bodies are capped however they are framed", async () => {
  const bearer = `Authorization: Bearer ${serve.token}\r\n`;
  const chunked = await sendChunked(bearer, 300);
  assert.equal(chunked.status, 413, "a chunked body past 64 MB is refused");
  assert.ok(chunked.sent < 100, `refused after ${chunked.sent} MB, not at the end`);
  const stranger = await sendChunked("", 300);
  assert.equal(stranger.status, 401);
  assert.ok(stranger.sent < 100, "without the token the body is never read");
  assert.ok(peakMegabytes(serve.pid) < 300, `peak resident size ${peakMegabytes(serve.pid)} MB`);
  assert.equal((await serve.invoke("get_state")).status, 200);
});

test("slow and stalled clients never hold up the commands that answer at once", async (t) => {
  const env2 = isolatedEnv();
  const busy = await startServe(env2.env);
  // An SSH server that accepts connections and never says a word.
  const held = [];
  const silent = createServer((socket) => held.push(socket.on("error", () => {})));
  silent.listen(0, "127.0.0.1");
  await once(silent, "listening");
  const sockets = [];
  const controller = new AbortController();
  let dribble;
  try {
    const saved = await busy.invoke("save_server", {
      draft: serverDraft("silent", { host: "127.0.0.1", port: silent.address().port }),
    });
    const serverId = saved.body.server.id;
    const headers = { Authorization: `Bearer ${busy.token}`, "Content-Type": "application/json" };

    // 200 clients that send a header line every 2 seconds and never finish their request.
    for (let i = 0; i < 200; i++) {
      const socket = connect(busy.port, "127.0.0.1").on("error", () => {});
      socket.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${busy.port}\r\n`);
      sockets.push(socket);
    }
    dribble = setInterval(() => {
      for (const socket of sockets) if (!socket.destroyed) socket.write(`X-Slow: ${Date.now()}\r\n`);
    }, 2000);
    // 100 commands stalled on the silent server (they end when this test aborts them), and 70
    // open event streams.
    for (let i = 0; i < 100; i++) {
      const body = JSON.stringify({ serverId, operationId: `stalled-${i}` });
      fetch(`${busy.base}/invoke/connect_server`, { method: "POST", headers, body, signal: controller.signal }).catch(() => {});
    }
    const streams = [];
    for (let i = 0; i < 70; i++) streams.push(fetch(`${busy.base}/events`, { headers, signal: controller.signal }));
    await sleep(1500);

    const calls = [
      ["get_state", {}],
      ["get_credential_status", {}],
      ["cancel_operation", { operationId: "stalled-7" }],
      ["unlock_credentials", { masterPassword: "short" }],
      ["reset_credentials", { masterPassword: "short" }],
    ];
    for (const [command, args] of calls) {
      // The best of three, so one scheduling hiccup on a busy machine does not decide it.
      const times = [];
      for (let attempt = 0; attempt < 3; attempt++) {
        const start = performance.now();
        const response = await fetch(`${busy.base}/invoke/${command}`, {
          method: "POST",
          headers,
          body: JSON.stringify(args),
          signal: AbortSignal.timeout(5000),
        });
        await response.text();
        times.push(performance.now() - start);
      }
      const report = `${command} answered in ${times.map((ms) => ms.toFixed(1)).join(", ")} ms`;
      t.diagnostic(report);
      assert.ok(Math.min(...times) < 50, report);
    }
    assert.ok((await Promise.all(streams)).every((stream) => stream.status === 200));

    // The slow clients are cut off once their time for a request head runs out.
    await waitFor(() => sockets.every((socket) => socket.destroyed), "the slow clients to be cut off", 9000);
  } finally {
    clearInterval(dribble);
    controller.abort();
    for (const socket of sockets) socket.destroy();
    for (const socket of held) socket.destroy();
    silent.close();
    await busy.stop();
    env2.cleanup();
  }
});

test("a crash says on standard error where it happened, then ends as the signal would", async () => {
  const env2 = isolatedEnv();
  const doomed = await startServe(env2.env);
  try {
    process.kill(doomed.pid, "SIGSEGV");
    assert.equal(await doomed.ended(), "SIGSEGV");
    assert.match(doomed.errors(), /Quillmere stopped on a fatal signal\. Where it was:\n(.*quillmere.*\n)+/);
  } finally {
    await doomed.stop();
    env2.cleanup();
  }
});

test("in headless Chromium: the rail, then add a server, create the vault, trust its key and connect", async () => {
  await serve.invoke("save_server", { draft: serverDraft("db", { groupName: " Data\u200Bbases ", favorite: true }) });
  const sshd = await startTestSshd();
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1200, height: 780 } });
    const problems = [];
    page.on("pageerror", (error) => problems.push(error.message));
    // Failed commands answer 400, which Chromium reports on the console; those are expected.
    page.on("console", (message) => {
      if (message.type() === "error" && !message.text().includes("status of 400")) problems.push(message.text());
    });
    // What the page sends: the token as a Bearer header on every call and on the event stream,
    // never a cookie.
    const sent = [];
    page.on("request", (request) => {
      const headers = request.headers();
      sent.push({ path: new URL(request.url()).pathname, authorization: headers.authorization, cookie: headers.cookie });
    });
    const response = await page.goto(serve.url);
    assert.match(response.headers()["content-security-policy"], /script-src 'self'/);
    await page.waitForSelector(".server-entry");
    assert.equal(new URL(page.url()).hash, "", "the token leaves the address bar");
    // The page comes as one bundled script and one stylesheet.
    const pageFiles = sent.map((request) => request.path).filter((file) => /\.(js|css)$/.test(file));
    assert.deepEqual(pageFiles.sort(), ["/app.css", "/app.js"]);
    // A reload finds the token again in this tab's session storage. The event stream opens at
    // start-up when a module already listens, or at the first listener otherwise.
    const streamed = page.waitForResponse((response) => new URL(response.url()).pathname === "/events");
    await page.reload();
    await page.waitForSelector(".server-entry");
    await page.evaluate(() => import("./app.js").then(({ modules }) => modules["js/bridge.js"].listen("transfer-progress", () => {})));
    assert.equal((await streamed).status(), 200, "the event stream opens with the token");
    const backend = sent.filter((request) => request.path.startsWith("/invoke/") || request.path === "/events");
    assert.ok(backend.length > 4);
    for (const request of backend) assert.equal(request.authorization, `Bearer ${serve.token}`, request.path);
    assert.ok(sent.every((request) => request.cookie === undefined), "no cookie is ever sent");
    const groups = await page.$$eval(".group-name", (nodes) => nodes.map((node) => node.textContent));
    assert.deepEqual(groups, ["Databases", "Ungrouped"], "group names are normalised; Ungrouped comes last");
    assert.equal(await page.textContent(".content-heading h1"), "Fleet overview");
    // Only the favourite is shown at first; its name does not resolve here, which its tile says.
    await page.waitForSelector(".fleet-tile.failed");
    assert.deepEqual(await page.$$eval(".fleet-tile-name", (nodes) => nodes.map((node) => node.textContent)), ["db"]);

    await page.click(".rail-footer [data-action=server-new]");
    await page.fill("#sf-name", "loopback");
    await page.fill("#sf-host", sshd.host);
    await page.fill("#sf-port", String(sshd.port));
    await page.fill("#sf-username", sshd.passwordUser);
    await page.fill("#sf-password", sshd.password);
    await page.click("[data-modal=server] button[type=submit]");
    await page.fill(".dialog-master [data-dialog-field=password]", "correct horse 1");
    await page.fill(".dialog-master [data-dialog-field=confirm]", "correct horse 1");
    await page.click(".dialog-master button[type=submit]");
    await page.click("[data-action=connect]");
    assert.equal(await page.textContent("[data-fingerprint=presented]"), sshd.fingerprint);
    await page.click(".dialog-hostUnknown button[type=submit]");
    await page.waitForSelector(".tab.active .status-dot.online");
    await page.waitForSelector(".overview .gauge");
    const titles = await page.$$eval(".card h2", (nodes) => nodes.map((node) => node.textContent));
    assert.deepEqual(titles, ["CPU load", "Memory", "System disk", "Uptime", "Machine profile", "Load per core", "Disks", "Network"]);
    await page.screenshot({ path: path.join(resultsDir, "browser-mode.png") });
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
    await sshd.stop();
  }
});

test("in headless Chromium: calls stalled on silent servers hold up neither each other nor other calls", { timeout: 60000 }, async () => {
  // Chromium opens at most six connections to one address; past a few calls in flight the page
  // takes its answers from the event stream instead.
  const env2 = isolatedEnv();
  const busy = await startServe(env2.env);
  const open = new Set();
  const silent = createServer((socket) => {
    open.add(socket);
    socket.on("close", () => open.delete(socket)).on("error", () => {});
    socket.resume();
  });
  silent.listen(0, "127.0.0.1");
  await once(silent, "listening");
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"] });
  try {
    const ids = [];
    for (let i = 0; i < 10; i++) {
      const saved = await busy.invoke("save_server", { draft: serverDraft(`silent-${i}`, { host: "127.0.0.1", port: silent.address().port }) });
      ids.push(saved.body.server.id);
    }
    // Two pages at once: each takes only its own replies from the streams they share.
    const replyIds = [];
    const pages = [await browser.newPage(), await browser.newPage()];
    for (const [index, each] of pages.entries()) {
      each.on("request", (request) => {
        const id = request.headers()["x-quillmere-reply"];
        if (id) replyIds.push([index, id]);
      });
      await each.goto(busy.url);
      await each.waitForSelector(".fleet-tile");
    }
    const [page, other] = pages;
    const outcome = await page.evaluate(async (serverIds) => {
      const { invoke } = (await import("./app.js")).modules["js/bridge.js"];
      const stalled = serverIds.map((serverId, i) =>
        invoke("get_dashboard", { serverId, operationId: `stalled-${i}` }).then(() => "answered", (error) => error?.message ?? String(error)),
      );
      await new Promise((resolve) => setTimeout(resolve, 300));
      const started = performance.now();
      const state = await invoke("get_state");
      const missing = await invoke("get_dashboard", { serverId: "no-such-server" }).catch((error) => error?.message ?? String(error));
      const took = performance.now() - started;
      // Cancelled, every stalled call answers, through whichever way it was sent.
      await Promise.all(serverIds.map((serverId, i) => invoke("cancel_operation", { operationId: `stalled-${i}` })));
      return { took, servers: state.servers.length, missing, stalled: await Promise.all(stalled) };
    }, ids);
    assert.ok(outcome.took < 2000, `two calls behind ten stalled ones took ${outcome.took} ms`);
    assert.equal(outcome.servers, 10);
    assert.match(outcome.missing, /./, "a failure comes back as the error, whichever way");
    assert.deepEqual(outcome.stalled, Array(10).fill("Operation cancelled"));
    // The other page's fleet loaded its ten tiles the same way meanwhile.
    await other.waitForFunction(() => document.querySelectorAll(".fleet-tile").length === 10);
    const fromEach = [0, 1].map((index) => replyIds.filter(([from]) => from === index).map(([, id]) => id));
    assert.ok(fromEach.every((ids) => ids.length > 0), "both pages took replies from the stream");
    const everyId = replyIds.map(([, id]) => id);
    assert.equal(new Set(everyId).size, everyId.length, "no reply id is used twice, by one page or by two");
    const badId = await fetch(`${busy.base}/invoke/get_state`, {
      method: "POST",
      headers: { Authorization: `Bearer ${busy.token}`, "X-Quillmere-Reply": "not an id!" },
      body: "{}",
    });
    assert.deepEqual([badId.status, await badId.text()], [400, "The reply id is not valid."]);
  } finally {
    await browser.close();
    await busy.stop();
    for (const socket of open) socket.destroy();
    silent.close();
    env2.cleanup();
  }
});
