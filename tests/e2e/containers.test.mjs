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
