// The container platform view in the real window (Xvfb, WebKitWebDriver) against one booted
// Debian 12 server with Docker, shared by every case: the view lists the server's containers, a
// confirmed stop turns the card's badge to exited in place (the same card node, refreshed by id),
// the inspect modal shows the runtime's JSON and copies it, the create modal starts a container
// with a published port, a pull shows the banner until it is cancelled and otherwise puts what the
// runtime said in the results panel (from a registry that fails and from one on the server that
// serves an image), the shell button opens a terminal inside the container, and a Compose project
// goes up and down from its card. The login may not use the Docker socket, so the listing and
// actions go through sudo with the stored password; a container shell cannot use that password
// and needs passwordless sudo, which the shell case grants for its own length.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { isolatedEnv, ensureDisplay, startWebDriver, resultsDir, connectBootedServer } from "./harness.mjs";
import { startTestServer } from "./test-server.mjs";
import { waitForScreen, typeKeys } from "./terminal-screen.mjs";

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

const containerId = (name) => onServer(`docker inspect --format '{{.Id}}' ${name}`).trim();
const text = (session, selector) => session.execute(`return document.querySelector(${JSON.stringify(selector)})?.textContent.trim() ?? null`);
const toast = (session, message) =>
  session.waitFor(`return document.querySelector('.toast')?.textContent.trim() === ${JSON.stringify(message)}`, `the toast ${message}`);

const card = (name) =>
  `[...document.querySelectorAll('.container-card')].find((node) => node.querySelector('[data-container-name]')?.textContent.trim() === '${name}')`;

// The container view's runtime resources with the containers section shown, whatever the case
// before left on screen.
async function showContainers() {
  await session.click("[data-view=docker]");
  await session.waitFor("return document.querySelector('[data-action=docker-tab][data-tab=runtime]') !== null", "the platform tabs", 60000);
  await session.click("[data-action=docker-tab][data-tab=runtime]");
  await session.waitFor("return document.querySelector('[data-action=docker-section][data-section=containers]') !== null", "the sections");
  await session.click("[data-action=docker-section][data-section=containers]");
  await session.waitFor(`return ${card("qm-e2e-other")} !== undefined`, "the containers", 60000);
}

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
  // A shell needs a running container: the stopped one's button is disabled.
  assert.equal(await session.execute(`return ${card("qm-e2e-web")}.querySelector('[data-action=docker-shell]').disabled`), true);
  assert.equal(await session.execute(`return ${card("qm-e2e-other")}.querySelector('[data-action=docker-shell]').disabled`), false);
  await session.screenshot(path.join(resultsDir, "window", "containers.png"));
});

test("the inspect modal shows the runtime's JSON and Copy JSON puts it on the clipboard", async () => {
  const id = containerId("qm-e2e-other");
  await showContainers();
  await session.execute(`${card("qm-e2e-other")}.querySelector('[data-action=docker-inspect]').click()`);
  await session.waitFor("return document.querySelector('#docker-inspect-title') !== null", "the inspect modal");
  assert.equal(await text(session, "#docker-inspect-title"), "Resource inspect");
  await session.waitFor("return document.querySelector('[data-inspect-text]')?.textContent.trim().startsWith('[')", "the JSON", 30000);
  const shown = await text(session, "[data-inspect-text]");
  const parsed = JSON.parse(shown);
  assert.equal(parsed[0].Id, id);
  assert.equal(parsed[0].Name, "/qm-e2e-other");

  await session.click("[data-action=docker-inspect-copy]");
  await toast(session, "Copied the JSON");
  const copied = await session.executeAsync(`const done = arguments[0];
    window.webkit.messageHandlers.quillmere.postMessage({ window: "readClipboard" }).then((reply) => done(JSON.parse(reply).value));`);
  assert.equal(copied.trim(), shown);
  await session.screenshot(path.join(resultsDir, "window", "containers-inspect.png"));
  await session.click(".modal-footer [data-action=docker-inspect-close]");
  await session.waitFor("return document.querySelector('#docker-inspect-title') === null", "the modal to close");
});

test("the create modal starts a container with a published port that then appears in the list", async () => {
  await showContainers();
  await session.click("[data-action=docker-create-open]");
  await session.waitFor("return document.querySelector('[data-docker-create-form]') !== null", "the create modal");
  assert.equal(await text(session, "#docker-create-title"), "Create container");
  // An image is required before anything is sent.
  await session.click("[data-action=docker-create-submit]");
  await session.waitFor("return document.querySelector('[data-docker-create-form] .form-error')?.textContent === 'Enter a Docker image'", "the missing image");

  await session.type("[data-docker-create-form] [name=image]", "busybox:latest");
  await session.type("[data-docker-create-form] [name=name]", "qm-e2e-created");
  await session.type("[data-docker-create-form] [name=command]", "sleep 3600");
  await session.type("[data-docker-create-form] [name=ports]", "18080:80");
  await session.type("[data-docker-create-form] [name=environment]", "QM_GREETING=hello there");
  await session.execute("const select = document.querySelector('[data-docker-create-form] [name=restartPolicy]'); select.value = 'unless-stopped'; select.dispatchEvent(new Event('change', { bubbles: true }));");
  await session.click("[data-action=docker-create-submit]");
  await session.waitFor("return document.querySelector('[data-docker-create-form]') === null", "the modal to close", 60000);
  await session.waitFor(`return ${card("qm-e2e-created")}?.querySelector('[data-state-badge]').textContent.trim() === 'running'`, "the new card", 60000);
  assert.match(await session.execute(`return ${card("qm-e2e-created")}.textContent`), /18080->80\/tcp/);

  const inspected = (format) => JSON.parse(onServer(`docker inspect --format '{{json ${format}}}' qm-e2e-created`));
  assert.equal(inspected(".HostConfig.PortBindings")["80/tcp"][0].HostPort, "18080");
  assert.equal(inspected(".HostConfig.RestartPolicy.Name"), "unless-stopped");
  assert.ok(inspected(".Config.Env").includes("QM_GREETING=hello there"));
});

test("a pull shows the banner with Cancel, and a finished pull's output goes to the results panel", async () => {
  // A registry on the server that accepts connections and never answers keeps the pull running.
  await showContainers();
  onServer("docker run -d --name qm-e2e-silent --network host busybox:latest nc -ll -p 5000 -e sleep 600 >/dev/null");
  await session.click("[data-action=docker-pull]");
  await session.waitFor("return document.querySelector('.dialog-prompt') !== null", "the pull prompt");
  assert.equal(await session.execute("return document.querySelector('.dialog-prompt [data-dialog-field]').value"), "nginx:latest");
  await session.type(".dialog-prompt [data-dialog-field]", "127.0.0.1:5000/qm/silent:1");
  await session.click(".dialog-prompt button[type=submit]");
  await session.waitFor("return document.querySelector('.banner')?.textContent.includes('Pulling the image on the server…')", "the pull banner", 30000);
  assert.match(await session.execute("return document.querySelector('[data-docker-head]').textContent"), /Pull image/);
  // The runtime's pull is under way on the server ([p] keeps this shell's own command line out).
  onServer("timeout 60 sh -c 'until pgrep -f \"docker [p]ull 127.0.0.1:5000\" >/dev/null; do sleep 0.2; done'");
  assert.equal(await session.execute("return document.querySelector('.banner')?.textContent.includes('Pulling the image on the server…')"), true);
  await session.screenshot(path.join(resultsDir, "window", "containers-pull.png"));
  await session.click(".banner [data-action=cancel-operation]");
  await session.waitFor("return document.querySelector('.banner') === null", "the banner to go");
  // A cancelled pull reports nothing.
  assert.equal(await session.execute("return document.querySelector('[data-results-panel]')"), null);
  onServer("docker rm -f qm-e2e-silent >/dev/null");

  // A registry that cannot be reached: the pull ends with the runtime's own words.
  await session.click("[data-action=docker-pull]");
  await session.waitFor("return document.querySelector('.dialog-prompt') !== null", "the pull prompt");
  await session.type(".dialog-prompt [data-dialog-field]", "qm-registry.invalid/none:1");
  await session.click(".dialog-prompt button[type=submit]");
  await session.waitFor("return document.querySelector('[data-results-panel]') !== null", "the results panel", 60000);
  assert.equal(await text(session, "[data-results-panel] .result-name"), "Pull qm-registry.invalid/none:1");
  assert.equal(await text(session, "[data-results-panel] .result-badge"), "failed");
  assert.match(await text(session, "[data-results-panel] .result-text"), /qm-registry\.invalid/);

  // A registry on the server (a shell script behind busybox nc) that serves one image: the pull
  // succeeds and its output is the runtime's own report.
  onServer(`set -e; d=/srv/qm-e2e-registry; rm -rf $d; mkdir -p $d/layer $d/www/v2/qm/pulled/manifests $d/www/v2/qm/pulled/blobs
    echo pulled-by-quillmere >$d/layer/greeting.txt; tar -C $d/layer -cf $d/layer.tar greeting.txt; gzip -n -c $d/layer.tar >$d/layer.tar.gz
    diff=$(sha256sum $d/layer.tar | cut -d' ' -f1); layer=$(sha256sum $d/layer.tar.gz | cut -d' ' -f1); layersize=$(stat -c %s $d/layer.tar.gz)
    printf '{"architecture":"%s","os":"linux","config":{},"rootfs":{"type":"layers","diff_ids":["sha256:%s"]}}' "$(dpkg --print-architecture)" "$diff" >$d/config.json
    config=$(sha256sum $d/config.json | cut -d' ' -f1); configsize=$(stat -c %s $d/config.json)
    cp $d/layer.tar.gz "$d/www/v2/qm/pulled/blobs/sha256:$layer"; cp $d/config.json "$d/www/v2/qm/pulled/blobs/sha256:$config"
    printf '{"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json","config":{"mediaType":"application/vnd.docker.container.image.v1+json","size":%s,"digest":"sha256:%s"},"layers":[{"mediaType":"application/vnd.docker.image.rootfs.diff.tar.gzip","size":%s,"digest":"sha256:%s"}]}' "$configsize" "$config" "$layersize" "$layer" >$d/www/v2/qm/pulled/manifests/v1.json
    cp $d/www/v2/qm/pulled/manifests/v1.json "$d/www/v2/qm/pulled/manifests/sha256:$(sha256sum $d/www/v2/qm/pulled/manifests/v1.json | cut -d' ' -f1)"
    cat >$d/serve.sh <<'SERVE'
#!/bin/sh
# One HTTP request on standard input and output: the registry's files with the content type the
# runtime wants for each kind.
cr=$(printf '\\r')
read -r method path _
while read -r header; do case "$header" in "$cr" | "") break ;; esac; done
case "$path" in
  /v2/) file=/registry/empty.json type=application/json ;;
  /v2/qm/pulled/manifests/*) file="/registry/www/v2/qm/pulled/manifests/\${path##*/}" type=application/vnd.docker.distribution.manifest.v2+json ;;
  /v2/qm/pulled/blobs/*) file="/registry/www/v2/qm/pulled/blobs/\${path##*/}" type=application/octet-stream ;;
  *) file= type= ;;
esac
if [ -n "$file" ] && [ -f "$file" ]; then
  printf 'HTTP/1.0 200 OK\\r\\nContent-Type: %s\\r\\nContent-Length: %s\\r\\nDocker-Distribution-API-Version: registry/2.0\\r\\n\\r\\n' "$type" "$(wc -c <"$file")"
  [ "$method" = HEAD ] || cat "$file"
else
  printf 'HTTP/1.0 404 Not Found\\r\\nContent-Type: application/json\\r\\nContent-Length: 2\\r\\n\\r\\n{}'
fi
SERVE
    chmod 0755 $d/serve.sh; echo '{}' >$d/empty.json
    docker run -d --name qm-e2e-registry --network host -v $d:/registry:ro busybox:latest nc -ll -p 5001 -e /registry/serve.sh >/dev/null`);
  try {
    await session.click("[data-action=docker-pull]");
    await session.waitFor("return document.querySelector('.dialog-prompt') !== null", "the pull prompt");
    await session.type(".dialog-prompt [data-dialog-field]", "127.0.0.1:5001/qm/pulled:v1.json");
    await session.click(".dialog-prompt button[type=submit]");
    await session.waitFor(
      "return document.querySelector('[data-results-panel] .result-name')?.textContent === 'Pull 127.0.0.1:5001/qm/pulled:v1.json'",
      "the finished pull",
      120000,
    );
    const said = await text(session, "[data-results-panel] .result-text");
    assert.equal(await text(session, "[data-results-panel] .result-badge"), "done", said);
    assert.match(await text(session, "[data-results-panel] .result-text"), /Downloaded newer image for 127\.0\.0\.1:5001\/qm\/pulled:v1\.json/);
    // The server now holds the image, with the layer the registry served.
    assert.equal(
      onServer("docker image inspect --format '{{index .RootFS.Layers 0}}' 127.0.0.1:5001/qm/pulled:v1.json").trim(),
      `sha256:${onServer("sha256sum /srv/qm-e2e-registry/layer.tar").split(" ")[0]}`,
    );
  } finally {
    onServer("docker rm -f qm-e2e-registry >/dev/null");
  }
});

test("the shell button opens a terminal inside the container", async () => {
  const id = containerId("qm-e2e-other");
  await showContainers();
  const shell = `${card("qm-e2e-other")}.querySelector('[data-action=docker-shell]').click()`;

  // The stored sudo password is never used for a shell: without socket access or passwordless
  // sudo the view says what to do instead.
  await session.execute(shell);
  await session.waitFor("return document.querySelector('[data-docker-notice] .inline-error') !== null", "the refusal", 60000);
  assert.equal(
    await text(session, "[data-docker-notice] .inline-error"),
    "Container Exec requires direct access to the Docker/Podman socket or passwordless sudo. Add the SSH user to the runtime's group, enable rootless Podman, or use the server terminal with sudo.",
  );

  onServer("echo 'qm-sudo-pw ALL=(ALL) NOPASSWD: ALL' >/etc/sudoers.d/qm-e2e-shell && chmod 0440 /etc/sudoers.d/qm-e2e-shell");
  try {
    await session.execute(shell);
    await session.waitFor(
      "return document.querySelector('[data-terminal-status]')?.textContent.includes('Container exec · xterm')",
      "the container shell",
      60000,
    );
    assert.equal(await text(session, ".terminal-tab.current [data-terminal=select]"), `/bin/sh · ${id.slice(0, 12)}`);
    await session.click(".terminal-screen .xterm");
    await waitForScreen(session, (screen) => screen.text.split("\n").some((line) => line.startsWith("/ # ")), "the shell's prompt");
    await typeKeys(session, "hostname\n");
    await waitForScreen(session, (screen) => screen.text.split("\n").some((line) => line.trim() === id.slice(0, 12)), "the container's host name");
    await session.screenshot(path.join(resultsDir, "window", "containers-shell.png"));
    // The shell runs inside the container: the busybox image has no /etc/debian_version.
    await typeKeys(session, "test -e /etc/debian_version || echo no-debian-here\n");
    await waitForScreen(session, (screen) => screen.text.split("\n").some((line) => line.trim() === "no-debian-here"), "the container's file system");
  } catch (error) {
    await session.screenshot(path.join(resultsDir, "window", "containers-shell-failed.png")).catch(() => {});
    throw error;
  } finally {
    onServer("rm -f /etc/sudoers.d/qm-e2e-shell");
  }
});

test("a Compose project written on the server goes up and down from its card", async () => {
  const file = "/srv/qm-e2e-shop/compose.yml";
  onServer(`mkdir -p /srv/qm-e2e-shop && printf '%s\\n' 'services:' '  web:' '    image: busybox:latest' '    command: sleep 3600' >${file}`);
  const project = "document.querySelector('[data-compose-path=\"/srv/qm-e2e-shop/compose.yml\"]')";
  const running = () => onServer("docker ps -q --filter label=com.docker.compose.project=qm-e2e-shop").trim().split("\n").filter(Boolean);
  await showContainers();
  await session.click("[data-action=docker-tab][data-tab=compose]");
  await session.waitFor(`return ${project} !== null`, "the project card", 120000);
  assert.equal(await session.execute(`return ${project}.querySelector('strong').textContent.trim()`), "qm-e2e-shop");
  assert.match(await session.execute(`return ${project}.textContent`), /\bweb\b/);

  await session.execute(`${project}.querySelector('[data-compose-action=up]').click()`);
  await session.waitFor("return document.querySelector('[data-results-panel] .result-name')?.textContent === 'qm-e2e-shop · up'", "the up result", 120000);
  assert.equal(await text(session, "[data-results-panel] .result-badge"), "done");
  assert.equal(running().length, 1);
  await session.screenshot(path.join(resultsDir, "window", "containers-compose.png"));

  await session.waitFor(`return ${project}?.querySelector('[data-compose-action=down]') != null && !document.querySelector('.banner')`, "the reloaded card", 120000);
  await session.execute(`${project}.querySelector('[data-compose-action=down]').click()`);
  await session.waitFor("return document.querySelector('.dialog-confirm') !== null", "the confirmation");
  assert.equal(await text(session, ".dialog-confirm .dialog-text"), "down qm-e2e-shop?");
  await session.click(".dialog-confirm button[type=submit]");
  await session.waitFor("return document.querySelector('[data-results-panel] .result-name')?.textContent === 'qm-e2e-shop · down'", "the down result", 120000);
  assert.equal(await text(session, "[data-results-panel] .result-badge"), "done");
  assert.deepEqual(running(), []);
});

test("a container's Logs button opens the log viewer below the cards, which loads and follows it", async () => {
  onServer("docker run -d --name qm-e2e-talk busybox:latest sh -c 'i=0; while :; do i=$((i + 1)); echo \"talk $i\"; sleep 1; done' >/dev/null");
  await showContainers();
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
