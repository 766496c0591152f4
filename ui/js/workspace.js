// Workspace tabs, views and their loading: opening servers, switching tabs and views, the
// stale-response guard, disconnecting.
import { invoke } from "./bridge.js";
import { state, currentTab, currentServer, serverById, isConnected, randomId, TOAST_MS } from "./state.js";
import { markChanged } from "./scheduler.js";
import { cancelOperationOf, cancelActiveOperation, errorText, isCancellation } from "./invoker.js";
import { viewModule } from "./views/registry.js";
import { closeTerminalsOf } from "./terminal-sessions.js";

let toastTimer = null;
export function showToast(message, kind = "success") {
  state.toast = { message, kind };
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    state.toast = null;
    markChanged();
  }, TOAST_MS);
  markChanged();
}

export function clearPollTimer() {
  if (state.pollTimer) clearInterval(state.pollTimer);
  state.pollTimer = null;
}

// Data of the non-overview views; the overview's lives on its tab.
export function clearViewCaches() {
  state.cache = {};
}

// Forgets everything the page holds for a server's connection, at once: its operation is
// cancelled, pending loads are dropped, its figures and the view caches are emptied. Sending
// disconnect_server, where wanted, is the caller's part.
export function endSession(serverId) {
  cancelOperationOf(serverId);
  clearPollTimer();
  clearViewCaches();
  state.viewVersion += 1;
  state.pendingLoad = null;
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
  if (tab.view === "dashboard" && !isConnected(server.id)) return markChanged();
  const key = { serverId: server.id, view: tab.view, version: state.viewVersion };
  const isCurrent = () =>
    state.viewVersion === key.version && currentTab()?.serverId === key.serverId && currentTab()?.view === key.view;
  state.pendingLoad = key;
  state.viewError = "";
  markChanged();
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
    markChanged();
  }
}

function enterView() {
  state.viewVersion += 1;
  clearPollTimer();
  state.viewError = "";
  state.pendingLoad = null;
  markChanged();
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

// `dashboard`: overview cards already read (the fleet page hands over its tile's), so the
// overview needs no load of its own.
export function newTab(serverId, dashboard = null) {
  const tab = { id: randomId(), serverId, label: "", view: "dashboard", dashboard };
  state.tabs.push(tab);
  selectTab(tab.id);
  return tab;
}

// Choosing a server shows its first workspace tab, or a new one; fresh overview cards go to it.
export function openServer(serverId, dashboard = null) {
  const existing = state.tabs.find((tab) => tab.serverId === serverId);
  if (!existing) {
    newTab(serverId, dashboard);
    return;
  }
  if (dashboard) existing.dashboard = dashboard;
  selectTab(existing.id);
}

// Removes tabs; when the current one goes, its neighbour (or nothing) becomes current.
function removeTabs(remove) {
  const currentIndex = state.tabs.findIndex((tab) => tab.id === state.currentTabId);
  const currentGoes = currentIndex >= 0 && remove(state.tabs[currentIndex]);
  const before = state.tabs.slice(0, Math.max(0, currentIndex)).filter((tab) => !remove(tab)).length;
  state.tabs = state.tabs.filter((tab) => !remove(tab));
  if (!currentGoes) return markChanged();
  const neighbour = state.tabs[Math.min(before, state.tabs.length - 1)];
  state.currentTabId = null;
  if (neighbour) selectTab(neighbour.id);
  else enterView();
}

export function closeTab(tabId) {
  const closed = state.tabs.find((tab) => tab.id === tabId);
  if (!closed) return;
  closeTerminalsOf(tabId);
  if (!state.tabs.some((tab) => tab.id !== tabId && tab.serverId === closed.serverId)) {
    endSession(closed.serverId);
    invoke("disconnect_server", { serverId: closed.serverId }).catch(() => {});
  }
  removeTabs((tab) => tab.id === tabId);
}

export function renameTab(tabId, label) {
  const tab = state.tabs.find((item) => item.id === tabId);
  if (!tab) return;
  tab.label = label.trim().slice(0, 80);
  markChanged();
}

export function moveTab(tabId, dropIndex) {
  const from = state.tabs.findIndex((tab) => tab.id === tabId);
  if (from < 0) return;
  const [tab] = state.tabs.splice(from, 1);
  state.tabs.splice(dropIndex > from ? dropIndex - 1 : dropIndex, 0, tab);
  markChanged();
}

export async function disconnect(serverId) {
  endSession(serverId);
  markChanged();
  try {
    await invoke("disconnect_server", { serverId });
  } catch (error) {
    state.viewError = errorText(error);
    markChanged();
  }
}

export async function reloadState() {
  state.app = await invoke("get_state");
  state.placement = null;
  removeTabs((tab) => !serverById(tab.serverId));
}
