// The systemd services view: a live table of get_services with a search field and a "failed"
// filter, start / stop / restart / reload in each row, and a details panel (properties, unit
// file, recent journal, enable and disable). Rows update in place by unit name after every
// action, so the scroll position and the search stay as they were.
import { state, currentServer, currentCapabilities } from "../state.js";
import { html, when } from "../dom.js";
import { icon } from "../icons.js";
import { updateRows } from "../rows.js";
import { call, errorText, isCancellation } from "../invoker.js";
import { confirmDialog } from "../dialogs.js";
import { markChanged, requestFocus } from "../scheduler.js";
import { loadView, showToast } from "../workspace.js";
import { toggleSort, sortItems, sortableHeader } from "../table-sort.js";
import { cachedPage, loadPage, loadMore, tableStatus, emptyState, loadMoreButton } from "./table-view.js";

export const subtitle = "Start, stop and inspect the server's systemd units.";
const table = { cacheKey: "services", command: "get_services", pageSize: 100 };
// Actions that can cut a service off ask first.
const CONFIRMED_ACTIONS = new Set(["stop", "disable"]);

export const columns = [
  { id: "name", label: "Unit", value: (s) => s.name },
  { id: "state", label: "State", value: (s) => `${s.activeState} ${s.subState}` },
  { id: "description", label: "Description", value: (s) => s.description },
  { id: "enabled", label: "At boot", value: (s) => enabledLabel(s) },
  { id: "actions", label: "" },
];
let sort = null; // systemd's order (by name) until a header is clicked
let search = "";
let failedOnly = false;
let view = null; // {host, tbody, drawn, shown, keydown}
let details = null; // {name, loading, data, error}

export function enabledLabel(service) {
  if (service.enabled === true) return "Enabled";
  if (service.enabled === false) return "Disabled";
  return "—";
}

export const isActive = (service) => service.activeState === "active" || service.activeState === "reloading";
export const stateTone = (service) =>
  ({ active: "good", reloading: "good", failed: "bad", activating: "busy", deactivating: "busy" })[service.activeState] ?? "idle";

// The rows the search and the failed filter leave.
export function visibleServices(items, query, onlyFailed) {
  const needle = query.trim().toLowerCase();
  return items.filter(
    (service) => (!needle || service.name.toLowerCase().includes(needle)) && (!onlyFailed || service.activeState === "failed"),
  );
}

export const capitalised = (word) => word.charAt(0).toUpperCase() + word.slice(1);

const noSystemd = () => currentCapabilities()?.systemd === false;

export async function load(context, isCurrent) {
  if (noSystemd()) return;
  await loadPage(table, context, isCurrent);
}

function row(service) {
  const name = service.name;
  const button = (action, label, extra = "") =>
    html`<button type="button" class="button small ${extra}" data-action="service-action" data-service="${name}" data-service-action="${action}">${label}</button>`;
  return html`<tr class="${service.activeState === "failed" ? "failed" : ""}">
    <td><span class="unit-name"><span class="state-dot ${stateTone(service)}" aria-hidden="true"></span><span class="mono">${name}</span></span></td>
    <td><span class="state-text ${stateTone(service)}">${service.activeState}</span><span class="muted"> · ${service.subState}</span></td>
    <td class="description-cell" title="${service.description}">${service.description}</td>
    <td>${enabledLabel(service)}</td>
    <td class="row-actions"><div class="row-buttons">
      ${isActive(service) ? button("stop", "Stop") : button("start", "Start")}
      ${button("restart", "Restart")}
      ${button("reload", "Reload")}
      <button type="button" class="button small subtle" data-action="service-details" data-service="${name}">Details</button>
    </div></td>
  </tr>`;
}

function toolbar() {
  return html`<div class="table-toolbar">
    <label class="table-search">${icon("search", "icon search-icon")}<input type="search" class="input" data-service-search placeholder="Filter by unit name" aria-label="Filter services by unit name" value="${search}" autocomplete="off" spellcheck="false"></label>
    <button type="button" class="button small" data-action="services-failed" data-failed-toggle aria-pressed="false"></button>
    <span class="table-status" data-status></span>
  </div>`;
}

export function mount(host, context) {
  host.innerHTML = String(html`<section class="table-view">
    <div data-notice></div>
    ${toolbar()}
    <table class="data-table services-table"><thead data-head></thead><tbody data-rows></tbody></table>
    <p class="table-empty" data-empty></p>
    <div class="table-footer" data-footer></div>
    <div data-details></div>
  </section>`);
  const keydown = (event) => {
    if (event.key === "Escape" && details && !state.dialogs.length) {
      event.preventDefault();
      event.stopPropagation();
      closeDetails();
    }
  };
  document.addEventListener("keydown", keydown, true);
  host.addEventListener("input", (event) => {
    if (!event.target.matches("[data-service-search]")) return;
    search = event.target.value;
    redraw();
  });
  host.addEventListener("click", (event) => {
    if (event.target.matches("[data-details-backdrop]")) closeDetails();
  });
  view = { host, tbody: host.querySelector("[data-rows]"), drawn: null, shown: null, keydown };
  update(context);
  drawDetails();
}

function redraw() {
  if (!view) return;
  view.shown = null;
  update({ server: currentServer(), pending: false });
}

export function update({ server, pending }) {
  if (!view) return;
  const { host } = view;
  const missing = noSystemd();
  host.querySelector("[data-notice]").innerHTML = String(
    when(missing, html`<div class="inline-note">${icon("alert")}<span>systemd is not running on this server, so it has no services to manage.</span></div>`),
  );
  host.querySelector("section").classList.toggle("unavailable", missing);
  const page = cachedPage(table, server);
  host.querySelector("[data-empty]").innerHTML = String(
    emptyState(page, pending && !missing, { loading: "Reading system services…", empty: "No services were listed." }),
  );
  const shown = `${page?.refreshedAt?.getTime()}|${page?.items.length}|${search}|${failedOnly}|${JSON.stringify(sort)}`;
  if (page === view.drawn && shown === view.shown) return;
  const items = page?.items ?? [];
  const visible = sortItems(visibleServices(items, search, failedOnly), sort, columns);
  const failed = items.filter((service) => service.activeState === "failed").length;
  const toggle = host.querySelector("[data-failed-toggle]");
  toggle.textContent = failedOnly ? "Show all" : `${failed} failed`;
  toggle.disabled = !failedOnly && failed === 0;
  toggle.setAttribute("aria-pressed", String(failedOnly));
  toggle.classList.toggle("danger-outline", failed > 0 && !failedOnly);
  host.querySelector("[data-head]").innerHTML = String(sortableHeader(columns, sort, "services-sort"));
  const status = tableStatus(page, "services");
  host.querySelector("[data-status]").innerHTML = String(
    visible.length !== items.length && page ? html`${visible.length} shown of ${status}` : status,
  );
  host.querySelector("[data-footer]").innerHTML = String(loadMoreButton(page, "services-more", "Load more services"));
  if (page && items.length && !visible.length) {
    host.querySelector("[data-empty]").textContent = "No service matches the filter.";
  }
  updateRows(view.tbody, visible, { key: (service) => service.name, row });
  view.drawn = page;
  view.shown = shown;
}

export function unmount() {
  if (view) document.removeEventListener("keydown", view.keydown, true);
  view = null;
  details = null;
}

// --- Actions -----------------------------------------------------------------------------------

async function runAction(name, action) {
  if (CONFIRMED_ACTIONS.has(action)) {
    const confirmed = await confirmDialog({
      title: "Confirm service action",
      message: `${capitalised(action)} ${name}?`,
      confirmLabel: capitalised(action),
      danger: true,
    });
    if (!confirmed) return false;
  }
  const server = currentServer();
  try {
    await call("service_action", { serverId: server.id, service: name, action });
  } catch (error) {
    if (!isCancellation(error)) {
      if (details?.name === name) details = { ...details, error: errorText(error) };
      else state.viewError = errorText(error);
      drawDetails();
    }
    markChanged();
    return false;
  }
  showToast(`${capitalised(action)}: ${name}`);
  return true;
}

async function serviceAction(element) {
  const name = element.dataset.service;
  if (await runAction(name, element.dataset.serviceAction)) loadView({ force: true });
}

// --- Details -----------------------------------------------------------------------------------

async function openDetails(name) {
  details = { name, loading: true, data: details?.name === name ? details.data : null, error: "" };
  drawDetails();
  requestFocus("[data-details-close]");
  const server = currentServer();
  try {
    const data = await call("get_service_details", { serverId: server.id, service: name });
    if (details?.name !== name) return;
    details = { name, loading: false, data, error: "" };
  } catch (error) {
    if (details?.name !== name) return;
    details = { ...details, loading: false, error: isCancellation(error) ? "" : errorText(error) };
  }
  drawDetails();
}

function closeDetails() {
  details = null;
  drawDetails();
}

async function detailsAction(element) {
  const name = details?.name;
  if (!name) return;
  if (await runAction(name, element.dataset.serviceAction)) {
    loadView({ force: true });
    openDetails(name);
  }
}

function property(data, key) {
  return data?.properties?.find(([name]) => name === key)?.[1] ?? "";
}

function detailsBody() {
  const { data, loading, error } = details;
  const journal = data?.journal?.trim() ?? "";
  return html`
    ${when(error, html`<p class="form-error" role="alert">${error}</p>`)}
    ${when(loading && !data, html`<p class="details-loading"><span class="spinner"></span> Inspecting the service…</p>`)}
    ${data
      ? html`<h3 class="details-heading">Properties</h3>
        <dl class="property-list">${data.properties.map(([key, value]) => html`<dt>${key}</dt><dd class="mono">${value}</dd>`)}</dl>
        <h3 class="details-heading">Unit file</h3>
        <p class="mono">${data.unitFile ?? "No unit file on disk."}</p>
        <h3 class="details-heading">Recent journal</h3>
        ${journal ? html`<pre class="journal" data-journal>${journal}</pre>` : html`<p class="muted">No recent journal entries.</p>`}`
      : ""}`;
}

function drawDetails() {
  const slot = view?.host.querySelector("[data-details]");
  if (!slot) return;
  if (!details) {
    slot.replaceChildren();
    return;
  }
  const { name, data, loading } = details;
  const busy = loading ? "disabled" : "";
  const button = (action, label, extra = "") =>
    html`<button type="button" class="button ${extra}" data-action="service-details-action" data-service-action="${action}" ${busy}>${label}</button>`;
  slot.innerHTML = String(html`<div class="backdrop" data-backdrop="service-details" data-details-backdrop>
    <div class="modal modal-wide service-details" role="dialog" aria-modal="true" aria-labelledby="service-details-title">
      <header class="modal-header">
        <h2 id="service-details-title"><span class="state-dot ${stateTone({ activeState: property(data, "ActiveState") })}" aria-hidden="true"></span> ${name}</h2>
        <button type="button" class="icon-button" data-action="service-details-close" data-details-close aria-label="Close">${icon("close")}</button>
      </header>
      <div class="modal-body">${detailsBody()}</div>
      <footer class="modal-footer">
        ${button("restart", "Restart")}
        ${button("enable", "Enable")}
        ${button("disable", "Disable", "danger-outline")}
        <button type="button" class="button primary" data-action="service-details-close">Close</button>
      </footer>
    </div>
  </div>`);
}

export const actions = {
  "services-sort": (element) => {
    sort = toggleSort(sort, element.dataset.column, columns);
    redraw();
  },
  "services-failed": () => {
    failedOnly = !failedOnly;
    redraw();
  },
  "services-more": () => loadMore(table),
  "service-action": serviceAction,
  "service-details": (element) => openDetails(element.dataset.service),
  "service-details-action": detailsAction,
  "service-details-close": closeDetails,
};
