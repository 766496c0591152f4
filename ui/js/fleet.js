// The fleet page, shown when no workspace tab is current: every server of the chosen scope (the
// favourites, all servers or one group) as a tile with its status, CPU, memory, system disk, load
// and uptime. Each server gets one get_dashboard of its own, all sent at once with an
// operationId each and a time limit here, so a slow or unreachable server shows its own error and
// holds up no other tile. They are plain bridge calls, not the page's one labelled operation: no
// banner, no cancelling of each other, and no dialogs — a locked vault or a host key to review is
// said on the tile, which offers the way on. Leaving the page cancels the calls still running; a
// newer load of a server drops the older one's answer.
//
// The page is a live view: mount() draws the grid once and the tiles are updated in place by key
// (rows.js), so the 30-second refresh never rebuilds a tile under the pointer or the focus. The
// heading (fleetHeading) holds the scope, the order and Refresh. What the page knows — the
// choices and each server's last answer — lives in this module, for as long as the page is open.
import { invoke } from "./bridge.js";
import { state, dashboardOf, randomId, DASHBOARD_TIMEOUT_MS } from "./state.js";
import { html, when } from "./dom.js";
import { icon } from "./icons.js";
import { bar } from "./gauges.js";
import { formatDuration, formatPercent } from "./format.js";
import { markChanged } from "./scheduler.js";
import { updateRows } from "./rows.js";
import { groupedServers } from "./servers.js";
import { masterPasswordDialog } from "./dialogs.js";
import { openServer } from "./workspace.js";
import { fleetScopes, chosenScope, tileFigures, tileFailure, sortTiles } from "./fleet-rules.js";

const REFRESH_MS = 30000;
const TIMEOUT_TEXT = `The server did not answer within ${DASHBOARD_TIMEOUT_MS / 1000} seconds.`;

const choice = { scope: null, sort: "worst" }; // scope null: the default one
// serverId -> {result, call, answeredAt}: result null (no answer yet), {dashboard, figures} or
// {failure}; call {id, timer} while a get_dashboard runs.
const entries = new Map();
let changes = 0; // bumped by every answer, so update() knows when to draw
let view = null; // {grid, status, order, holding, drawn, refreshedAt, stop} while mounted

function scopes() {
  return fleetScopes(state.app.servers, groupedServers());
}

function currentScope() {
  return chosenScope(scopes(), choice.scope);
}

function entryOf(serverId) {
  if (!entries.has(serverId)) entries.set(serverId, { result: null, call: null, answeredAt: 0 });
  return entries.get(serverId);
}

// --- Loading ---------------------------------------------------------------------------------

function cancelCall(entry) {
  if (!entry.call) return;
  clearTimeout(entry.call.timer);
  invoke("cancel_operation", { operationId: entry.call.id }).catch(() => {});
  entry.call = null;
}

function settle(serverId, call, outcome) {
  const entry = entries.get(serverId);
  if (entry?.call !== call) return; // superseded, or the page was left
  clearTimeout(call.timer);
  entry.call = null;
  entry.answeredAt = Date.now();
  if (outcome.cards) {
    const dashboard = dashboardOf(outcome.cards);
    entry.result = { dashboard, figures: tileFigures(dashboard.cards) };
    // The backend now holds a connection to it: the rail shows it online.
    state.connected.add(serverId);
  } else {
    entry.result = { failure: tileFailure(outcome.error) };
  }
  changes += 1;
  markChanged();
}

// One get_dashboard for the server; one still running for it is cancelled first.
function load(serverId) {
  const entry = entryOf(serverId);
  cancelCall(entry);
  const call = { id: randomId(), timer: 0 };
  entry.call = call;
  call.timer = setTimeout(() => {
    invoke("cancel_operation", { operationId: call.id }).catch(() => {});
    settle(serverId, call, { error: TIMEOUT_TEXT });
  }, DASHBOARD_TIMEOUT_MS);
  invoke("get_dashboard", { serverId, operationId: call.id }).then(
    (cards) => settle(serverId, call, { cards }),
    (error) => settle(serverId, call, { error }),
  );
  changes += 1;
}

// Loads the servers of the scope that `wanted` picks; `restart` also restarts the ones still
// loading (Refresh), otherwise they go on.
function loadScope(wanted = () => true, { restart = false } = {}) {
  for (const server of currentScope().servers) {
    const entry = entryOf(server.id);
    if ((restart || !entry.call) && wanted(entry)) load(server.id);
  }
  if (view) view.refreshedAt = Date.now();
  markChanged();
}

const refresh = () => loadScope(() => true);

function forgetRemovedServers() {
  for (const [serverId, entry] of entries) {
    if (state.app.servers.some((server) => server.id === serverId)) continue;
    cancelCall(entry);
    entries.delete(serverId);
  }
}

// --- Drawing ---------------------------------------------------------------------------------

function meter(label, percent, title = label) {
  const known = percent !== null && percent !== undefined;
  return html`<li title="${title}">
    <span class="fleet-meter-label">${label}</span>${known ? bar(percent) : html`<span class="bar" role="presentation"></span>`}
    <span class="fleet-meter-value">${known ? formatPercent(percent, 0) : "—"}</span>
  </li>`;
}

function figuresMarkup({ cpu, memory, disk, load: loads, uptimeSeconds }) {
  const diskLabel = !disk || disk.mount === "/" ? "Disk" : `Disk ${disk.mount}`;
  return html`<ul class="fleet-meters">
      ${meter("CPU", cpu)}${meter("Memory", memory)}${meter(diskLabel, disk?.percent, disk ? `System disk ${disk.mount}` : "System disk")}
    </ul>
    <p class="fleet-tile-foot">
      <span>Load ${loads ? loads.map((value) => (value === null ? "—" : value.toFixed(2))).join(" · ") : "—"}</span>
      <span>Up ${uptimeSeconds === null ? "—" : formatDuration(uptimeSeconds)}</span>
    </p>`;
}

function failureMarkup(server, failure) {
  const button =
    failure.kind === "locked"
      ? html`<button type="button" class="button small" data-action="fleet-unlock" data-mode="${failure.mode}">${icon("lock")} Unlock the vault</button>`
      : failure.kind === "hostKey"
        ? html`<button type="button" class="button small" data-action="fleet-open" data-server-id="${server.id}">${icon("key")} Review the host key</button>`
        : html`<button type="button" class="button small" data-action="fleet-retry" data-server-id="${server.id}">${icon("refresh")} Retry</button>`;
  return html`<p class="fleet-tile-message">${failure.message}</p><div class="fleet-tile-actions">${button}</div>`;
}

const STATUS = {
  loading: ["Loading", ""],
  online: ["Online", "good"],
  failed: ["Failed", "bad"],
  locked: ["Locked", "warning"],
  hostKey: ["Host key", "warning"],
};

// A tile: its cells are the name (the Tab stop, left alone while it stays the same), the status
// and the figures or the failure.
function tileMarkup({ server, entry }) {
  const { result, call } = entry;
  const status = result ? (result.failure?.kind ?? "online") : "loading";
  const [label, tone] = STATUS[status];
  const body = !result
    ? html`<div class="card-skeleton" aria-hidden="true"><span></span><span></span><span></span></div>`
    : result.failure
      ? failureMarkup(server, result.failure)
      : figuresMarkup(result.figures);
  return html`<li class="fleet-tile ${status} ${when(call && result, "refreshing")}" data-action="fleet-open" data-server-id="${server.id}">
    <div class="fleet-tile-head">
      <button type="button" class="fleet-tile-open" data-action="fleet-open" data-server-id="${server.id}" title="Open ${server.name}">
        <span class="fleet-tile-name">${when(server.favorite, html`<span class="favorite" title="Favourite">${icon("star", "icon star")}</span>`)}${server.name}</span>
        <span class="fleet-tile-address">${server.username}@${server.host}</span>
      </button>
    </div>
    <span class="badge ${tone} fleet-status" data-status="${status}">${when(call, html`<span class="spinner" aria-hidden="true"></span>`)}${label}</span>
    <div class="fleet-tile-body">${body}</div>
  </li>`;
}

function statusLine(tiles) {
  const loading = tiles.filter(({ entry }) => entry.call).length;
  const failed = tiles.filter(({ entry }) => entry.result?.failure).length;
  const parts = [tiles.length === 1 ? "1 server" : `${tiles.length} servers`];
  if (loading) parts.push(`${loading} loading`);
  if (failed) parts.push(failed === 1 ? "1 needs attention" : `${failed} need attention`);
  const last = Math.max(0, ...tiles.map(({ entry }) => entry.answeredAt));
  if (!loading && last) parts.push(`updated ${new Date(last).toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" })}`);
  return parts.join(" · ");
}

// The order of the tiles: sorted on every draw, except while the pointer is over the grid or the
// focus in it — then the tiles stay where they are (new ones join at the end) until it leaves.
function orderTiles(tiles) {
  const sortable = tiles.map((tile) => ({ ...tile, result: tile.entry.result }));
  if (!view.holding || !view.order) return sortTiles(sortable, choice.sort);
  const place = new Map(view.order.map((id, index) => [id, index]));
  const at = (tile) => place.get(tile.server.id) ?? Infinity;
  return sortable.sort((a, b) => at(a) - at(b));
}

function draw() {
  const scope = currentScope();
  const tiles = orderTiles(scope.servers.map((server) => ({ server, entry: entryOf(server.id) })));
  view.order = tiles.map((tile) => tile.server.id);
  updateRows(view.grid, tiles, { key: (tile) => tile.server.id, row: tileMarkup });
  view.status.textContent = statusLine(tiles);
  view.drawn = { changes, servers: state.app.servers, scope: scope.id, sort: choice.sort };
}

function hold(holding) {
  if (!view || view.holding === holding) return;
  view.holding = holding;
  if (!holding) draw();
}

// --- The live view -----------------------------------------------------------------------------

export function fleetHeading() {
  const all = scopes();
  const scope = chosenScope(all, choice.scope);
  const count = scope.servers.length;
  return html`<header class="content-header">
    <div class="content-heading">
      <h1>Fleet overview</h1>
      <p class="subtitle">${count === 1 ? "1 server" : `${count} servers`} at a glance · refreshed every ${REFRESH_MS / 1000} seconds while shown</p>
    </div>
    <div class="content-tools fleet-tools">
      <label class="fleet-scope"><span class="visually-hidden">Servers to show</span>
        <select id="fleet-scope" class="input" data-change="fleet-scope">
          ${all.map((each) => html`<option value="${each.id}" ${when(each === scope, "selected")}>${each.label} (${each.servers.length})</option>`)}
        </select>
      </label>
      <div class="segmented" role="group" aria-label="Order of the tiles">
        ${[["worst", "Worst first"], ["name", "Name"]].map(
          ([id, label]) => html`<button type="button" class="segment-button ${when(choice.sort === id, "active")}" data-action="fleet-sort"
            data-sort="${id}" aria-pressed="${choice.sort === id}">${label}</button>`,
        )}
      </div>
      <button type="button" class="button" data-action="fleet-refresh">${icon("refresh")} Refresh</button>
    </div>
  </header>`;
}

export function mount(host) {
  host.innerHTML = String(html`<section class="fleet" aria-label="Servers at a glance">
    <p class="fleet-summary" role="status" data-fleet-status></p>
    <ul class="fleet-grid" data-fleet-grid></ul>
  </section>`);
  const grid = host.querySelector("[data-fleet-grid]");
  const listeners = [
    [grid, "pointerenter", () => hold(true)],
    [grid, "pointerleave", () => hold(grid.contains(document.activeElement))],
    [grid, "focusin", () => hold(true)],
    [grid, "focusout", (event) => hold(grid.contains(event.relatedTarget) || grid.matches(":hover"))],
    [document, "visibilitychange", () => document.visibilityState === "visible" && Date.now() - view.refreshedAt >= REFRESH_MS && refresh()],
  ];
  for (const [target, name, listener] of listeners) target.addEventListener(name, listener);
  // While shown (unmount stops it: opening a tab replaces the page) and visible, and no dialog is
  // waiting for an answer (the vault's, say).
  const timer = setInterval(() => {
    if (document.visibilityState === "visible" && !state.dialogs.length) refresh();
  }, REFRESH_MS);
  view = {
    grid,
    status: host.querySelector("[data-fleet-status]"),
    order: null,
    holding: false,
    drawn: null,
    refreshedAt: 0,
    stop() {
      clearInterval(timer);
      for (const [target, name, listener] of listeners) target.removeEventListener(name, listener);
    },
  };
  forgetRemovedServers();
  refresh();
  draw();
}

export function update() {
  if (!view) return;
  const drawn = view.drawn;
  const same = drawn.changes === changes && drawn.servers === state.app.servers && drawn.sort === choice.sort;
  if (same && drawn.scope === currentScope().id) return;
  if (drawn.servers !== state.app.servers) {
    forgetRemovedServers();
    loadScope((entry) => !entry.result); // servers added meanwhile
  }
  draw();
}

export function unmount() {
  if (!view) return;
  view.stop();
  view = null;
  for (const entry of entries.values()) cancelCall(entry);
}

// --- Actions -----------------------------------------------------------------------------------

function openTile(serverId) {
  const result = entries.get(serverId)?.result;
  // The tile's cards go to the workspace tab: its overview needs no load of its own.
  openServer(serverId, result?.dashboard ? { ...result.dashboard } : null);
}

// One vault prompt, then every tile that waited for it loads again.
async function unlock(mode) {
  if (!(await masterPasswordDialog(mode === "setup" ? "setup" : "unlock"))) return;
  if (view) loadScope((entry) => entry.result?.failure?.kind === "locked", { restart: true });
}

export const actions = {
  "fleet-open": (node) => openTile(node.dataset.serverId),
  "fleet-retry": (node) => {
    load(node.dataset.serverId);
    markChanged();
  },
  "fleet-unlock": (node) => unlock(node.dataset.mode),
  "fleet-refresh": () => loadScope(() => true, { restart: true }),
  "fleet-sort": (node) => {
    choice.sort = node.dataset.sort === "name" ? "name" : "worst";
    markChanged();
  },
  "fleet-scope": (node) => {
    choice.scope = node.value;
    // Servers of the new scope without a recent answer load now; the others wait for the timer.
    loadScope((entry) => Date.now() - entry.answeredAt >= REFRESH_MS);
  },
};
