// What the content area shows, in three regions: the heading (server, view, Refresh), the notice
// (a dismissable error above the view) and the view itself — the welcome page, the fleet page
// (fleet.js) when no workspace tab is current, the loading screen, a failed view's error panel, a
// markup view's markup, or the host of a live view.
import { state, currentServer, currentView, currentTab, isConnected } from "./state.js";
import { html, when } from "./dom.js";
import { icon } from "./icons.js";
import { viewModule, viewLabel, viewSubtitle, isLiveView } from "./views/registry.js";
import * as fleet from "./fleet.js";

function welcome() {
  return html`<section class="hero">
    <img src="icon.svg" alt="" width="64" height="64" />
    <h1>Welcome to Quillmere</h1>
    <p>Look after your Linux servers over SSH: no agent to install, nothing to open on the server.
      Add your first server to see how it is doing, open a terminal, browse its files and more.</p>
    <div class="hero-actions">
      <button type="button" class="button primary large" data-action="server-new">${icon("plus")} Add your first server</button>
      <button type="button" class="button large" data-action="help">${icon("help")} How Quillmere works</button>
    </div>
    <ul class="hero-points">
      <li>${icon("lock")}<span>Passwords stay encrypted on this computer behind one master password.</span></li>
      <li>${icon("key")}<span>Host keys are checked against ~/.ssh/known_hosts, like OpenSSH does.</span></li>
      <li>${icon("tunnels")}<span>Bastion hosts, SSH config entries and your own keys work as they are.</span></li>
    </ul>
  </section>`;
}

export function loadingScreen(server) {
  const connected = isConnected(server.id);
  const label = state.operation?.label ?? (connected ? "Loading this view…" : "Establishing a secure connection…");
  return html`<section class="loading-screen" role="status">
    <span class="spinner large" aria-hidden="true"></span>
    <h2>${label}</h2>
    <p>${connected
      ? `Reading fresh information from ${server.name}. You can switch views or cancel at any time.`
      : `Connecting to ${server.name} and reading its overview. SSH can take a moment on the first connection.`}</p>
    ${when(state.operation, html`<button type="button" class="button" data-action="cancel-operation">Cancel</button>`)}
  </section>`;
}

// A failure that left nothing to show, with the one button that tries again.
function errorPanel(title, message, action, actionLabel) {
  return html`<section class="error-panel" role="alert">
    ${icon("alert", "icon error-icon")}
    <h2>${title}</h2>
    <p>${message}</p>
    <button type="button" class="button" data-action="${action}">${icon("refresh")} ${actionLabel}</button>
  </section>`;
}

// What the current view draws from: the server, its workspace tab, the view, and whether its
// first load is running.
function viewContext() {
  const server = currentServer();
  const view = currentView();
  const pending = state.pendingLoad?.serverId === server.id && state.pendingLoad?.view === view;
  return { server, tab: currentTab(), connected: isConnected(server.id), view, pending };
}

// Markup views that cannot show anything without their data give way to the loading screen or
// the error panel; views that own their loading (and live views) always draw themselves.
function drawsItself(module, context) {
  return isLiveView(module) || module.ownsLoading || (module.hasData?.(context) ?? false);
}

// Without a current tab, the fleet page stands for every saved server.
const showsFleet = () => !state.bootError && state.app.servers.length > 0;

export function contentHeading() {
  const server = currentServer();
  if (!server) return showsFleet() ? fleet.fleetHeading() : "";
  const view = currentView();
  return html`<header class="content-header">
    <div class="content-heading">
      <h1><span class="crumb">${server.name}</span><span class="crumb-separator">/</span>${viewLabel(view)}</h1>
      <p class="subtitle">${viewSubtitle(view)}</p>
    </div>
    <div class="content-tools">
      ${when(view === "dashboard" && isConnected(server.id), html`<span class="hint">Snapshot metrics · not live</span>`)}
      ${when(
        isConnected(server.id) && viewModule(view).load,
        html`<button type="button" class="button" data-action="refresh">${icon("refresh")} Refresh</button>`,
      )}
    </div>
  </header>`;
}

export function contentNotice() {
  if (!state.viewError) return "";
  const server = currentServer();
  if (!server && state.bootError) return "";
  if (server && !drawsItself(viewModule(currentView()), viewContext())) return "";
  return html`<div class="inline-error" role="alert">
    ${icon("alert")}<span>${state.viewError}</span>
    <button type="button" class="icon-button" data-action="dismiss-error" aria-label="Dismiss">${icon("close")}</button>
  </div>`;
}

// {markup} for a markup view or a page of the shell; {live: {key, module, context}} for a live
// view, whose host live-view.js keeps.
export function contentBody() {
  const server = currentServer();
  if (!server && state.bootError) {
    return { markup: errorPanel("Quillmere could not load its data", state.bootError, "retry-start", "Try again") };
  }
  if (!server && !showsFleet()) return { markup: welcome() };
  if (!server) return { live: { key: "fleet", module: fleet, context: { view: "fleet" } } };
  const context = viewContext();
  const module = viewModule(context.view);
  if (isLiveView(module)) return { live: { key: `${context.tab.id}/${context.view}`, module, context } };
  if (drawsItself(module, context)) return { markup: module.render(context) };
  if (context.pending) return { markup: loadingScreen(server) };
  if (state.viewError) {
    return { markup: errorPanel("Quillmere couldn't complete that request", state.viewError, "refresh", "Refresh this view") };
  }
  return { markup: module.render(context) };
}
