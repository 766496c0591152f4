// The processes view: a live table of get_processes, refreshed in place every 5 seconds while it
// is shown, sortable by its headers, with stop and force-kill in each row's menu.
import { state, currentServer } from "../state.js";
import { html } from "../dom.js";
import { updateRows } from "../rows.js";
import { formatSize, formatDuration, formatPercent } from "../format.js";
import { call, errorText, isCancellation } from "../invoker.js";
import { confirmDialog } from "../dialogs.js";
import { markChanged } from "../scheduler.js";
import { loadView, showToast } from "../workspace.js";
import { toggleSort, sortItems, sortableHeader } from "../table-sort.js";
import {
  cachedPage,
  loadPage,
  loadMore,
  startPolling,
  tableStatus,
  emptyState,
  loadMoreButton,
  rowMenu,
  closeRowMenu,
  closeMenusOnOutsideClick,
} from "./table-view.js";

export const subtitle = "Refreshes every 5 seconds · sorted by CPU";
export const HOT_CPU_PERCENT = 70;
const REFRESH_MS = 5000;
const table = { cacheKey: "processes", command: "get_processes", pageSize: 100 };

export const columns = [
  { id: "pid", label: "PID", value: (p) => p.pid, numeric: true },
  { id: "command", label: "Command", value: (p) => p.command },
  { id: "cpu", label: "CPU", value: (p) => p.cpuPercent, numeric: true },
  { id: "memory", label: "Memory", value: (p) => p.memoryPercent, numeric: true },
  { id: "rss", label: "Resident", value: (p) => p.rssBytes, numeric: true },
  { id: "runtime", label: "Running for", value: (p) => p.runtimeSeconds, numeric: true },
  { id: "actions", label: "" },
];
let sort = { column: "cpu", descending: true };
let view = null; // {host, tbody, drawn, sort, stop}

export const isHot = (process) => Number(process.cpuPercent) > HOT_CPU_PERCENT;

export const load = (context, isCurrent) => loadPage(table, context, isCurrent);

function row(process) {
  return html`<tr class="${isHot(process) ? "hot" : ""}">
    <td class="numeric mono">${process.pid}</td>
    <td class="command-cell"><span class="mono command" title="${process.command}">${process.command}</span><span class="muted">${process.user}</span></td>
    <td class="numeric ${isHot(process) ? "hot-value" : ""}">${formatPercent(process.cpuPercent)}</td>
    <td class="numeric">${formatPercent(process.memoryPercent)}</td>
    <td class="numeric">${formatSize(process.rssBytes)}</td>
    <td class="numeric">${process.runtimeSeconds ? formatDuration(process.runtimeSeconds) : "—"}</td>
    <td class="row-actions">${rowMenu(`Actions for process ${process.pid}`, html`
      <button type="button" class="menu-item" role="menuitem" data-action="process-signal" data-pid="${process.pid}">Stop</button>
      <button type="button" class="menu-item danger" role="menuitem" data-action="process-signal" data-pid="${process.pid}" data-force="true">Force kill</button>`)}</td>
  </tr>`;
}

export function mount(host, context) {
  host.innerHTML = String(html`<section class="table-view">
    <div class="table-toolbar"><span class="table-status" data-status></span></div>
    <table class="data-table processes-table">
      <thead data-head></thead>
      <tbody data-rows></tbody>
    </table>
    <p class="table-empty" data-empty></p>
    <div class="table-footer" data-footer></div>
  </section>`);
  const stops = [startPolling(table, "processes", REFRESH_MS), closeMenusOnOutsideClick(host)];
  view = { host, tbody: host.querySelector("[data-rows]"), drawn: null, sort: null, stop: () => stops.forEach((stop) => stop()) };
  update(context);
}

export function update({ server, pending }) {
  if (!view) return;
  const page = cachedPage(table, server);
  const { host } = view;
  if (view.sort !== sort) host.querySelector("[data-head]").innerHTML = String(sortableHeader(columns, sort, "processes-sort"));
  host.querySelector("[data-empty]").innerHTML = String(
    emptyState(page, pending, { loading: "Reading the process list…", empty: "No processes were listed." }),
  );
  if (page === view.drawn && view.sort === sort) return;
  host.querySelector("[data-status]").innerHTML = String(tableStatus(page, "processes"));
  host.querySelector("[data-footer]").innerHTML = String(loadMoreButton(page, "processes-more", "Load more processes"));
  updateRows(view.tbody, sortItems(page?.items ?? [], sort, columns), { key: (process) => process.pid, row });
  view.drawn = page;
  view.sort = sort;
}

export function unmount() {
  view?.stop();
  view = null;
}

async function signal(element) {
  closeRowMenu(element);
  const pid = Number(element.dataset.pid);
  const force = element.dataset.force === "true";
  const verb = force ? "Force kill" : "Stop";
  const confirmed = await confirmDialog({
    title: "Confirm process action",
    message: `${verb} process ${pid}?`,
    confirmLabel: verb,
    danger: true,
  });
  if (!confirmed) return;
  const server = currentServer();
  try {
    await call("signal_process", { serverId: server.id, pid, force });
    showToast(force ? `Process ${pid} was killed.` : `Process ${pid} was asked to stop.`);
    loadView({ force: true });
  } catch (error) {
    if (!isCancellation(error)) state.viewError = errorText(error);
    markChanged();
  }
}

export const actions = {
  "processes-sort": (element) => {
    sort = toggleSort(sort, element.dataset.column, columns);
    markChanged();
  },
  "processes-more": () => loadMore(table),
  "process-signal": signal,
};
