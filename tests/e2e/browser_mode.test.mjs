// Browser mode: the HTTP protocol, its refusals, and the page in headless Chromium.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { request } from "node:http";
import path from "node:path";
import { chromium } from "playwright-core";
import { isolatedEnv, startServe, serverDraft, resultsDir } from "./harness.mjs";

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

test("the page lists the saved profiles in headless Chromium", async () => {
  await serve.invoke("save_server", { draft: serverDraft("db", { groupName: "Databases", favorite: true }) });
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
    const page = await browser.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(error.message));
    page.on("console", (message) => message.type() === "error" && problems.push(message.text()));
    const response = await page.goto(serve.url);
    assert.equal(new URL(page.url()).search, "", "the token leaves the address bar");
    assert.match(response.headers()["content-security-policy"], /script-src 'self'/);
    await page.waitForSelector(".server-list");
    const names = await page.$$eval(".server-name", (nodes) => nodes.map((n) => n.textContent));
    assert.deepEqual(names, ["db", "web"], "favourites first, then by name");
    assert.equal(await page.textContent(".count"), "2 servers");
    await page.screenshot({ path: path.join(resultsDir, "browser-mode.png") });
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
  }
});
