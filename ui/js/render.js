// The shell: the page as named regions — title bar, server list, navigation, workspace tabs, the
// content area's heading, notice and view, and the overlays (banner, modal, dialogs, toast). Each
// render builds every region's markup from the state and replaces only the regions whose markup
// changed, keeping the focused field (and its caret) and the scroll positions of marked
// containers. A live view's host is left alone (live-view.js). Nothing imports this module but
// main.js: other modules call markChanged() (scheduler.js), which brings a render in the next
// animation frame.
import { state, currentTab, currentServer, currentView, isConnected, VIEWS, currentCapabilities } from "./state.js";
import { html, when } from "./dom.js";
import { icon } from "./icons.js";
import { groupedServers, initials, groupShortLabel, normalizeGroup } from "./servers.js";
import { renderDialogs } from "./dialogs.js";
import { renderModal } from "./modals.js";
import { contentHeading, contentNotice, contentBody } from "./content.js";
import { showLiveView, unmountLiveView } from "./live-view.js";
import { dependsOnCapabilities, disabledByCapability } from "./views/registry.js";
import { setRenderer } from "./scheduler.js";
import { transport } from "./bridge.js";

const root = document.getElementById("app");

function titleBar() {
  const server = currentServer();
  const native = transport === "native";
  return html`<header class="titlebar" data-drag-region>
    <div class="brand">
      <img src="icon.svg" alt="" width="22" height="22" />
      <span class="brand-name">Quillmere</span>
    </div>
    <div class="titlebar-context">
      <span class="titlebar-title">${server ? server.name : "Your server room"}</span>
      <span class="titlebar-subtitle">${server ? server.host : "Agentless SSH control"}</span>
    </div>
    <div class="window-buttons">
      ${native
        ? html`<button type="button" class="window-button" data-action="window-minimize" title="Minimise" aria-label="Minimise">${icon("minimize")}</button>
            <button type="button" class="window-button" data-action="window-maximize" title="Maximise" aria-label="Maximise">${icon("maximize")}</button>
            <button type="button" class="window-button close" data-action="window-close" title="Close" aria-label="Close">${icon("close")}</button>`
        : html`<button type="button" class="window-button" data-action="window-fullscreen" title="Full screen" aria-label="Full screen">${icon("fullscreen")}</button>`}
    </div>
  </header>`;
}

// The list is one Tab stop (the current server's entry, else the first): arrow keys move between
// entries and into an entry's buttons (main.js), as in a desktop list.
function serverEntry(server, tabStop) {
  const tab = currentTab();
  const active = tab?.serverId === server.id;
  return html`<li class="server-entry ${when(active, "active")}" data-server-id="${server.id}" tabindex="${tabStop ? 0 : -1}" role="button"
      aria-label="Open ${server.name}" aria-current="${active ? "true" : "false"}">
    <span class="avatar ${when(isConnected(server.id), "online")}">${initials(server.name)}</span>
    <span class="server-text">
      <span class="server-name">${when(server.favorite, html`<span class="favorite" title="Favourite">${icon("star", "icon star")}</span>`)}${server.name}</span>
      <span class="server-address">${server.username}@${server.host}</span>
    </span>
    <span class="server-actions">
      <button type="button" class="icon-button" tabindex="-1" data-action="server-new-tab" data-server-id="${server.id}" title="Open in another workspace tab" aria-label="Open ${server.name} in another workspace tab">${icon("tab")}</button>
      <button type="button" class="icon-button" tabindex="-1" data-action="server-duplicate" data-server-id="${server.id}" title="Duplicate" aria-label="Duplicate ${server.name}">${icon("copy")}</button>
      <button type="button" class="icon-button" tabindex="-1" data-action="server-edit" data-server-id="${server.id}" title="Edit" aria-label="Edit ${server.name}">${icon("edit")}</button>
      <button type="button" class="icon-button danger" tabindex="-1" data-action="server-delete" data-server-id="${server.id}" title="Delete" aria-label="Delete ${server.name}">${icon("trash")}</button>
    </span>
  </li>`;
}

function serverList() {
  const groups = groupedServers(state.search);
  if (state.app.servers.length === 0) return html`<p class="rail-empty">No servers yet.</p>`;
  if (groups.length === 0) return html`<p class="rail-empty">No server matches “${state.search.trim()}”.</p>`;
  const shown = groups.flatMap((group) => group.servers);
  const tabStop = (shown.find((server) => server.id === currentTab()?.serverId) ?? shown[0]).id;
  return html`${groups.map(
    (group) => html`<section class="server-group" aria-label="${group.name}">
      <h3 class="group-heading" title="${group.name}">
        <span class="group-name">${group.name}</span>
        <span class="group-count">${group.servers.length}</span>
      </h3>
      <ul class="server-list">${group.servers.map((server) => serverEntry(server, server.id === tabStop))}</ul>
    </section>`,
  )}`;
}

function navigation() {
  const server = currentServer();
  const connected = server && isConnected(server.id);
  const view = currentView();
  const capabilities = currentCapabilities();
  // Until the overview has told what the server offers, entries that depend on it wait, neither
  // enabled nor "off"; if the overview failed they are offered as they are.
  const waiting = connected && !capabilities && !currentTab()?.dashboard?.error;
  return html`<nav class="nav" aria-label="Views" data-scroll-key="nav">
    <ul class="nav-list">
      ${VIEWS.map((entry) => {
        const off = connected && disabledByCapability(entry.id, capabilities);
        const pending = waiting && dependsOnCapabilities(entry.id);
        const disabled = !connected || off || pending;
        return html`<li>
          <button type="button" class="nav-item ${when(server && view === entry.id, "active")} ${when(off, "capability-off")} ${when(pending, "capability-pending")}" data-action="view"
            data-view="${entry.id}" ${when(disabled, "disabled")} aria-current="${server && view === entry.id ? "page" : "false"}"
            title="${entry.label}">
            ${icon(entry.icon)}<span class="nav-label">${entry.label}</span>${when(off, html`<span class="off">off</span>`)}
          </button>
        </li>`;
      })}
    </ul>
    <div class="nav-footer">
      <button type="button" class="nav-item" data-action="settings">${icon("settings")}<span class="nav-label">Settings</span></button>
      <button type="button" class="nav-item" data-action="help">${icon("help")}<span class="nav-label">How it works</span></button>
      <button type="button" class="nav-item" data-action="theme" aria-label="Switch to ${state.theme === "dark" ? "light" : "dark"} theme">
        ${icon(state.theme === "dark" ? "sun" : "moon")}<span class="nav-label">${state.theme === "dark" ? "Light theme" : "Dark theme"}</span>
      </button>
    </div>
  </nav>`;
}

function tabBar() {
  const server = currentServer();
  return html`<div class="tabbar">
    <div class="tabs" role="tablist" aria-label="Workspace tabs" data-scroll-key="tabs">
      ${state.tabs.map((tab) => {
        const tabServer = state.app.servers.find((item) => item.id === tab.serverId);
        const label = tab.label || tabServer?.name || "Server";
        const group = normalizeGroup(tabServer?.groupName);
        const active = tab.id === state.currentTabId;
        return html`<div class="tab ${when(active, "active")}" role="presentation" data-tab-id="${tab.id}" title="${label}">
          <span class="status-dot ${when(isConnected(tab.serverId), "online")}" aria-label="${isConnected(tab.serverId) ? "Online" : "Offline"}"></span>
          ${when(group !== "Ungrouped", html`<span class="tab-group" title="${group}">${groupShortLabel(group)}</span>`)}
          <button type="button" class="tab-label" role="tab" aria-selected="${active}" tabindex="${active ? 0 : -1}" data-action="tab-select" data-tab-id="${tab.id}">${label}</button>
          <button type="button" class="tab-button rename" tabindex="-1" data-action="tab-rename" data-tab-id="${tab.id}" title="Rename tab (F2)" aria-label="Rename tab ${label}">${icon("edit")}</button>
          <button type="button" class="tab-button" tabindex="-1" data-action="tab-close" data-tab-id="${tab.id}" title="Close tab (Delete)" aria-label="Close tab ${label}">${icon("close")}</button>
        </div>`;
      })}
    </div>
    ${when(
      server && isConnected(server.id),
      html`<button type="button" class="button subtle" data-action="disconnect">${icon("power")} Disconnect</button>`,
    )}
  </div>`;
}

// Marks the ends of the tab strip that have tabs scrolled out of sight beyond them (the stylesheet
// fades them).
export function markTabStripEdges(strip = root.querySelector(".tabs")) {
  if (!strip) return;
  strip.classList.toggle("more-before", strip.scrollLeft > 1);
  strip.classList.toggle("more-after", strip.scrollLeft + strip.clientWidth < strip.scrollWidth - 1);
}

// Scrolls the strip just enough to show the current tab whole.
function revealCurrentTab() {
  const strip = root.querySelector(".tabs");
  const tab = strip?.querySelector(".tab.active");
  if (!tab) return;
  const [outer, inner] = [strip.getBoundingClientRect(), tab.getBoundingClientRect()];
  const margin = 24;
  if (inner.left < outer.left) strip.scrollLeft -= outer.left - inner.left + margin;
  else if (inner.right > outer.right) strip.scrollLeft += inner.right - outer.right + margin;
  markTabStripEdges(strip);
}

function banner() {
  const operation = state.operation;
  if (!operation) return "";
  const server = operation.serverId ? state.app.servers.find((item) => item.id === operation.serverId) : null;
  return html`<div class="banner" role="status" aria-live="polite">
    <span class="spinner" aria-hidden="true"></span>
    <div class="banner-text">
      <strong>${operation.label}</strong>
      <span>${server ? `SSH can take a moment on ${server.host}. Your workspace is still available.` : "Your workspace is still available while this finishes."}</span>
    </div>
    <button type="button" class="button subtle" data-action="cancel-operation">Cancel</button>
  </div>`;
}

function toast() {
  if (!state.toast) return "";
  return html`<div class="toast ${state.toast.kind}" role="status" aria-live="polite">
    ${icon(state.toast.kind === "success" ? "check" : "help")}<span>${state.toast.message}</span>
  </div>`;
}

const bootScreen = html`<div class="boot" role="status">
  <img class="boot-mark" src="icon.svg" alt="" width="56" height="56" />
  <p class="boot-title">Opening your server room</p>
  <span class="spinner" aria-hidden="true"></span>
</div>`;

// The parts that never change, with a slot for each region. The search field lives here: the
// state follows what is typed in it, so typing never rebuilds it.
const skeleton = html`<div class="region" data-region="titlebar"></div>
  <div class="body">
    <aside class="rail" aria-label="Servers">
      <div class="rail-search">
        ${icon("search", "icon search-icon")}
        <input id="server-search" class="input search" type="search" placeholder="Search servers…"
          aria-label="Search servers" autocomplete="off" spellcheck="false" />
        <kbd class="shortcut">Ctrl K</kbd>
      </div>
      <div class="rail-list" data-scroll-key="rail"><div class="region" data-region="servers"></div></div>
      <div class="rail-footer">
        <button type="button" class="button primary wide" data-action="server-new">${icon("plus")} New server</button>
      </div>
    </aside>
    <div class="region" data-region="nav"></div>
    <div class="workspace">
      <div class="region" data-region="tabs"></div>
      <main class="content" data-scroll-key="content">
        <div class="region" data-region="heading"></div>
        <div class="region" data-region="notice"></div>
        <div class="region" data-region="view"></div>
      </main>
    </div>
  </div>
  <div class="region" data-region="banner"></div>
  <div class="region" data-region="modal"></div>
  <div class="region" data-region="dialogs"></div>
  <div class="region" data-region="toast"></div>`;

// Region name -> {slot, shown: the markup in it}; empty while the boot screen is up.
const regions = new Map();

function showSkeleton() {
  unmountLiveView();
  root.innerHTML = String(skeleton);
  regions.clear();
  for (const slot of root.querySelectorAll("[data-region]")) regions.set(slot.dataset.region, { slot, shown: "" });
}

function regionMarkup(body) {
  return {
    titlebar: titleBar(),
    servers: serverList(),
    nav: navigation(),
    tabs: tabBar(),
    heading: contentHeading(),
    notice: contentNotice(),
    ...(body.live ? {} : { view: body.markup }),
    banner: banner(),
    modal: renderModal(),
    dialogs: renderDialogs(),
    toast: toast(),
  };
}

// A selector that finds the same control after the markup is rebuilt: its id, else its tag and
// data attributes (actions carry the server, tab, view or dialog they act on), else its name
// inside its dialog or modal.
function focusKey(element) {
  if (!element || element === document.body || !root.contains(element)) return null;
  if (element.id) return `#${CSS.escape(element.id)}`;
  const data = Object.entries(element.dataset).filter(([name]) => name !== "autofocus");
  if (data.length) {
    const attributes = data.map(([name, value]) => {
      const attribute = name.replace(/[A-Z]/g, (letter) => `-${letter.toLowerCase()}`);
      return `[data-${attribute}="${CSS.escape(value)}"]`;
    });
    return `${element.tagName.toLowerCase()}${attributes.join("")}`;
  }
  const owner = element.closest("[data-dialog-id], [data-modal]");
  if (element.name && owner) {
    const scope = owner.dataset.dialogId ? `[data-dialog-id="${owner.dataset.dialogId}"]` : "[data-modal]";
    return `${scope} [name="${CSS.escape(element.name)}"]`;
  }
  return null;
}

// The focused field and the scroll positions, to put back where a region gets replaced.
function remember() {
  const active = document.activeElement;
  const key = focusKey(active);
  const selection =
    key && typeof active.selectionStart === "number" ? [active.selectionStart, active.selectionEnd] : null;
  const scrolls = [...root.querySelectorAll("[data-scroll-key]")].map((node) => [node, node.scrollTop, node.scrollLeft]);
  return { active, key, selection, scrolls };
}

function restore({ active, key, selection, scrolls }, focusSelector) {
  const replaced = new Map(scrolls.filter(([node]) => !node.isConnected).map(([node, top, left]) => [node.dataset.scrollKey, [top, left]]));
  for (const node of root.querySelectorAll("[data-scroll-key]")) {
    const saved = replaced.get(node.dataset.scrollKey);
    if (saved) [node.scrollTop, node.scrollLeft] = saved;
  }
  const requested = focusSelector && root.querySelector(focusSelector);
  const target = requested || (key && !active.isConnected && root.querySelector(key));
  if (!target) return;
  target.focus();
  if (!requested && selection) {
    try {
      target.setSelectionRange(...selection);
    } catch {
      // Some input types have no caret.
    }
  }
}

function render(focusSelector) {
  if (document.documentElement.dataset.theme !== state.theme) document.documentElement.dataset.theme = state.theme;
  root.setAttribute("aria-busy", state.booting ? "true" : "false");
  if (state.booting) {
    if (regions.size || !root.querySelector(".boot .spinner")) {
      unmountLiveView();
      regions.clear();
      root.innerHTML = String(bootScreen);
    }
    return;
  }
  const fresh = !regions.get("titlebar")?.slot.isConnected;
  if (fresh) {
    showSkeleton();
    performance.mark("quillmere:shell"); // for bench/window_startup.mjs
  }
  const body = contentBody();
  const changes = Object.entries(regionMarkup(body))
    .map(([name, markup]) => [regions.get(name), String(markup)])
    .filter(([region, markup]) => region.shown !== markup);
  // A fresh skeleton has nothing to keep, and reading its scroll positions would lay it out twice.
  const kept = fresh ? { scrolls: [] } : changes.length || focusSelector ? remember() : null;
  if (!body.live) unmountLiveView();
  for (const [region, markup] of changes) {
    region.slot.innerHTML = markup;
    region.shown = markup;
  }
  if (body.live) {
    const view = regions.get("view");
    view.shown = null; // holds the live view's host, not markup
    showLiveView(view.slot, body.live);
  }
  if (kept) restore(kept, focusSelector);
  if (changes.some(([region]) => region === regions.get("tabs"))) revealCurrentTab();
}

setRenderer(render);
