// The container platform view in the real window (Xvfb, WebKitWebDriver) against a booted
// Debian 12 server with Docker: the view lists the server's containers, and a confirmed stop
// turns the card's badge to exited in place (the same card node, refreshed by id). The login may
// not use the Docker socket, so every command goes through sudo with the stored password.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { isolatedEnv, ensureDisplay, startWebDriver, resultsDir, connectBootedServer } from "./harness.mjs";
import { startTestServer } from "./test-server.mjs";

const MASTER = "correct horse 1";
let env;
let display;
let driver;
let server;
let session;

function onServer(command) {
  return execFileSync("ssh", [
    "-o", "BatchMode=yes", "-o", `UserKnownHostsFile=${server.knownHostsFile}`, "-i", server.clientKey,
    "-p", String(server.port), `root@${server.host}`, command,
  ], { encoding: "utf8" });
}

const card = (name) =>
  `[...document.querySelectorAll('.container-card')].find((node) => node.querySelector('[data-container-name]')?.textContent.trim() === '${name}')`;

before(async () => {
  env = isolatedEnv();
  server = await startTestServer("docker");
  onServer(
    "timeout 90 sh -c 'until docker image inspect busybox:latest >/dev/null 2>&1; do sleep 0.2; done'" +
      " && docker run -d --name qm-e2e-web busybox:latest sleep 3600 >/dev/null" +
      " && docker run -d --name qm-e2e-other busybox:latest sleep 3600 >/dev/null",
  );
  display = await ensureDisplay();
  driver = await startWebDriver({ ...env.env, DISPLAY: display.display });
  session = await driver.newSession();
  await session.waitFor("return document.querySelector('#app')?.getAttribute('aria-busy') === 'false'", "the page to start");
  await connectBootedServer(session, server, "qm-sudo-pw", MASTER);
});

after(async () => {
  await session?.close();
  await driver?.stop();
  await display?.stop();
  await server?.stop();
  env?.cleanup();
});

test("the container view lists the server's containers and a confirmed stop changes the badge", async () => {
  await session.click("[data-view=docker]");
  await session.waitFor(`return ${card("qm-e2e-web")} !== undefined && ${card("qm-e2e-other")} !== undefined`, "the containers", 60000);
  assert.equal(await session.execute(`return ${card("qm-e2e-web")}.querySelector('[data-state-badge]').textContent.trim()`), "running");
  assert.match(await session.execute("return document.querySelector('.docker-summary').textContent"), /docker[^]*Containers: \d+ loaded/);

  await session.execute(`window.__card = ${card("qm-e2e-web")}; window.__card.querySelector('[data-docker-action=stop]').click();`);
  await session.waitFor("return document.querySelector('.dialog-confirm') !== null", "the confirmation");
  assert.match(await session.execute("return document.querySelector('.dialog-confirm .dialog-text').textContent"), /^Run stop on [0-9a-f]{12}\?$/);
  await session.click(".dialog-confirm button[type=submit]");
  await session.waitFor(
    `return ${card("qm-e2e-web")}?.querySelector('[data-state-badge]').textContent.trim() === 'exited'`,
    "the exited badge",
    60000,
  );
  assert.equal(await session.execute(`return window.__card === ${card("qm-e2e-web")}`), true, "the card was updated in place");
  assert.equal(onServer("docker inspect --format '{{.State.Status}}' qm-e2e-web").trim(), "exited");
  await session.screenshot(path.join(resultsDir, "window", "containers.png"));
});

test("a container's Logs button opens the log viewer below the cards, which loads and follows it", async () => {
  onServer("docker run -d --name qm-e2e-talk busybox:latest sh -c 'i=0; while :; do i=$((i + 1)); echo \"talk $i\"; sleep 1; done' >/dev/null");
  await session.click("[data-action=docker-section][data-section=containers]");
  await session.waitFor(`return ${card("qm-e2e-talk")} !== undefined`, "the talking container", 60000);
  await session.execute(`${card("qm-e2e-talk")}.querySelector('[data-action=docker-logs]').click()`);
  const panel = "document.querySelector('[data-docker-logs]')";
  const talk = `Math.max(0, ...[...${panel}.querySelectorAll('.log-line')].map((line) => Number(/talk (\\d+)/.exec(line.textContent)?.[1] ?? 0)))`;
  await session.waitFor(`return ${panel}?.querySelector('[data-log-status]').textContent === 'Ready' && ${talk} >= 2`, "the container's lines", 60000);
  assert.match(await session.execute(`return ${panel}.querySelector('[data-log-heading]').textContent`), /^Container output · qm-e2e-talk$/);
  const loaded = await session.execute(`return ${talk}`);
  await session.click("[data-docker-logs] [data-log-follow]");
  await session.waitFor(`return ${panel}.querySelector('[data-log-status]').textContent === 'Live' && ${talk} >= ${loaded + 2}`, "followed lines", 60000);
  // The five-second refresh of the cards goes on without touching the panel.
  await session.execute(`window.__panel = ${panel}`);
  await session.waitFor(`return ${talk} >= ${loaded + 7}`, "more lines across a refresh of the cards", 60000);
  assert.equal(await session.execute(`return window.__panel === ${panel}`), true);
  await session.click("[data-docker-logs] [data-action=docker-logs-close]");
  await session.waitFor(`return ${panel} === null`, "the closed panel");
  await waitForNoLogsProcess();
});

// Closing the panel ends the remote `docker logs --follow`.
async function waitForNoLogsProcess() {
  const deadline = Date.now() + 20000;
  for (;;) {
    const left = onServer("pgrep -af '[d]ocker logs --follow' || true").trim();
    if (!left) return;
    if (Date.now() > deadline) assert.fail(`docker logs still runs on the server: ${left}`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}
