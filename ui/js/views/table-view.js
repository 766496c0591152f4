// What the live table views (processes, network sockets, services) share: the cached page of a
// list command, its quiet refresh while the view is shown, "Load more", and the parts of the
// frame they draw once in mount().
//
//   export const load = (context, isCurrent) => loadPage(table, context, isCurrent);
//   mount: host.innerHTML = String(tableFrame({...})); stop = startPolling(table, 5000);
//   update: const page = cachedPage(table, server); updateRows(tbody, items, {key, row});
//
// `table` = {cacheKey, command, pageSize}. A page lives in state.cache[cacheKey] as
// {serverId, items, hasMore, limit, refreshedAt, refreshError}; a load asks for
// max(pageSize, rows shown) rows, "Load more" for pageSize more. Loads the user starts go through
// call() (banner, cancellation); the timed refresh goes straight to the backend, so the banner
// does not blink every few seconds, and is skipped while an operation or a dialog is open.
import { state, currentTab, currentServer } from "../state.js";
import { html, when } from "../dom.js";
import { invoke } from "../bridge.js";
import { call, errorText } from "../invoker.js";
import { markChanged } from "../scheduler.js";

export function cachedPage(table, server) {
  const page = state.cache[table.cacheKey];
  return page && page.serverId === server?.id ? page : null;
}

function store(table, serverId, page, limit) {
  state.cache[table.cacheKey] = {
    serverId,
    items: page.items,
    hasMore: page.hasMore,
    limit,
    refreshedAt: new Date(),
    refreshError: "",
  };
  markChanged();
}

export async function loadPage(table, { server }, isCurrent, limit = null) {
  const shown = cachedPage(table, server)?.items.length ?? 0;
  const wanted = limit ?? Math.max(table.pageSize, shown);
  const page = await call(table.command, { serverId: server.id, offset: 0, limit: wanted });
  if (isCurrent()) store(table, server.id, page, wanted);
}

export async function loadMore(table) {
  const server = currentServer();
  const page = cachedPage(table, server);
  if (!page) return;
  const version = state.viewVersion;
  const isCurrent = () => state.viewVersion === version && currentServer()?.id === server.id;
  try {
    await loadPage(table, { server }, isCurrent, page.limit + table.pageSize);
  } catch (error) {
    if (isCurrent()) state.viewError = errorText(error);
    markChanged();
  }
}

// Refreshes the view's page every `intervalMs` while it stays the one shown; returns the stop.
export function startPolling(table, view, intervalMs) {
  const tab = currentTab();
  const version = state.viewVersion;
  const isCurrent = () =>
    state.viewVersion === version && currentTab() === tab && tab?.view === view;
  let busy = false;
  const timer = setInterval(async () => {
    if (busy || !isCurrent() || state.operation || state.dialogs.length || state.pendingLoad) return;
    const server = currentServer();
    const page = cachedPage(table, server);
    if (!page) return;
    busy = true;
    try {
      const fresh = await invoke(table.command, { serverId: server.id, offset: 0, limit: page.limit });
      if (isCurrent()) store(table, server.id, fresh, page.limit);
    } catch (error) {
      // The rows stay as they were; the toolbar says why they are not fresh.
      if (isCurrent() && cachedPage(table, server)) {
        state.cache[table.cacheKey] = { ...cachedPage(table, server), refreshError: errorText(error) };
        markChanged();
      }
    } finally {
      busy = false;
    }
  }, intervalMs);
  if (state.pollTimer) clearInterval(state.pollTimer);
  state.pollTimer = timer;
  return () => {
    clearInterval(timer);
    if (state.pollTimer === timer) state.pollTimer = null;
  };
}

// The line above a table: how many rows, and when they were read.
export function tableStatus(page, noun) {
  if (!page) return "";
  const count = `${page.items.length}${page.hasMore ? "+" : ""} ${noun}`;
  if (page.refreshError) return html`${count} · <span class="table-error">Not refreshed: ${page.refreshError}</span>`;
  const time = page.refreshedAt.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  return html`${count} · updated ${time}`;
}

// The placeholder under an empty table: loading, or nothing to show.
export function emptyState(page, pending, { loading, empty }) {
  if (page && page.items.length) return "";
  if (!page) return pending ? html`<span class="spinner"></span><span>${loading}</span>` : "";
  return html`<span>${empty}</span>`;
}

export function loadMoreButton(page, action, label) {
  return when(page?.hasMore, html`<button type="button" class="button" data-action="${action}">${label}</button>`);
}

// A row's menu: a disclosure that stays open across refreshes (its cell is left alone while
// its markup is unchanged).
export function rowMenu(label, items) {
  return html`<details class="row-menu">
    <summary class="icon-button" aria-label="${label}" title="${label}">⋯</summary>
    <div class="row-menu-items" role="menu">${items}</div>
  </details>`;
}

export function closeRowMenu(element) {
  element.closest("details.row-menu")?.removeAttribute("open");
}

// A click anywhere but in an open menu closes it, as menus do; returns the stop.
export function closeMenusOnOutsideClick(host) {
  const listener = (event) => {
    for (const menu of host.querySelectorAll("details.row-menu[open]")) {
      if (!menu.contains(event.target)) menu.removeAttribute("open");
    }
  };
  document.addEventListener("click", listener, true);
  return () => document.removeEventListener("click", listener, true);
}
