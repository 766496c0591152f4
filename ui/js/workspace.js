// Workspace tabs, views and their loading: opening servers, switching tabs and views, the
// stale-response guard, connecting and disconnecting.
import { invoke } from "./bridge.js";
import { state, currentTab, currentServer, serverById, isConnected, TOAST_MS } from "./state.js";
import { render } from "./render.js";
import { call, cancelActiveOperation, errorText, isCancellation } from "./invoker.js";
import { viewModule } from "./views/index.js";

function randomId() {
  return globalThis.crypto?.randomUUID?.() ?? `${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

let toastTimer = null;
export function showToast(message, kind = "success") {
  state.toast = { message, kind };
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    state.toast = null;
    render();
  }, TOAST_MS);
  render();
}

export function clearPollTimer() {
  if (state.pollTimer) clearInterval(state.pollTimer);
  state.pollTimer = null;
}

// Data of the non-overview views; the overview's lives on its tab.
export function clearViewCaches() {
  state.cache = {};
}

export function forgetConnection(serverId) {
  state.connected.delete(serverId);
  for (const tab of state.tabs) if (tab.serverId === serverId) tab.dashboard = null;
}

// Runs the current view's load under the stale-response guard.
export async function loadView({ force = false } = {}) {
  const tab = currentTab();
  const server = currentServer();
  if (!tab || !server) return;
  const module = viewModule(tab.view);
  if (!module.load) return;
  if (!force && module.hasData?.({ server, tab })) return;
  if (tab.view === "dashboard" && !isConnected(server.id)) return render();
  const key = { serverId: server.id, view: tab.view, version: state.viewVersion };
  const isCurrent = () =>
    state.viewVersion === key.version && currentTab()?.serverId === key.serverId && currentTab()?.view === key.view;
  state.pendingLoad = key;
  state.viewError = "";
  render();
  try {
    await module.load({ server, tab, force }, isCurrent);
  } catch (error) {
    if (isCurrent() && !isCancellation(error)) {
      const message = errorText(error);
      if (module.showError) module.showError({ server, tab }, message);
      else state.viewError = message;
    }
  } finally {
    if (state.pendingLoad === key) state.pendingLoad = null;
    render();
  }
}

function enterView() {
  state.viewVersion += 1;
  clearPollTimer();
  state.viewError = "";
  state.pendingLoad = null;
  render();
  loadView();
}

export function switchView(viewId) {
  const tab = currentTab();
  if (!tab || tab.view === viewId) return;
  cancelActiveOperation();
  tab.view = viewId;
  enterView();
}

export function selectTab(tabId) {
  if (tabId === state.currentTabId) return;
  cancelActiveOperation();
  clearViewCaches();
  state.currentTabId = tabId;
  enterView();
}

export function newTab(serverId) {
  const tab = { id: randomId(), serverId, label: "", view: "dashboard", dashboard: null };
  state.tabs.push(tab);
  selectTab(tab.id);
  return tab;
}

// Choosing a server shows its first workspace tab, or a new one.
export function openServer(serverId) {
  const existing = state.tabs.find((tab) => tab.serverId === serverId);
  if (existing) selectTab(existing.id);
  else newTab(serverId);
}

export function closeTab(tabId) {
  const index = state.tabs.findIndex((tab) => tab.id === tabId);
  if (index < 0) return;
  const [closed] = state.tabs.splice(index, 1);
  if (!state.tabs.some((tab) => tab.serverId === closed.serverId) && isConnected(closed.serverId)) {
    if (state.operation?.serverId === closed.serverId) cancelActiveOperation();
    forgetConnection(closed.serverId);
    invoke("disconnect_server", { serverId: closed.serverId }).catch(() => {});
  }
  if (state.currentTabId === closed.id) {
    const neighbour = state.tabs[Math.min(index, state.tabs.length - 1)];
    state.currentTabId = null;
    if (neighbour) selectTab(neighbour.id);
    else enterView();
  } else {
    render();
  }
}

export function renameTab(tabId, label) {
  const tab = state.tabs.find((item) => item.id === tabId);
  if (!tab) return;
  tab.label = label.trim().slice(0, 80);
  render();
}

export function moveTab(tabId, dropIndex) {
  const from = state.tabs.findIndex((tab) => tab.id === tabId);
  if (from < 0) return;
  const [tab] = state.tabs.splice(from, 1);
  state.tabs.splice(dropIndex > from ? dropIndex - 1 : dropIndex, 0, tab);
  render();
}

// Tabs of servers that no longer exist close quietly.
export function dropTabsOfMissingServers() {
  state.tabs = state.tabs.filter((tab) => serverById(tab.serverId));
  if (!currentTab()) state.currentTabId = state.tabs[0]?.id ?? null;
}

export async function connectCurrent() {
  const server = currentServer();
  if (!server) return;
  const version = state.viewVersion;
  try {
    await call("connect_server", { serverId: server.id });
  } catch (error) {
    if (!isCancellation(error)) state.connectError = { serverId: server.id, message: errorText(error) };
    render();
    return;
  }
  state.connectError = null;
  await reloadState().catch(() => {}); // only the rail's order depends on it
  if (state.viewVersion === version) loadView({ force: true });
}

export async function disconnect(serverId) {
  cancelActiveOperation();
  clearPollTimer();
  try {
    await invoke("disconnect_server", { serverId });
  } catch (error) {
    state.viewError = errorText(error);
  }
  forgetConnection(serverId);
  clearViewCaches();
  state.viewVersion += 1;
  render();
}

export async function reloadState() {
  state.app = await invoke("get_state");
  dropTabsOfMissingServers();
  render();
}
