// The logs view: a source chooser above one log viewer (log-viewer.js). Sources: the system log
// (the journal, optionally one service's, or the syslog buffer), a container or a Compose project,
// and a log file on the server or inside a container. A live view: the viewer keeps its lines and
// its stream while the shell renders; the chooser is redrawn only when its lists change.
import { state, currentCapabilities } from "../state.js";
import { html, when } from "../dom.js";
import { icon } from "../icons.js";
import { invoke } from "../bridge.js";
import { call, errorText, isCancellation } from "../invoker.js";
import { createLogViewer } from "../log-viewer.js";

export const subtitle = "Read and follow the journal, a service, a container, a Compose project or a log file.";

const CONTAINER_PAGE = 60;
const VIEW_LINES = 100;

let view = null; // {host, context, viewer, drawn, version}

// The chooser's data for a server: kept while the workspace tab stays on it.
function settings(server) {
  const entry = state.cache.logs;
  if (entry && entry.serverId === server.id) return entry;
  state.cache.logs = {
    serverId: server.id,
    source: "system",
    service: "",
    pick: "", // "container:{name}" or "compose:{path}"
    composeService: "",
    location: "", // "" for the server's filesystem, else a container's name
    filePath: "",
    containers: null,
    compose: null,
    files: null,
    services: [],
    following: false,
    error: "",
  };
  return state.cache.logs;
}

const hasRuntime = (caps) => !caps || caps.docker || caps.podman;

export function systemLabel(caps) {
  if (caps && !caps.journalctl) return caps.logread ? "Syslog buffer" : "System logs";
  return "System journal";
}

// The viewer's target for what the chooser shows.
export function targetOf(entry, caps) {
  if (entry.source === "container") {
    if (entry.pick.startsWith("compose:")) {
      const path = entry.pick.slice("compose:".length);
      const project = entry.compose?.find((item) => item.path === path);
      const name = project?.name ?? path;
      return { source: "compose", composePath: path, service: entry.composeService, label: entry.composeService ? `${name} · ${entry.composeService}` : name };
    }
    const container = entry.pick.slice("container:".length);
    return { source: "container", container, label: container || "no container chosen" };
  }
  if (entry.source === "file") {
    return { source: "file", filePath: entry.filePath, container: entry.location, label: entry.filePath || "no file chosen" };
  }
  return { source: "system", service: entry.service.trim(), label: entry.service.trim() || systemLabel(caps) };
}

// --- Loading the choosers ------------------------------------------------------------------------

async function loadContainers(server, entry) {
  const containers = [];
  for (let offset = 0; ; ) {
    const page = await call("get_docker", { serverId: server.id, section: "containers", offset, limit: CONTAINER_PAGE });
    containers.push(...page.containers);
    if (!page.hasMore || !page.containers.length) break;
    offset += page.containers.length;
  }
  entry.containers = containers;
}

async function loadCompose(server, entry) {
  entry.compose = await call("get_compose_projects", { serverId: server.id });
}

async function loadFiles(server, entry) {
  entry.files = await call("get_log_files", { serverId: server.id });
  if ((!entry.filePath || entry.filePath.endsWith("/")) && !entry.location && entry.files.length) entry.filePath = entry.files[0];
}

// The service suggestions come quietly, without the banner: the field works without them.
function loadServices(server, entry) {
  invoke("get_services", { serverId: server.id, offset: 0, limit: 2000 })
    .then((page) => {
      entry.services = page.items.map((service) => service.name);
      drawChooser(true);
    })
    .catch(() => {});
}

// Fills what the chosen source needs, then loads the viewer or follows again.
async function prepare() {
  const current = view;
  const server = current.context.server;
  const entry = settings(server);
  const caps = currentCapabilities();
  entry.error = "";
  if (entry.source === "system" && caps && !caps.journalctl && !caps.logread) {
    entry.source = "file";
    entry.filePath = "/var/log/";
  }
  try {
    if ((entry.source === "container" || (entry.source === "file" && caps)) && hasRuntime(caps) && !entry.containers) {
      await loadContainers(server, entry);
    }
    if (entry.source === "container" && !entry.compose) await loadCompose(server, entry);
    if (entry.source === "container" && !entry.pick) {
      const first = entry.containers?.[0];
      const project = entry.compose?.[0];
      entry.pick = first ? `container:${first.name || first.id.slice(0, 12)}` : project ? `compose:${project.path}` : "";
    }
    if (entry.source === "file" && !entry.files) await loadFiles(server, entry);
  } catch (error) {
    if (view !== current) return;
    if (!isCancellation(error)) entry.error = errorText(error);
    drawChooser(true);
    return;
  }
  if (view !== current) return;
  if (entry.source === "system" && caps?.journalctl && !entry.services.length) loadServices(server, entry);
  drawChooser(true);
  applyTarget(entry.following);
}

// Shows the chooser's source in the viewer and loads it (or follows it).
function applyTarget(follow) {
  const entry = settings(view.context.server);
  const caps = currentCapabilities();
  const wasFollowing = view.viewer.setTarget(targetOf(entry, caps), { capabilities: caps });
  const target = view.viewer.state.target;
  const missing =
    (target.source === "container" && !target.container) ||
    (target.source === "compose" && !target.composePath) ||
    (target.source === "file" && (!target.filePath || target.filePath.endsWith("/")));
  if (missing) return;
  if (follow || wasFollowing) view.viewer.follow();
  else view.viewer.load();
}

// --- Drawing -------------------------------------------------------------------------------------

function sourceTabs(entry, caps) {
  const tabs = [
    ["system", systemLabel(caps), false],
    ["container", "Container", !hasRuntime(caps)],
    ["file", "File", false],
  ];
  return html`<div class="segmented" role="tablist" aria-label="Log source">
    ${tabs.map(([id, label, disabled]) => html`<button type="button" role="tab" class="segment-button ${when(entry.source === id, "active")}"
      aria-selected="${entry.source === id}" data-logs-source="${id}" ${disabled ? "disabled" : ""}>${label}</button>`)}
  </div>`;
}

function containerLabel(container) {
  return container.name || container.id.slice(0, 12);
}

function sourceFields(entry, caps) {
  if (entry.source === "system") {
    const enabled = !caps || caps.journalctl;
    return html`<label class="field log-field"><span>Service</span>
      <input class="input" type="text" data-logs-field="service" list="logs-services" value="${entry.service}" placeholder="All services"
        autocomplete="off" spellcheck="false" ${enabled ? "" : "disabled"}></label>
      <datalist id="logs-services">${entry.services.map((name) => html`<option value="${name}"></option>`)}</datalist>`;
  }
  if (entry.source === "container") {
    if (!entry.containers || !entry.compose) return html`<p class="muted">Reading containers and Compose projects…</p>`;
    if (!entry.containers.length && !entry.compose.length) return html`<p class="muted">No containers or Compose projects were found on this server.</p>`;
    const project = entry.pick.startsWith("compose:") ? entry.compose.find((item) => `compose:${item.path}` === entry.pick) : null;
    return html`<label class="field log-field"><span>Container or project</span>
      <select class="input" data-logs-field="pick">
        ${when(entry.containers.length, html`<optgroup label="Containers">${entry.containers.map((container) => {
          const value = `container:${containerLabel(container)}`;
          return html`<option value="${value}" ${entry.pick === value ? "selected" : ""}>${containerLabel(container)} · ${container.state || "unknown"}</option>`;
        })}</optgroup>`)}
        ${when(entry.compose.length, html`<optgroup label="Compose projects">${entry.compose.map((item) => {
          const value = `compose:${item.path}`;
          return html`<option value="${value}" ${entry.pick === value ? "selected" : ""}>${item.name} (Compose)</option>`;
        })}</optgroup>`)}
      </select></label>
      ${project ? html`<label class="field log-field"><span>Service</span><select class="input" data-logs-field="composeService">
        <option value="">All services</option>
        ${project.services.map((service) => html`<option value="${service}" ${entry.composeService === service ? "selected" : ""}>${service}</option>`)}
      </select></label>` : ""}`;
  }
  const containers = entry.containers ?? [];
  return html`<label class="field log-field"><span>Location</span><select class="input" data-logs-field="location">
      <option value="">Server filesystem</option>
      ${containers.map((container) => html`<option value="${containerLabel(container)}" ${entry.location === containerLabel(container) ? "selected" : ""}>${containerLabel(container)}</option>`)}
    </select></label>
    <label class="field log-field log-path"><span>Log file</span>
      <input class="input mono" type="text" data-logs-field="filePath" list="logs-files" value="${entry.filePath}" placeholder="/var/log/syslog"
        autocomplete="off" spellcheck="false"></label>
    <datalist id="logs-files">${entry.location ? "" : (entry.files ?? []).map((path) => html`<option value="${path}"></option>`)}</datalist>`;
}

// Redraws the chooser when its lists or source changed (typed text is not part of the key, so a
// field being typed into is never rebuilt under the cursor).
function drawChooser(force = false) {
  if (!view) return;
  const entry = settings(view.context.server);
  const caps = currentCapabilities();
  const key = JSON.stringify([entry.source, entry.pick, entry.composeService, entry.location, entry.error, Boolean(entry.containers), Boolean(entry.compose),
    entry.files?.length, entry.services.length, caps?.journalctl, caps?.logread, caps?.docker, caps?.podman]);
  if (!force && key === view.drawn) return;
  view.drawn = key;
  const chooser = view.host.querySelector("[data-logs-chooser]");
  chooser.innerHTML = String(html`${sourceTabs(entry, caps)}<div class="log-fields">${sourceFields(entry, caps)}</div>
    ${when(entry.error, html`<div class="inline-error" role="alert">${icon("alert")}<span>${entry.error}</span></div>`)}`);
}

// --- Input -------------------------------------------------------------------------------------

function onClick(event) {
  const button = event.target.closest("[data-logs-source]");
  if (!button || !view) return;
  const entry = settings(view.context.server);
  if (entry.source === button.dataset.logsSource) return;
  entry.following = view.viewer.state.following;
  entry.source = button.dataset.logsSource;
  drawChooser(true);
  prepare();
}

function onChange(event) {
  const field = event.target.closest("[data-logs-field]");
  if (!field || !view) return;
  const entry = settings(view.context.server);
  const name = field.dataset.logsField;
  entry[name] = field.value;
  if (name === "pick") entry.composeService = "";
  drawChooser();
  applyTarget(false);
}

function onKeydown(event) {
  const field = event.target.closest?.("input[data-logs-field]");
  if (field && event.key === "Enter") {
    event.preventDefault();
    field.dispatchEvent(new Event("change", { bubbles: true }));
  }
}

// --- The live view -------------------------------------------------------------------------------

export function mount(host, context) {
  host.innerHTML = String(html`<section class="logs-view">
    <div class="card log-chooser" data-logs-chooser></div>
    <div data-logs-viewer></div>
  </section>`);
  const entry = settings(context.server);
  const caps = currentCapabilities();
  const viewer = createLogViewer(host.querySelector("[data-logs-viewer]"), {
    server: context.server,
    target: targetOf(entry, caps),
    capabilities: caps,
    lines: VIEW_LINES,
    listen: context.listen,
  });
  view = { host, context, viewer, drawn: "" };
  host.addEventListener("click", onClick);
  host.addEventListener("change", onChange);
  host.addEventListener("keydown", onKeydown);
  drawChooser(true);
  prepare();
}

export function update(context) {
  if (!view) return;
  view.context = context;
  drawChooser();
  view.viewer.refresh(currentCapabilities());
}

export function unmount() {
  if (!view) return;
  // Following resumes when the view is shown again.
  settings(view.context.server).following = view.viewer.state.following;
  view.viewer.destroy();
  view = null;
}

// The viewer on screen, for tests.
export const shownViewer = () => view?.viewer ?? null;
