// SSH tunnels: the server's local, remote and SOCKS5 forwards with their state (Running, Failed
// with the error, Stopped), start or stop, edit and delete, and a form to add or edit one. While
// a tunnel runs the view reads the states again every few seconds, so one that fails later (a
// taken port, a refused login) shows it. A live view: the form keeps what is typed meanwhile.
import { state } from "../state.js";
import { html, when } from "../dom.js";
import { icon } from "../icons.js";
import { call, errorText, isCancellation } from "../invoker.js";
import { confirmDialog } from "../dialogs.js";
import { markChanged } from "../scheduler.js";
import { updateRows } from "../rows.js";
import { showToast, clearPollTimer } from "../workspace.js";

export const subtitle = "Local, remote and SOCKS5 forwards over this server's SSH connection.";

const KINDS = [
  { value: "local", label: "Local forwarding" },
  { value: "remote", label: "Remote forwarding" },
  { value: "socks", label: "SOCKS5 proxy" },
];
const PRIVATE_HOSTS = ["127.0.0.1", "::1", "localhost"];
const SETTLE_MS = 120;
const STATUS_EVERY_MS = 3000;

let view = null; // {host, server, form, rows, empty, editing}

const cached = () => state.cache.tunnels ?? null; // {tunnels, statuses: {id: status}}

export function hasData() {
  return cached() !== null;
}

async function read(serverId) {
  const tunnels = await call("get_tunnels", { serverId });
  const statuses = await call("get_tunnel_statuses", { serverId });
  return { tunnels, statuses: Object.fromEntries(statuses.map((status) => [status.id, status])) };
}

export async function load({ server }, isCurrent) {
  const data = await read(server.id);
  if (!isCurrent()) return;
  state.cache.tunnels = data;
  keepStatusesFresh();
}

async function reload() {
  if (!view) return;
  const server = view.server;
  try {
    const data = await read(server.id);
    if (view?.server.id === server.id) state.cache.tunnels = data;
  } catch (error) {
    if (!isCancellation(error)) showToast(errorText(error), "error");
  }
  keepStatusesFresh();
  markChanged();
}

// Polls while something runs; the shell clears the timer when the view changes.
function keepStatusesFresh() {
  const running = Object.values(cached()?.statuses ?? {}).some((status) => status.running);
  if (running && !state.pollTimer) state.pollTimer = setInterval(reload, STATUS_EVERY_MS);
  else if (!running && state.pollTimer) clearPollTimer();
}

const tunnelById = (id) => cached()?.tunnels.find((tunnel) => tunnel.id === id) ?? null;
const statusOf = (id) => cached()?.statuses[id] ?? { running: false, error: null };
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// "Running", "Failed" (with the error) or "Stopped".
export function tunnelState(status) {
  if (status.running) return { label: "Running", tone: "good" };
  if (status.error) return { label: "Failed", tone: "bad", detail: status.error };
  return { label: "Stopped", tone: "" };
}

// What the row says about the far end.
export function tunnelTarget(tunnel) {
  return tunnel.kind === "socks" ? "Dynamic SOCKS5" : `${tunnel.targetHost}:${tunnel.targetPort}`;
}

// A bind host other than loopback asks first.
export function isPublicBinding(host) {
  return !PRIVATE_HOSTS.includes(host.trim());
}

function openForm(tunnel = null) {
  const form = view.form;
  view.editing = tunnel;
  form.hidden = false;
  form.querySelector("h2").textContent = tunnel ? "Edit SSH tunnel" : "Add SSH tunnel";
  form.elements.name.value = tunnel?.name ?? "";
  form.elements.kind.value = tunnel?.kind ?? "local";
  form.elements.bindHost.value = tunnel?.bindHost ?? "127.0.0.1";
  form.elements.bindPort.value = tunnel?.bindPort ?? "";
  form.elements.targetHost.value = tunnel?.targetHost ?? "";
  form.elements.targetPort.value = tunnel?.targetPort ?? "";
  showKindFields();
  setFormError("");
  form.elements.name.focus();
}

function closeForm() {
  view.form.hidden = true;
  view.editing = null;
}

// A SOCKS proxy has no fixed target: its fields step back.
function showKindFields() {
  const socks = view.form.elements.kind.value === "socks";
  for (const node of view.form.querySelectorAll("[data-target-field]")) node.hidden = socks;
}

function setFormError(message) {
  const node = view.form.querySelector(".form-error");
  node.textContent = message;
  node.hidden = !message;
}

// A port field as a number; an empty one counts as 1, a malformed one as 0 (the backend says why).
function portValue(text) {
  const trimmed = text.trim();
  if (!trimmed) return 1;
  return /^\d+$/.test(trimmed) ? Number(trimmed) : 0;
}

async function save(event) {
  event.preventDefault();
  const form = view.form;
  const editing = view.editing;
  const input = {
    ...(editing ? { id: editing.id } : {}),
    serverId: view.server.id,
    name: form.elements.name.value,
    kind: form.elements.kind.value,
    bindHost: form.elements.bindHost.value,
    bindPort: portValue(form.elements.bindPort.value),
    targetHost: form.elements.kind.value === "socks" ? "" : form.elements.targetHost.value,
    targetPort: portValue(form.elements.targetPort.value),
  };
  if (isPublicBinding(input.bindHost) && input.bindHost.trim()) {
    const confirmed = await confirmDialog({
      title: "Public tunnel binding",
      message: `Binding to ${input.bindHost.trim()} may expose this tunnel to other machines. Continue?`,
      confirmLabel: "Save anyway",
      danger: true,
    });
    if (!confirmed) return;
  }
  form.elements.save.disabled = true;
  try {
    if (editing && statusOf(editing.id).running) await call("stop_tunnel", { id: editing.id });
    await call("save_tunnel", { input });
    closeForm();
    showToast(editing ? "Tunnel updated." : "Tunnel saved.");
    await reload();
  } catch (error) {
    if (!isCancellation(error)) setFormError(errorText(error));
  } finally {
    form.elements.save.disabled = false;
  }
}

async function startOrStop(node, command) {
  try {
    await call(command, { id: node.dataset.id });
    await pause(SETTLE_MS);
  } catch (error) {
    if (!isCancellation(error)) showToast(errorText(error), "error");
  }
  await reload();
}

async function remove(node) {
  const tunnel = tunnelById(node.dataset.id);
  if (!tunnel) return;
  const confirmed = await confirmDialog({
    title: "Delete tunnel",
    message: "Delete this saved tunnel?",
    confirmLabel: "Delete",
    danger: true,
  });
  if (!confirmed) return;
  try {
    await call("stop_tunnel", { id: tunnel.id });
    await call("delete_tunnel", { id: tunnel.id });
    if (view?.editing?.id === tunnel.id) closeForm();
  } catch (error) {
    if (!isCancellation(error)) showToast(errorText(error), "error");
  }
  await reload();
}

export const actions = {
  "tunnel-new": () => view && openForm(),
  "tunnel-edit": (node) => view && openForm(tunnelById(node.dataset.id)),
  "tunnel-cancel": () => view && closeForm(),
  "tunnel-start": (node) => startOrStop(node, "start_tunnel"),
  "tunnel-stop": (node) => startOrStop(node, "stop_tunnel"),
  "tunnel-delete": remove,
};

function row(tunnel) {
  const status = statusOf(tunnel.id);
  const shown = tunnelState(status);
  const kind = KINDS.find((entry) => entry.value === tunnel.kind)?.label ?? tunnel.kind;
  return html`<li class="record">
    <div class="record-main">
      <span class="record-title">${tunnel.name}</span>
      <span class="record-detail"><span class="muted">${kind}</span> · <span class="mono">${tunnel.bindHost}:${tunnel.bindPort}</span> ${icon("arrow")} <span class="mono">${tunnelTarget(tunnel)}</span></span>
      ${when(shown.detail, html`<span class="record-error" role="status">${shown.detail}</span>`)}
    </div>
    <span class="result-badge ${shown.tone}" data-tunnel-state>${shown.label}</span>
    <div class="record-actions">
      ${status.running
        ? html`<button type="button" class="button" data-action="tunnel-stop" data-id="${tunnel.id}">${icon("power")} Stop</button>`
        : html`<button type="button" class="button primary" data-action="tunnel-start" data-id="${tunnel.id}">${icon("power")} Start</button>`}
      <button type="button" class="icon-button" data-action="tunnel-edit" data-id="${tunnel.id}" aria-label="Edit ${tunnel.name}" title="Edit">${icon("edit")}</button>
      <button type="button" class="icon-button" data-action="tunnel-delete" data-id="${tunnel.id}" aria-label="Delete ${tunnel.name}" title="Delete">${icon("trash")}</button>
    </div>
  </li>`;
}

export function mount(host, context) {
  host.innerHTML = String(html`<section class="records-view tunnels">
    <div class="records-toolbar">
      <button type="button" class="button primary" data-action="tunnel-new">${icon("plus")} Add SSH tunnel</button>
    </div>
    <form class="inline-form" data-tunnel-form hidden novalidate>
      <h2>Add SSH tunnel</h2>
      <div class="form-grid">
        <label class="field"><span class="field-label">Name</span><input class="input" name="name" autocomplete="off" /></label>
        <label class="field"><span class="field-label">Kind</span>
          <select class="input" name="kind">${KINDS.map((kind) => html`<option value="${kind.value}">${kind.label}</option>`)}</select>
        </label>
        <label class="field"><span class="field-label">Bind host</span><input class="input mono" name="bindHost" autocomplete="off" /></label>
        <label class="field"><span class="field-label">Bind port</span><input class="input mono" name="bindPort" inputmode="numeric" autocomplete="off" /></label>
        <label class="field" data-target-field><span class="field-label">Target host</span><input class="input mono" name="targetHost" autocomplete="off" /></label>
        <label class="field" data-target-field><span class="field-label">Target port</span><input class="input mono" name="targetPort" inputmode="numeric" autocomplete="off" /></label>
      </div>
      <p class="form-error" role="alert" hidden></p>
      <div class="button-row">
        <button type="submit" class="button primary" name="save">Save tunnel</button>
        <button type="button" class="button" data-action="tunnel-cancel">Cancel</button>
      </div>
    </form>
    <p class="records-empty muted" hidden>No tunnels yet. Add one to reach a service behind this server, or to let it reach one here.</p>
    <ul class="records" aria-label="SSH tunnels"></ul>
  </section>`);
  view = {
    host,
    server: context.server,
    form: host.querySelector("[data-tunnel-form]"),
    rows: host.querySelector(".records"),
    empty: host.querySelector(".records-empty"),
    editing: null,
  };
  view.form.addEventListener("submit", save);
  view.form.elements.kind.addEventListener("change", showKindFields);
  update(context);
}

export function update() {
  if (!view) return;
  const data = cached();
  view.empty.hidden = data === null || data.tunnels.length > 0;
  updateRows(view.rows, data?.tunnels ?? [], { key: (tunnel) => tunnel.id, row });
}

export function unmount() {
  view = null;
}
