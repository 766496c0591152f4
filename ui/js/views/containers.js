// The container platform: the runtime's containers, images, volumes and networks (get_docker, a
// section at a time with "Load more"), their actions, inspection, logs, image pulls and new
// containers, and shells inside running containers (container_exec, then a terminal tab running
// the command it returns); and the server's Compose projects (get_compose_projects,
// compose_action) with a results panel. Container cards are keyed by id and updated in place by
// updateRows, so the meters move on every refresh without the list being rebuilt.
import { state, currentServer, currentCapabilities, currentTab } from "../state.js";
import { html, when } from "../dom.js";
import { icon } from "../icons.js";
import { updateRows } from "../rows.js";
import { invoke, copyText } from "../bridge.js";
import { call, errorText, isCancellation } from "../invoker.js";
import { confirmDialog, promptDialog } from "../dialogs.js";
import { markChanged, requestFocus } from "../scheduler.js";
import { showToast } from "../workspace.js";
import { formatPercent } from "../format.js";
import { viewModule } from "./registry.js";
import { createLogViewer } from "../log-viewer.js";

export const subtitle = "Containers, images, volumes, networks and Compose projects on this server.";
export const ownsLoading = true;

const PAGE = 60;
const REFRESH_MS = 5000;
const SECTIONS = [
  ["containers", "Containers"],
  ["images", "Images"],
  ["volumes", "Volumes"],
  ["networks", "Networks"],
];
// Removals ask first, and so does stop, which takes a running service away.
const CONFIRMED = new Set(["stop", "rm", "rmi", "volume-rm", "network-rm"]);
const RESTART_POLICIES = [
  ["no", "No restart"],
  ["unless-stopped", "Unless stopped"],
  ["always", "Always"],
  ["on-failure", "On failure"],
];

let view = null; // {host, cards, timer, drawn}

// The platform's data for the shown server: {serverId, tab, section, runtime, sections, compose,
// inspect, logs, results, create, error}.
function platform(server = currentServer()) {
  const entry = state.cache.docker;
  if (entry && entry.serverId === server?.id) return entry;
  state.cache.docker = {
    serverId: server?.id,
    tab: "runtime",
    section: "containers",
    runtime: "",
    sections: {},
    compose: null,
    inspect: null,
    logs: null,
    results: null,
    create: null,
    error: "",
  };
  return state.cache.docker;
}

const noRuntime = () => {
  const caps = currentCapabilities();
  return caps ? !caps.docker && !caps.podman : false;
};

// --- Pure rules ----------------------------------------------------------------------------------

export const isRunning = (container) => container.state === "running" || container.state === "paused";
export const containerLabel = (container) => container.name || container.id.slice(0, 12);
export const sectionItems = (page, section) => page?.[section] ?? [];

// "{} loaded" with "+" when more exist, "—" before the first load.
export function loadedText(entry) {
  if (!entry) return "—";
  return `${entry.items.length}${entry.hasMore ? "+" : ""} loaded`;
}

// The page's create form as docker_create's input: list fields split at line breaks, trimmed,
// empty lines dropped; empty optional fields left out.
export function createInput(form) {
  const lines = (text) => (text ?? "").split(/\r?\n/).map((line) => line.trim()).filter(Boolean);
  const input = { image: (form.image ?? "").trim(), detached: Boolean(form.detached), removeOnExit: Boolean(form.removeOnExit) };
  for (const key of ["name", "command", "restartPolicy", "memoryLimit", "cpuLimit"]) {
    const value = (form[key] ?? "").trim();
    if (value) input[key] = value;
  }
  for (const key of ["ports", "environment", "volumes", "networks"]) {
    const values = lines(form[key]);
    if (values.length) input[key] = values;
  }
  return input;
}

// Why a shell cannot be opened in `container` from a page loaded with `runtime`, or null when it
// can: the runtime must be known, and only a running container (not a paused one) takes an exec.
export function shellRefusal(runtime, container) {
  if (runtime !== "docker" && runtime !== "podman") return "Could not determine the container runtime. Refresh the Containers view and try again.";
  if (container?.state !== "running") return "Start the container before opening an exec shell.";
  return null;
}

// A container shell's terminal tab: the shell, then the container's short id.
export const shellTitle = (shell, containerId) => `${shell} · ${containerId.slice(0, 12)}`;

// Whether an exec error says the service's containers are down.
export const saysNotRunning = (text) => /(service|container)[\s\S]*not running/i.test(text);

// --- Loading -------------------------------------------------------------------------------------

async function loadSection(server, section, limit, quiet = false) {
  const entry = platform(server);
  const args = { serverId: server.id, section, offset: 0, limit };
  const page = quiet ? await invoke("get_docker", args) : await call("get_docker", args);
  if (platform(server) !== entry) return;
  entry.runtime = page.runtime;
  entry.sections[section] = { items: page[section], hasMore: page.hasMore, limit };
  markChanged();
}

async function loadCompose(server) {
  const entry = platform(server);
  const projects = await call("get_compose_projects", { serverId: server.id });
  if (platform(server) !== entry) return;
  entry.compose = projects;
  markChanged();
}

export function hasData({ server }) {
  const entry = platform(server);
  return entry.tab === "compose" ? Boolean(entry.compose) : Boolean(entry.sections[entry.section]);
}

export async function load({ server }, isCurrent) {
  if (noRuntime()) return;
  const entry = platform(server);
  try {
    if (entry.tab === "compose") await loadCompose(server);
    else {
      const shown = entry.sections[entry.section]?.items.length ?? 0;
      await loadSection(server, entry.section, Math.max(PAGE, shown));
    }
    if (isCurrent()) entry.error = "";
  } catch (error) {
    if (!isCancellation(error) && isCurrent()) entry.error = errorText(error);
    markChanged();
  }
}

async function reloadShown() {
  const server = currentServer();
  if (!server) return;
  await load({ server }, () => currentServer()?.id === server.id);
}

// --- Drawing -------------------------------------------------------------------------------------

function meter(label, percent) {
  const known = typeof percent === "number";
  const value = known ? Math.max(0, Math.min(100, percent)) : 0;
  return html`<span class="container-meter"><span class="meter-label">${label}</span>
    <span class="bar ${value >= 90 ? "critical" : value >= 70 ? "warning" : ""}" role="presentation"><span class="bar-fill" style="width: ${value.toFixed(1)}%"></span></span>
    <span class="meter-value">${known ? formatPercent(percent) : "—"}</span></span>`;
}

function actionButton(action, label, target, extra = "", disabled = false) {
  return html`<button type="button" class="button small ${extra}" data-action="docker-action" data-docker-action="${action}"
    data-target="${target}" ${disabled ? "disabled" : ""}>${label}</button>`;
}

// One container card; its children are the cells updateRows patches.
function containerCard(container) {
  const running = isRunning(container);
  const label = containerLabel(container);
  return html`<div class="card container-card" data-container-id="${container.id}">
    <div class="container-head"><span class="status-chip ${running ? "good" : "idle"}" data-state-badge>${container.state || "unknown"}</span>
      <strong class="mono" data-container-name>${label}</strong></div>
    <div class="muted mono">${container.image}</div>
    <div class="container-meters">${meter("CPU", container.cpuPercent)}${meter("Memory", container.memoryPercent)}</div>
    <div class="muted">${container.ports || "No published ports"} · ${container.status}</div>
    <div class="row-buttons">
      ${running
        ? html`${actionButton("restart", "Restart", container.id)}${actionButton("stop", "Stop", container.id)}${container.state === "paused"
            ? actionButton("unpause", "Unpause", container.id)
            : actionButton("pause", "Pause", container.id)}`
        : actionButton("start", "Start", container.id)}
      <button type="button" class="button small subtle" data-action="docker-logs" data-target="${container.id}" data-label="${label}">Logs</button>
      <button type="button" class="button small subtle" data-action="docker-shell" data-target="${container.id}"
        ${container.state === "running" ? "" : "disabled"}>${icon("terminal")} Shell</button>
      <button type="button" class="button small subtle" data-action="docker-inspect" data-target="${container.id}" data-kind="container">Inspect</button>
      ${actionButton("rm", "Remove", container.id, "danger-outline")}
    </div>
  </div>`;
}

function resourceTable(section, items) {
  const spec = {
    images: { kind: "image", heads: ["Repository", "Tag", "Size", "Created", "Id"], cells: (i) => [i.repository, i.tag, i.size, i.created, i.id.slice(0, 19)], target: (i) => i.id, remove: "rmi" },
    volumes: { kind: "volume", heads: ["Name", "Driver"], cells: (v) => [v.name, v.driver], target: (v) => v.name, remove: "volume-rm" },
    networks: { kind: "network", heads: ["Name", "Driver", "Scope", "Id"], cells: (n) => [n.name, n.driver, n.scope, n.id.slice(0, 12)], target: (n) => n.name, remove: "network-rm" },
  }[section];
  if (!items.length) return html`<p class="table-empty">Nothing is listed in this section.</p>`;
  return html`<table class="data-table docker-table"><thead><tr>${spec.heads.map((head) => html`<th>${head}</th>`)}<th></th></tr></thead>
    <tbody>${items.map((item) => html`<tr>${spec.cells(item).map((cell) => html`<td class="mono">${cell}</td>`)}
      <td class="row-actions"><div class="row-buttons">
        <button type="button" class="button small subtle" data-action="docker-inspect" data-target="${spec.target(item)}" data-kind="${spec.kind}">Inspect</button>
        ${actionButton(spec.remove, "Remove", spec.target(item), "danger-outline")}
      </div></td></tr>`)}</tbody></table>`;
}

function runtimeHead(entry) {
  return html`<div class="docker-summary"><span><strong>${entry.runtime || "Runtime"}</strong></span>
      ${SECTIONS.map(([id, label]) => html`<span class="muted">${label}: ${loadedText(entry.sections[id])}</span>`)}
    </div>
    <div class="table-toolbar">
      <div class="segmented" role="tablist" aria-label="Runtime sections">
        ${SECTIONS.map(([id, label]) => html`<button type="button" role="tab" class="segment-button ${when(entry.section === id, "active")}"
          aria-selected="${entry.section === id}" data-action="docker-section" data-section="${id}">${label}</button>`)}
      </div>
      <button type="button" class="button small" data-action="docker-pull">${icon("download")} Pull image</button>
      <button type="button" class="button small primary" data-action="docker-create-open">Create container</button>
      ${when(entry.section === "volumes", html`<button type="button" class="button small" data-action="docker-resource-create" data-kind="volume">Create volume</button>`)}
      ${when(entry.section === "networks", html`<button type="button" class="button small" data-action="docker-resource-create" data-kind="network">Create network</button>`)}
    </div>`;
}

function composeBody(entry) {
  if (!entry.compose) return html`<p class="table-empty">Loading Compose projects…</p>`;
  if (!entry.compose.length) return html`<p class="table-empty">No Compose projects were found in the home folder, /opt, /srv or /var/www.</p>`;
  const buttons = [
    ["up", "Up"],
    ["down", "Down"],
    ["restart", "Restart"],
    ["pull", "Pull"],
    ["rebuild", "Rebuild"],
    ["logs", "Logs"],
    ["exec", "Exec"],
    ["scale", "Scale"],
  ];
  return html`<div class="compose-projects">${entry.compose.map((project, index) => html`<div class="card compose-card" data-compose-path="${project.path}">
    <div class="container-head"><strong>${project.name}</strong><span class="status-chip ${project.running ? "good" : "idle"}">${project.running} running</span></div>
    <div class="muted mono">${project.path}</div>
    <div class="muted">${project.services.join(", ")}</div>
    ${when(project.topology.length, html`<div class="muted">${project.topology.join(" · ")}</div>`)}
    <div class="row-buttons">${buttons.map(([action, label]) => html`<button type="button" class="button small ${when(action === "down", "danger-outline")}"
      data-action="compose-action" data-compose-action="${action}" data-index="${index}" ${action === "exec" && !project.running ? "disabled" : ""}>${label}</button>`)}</div>
  </div>`)}</div>`;
}

const PANEL_LINES = 300;

// The embedded log viewer of a container or a Compose project (entry.logs is its target). It is
// created when the target changes and otherwise left alone, so following goes on across renders.
function showLogsPanel(entry) {
  const target = entry.logs;
  const key = target ? JSON.stringify(target) : "";
  if (view.logs?.key === key) {
    view.logs?.viewer.refresh(currentCapabilities());
    return;
  }
  view.logs?.viewer.destroy();
  view.logs = null;
  const slot = view.host.querySelector("[data-docker-logs-slot]");
  if (!target) {
    slot.replaceChildren();
    return;
  }
  slot.innerHTML = String(html`<section class="card docker-logs" data-docker-logs tabindex="-1" aria-label="Logs of ${target.label}">
    <div class="container-head"><strong>Logs · ${target.label}</strong>
      <button type="button" class="icon-button" data-action="docker-logs-close" aria-label="Close logs">${icon("close")}</button></div>
    <div data-docker-log-viewer></div>
  </section>`);
  const viewer = createLogViewer(slot.querySelector("[data-docker-log-viewer]"), {
    server: currentServer(),
    target,
    capabilities: currentCapabilities(),
    lines: PANEL_LINES,
    listen: view.listen,
  });
  view.logs = { key, viewer };
  viewer.load();
  slot.querySelector("[data-docker-logs]").scrollIntoView({ block: "nearest" });
}

function resultsPanel(entry) {
  const results = entry.results;
  if (!results) return "";
  return html`<section class="results-panel" data-results-panel tabindex="-1" aria-label="Latest output">
    <details class="result" open><summary><span class="result-name">${results.title}</span>
      <span class="result-badge ${results.error ? "bad" : "good"}">${results.error ? "failed" : "done"}</span></summary>
      <pre class="result-text mono" tabindex="0">${results.error || results.text || "Completed without output."}</pre></details>
  </section>`;
}

function inspectModal(entry) {
  const inspect = entry.inspect;
  if (!inspect) return "";
  return html`<div class="backdrop" data-backdrop="docker-inspect"><div class="modal modal-wide" role="dialog" aria-modal="true" aria-labelledby="docker-inspect-title">
    <header class="modal-header"><h2 id="docker-inspect-title">Resource inspect</h2>
      <button type="button" class="icon-button" data-action="docker-inspect-close" aria-label="Close">${icon("close")}</button></header>
    <div class="modal-body"><p class="muted">Raw JSON from the remote container runtime.</p>
      <pre class="journal mono" data-inspect-text>${inspect.error || inspect.text || "Loading…"}</pre></div>
    <footer class="modal-footer"><button type="button" class="button" data-action="docker-inspect-copy" ${inspect.text ? "" : "disabled"}>Copy JSON</button>
      <button type="button" class="button primary" data-action="docker-inspect-close">Close</button></footer>
  </div></div>`;
}

function createModal(entry) {
  const form = entry.create;
  if (!form) return "";
  const field = (key, label, placeholder = "") =>
    html`<label class="field"><span>${label}</span><input class="input" name="${key}" value="${form[key] ?? ""}" placeholder="${placeholder}" autocomplete="off" spellcheck="false"></label>`;
  const area = (key, label, placeholder) =>
    html`<label class="field"><span>${label}</span><textarea class="input" name="${key}" rows="2" placeholder="${placeholder}">${form[key] ?? ""}</textarea></label>`;
  return html`<div class="backdrop" data-backdrop="docker-create"><form class="modal modal-wide" role="dialog" aria-modal="true" aria-labelledby="docker-create-title" data-docker-create-form>
    <header class="modal-header"><h2 id="docker-create-title">Create container</h2>
      <button type="button" class="icon-button" data-action="docker-create-close" aria-label="Close">${icon("close")}</button></header>
    <div class="modal-body form-grid">
      ${field("image", "Image", "nginx:latest")}
      ${field("name", "Name")}
      <label class="field"><span>Restart policy</span><select class="input" name="restartPolicy">
        ${RESTART_POLICIES.map(([value, label]) => html`<option value="${value}" ${form.restartPolicy === value ? "selected" : ""}>${label}</option>`)}</select></label>
      ${field("command", "Command")}
      ${area("ports", "Ports", "8080:80")}
      ${area("environment", "Environment", "KEY=value")}
      ${area("volumes", "Volumes", "/srv/data:/data")}
      ${area("networks", "Networks", "")}
      ${field("memoryLimit", "Memory limit", "512m")}
      ${field("cpuLimit", "CPU limit", "1.5")}
      <label class="check"><input type="checkbox" name="detached" ${form.detached ? "checked" : ""}> Run detached</label>
      <label class="check"><input type="checkbox" name="removeOnExit" ${form.removeOnExit ? "checked" : ""}> Remove on exit</label>
      ${when(form.error, html`<p class="form-error" role="alert">${form.error}</p>`)}
    </div>
    <footer class="modal-footer"><button type="button" class="button" data-action="docker-create-close">Cancel</button>
      <button type="button" class="button primary" data-action="docker-create-submit">Create</button></footer>
  </form></div>`;
}

export function mount(host, context) {
  host.innerHTML = String(html`<section class="container-platform">
    <div data-docker-notice></div>
    <div class="segmented view-sections" role="tablist" aria-label="Container platform" data-platform-tabs></div>
    <div data-docker-head></div>
    <div class="container-cards" data-docker-cards></div>
    <div data-docker-body></div>
    <div class="table-footer" data-docker-footer></div>
    <div data-docker-logs-slot></div>
    <div data-docker-results></div>
    <div data-docker-modal></div>
  </section>`);
  host.addEventListener("input", (event) => {
    const form = event.target.closest("[data-docker-create-form]");
    if (!form || !platform().create) return;
    const { name, type, checked, value } = event.target;
    platform().create[name] = type === "checkbox" ? checked : value;
  });
  host.addEventListener("change", (event) => {
    if (event.target.closest("[data-docker-create-form]") && platform().create) {
      const { name, type, checked, value } = event.target;
      platform().create[name] = type === "checkbox" ? checked : value;
    }
  });
  const tab = currentTab();
  const timer = setInterval(() => refreshQuietly(tab), REFRESH_MS);
  view = { host, cards: host.querySelector("[data-docker-cards]"), timer, parts: {}, listen: context.listen, logs: null };
  update(context);
}

// The containers section again, straight from the backend (no banner), unless something else runs.
async function refreshQuietly(tab) {
  const server = currentServer();
  const entry = server && platform(server);
  if (!view || currentTab() !== tab || state.operation || state.dialogs.length || state.pendingLoad) return;
  if (entry.tab !== "runtime" || entry.section !== "containers" || !entry.sections.containers || entry.create || entry.inspect) return;
  try {
    await loadSection(server, "containers", entry.sections.containers.limit, true);
  } catch {
    // The cards stay as they were; the next user action reports what is wrong.
  }
}

// Sets a region's markup only when it changed (or, with `key`, when the key changed), so nothing
// flickers on a refresh and a form being typed into is not rebuilt under the cursor.
function setPart(name, markup, key = null) {
  const text = key ?? String(markup);
  if (view.parts[name] === text) return;
  view.parts[name] = text;
  view.host.querySelector(`[data-${name}]`).innerHTML = String(markup);
}

export function update({ server, pending }) {
  if (!view) return;
  const entry = platform(server);
  if (noRuntime()) {
    setPart("docker-notice", html`<div class="inline-note">${icon("alert")}<span>No container runtime is available</span></div>`);
    return;
  }
  setPart("docker-notice", entry.error ? html`<div class="inline-error" role="alert">${icon("alert")}<span>${entry.error}</span></div>` : "");
  setPart("platform-tabs", html`${[["runtime", "Runtime resources"], ["compose", "Compose projects"]].map(([id, label]) => html`<button type="button" role="tab"
    class="segment-button ${when(entry.tab === id, "active")}" aria-selected="${entry.tab === id}" data-action="docker-tab" data-tab="${id}">${label}</button>`)}`);
  const runtime = entry.tab === "runtime";
  setPart("docker-head", runtime ? runtimeHead(entry) : html`<div class="table-toolbar"><button type="button" class="button small" data-action="docker-compose-refresh">${icon("refresh")} Refresh</button></div>`);
  const section = entry.sections[entry.section];
  const containers = runtime && entry.section === "containers" ? section?.items ?? [] : [];
  updateRows(view.cards, containers, { key: (container) => container.id, row: containerCard });
  let body = "";
  if (!runtime) body = composeBody(entry);
  else if (!section) body = pending ? html`<p class="table-empty">Checking the container runtime…</p>` : "";
  else if (entry.section === "containers") body = containers.length ? "" : html`<p class="table-empty">No containers on this server.</p>`;
  else body = resourceTable(entry.section, section.items);
  setPart("docker-body", body);
  setPart("docker-footer", runtime && section?.hasMore ? html`<button type="button" class="button subtle" data-action="docker-more">Load more</button>` : "");
  showLogsPanel(entry);
  setPart("docker-results", resultsPanel(entry));
  const modalKey = JSON.stringify([entry.inspect, entry.create ? ["create", entry.create.opened, entry.create.error] : null]);
  setPart("docker-modal", html`${inspectModal(entry)}${createModal(entry)}`, modalKey);
}

export function unmount() {
  if (view) clearInterval(view.timer);
  view?.logs?.viewer.destroy();
  view = null;
}

// --- Actions -------------------------------------------------------------------------------------

async function dockerAction(node) {
  const server = currentServer();
  const action = node.dataset.dockerAction;
  const target = node.dataset.target;
  if (CONFIRMED.has(action)) {
    const confirmed = await confirmDialog({ title: "Confirm container action", message: `Run ${action} on ${target}?`, confirmLabel: "Run", danger: true });
    if (!confirmed) return;
  }
  const entry = platform(server);
  try {
    await call("docker_action", { serverId: server.id, action, target });
    showToast(`${action}: ${target}`);
  } catch (error) {
    if (!isCancellation(error)) entry.error = errorText(error);
    markChanged();
    return;
  }
  await reloadShown();
}

// A terminal tab with an interactive shell in the container. The runtime finds the shell; the
// terminal runs the command it returns.
async function openShell(node) {
  const server = currentServer();
  const entry = platform(server);
  const id = node.dataset.target;
  const container = entry.sections.containers?.items.find((item) => item.id === id);
  const refusal = shellRefusal(entry.runtime, container);
  if (refusal && container?.state === "running") {
    entry.error = refusal;
    markChanged();
    return;
  }
  if (refusal) return showToast(refusal, "error");
  try {
    const exec = await call("container_exec", { serverId: server.id, container: id });
    entry.error = "";
    viewModule("terminal").openTerminalTab({ serverId: server.id, command: exec.command, title: shellTitle(exec.shell, id) });
  } catch (error) {
    if (!isCancellation(error)) entry.error = errorText(error);
    markChanged();
  }
}

async function inspect(node) {
  const server = currentServer();
  const entry = platform(server);
  const { target, kind } = node.dataset;
  entry.inspect = { target, text: "", error: "" };
  markChanged();
  try {
    const text = await call("docker_inspect", { serverId: server.id, target, kind });
    if (entry.inspect?.target === target) entry.inspect.text = text;
  } catch (error) {
    if (entry.inspect?.target === target) {
      if (isCancellation(error)) entry.inspect = null;
      else entry.inspect.error = errorText(error);
    }
  }
  markChanged();
}

// Opens the embedded viewer on a log target ({source, label, container | composePath, service}).
function showLogs(target) {
  platform().logs = target;
  markChanged();
  requestFocus("[data-docker-logs]");
}

async function pull() {
  const image = await promptDialog({ title: "Pull image", label: "Image name and tag", value: "nginx:latest" });
  if (image === null) return;
  const server = currentServer();
  const entry = platform(server);
  try {
    const text = await call("docker_pull", { serverId: server.id, image });
    entry.results = { title: `Pull ${image}`, text, error: "" };
  } catch (error) {
    if (isCancellation(error)) return;
    entry.results = { title: `Pull ${image}`, text: "", error: errorText(error) };
  }
  markChanged();
  requestFocus("[data-results-panel]");
  if (entry.section === "images") reloadShown();
}

async function createResource(node) {
  const kind = node.dataset.kind;
  const label = kind === "volume" ? "Volume" : "Network";
  const name = await promptDialog({ title: `Create ${kind}`, label: `${label} name` });
  if (!name) return;
  const server = currentServer();
  try {
    await call("docker_action", { serverId: server.id, action: `${kind}-create`, target: name });
  } catch (error) {
    if (!isCancellation(error)) platform(server).error = errorText(error);
    markChanged();
    return;
  }
  await reloadShown();
}

async function submitCreate() {
  const server = currentServer();
  const entry = platform(server);
  const form = entry.create;
  if (!form) return;
  const input = createInput(form);
  if (!input.image) {
    form.error = "Enter a Docker image";
    markChanged();
    return;
  }
  try {
    const id = await call("docker_create", { serverId: server.id, input });
    entry.create = null;
    showToast(`Created ${id.slice(0, 12) || input.image}`);
  } catch (error) {
    if (entry.create) entry.create.error = isCancellation(error) ? "" : errorText(error);
    markChanged();
    return;
  }
  entry.section = "containers";
  await reloadShown();
}

async function composeAction(node) {
  const server = currentServer();
  const entry = platform(server);
  const project = entry.compose?.[Number(node.dataset.index)];
  if (!project) return;
  const action = node.dataset.composeAction;
  const args = { serverId: server.id, path: project.path, action };
  const serviceChoice = (title, withAll) =>
    promptDialog({
      title,
      label: "Service",
      kind: "choice",
      choices: [...(withAll ? [{ value: "", label: "All services" }] : []), ...project.services.map((service) => ({ value: service, label: service }))],
    });
  if (action === "down" || action === "rebuild") {
    if (!(await confirmDialog({ title: "Confirm Compose action", message: `${action} ${project.name}?`, confirmLabel: action, danger: action === "down" }))) return;
  } else if (action === "restart") {
    const service = await serviceChoice("Restart Compose service", true);
    if (service === null) return;
    if (service) args.service = service;
  } else if (action === "logs") {
    const service = await serviceChoice("Compose logs", true);
    if (service === null) return;
    return showLogs({ source: "compose", composePath: project.path, service, label: service ? `${project.name} · ${service}` : project.name });
  } else if (action === "exec") {
    if (!project.services.length) return showToast("No Compose services are available for exec", "error");
    if (!project.running) return showToast("Start a Compose service before running a command.", "error");
    const service = await serviceChoice("Run a command", false);
    if (!service) return;
    const command = await promptDialog({ title: "Run a command", label: `Command in ${service}`, value: "id && pwd" });
    if (!command) return;
    args.service = service;
    args.command = command;
  } else if (action === "scale") {
    if (!project.services.length) return showToast("No Compose services are available to scale", "error");
    const service = await serviceChoice("Scale Compose service", false);
    if (!service) return;
    const replicas = await promptDialog({ title: "Scale Compose service", label: `Replicas of ${service}`, value: "1" });
    if (replicas === null) return;
    if (!/^\d+$/.test(replicas.trim())) return showToast("Enter a whole number of replicas", "error");
    args.command = `${service}=${replicas.trim()}`;
  }
  try {
    const text = await call("compose_action", args);
    entry.results = { title: `${project.name} · ${action}`, text, error: "" };
  } catch (error) {
    if (isCancellation(error)) return;
    const message = errorText(error);
    if (action === "exec" && saysNotRunning(message)) showToast(`Start ${args.service} before running a command.`, "error");
    entry.results = { title: `${project.name} · ${action}`, text: "", error: message };
  }
  markChanged();
  requestFocus("[data-results-panel]");
  if (action !== "exec") loadCompose(server).catch(() => {});
}

export const actions = {
  "docker-tab": (node) => {
    const entry = platform();
    if (entry.tab === node.dataset.tab) return;
    entry.tab = node.dataset.tab;
    markChanged();
    if (entry.tab === "compose" ? !entry.compose : !entry.sections[entry.section]) reloadShown();
  },
  "docker-section": (node) => {
    const entry = platform();
    entry.section = node.dataset.section;
    markChanged();
    if (!entry.sections[entry.section]) reloadShown();
  },
  "docker-more": async () => {
    const server = currentServer();
    const entry = platform(server);
    const shown = entry.sections[entry.section]?.items.length ?? 0;
    try {
      await loadSection(server, entry.section, shown + PAGE);
    } catch (error) {
      if (!isCancellation(error)) entry.error = errorText(error);
      markChanged();
    }
  },
  "docker-action": dockerAction,
  "docker-inspect": inspect,
  "docker-shell": openShell,
  "docker-inspect-close": () => {
    platform().inspect = null;
    markChanged();
  },
  "docker-inspect-copy": async () => {
    const text = platform().inspect?.text;
    if (!text) return;
    try {
      await copyText(text);
      showToast("Copied the JSON");
    } catch {
      showToast("The clipboard is not available", "error");
    }
  },
  "docker-logs": (node) => showLogs({ source: "container", container: node.dataset.target, label: node.dataset.label }),
  "docker-logs-close": () => {
    platform().logs = null;
    markChanged();
  },
  "docker-pull": pull,
  "docker-resource-create": createResource,
  "docker-create-open": () => {
    platform().create = { image: "", restartPolicy: "no", detached: true, removeOnExit: false, error: "", opened: Date.now() };
    markChanged();
    requestFocus("[data-docker-create-form] [name=image]");
  },
  "docker-create-close": () => {
    platform().create = null;
    markChanged();
  },
  "docker-create-submit": submitCreate,
  "docker-compose-refresh": () => loadCompose(currentServer()).catch((error) => {
    if (!isCancellation(error)) platform().error = errorText(error);
    markChanged();
  }),
  "compose-action": composeAction,
};
