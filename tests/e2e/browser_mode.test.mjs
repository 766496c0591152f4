// Browser mode: the HTTP protocol, its refusals, and the page in headless Chromium.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { request } from "node:http";
import path from "node:path";
import { chromium } from "playwright-core";
import { isolatedEnv, startServe, serverDraft, resultsDir, startTestSshd } from "./harness.mjs";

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
  assert.match(serve.output(), /^Quillmere is serving on http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}\n$/);
  const empty = await serve.invoke("get_state");
  assert.equal(empty.status, 200);
  assert.deepEqual(empty.body, { version: 1, servers: [], sshKeys: [], sshConfigEntries: [] });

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
    { name: "page without the token", headers: { Host: host }, method: "GET", urlPath: "/", status: 401 },
  ];
  for (const c of cases) {
    const response = await rawRequest({ method: c.method, urlPath: c.urlPath, headers: c.headers });
    assert.equal(response.status, c.status, c.name);
  }
  const sameOrigin = await rawRequest({
    headers: { ...bearer, Host: host, Origin: `http://127.0.0.1:${serve.port}` },
  });
  assert.equal(sameOrigin.status, 200);
});

test("the token link sets a strict cookie and leaves the address", async () => {
  const response = await rawRequest({
    method: "GET",
    urlPath: `/?token=${serve.token}`,
    headers: { Host: `127.0.0.1:${serve.port}` },
    body: "",
  });
  assert.equal(response.status, 303);
  assert.equal(response.headers.location, "/");
  assert.match(response.headers["set-cookie"][0], /^quillmere-token=[0-9a-f]{64}; Path=\/; HttpOnly; SameSite=Strict$/);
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
    const response = await page.goto(serve.url);
    assert.equal(new URL(page.url()).search, "", "the token leaves the address bar");
    assert.match(response.headers()["content-security-policy"], /script-src 'self'/);
    await page.waitForSelector(".server-entry");
    const groups = await page.$$eval(".group-name", (nodes) => nodes.map((node) => node.textContent));
    assert.deepEqual(groups, ["Databases", "Ungrouped"], "group names are normalised; Ungrouped comes last");
    assert.equal(await page.textContent(".hero h1"), "Choose a server");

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
