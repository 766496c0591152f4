// Disk usage: one get_disk_snapshot gives the mounts (block and inode use as bars), the largest
// files and folders under the usual data locations and Docker's space; /var/log is measured on
// demand with get_disk_varlog. A file or folder opens in the files view: the view sets
// `tab.filesRequest = {path, select}` (the folder to show and the entry to pick out) and
// switches to "files", whose load takes the request and clears it.
import { state, currentTab } from "../state.js";
import { html, when } from "../dom.js";
import { icon } from "../icons.js";
import { formatSize, formatTime, formatPercent } from "../format.js";
import { call, errorText, isCancellation } from "../invoker.js";
import { markChanged } from "../scheduler.js";
import { switchView } from "../workspace.js";
import { visibleMounts, containingFolder, shareOf } from "../disk-mounts.js";

export const subtitle = "See which disks fill up and what takes the space.";

const disk = () => state.cache.disk;

export function hasData() {
  return Boolean(disk()?.snapshot);
}

export async function load({ server }, isCurrent) {
  const snapshot = await call("get_disk_snapshot", { serverId: server.id });
  if (!isCurrent()) return;
  const previous = disk();
  state.cache.disk = { section: previous?.section ?? "mounts", showAll: previous?.showAll ?? false, snapshot, varlog: null };
  if (state.cache.disk.section === "varlog") measureVarlog(server.id);
}

async function measureVarlog(serverId) {
  const entry = disk();
  if (!entry) return;
  entry.varlog = { loading: true, items: [], error: "" };
  markChanged();
  try {
    const items = await call("get_disk_varlog", { serverId });
    if (disk() === entry) entry.varlog = { loading: false, items, error: "" };
  } catch (error) {
    if (disk() === entry) entry.varlog = { loading: false, items: [], error: isCancellation(error) ? "" : errorText(error) };
  }
  markChanged();
}

function openInFiles(path) {
  const tab = currentTab();
  if (!tab) return;
  tab.filesRequest = { path: containingFolder(path), select: path };
  switchView("files");
}

export const actions = {
  "disk-section": (node) => {
    const entry = disk();
    if (!entry) return;
    entry.section = node.dataset.section;
    if (entry.section === "varlog" && !entry.varlog) measureVarlog(currentTab().serverId);
    markChanged();
  },
  "disk-show-all": (node) => {
    if (!disk()) return;
    disk().showAll = node.checked;
    markChanged();
  },
  "disk-varlog-refresh": () => measureVarlog(currentTab().serverId),
  "disk-open": (node) => openInFiles(node.dataset.path),
};

function level(percent) {
  return percent >= 90 ? "critical" : percent >= 75 ? "warning" : "";
}

// A use bar turns amber and red as a disk fills; a share of the biggest entry (`toned` false)
// stays neutral, since being the biggest is no alarm.
function bar(percent, label, toned = true) {
  const value = Math.max(0, Math.min(100, Number(percent) || 0));
  return html`<span class="bar ${toned ? level(value) : ""}" role="meter" aria-label="${label}" aria-valuemin="0" aria-valuemax="100"
    aria-valuenow="${value.toFixed(0)}"><span class="bar-fill" style="width: ${value.toFixed(1)}%"></span></span>`;
}

function sectionTabs(entry) {
  const { snapshot } = entry;
  const sections = [
    ["mounts", `Mounts (${visibleMounts(snapshot.mounts, entry.showAll).shown.length})`],
    ["files", "Largest files"],
    ["folders", "Largest folders"],
    ...(snapshot.dockerUsage ? [["docker", "Docker disk"]] : []),
    ["varlog", "/var/log"],
  ];
  return html`<div class="segmented view-sections" role="tablist" aria-label="Disk usage sections">
    ${sections.map(([id, label]) => html`<button type="button" role="tab" class="segment-button ${when(entry.section === id, "active")}"
      aria-selected="${entry.section === id}" data-action="disk-section" data-section="${id}">${label}</button>`)}
  </div>`;
}

function mountsSection(entry) {
  const { shown, hidden } = visibleMounts(entry.snapshot.mounts, entry.showAll);
  return html`<div class="usage-toolbar">
      <label class="checkbox-field"><input type="checkbox" data-action="disk-show-all" ${when(entry.showAll, "checked")} />
        Show system mounts${when(hidden, ` (${hidden} hidden)`)}</label>
    </div>
    ${shown.length
      ? html`<ul class="usage-list">${shown.map((mount) => html`<li class="usage-row">
          <div class="usage-name"><strong class="mono">${mount.mount}</strong><span class="muted">${mount.filesystem}</span></div>
          <div class="usage-bars">
            <div class="usage-bar">${bar(mount.percent, `${mount.mount} space used`)}
              <span class="usage-figure">${formatPercent(mount.percent, 0)} · ${formatSize(mount.usedBytes)} of ${formatSize(mount.totalBytes)} · ${formatSize(mount.availableBytes)} free</span></div>
            ${when(mount.inodePercent !== null && mount.inodePercent !== undefined, html`<div class="usage-bar inodes">${bar(mount.inodePercent, `${mount.mount} inodes used`)}
              <span class="usage-figure">Inodes ${formatPercent(mount.inodePercent, 0)} · ${Number(mount.inodeUsed).toLocaleString()} of ${Number(mount.inodeTotal).toLocaleString()}</span></div>`)}
          </div>
        </li>`)}</ul>`
      : html`<p class="empty-note">No disks were reported${when(hidden, "; only system mounts, which are hidden")}.</p>`}`;
}

function openButton(path, label) {
  return html`<button type="button" class="icon-button" data-action="disk-open" data-path="${path}" title="${label}" aria-label="${label}">${icon("files")}</button>`;
}

function sizeList(items, { modified = false, emptyText, openLabel }) {
  if (!items.length) return html`<p class="empty-note">${emptyText}</p>`;
  const biggest = Math.max(...items.map((item) => Number(item.sizeBytes) || 0));
  return html`<ul class="usage-list compact">${items.map((item) => html`<li class="usage-row">
      <div class="usage-name"><span class="mono path" title="${item.path}">${item.path}</span>
        ${when(modified, html`<span class="muted">${item.modifiedAt ? `Modified ${formatTime(item.modifiedAt)}` : "Modified time unknown"}</span>`)}</div>
      <div class="usage-bar">${bar(shareOf(item.sizeBytes, biggest), `${item.path} size`, false)}<span class="usage-figure">${formatSize(item.sizeBytes)}</span></div>
      ${openLabel ? openButton(item.path, `${openLabel} ${item.path}`) : ""}
    </li>`)}</ul>`;
}

function dockerSection(usage) {
  const parts = [
    ["Images", usage.imagesBytes],
    ["Containers", usage.containersBytes],
    ["Volumes", usage.volumesBytes],
    ["Build cache", usage.buildCacheBytes],
    ["Other", usage.otherBytes],
  ];
  return html`<div class="usage-summary">
      <div class="stat"><strong class="figure large">${formatSize(usage.totalBytes)}</strong><span>used by Docker</span></div>
      <div class="stat"><strong class="figure large">${formatSize(usage.reclaimableBytes)}</strong><span>reclaimable</span></div>
      <button type="button" class="link-button" data-action="disk-open" data-path="/var/lib/docker">Open /var/lib/docker ${icon("arrow")}</button>
    </div>
    <ul class="usage-list compact">${parts.map(([label, bytes]) => html`<li class="usage-row">
      <div class="usage-name"><strong>${label}</strong></div>
      <div class="usage-bar">${bar(shareOf(bytes, usage.totalBytes), `${label} share`, false)}<span class="usage-figure">${formatSize(bytes)}</span></div>
    </li>`)}</ul>`;
}

function varlogSection(varlog) {
  const toolbar = html`<div class="usage-toolbar">
    <span class="muted">/var/log is measured on request: du can take a while on a busy server.</span>
    <button type="button" class="button" data-action="disk-varlog-refresh" ${when(varlog?.loading, "disabled")}>${icon("refresh")} Measure again</button>
  </div>`;
  if (!varlog || varlog.loading) {
    return html`${toolbar}<p class="empty-note" role="status"><span class="spinner" aria-hidden="true"></span> Measuring /var/log…</p>`;
  }
  if (varlog.error) return html`${toolbar}<p class="inline-error" role="alert">${icon("alert")}<span>${varlog.error}</span></p>`;
  return html`${toolbar}${sizeList(varlog.items, { emptyText: "/var/log could not be read or is empty.", openLabel: "Show in files" })}`;
}

export function render() {
  const entry = disk();
  if (!entry) return "";
  const { snapshot } = entry;
  let body;
  switch (entry.section) {
    case "files":
      body = sizeList(snapshot.largestFiles, { modified: true, emptyText: "No large files were found under /var, /opt, /srv, /home, /usr/local or /root.", openLabel: "Show in files" });
      break;
    case "folders":
      body = sizeList(snapshot.largestDirs, { emptyText: "No folder of 10 MB or more was found under /var, /opt, /srv, /home, /usr/local or /tmp.", openLabel: "Show in files" });
      break;
    case "docker":
      body = snapshot.dockerUsage ? dockerSection(snapshot.dockerUsage) : "";
      break;
    case "varlog":
      body = varlogSection(entry.varlog);
      break;
    default:
      body = mountsSection(entry);
  }
  return html`<section class="disk-usage">${sectionTabs(entry)}<div class="view-section" role="tabpanel">${body}</div></section>`;
}
