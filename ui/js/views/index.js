// The views of a server and what the content area shows around them: the welcome and
// choose-a-server pages, the loading screen, and a view's error.
import { state, currentServer, currentView, currentTab, isConnected } from "../state.js";
import { html, when } from "../dom.js";
import { icon } from "../icons.js";
import * as overview from "./overview.js";
import * as comingSoon from "./coming-soon.js";

const views = { dashboard: overview };

export function viewModule(id) {
  return views[id] ?? comingSoon;
}

export function viewSubtitle(id) {
  return viewModule(id).subtitle ?? comingSoon.subtitleFor(id);
}

// Entries the navigation turns "off" because the server lacks what they need.
export function disabledByCapability(id, capabilities) {
  if (!capabilities) return false;
  switch (id) {
    case "docker":
      return !capabilities.docker && !capabilities.podman;
    case "services":
      return !capabilities.systemd;
    case "cron":
      return !capabilities.cron;
    case "packages":
      return capabilities.packageManager !== "apt-get";
    case "network":
      return !capabilities.networkTool;
    default:
      return false;
  }
}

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

function chooseServer() {
  const count = state.app.servers.length;
  return html`<section class="hero compact">
    ${icon("server", "icon hero-icon")}
    <h1>Choose a server</h1>
    <p>Pick one of your ${count === 1 ? "saved server" : `${count} saved servers`} on the left to open it in a workspace tab,
      or search with <kbd>Ctrl K</kbd>.</p>
    <button type="button" class="button" data-action="server-new">${icon("plus")} New server</button>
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

function inlineError(message) {
  return html`<div class="inline-error" role="alert">
    ${icon("alert")}<span>${message}</span>
    <button type="button" class="icon-button" data-action="dismiss-error" aria-label="Dismiss">${icon("close")}</button>
  </div>`;
}

export function renderContent() {
  const server = currentServer();
  if (!server && state.bootError) {
    return errorPanel("Quillmere could not load its data", state.bootError, "retry-start", "Try again");
  }
  if (!server) {
    return html`${when(state.viewError, inlineError(state.viewError))}${state.app.servers.length === 0 ? welcome() : chooseServer()}`;
  }
  const id = currentView();
  const module = viewModule(id);
  const pending = state.pendingLoad?.serverId === server.id && state.pendingLoad?.view === id;
  const ctx = { server, tab: currentTab(), connected: isConnected(server.id), view: id, pending };
  if (module.ownsLoading) return module.render(ctx);
  const hasData = module.hasData?.(ctx) ?? false;
  if (pending && !hasData) return loadingScreen(server);
  if (state.viewError && !hasData) {
    return errorPanel("Quillmere couldn't complete that request", state.viewError, "refresh", "Refresh this view");
  }
  return html`${when(state.viewError, inlineError(state.viewError))}${module.render(ctx)}`;
}

