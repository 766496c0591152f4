// The overview: one get_dashboard call gives six cards; the page shows them as gauges, bars and
// lists. Loaded once per workspace tab; Refresh loads it again. Until the server is connected it
// offers to connect.
import { state, currentServer, dashboardOf, DASHBOARD_TIMEOUT_MS } from "../state.js";
import { html, when } from "../dom.js";
import { icon } from "../icons.js";
import { formatSize, formatDuration, formatPercent, formatTime } from "../format.js";
import { ring, bar } from "../gauges.js";
import { systemDisk } from "../disk-mounts.js";
import { call, errorText, isCancellation } from "../invoker.js";
import { bastionChain } from "../servers.js";
import { markChanged } from "../scheduler.js";
import { loadingScreen } from "../content.js";
import { loadView, reloadState } from "../workspace.js";
import { disabledByCapability } from "./registry.js";

export const subtitle = "A clear read on how this machine is doing.";
export const ownsLoading = true;

export function hasData({ tab }) {
  return Boolean(tab?.dashboard?.cards);
}

export async function load({ server, tab }, isCurrent) {
  tab.dashboard = { ...tab.dashboard, loading: true, error: "" };
  markChanged();
  try {
    const cards = await call("get_dashboard", { serverId: server.id }, {
      timeoutMs: DASHBOARD_TIMEOUT_MS,
      timeoutMessage: "The server overview took too long to load.",
    });
    if (!isCurrent()) return;
    tab.dashboard = dashboardOf(cards);
  } finally {
    if (tab.dashboard) tab.dashboard.loading = false;
  }
}

// Connect runs connect_server, then loads the overview.
async function connect() {
  const server = currentServer();
  if (!server) return;
  const key = { serverId: server.id, view: "dashboard", version: state.viewVersion };
  state.pendingLoad = key;
  state.connectError = null;
  markChanged();
  try {
    await call("connect_server", { serverId: server.id });
  } catch (error) {
    if (!isCancellation(error)) state.connectError = { serverId: server.id, message: errorText(error) };
    return;
  } finally {
    if (state.pendingLoad === key) state.pendingLoad = null;
    markChanged();
  }
  await reloadState().catch(() => {}); // only the rail's order depends on it
  if (state.viewVersion === key.version) loadView({ force: true });
}

export const actions = { connect };

// A failed load leaves no figures: every card says it is unavailable, and why.
export function showError({ tab }, message) {
  tab.dashboard = { loading: false, error: message };
}

// Not connected: an offer to connect or, after a failed attempt, the failure and Retry.
function idle(server) {
  const chain = bastionChain(server);
  const route = when(chain.length, html`<p class="route">${icon("tunnels")} The connection routes through ${chain.map((hop) => hop.name).join(" → ")}.</p>`);
  const failure = state.connectError?.serverId === server.id ? state.connectError.message : "";
  if (failure) {
    return html`<section class="hero compact idle failed" role="alert">
      <span class="idle-mark">${icon("alert", "icon hero-icon")}</span>
      <p class="eyebrow">Connection failed</p>
      <h1>Quillmere could not connect to ${server.name}.</h1>
      <p>${failure}</p>
      ${route}
      <button type="button" class="button primary large" data-action="connect">${icon("refresh")} Retry</button>
    </section>`;
  }
  return html`<section class="hero compact idle">
    <span class="idle-mark">${icon("power", "icon hero-icon")}</span>
    <p class="eyebrow">Connection is idle</p>
    <h1>Ready when you are.</h1>
    <p>Quillmere connects to ${server.username}@${server.host}:${server.port} over SSH and reads its overview in one request.</p>
    ${route}
    <button type="button" class="button primary large" data-action="connect">${icon("arrow")} Connect to ${server.name}</button>
  </section>`;
}

function card(title, iconName, className, body) {
  return html`<article class="card ${className}" aria-label="${title}">
    <header class="card-header">${icon(iconName)}<h2>${title}</h2></header>
    ${body}
  </article>`;
}

function placeholder(title, dashboard) {
  if (dashboard?.error)
    return html`<div class="card-state error"><strong>${title} is unavailable</strong><span>${dashboard.error}</span></div>`;
  // The banner says what is happening; the cards only show where figures will be.
  if (dashboard?.loading)
    return html`<div class="card-skeleton" aria-hidden="true"><span></span><span></span><span></span></div>`;
  return html`<div class="card-state"><strong>No figures yet</strong><span>Refresh to read this server's overview.</span></div>`;
}

function gauge(percent, main, lines) {
  return html`<div class="gauge">
    <div class="gauge-ring">${ring(percent)}<span class="gauge-value">${formatPercent(percent)}</span></div>
    <div class="gauge-text"><strong class="figure">${main}</strong>${lines.map((line) => html`<span>${line}</span>`)}</div>
  </div>`;
}

function cpuCard(dashboard) {
  const cpu = dashboard?.cards?.cpu;
  return card("CPU load", "processes", "span-3", cpu
    ? gauge(cpu.cpuPercent, formatPercent(cpu.cpuPercent), [`${cpu.cpuCores} ${cpu.cpuCores === 1 ? "core" : "cores"}`, cpu.cpuModel])
    : placeholder("CPU load", dashboard));
}

function memoryCard(dashboard) {
  const memory = dashboard?.cards?.memory;
  if (!memory) return card("Memory", "server", "span-3", placeholder("Memory", dashboard));
  const { usedBytes, freeBytes, totalBytes, percent } = memory.memory;
  const swap = memory.swap;
  return card("Memory", "server", "span-3", gauge(percent, `${formatSize(usedBytes)} used`, [
    `${formatSize(freeBytes)} available of ${formatSize(totalBytes)}`,
    swap.totalBytes > 0 ? `Swap ${formatSize(swap.usedBytes)} of ${formatSize(swap.totalBytes)}` : "No swap",
  ]));
}

function systemDiskCard(dashboard) {
  const storage = dashboard?.cards?.storage;
  if (!storage) return card("System disk", "disk", "span-3", placeholder("System disk", dashboard));
  const disk = systemDisk(storage.disks);
  if (!disk) return card("System disk", "disk", "span-3", html`<div class="card-state"><strong>No disks reported</strong><span>df listed no file system with blocks.</span></div>`);
  return card("System disk", "disk", "span-3", gauge(disk.percent, `${formatSize(disk.usedBytes)} used`, [
    `${formatSize(disk.availableBytes)} free on ${disk.mount}`,
    disk.filesystem,
  ]));
}

function uptimeCard(dashboard) {
  const uptime = dashboard?.cards?.uptime;
  if (!uptime) return card("Uptime", "cron", "span-3", placeholder("Uptime", dashboard));
  return card("Uptime", "cron", "span-3", html`<div class="stat">
    <strong class="figure large">${formatDuration(uptime.uptimeSeconds)}</strong>
    <span>Load ${uptime.loadAverages.map((load) => Number(load).toFixed(2)).join(" · ")}</span>
    <span class="muted">1, 5 and 15 minutes</span>
  </div>`);
}

function profileCard(dashboard) {
  const profile = dashboard?.cards?.profile;
  if (!profile) return card("Machine profile", "server", "span-6", placeholder("Machine profile", dashboard));
  const summary = profile.summary;
  const caps = summary.capabilities ?? {};
  const chips = [
    ["Containers", caps.docker || caps.podman],
    ["systemd", caps.systemd],
    ["journalctl", caps.journalctl],
    ["logread", caps.logread],
    ["cron", caps.cron],
    ["sudo", caps.sudo || caps.root],
  ];
  return card("Machine profile", "server", "span-6", html`<dl class="facts">
      <dt>Hostname</dt><dd>${summary.hostname}</dd>
      <dt>Operating system</dt><dd>${summary.os}</dd>
      <dt>Kernel</dt><dd class="mono">${summary.kernel}</dd>
      <dt>Architecture</dt><dd>${summary.architecture}</dd>
      <dt>Last refresh</dt><dd>${formatTime(dashboard.loadedAt)}</dd>
    </dl>
    <ul class="chips" aria-label="Capabilities">
      ${chips.map(([label, present]) => html`<li class="chip ${present ? "present" : "absent"}" title="${present ? "Available" : "Not found"}">${present ? icon("check") : ""}${label}</li>`)}
    </ul>`);
}

function loadCard(dashboard) {
  const uptime = dashboard?.cards?.uptime;
  const cores = dashboard?.cards?.cpu?.cpuCores ?? 1;
  if (!uptime) return card("Load per core", "network", "span-6", placeholder("Load per core", dashboard));
  const names = ["1 minute", "5 minutes", "15 minutes"];
  return card("Load per core", "network", "span-6", html`<ul class="meters">
    ${uptime.loadAverages.map((load, index) => {
      const percent = Math.min(100, (Number(load) / Math.max(1, cores)) * 100);
      return html`<li><span class="meter-label">${names[index]}</span>${bar(percent)}<span class="meter-value">${formatPercent(percent, 0)}</span></li>`;
    })}
  </ul>`);
}

function disksCard(dashboard) {
  const storage = dashboard?.cards?.storage;
  if (!storage) return card("Disks", "disk", "span-6", placeholder("Disks", dashboard));
  const disks = storage.disks.slice(0, 5);
  return card("Disks", "disk", "span-6", disks.length
    ? html`<ul class="meters disks">${disks.map((disk) => html`<li>
        <span class="meter-label" title="${disk.filesystem}">${disk.mount}</span>${bar(disk.percent)}
        <span class="meter-value">${formatSize(disk.usedBytes)} / ${formatSize(disk.totalBytes)}</span>
      </li>`)}</ul>`
    : html`<p class="muted">No mounted disks were reported.</p>`);
}

function networkCard(dashboard) {
  const network = dashboard?.cards?.network;
  if (!network) return card("Network", "network", "span-6", placeholder("Network", dashboard));
  const interfaces = network.interfaces.slice(0, 5);
  return card("Network", "network", "span-6", html`${interfaces.length
      ? html`<ul class="interfaces">${interfaces.map((item) => html`<li>
          <span class="interface-name">${item.name}</span>
          <span class="addresses">${item.addresses.map((address) => html`<span class="mono">${address}</span>`)}</span>
        </li>`)}</ul>`
      : html`<p class="muted">No global addresses were reported.</p>`}
    <button type="button" class="link-button" data-action="view" data-view="network"
      ${when(disabledByCapability("network", dashboard.cards.profile?.summary?.capabilities), "disabled")}>Open network sockets ${icon("arrow")}</button>`);
}

export function render({ server, tab, connected, pending }) {
  if (!connected && pending) return loadingScreen(server);
  if (!connected) return idle(server);
  const dashboard = tab.dashboard ?? (pending ? { loading: true } : null);
  return html`<div class="overview ${when(dashboard?.loading, "refreshing")}">
    ${cpuCard(dashboard)}${memoryCard(dashboard)}${systemDiskCard(dashboard)}${uptimeCard(dashboard)}
    ${profileCard(dashboard)}${loadCard(dashboard)}
    ${disksCard(dashboard)}${networkCard(dashboard)}
  </div>`;
}
