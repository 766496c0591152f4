// The network sockets view: the three counts and a live table of get_ports, refreshed in place
// every 8 seconds while it is shown, sortable by its headers.
import { html } from "../dom.js";
import { updateRows } from "../rows.js";
import { toggleSort, sortItems, sortableHeader } from "../table-sort.js";
import { markChanged } from "../scheduler.js";
import { cachedPage, loadPage, loadMore, startPolling, tableStatus, emptyState, loadMoreButton } from "./table-view.js";

export const subtitle = "Listening sockets and connections · refreshes every 8 seconds";
const REFRESH_MS = 8000;
const table = { cacheKey: "network", command: "get_ports", pageSize: 150 };

export const columns = [
  { id: "protocol", label: "Protocol", value: (p) => p.protocol },
  { id: "state", label: "State", value: (p) => p.state },
  { id: "local", label: "Local address", value: (p) => p.localAddress },
  { id: "remote", label: "Remote address", value: (p) => p.remoteAddress },
  { id: "process", label: "Process", value: (p) => processLabel(p) },
];
// The rows are {port, key}: the same columns, read through the port.
const rowColumns = columns.map((column) => ({ ...column, value: (entry) => column.value(entry.port) }));
let sort = null; // the server's order until a header is clicked
let view = null;

export const isListening = (port) => /listen/i.test(port.state);

// "—" where the login user may not see the owner (ss prints nothing, netstat "-").
export function processLabel(port) {
  return port.process && port.process !== "-" ? port.process : "—";
}

export function socketCounts(items) {
  const listening = items.filter(isListening).length;
  return { listening, connections: items.length - listening, protocols: new Set(items.map((port) => port.protocol)).size };
}

// The same socket can be listed twice (two processes sharing a port); later ones get a suffix.
export function socketKeys(items) {
  const seen = new Map();
  return items.map((port) => {
    const base = [port.protocol, port.localAddress, port.remoteAddress, port.state, port.process].join(" ");
    const count = seen.get(base) ?? 0;
    seen.set(base, count + 1);
    return count ? `${base} #${count}` : base;
  });
}

export const load = (context, isCurrent) => loadPage(table, context, isCurrent);

function row({ port }) {
  return html`<tr class="${isListening(port) ? "listening" : ""}">
    <td class="mono">${port.protocol}</td>
    <td><span class="state-chip ${isListening(port) ? "good" : ""}">${port.state}</span></td>
    <td class="mono">${port.localAddress}</td>
    <td class="mono">${port.remoteAddress}</td>
    <td class="mono process-cell" title="${processLabel(port)}">${processLabel(port)}</td>
  </tr>`;
}

function cards(page) {
  const counts = socketCounts(page?.items ?? []);
  const card = (label, value) => html`<div class="count-card"><span class="count-value">${page ? value : "–"}</span><span class="count-label">${label}</span></div>`;
  return html`${card("Listening", counts.listening)}${card("Other connections", counts.connections)}${card("Protocols", counts.protocols)}`;
}

export function mount(host, context) {
  host.innerHTML = String(html`<section class="table-view">
    <div class="count-cards" data-cards></div>
    <div class="table-toolbar"><span class="table-status" data-status></span><span class="table-note">Process mapping depends on the remote user's permissions.</span></div>
    <table class="data-table network-table"><thead data-head></thead><tbody data-rows></tbody></table>
    <p class="table-empty" data-empty></p>
    <div class="table-footer" data-footer></div>
  </section>`);
  view = { host, tbody: host.querySelector("[data-rows]"), drawn: null, sort: undefined, stop: startPolling(table, "network", REFRESH_MS) };
  update(context);
}

export function update({ server, pending }) {
  if (!view) return;
  const page = cachedPage(table, server);
  const { host } = view;
  if (view.sort !== sort) host.querySelector("[data-head]").innerHTML = String(sortableHeader(columns, sort, "network-sort"));
  host.querySelector("[data-empty]").innerHTML = String(
    emptyState(page, pending, { loading: "Reading network connections…", empty: "No sockets were listed." }),
  );
  if (page === view.drawn && view.sort === sort) return;
  host.querySelector("[data-cards]").innerHTML = String(cards(page));
  host.querySelector("[data-status]").innerHTML = String(tableStatus(page, "sockets"));
  host.querySelector("[data-footer]").innerHTML = String(loadMoreButton(page, "network-more", "Load more connections"));
  const items = page?.items ?? [];
  const keys = socketKeys(items);
  const keyed = items.map((port, index) => ({ port, key: keys[index] }));
  updateRows(view.tbody, sortItems(keyed, sort, rowColumns), { key: (entry) => entry.key, row });
  view.drawn = page;
  view.sort = sort;
}

export function unmount() {
  view?.stop();
  view = null;
}

export const actions = {
  "network-sort": (element) => {
    sort = toggleSort(sort, element.dataset.column, columns);
    markChanged();
  },
  "network-more": () => loadMore(table),
};
