// The file browser: a live view, so that a folder of 5,000 entries scrolls and grows by "Load
// more" without the page being rebuilt (rows go through updateRows), and the editor keeps its
// text and undo history while the shell redraws around it. The folder, its entries and the
// search live in state.cache.files; the view draws them in update() only when they changed.
// Uploads and downloads show the transfer toast (transfer-toast.js).
import { state, currentServer } from "../state.js";
import { html, when } from "../dom.js";
import { icon } from "../icons.js";
import { formatSize, formatTime } from "../format.js";
import { call, errorText, isCancellation } from "../invoker.js";
import { windowControl, transport } from "../bridge.js";
import { confirmDialog, promptDialog } from "../dialogs.js";
import { markChanged } from "../scheduler.js";
import { updateRows } from "../rows.js";
import { loadView, showToast } from "../workspace.js";
import { beginTransfer, endTransfer } from "../transfer-toast.js";
import {
  PAGE_SIZE, entryPath, displayPath, parentPath, childPath, breadcrumbs, freshLimit, appendNew, matchesSearch,
  ownerText, ownerDefault, conflictQuestion, droppedPaths, downloadName,
} from "../file-rules.js";
import { openEditor, closeEditor } from "../file-editor.js";

export const subtitle = "Browse, edit, upload and download this server's files.";

let host = null;
let drawn = null; // {browser, version, search}: what the table shows
let stopDrops = null;

function browserFor(server) {
  if (state.cache.files?.serverId !== server.id) {
    state.cache.files = { serverId: server.id, path: "/", entries: [], hasMore: false, showHidden: false, search: "", loaded: false, loading: false, version: 0 };
  }
  return state.cache.files;
}

function changed(browser) {
  browser.version += 1;
  markChanged();
}

export function hasData({ server }) {
  return Boolean(state.cache.files?.serverId === server.id && state.cache.files.loaded);
}

export async function load({ server }, isCurrent) {
  const browser = browserFor(server);
  browser.loading = true;
  changed(browser);
  try {
    const page = await call("list_remote_files", {
      serverId: server.id,
      request: { path: browser.path, showHidden: browser.showHidden, offset: 0, limit: freshLimit(browser.entries.length) },
    });
    if (!isCurrent()) return;
    browser.entries = page.items;
    browser.hasMore = page.hasMore;
    browser.loaded = true;
  } finally {
    browser.loading = false;
    changed(browser);
  }
}

function reload() {
  loadView({ force: true });
}

function openFolder(path) {
  const browser = browserFor(currentServer());
  browser.path = path;
  browser.entries = [];
  browser.hasMore = false;
  browser.search = "";
  const search = host?.querySelector("[data-files-search]");
  if (search) search.value = "";
  reload();
}

function entryAt(path) {
  return state.cache.files?.entries.find((entry) => entryPath(entry) === path) ?? null;
}

// The view's failures show above it; cancellations are silent.
function failed(error) {
  if (isCancellation(error)) return;
  state.viewError = errorText(error);
  markChanged();
}

// --- Drawing ---------------------------------------------------------------------------------------

const frame = html`<section class="files-view">
  <div class="files-toolbar">
    <nav class="breadcrumbs" aria-label="Folder" data-files-crumbs></nav>
    <div class="files-tools">
      <label class="switch"><input type="checkbox" data-files-hidden /> <span>Hidden</span></label>
      <button type="button" class="button" data-action="files-new-folder">${icon("folderPlus")} New folder</button>
      <button type="button" class="button" data-action="files-upload-files" title="Upload files">${icon("upload")} File</button>
      <button type="button" class="button" data-action="files-upload-folder" title="Upload a folder">${icon("upload")} Folder</button>
      <button type="button" class="icon-button" data-action="files-go-to" aria-label="Go to a folder" title="Go to a folder">${icon("arrow")}</button>
      <button type="button" class="icon-button" data-action="refresh" aria-label="Refresh" title="Refresh">${icon("refresh")}</button>
    </div>
  </div>
  <div class="files-bar">
    <div class="drop-zone" data-files-dropzone>${icon("upload")} Drop files or folders here to upload</div>
    <label class="files-search">${icon("search")}<input type="search" placeholder="Search loaded files…" aria-label="Search loaded files" data-files-search /></label>
  </div>
  <div class="file-table" role="table" aria-label="Files">
    <div class="file-row file-head" role="row">
      <span role="columnheader">Name</span><span role="columnheader">Size</span><span role="columnheader">Modified</span>
      <span role="columnheader">Permissions</span><span role="columnheader">Owner</span><span role="columnheader"><span class="sr-only">Actions</span></span>
    </div>
    <div class="file-body" role="rowgroup" data-files-rows></div>
    <p class="files-empty" data-files-empty hidden></p>
    <div class="files-more" data-files-more hidden>
      <button type="button" class="button" data-action="files-load-more">Load more files</button>
    </div>
  </div>
</section>`;

const parentRow = (path) => html`<div class="file-row" role="row">
  <span class="file-name" role="cell"><button type="button" class="file-open" data-action="files-open-folder" data-path="${parentPath(path)}">${icon("up")}<span>..</span></button></span>
  <span role="cell">—</span><span role="cell"></span><span role="cell"></span><span role="cell"></span><span role="cell"></span>
</div>`;

function entryRow(entry) {
  const path = entryPath(entry);
  const folder = entry.kind === "directory";
  const openAction = folder ? "files-open-folder" : entry.kind === "symlink" ? "files-open-link" : "files-edit";
  const button = (action, iconName, label, extra = "") =>
    html`<button type="button" class="icon-button ${extra}" data-action="${action}" data-path="${path}" aria-label="${label} ${entry.name}" title="${label}">${icon(iconName)}</button>`;
  return html`<div class="file-row" role="row">
    <span class="file-name" role="cell"><button type="button" class="file-open" data-action="${openAction}" data-path="${path}" title="${entry.path}">${icon(folder ? "files" : "file")}<span>${entry.name}</span></button>${when(entry.kind === "symlink", html`<span class="tag">symlink</span>`)}</span>
    <span role="cell">${folder ? "—" : formatSize(entry.sizeBytes)}</span>
    <span role="cell">${formatTime(entry.modifiedAt)}</span>
    <span role="cell" class="mono">${entry.permissions ?? "—"}</span>
    <span role="cell" class="mono">${ownerText(entry)}</span>
    <span role="cell" class="file-actions">${button("files-download", "download", "Download")}${when(!folder, button("files-edit", "edit", "Edit"))}${button("files-chmod", "permissions", "Change permissions")}${button("files-chown", "owner", "Change owner")}${button("files-delete", "trash", "Delete", "danger")}</span>
  </div>`;
}

function drawCrumbs(browser) {
  const crumbs = breadcrumbs(browser.path);
  host.querySelector("[data-files-crumbs]").innerHTML = String(html`${crumbs.map((crumb, index) =>
    index === crumbs.length - 1
      ? html`<span class="crumb current" aria-current="page">${crumb.label}</span>`
      : html`<button type="button" class="crumb" data-action="files-open-folder" data-path="${crumb.path}">${crumb.label}</button><span class="crumb-separator">/</span>`,
  )}`);
}

function drawRows(browser) {
  const shown = browser.entries.filter((entry) => matchesSearch(entry, browser.search));
  const rows = browser.path === "/" ? shown : [{ parent: true }, ...shown];
  updateRows(host.querySelector("[data-files-rows]"), rows, {
    key: (item) => (item.parent ? ".." : entryPath(item)),
    row: (item) => (item.parent ? parentRow(browser.path) : entryRow(item)),
  });
  const empty = host.querySelector("[data-files-empty]");
  empty.hidden = shown.length > 0;
  empty.textContent = browser.loading
    ? "Reading the folder…"
    : browser.entries.length
      ? "No matching files."
      : "This folder is empty or could not be read.";
  host.querySelector("[data-files-more]").hidden = !browser.hasMore;
}

function draw(browser) {
  if (drawn?.browser !== browser || drawn.path !== browser.path) drawCrumbs(browser);
  host.querySelector("[data-files-hidden]").checked = browser.showHidden;
  drawRows(browser);
  drawn = { browser, version: browser.version, search: browser.search, path: browser.path };
}

// --- Dropped files ------------------------------------------------------------------------------------

function listenForDrops() {
  const zone = host.querySelector("[data-files-dropzone]");
  const carriesFiles = (event) => [...(event.dataTransfer?.types ?? [])].some((type) => type === "Files" || type === "text/uri-list");
  const over = (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    zone.classList.add("active");
  };
  const leave = (event) => {
    if (!event.relatedTarget) zone.classList.remove("active");
  };
  const drop = (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    zone.classList.remove("active");
    const paths = droppedPaths(event.dataTransfer.getData("text/uri-list") ?? "");
    if (paths.length) uploadAll(paths);
    else showToast("The browser does not tell where dropped files are. Use File or Folder, or drop them on the Quillmere window.", "info");
  };
  document.addEventListener("dragover", over);
  document.addEventListener("dragleave", leave);
  document.addEventListener("drop", drop);
  return () => {
    document.removeEventListener("dragover", over);
    document.removeEventListener("dragleave", leave);
    document.removeEventListener("drop", drop);
  };
}

// --- Live view -------------------------------------------------------------------------------------

export function mount(target, { server }) {
  host = target;
  host.innerHTML = String(frame);
  drawn = null;
  host.querySelector("[data-files-search]").addEventListener("input", (event) => {
    const browser = browserFor(currentServer());
    browser.search = event.target.value;
    draw(browser);
  });
  host.querySelector("[data-files-hidden]").addEventListener("change", (event) => {
    const browser = browserFor(currentServer());
    browser.showHidden = event.target.checked;
    browser.entries = [];
    reload();
  });
  stopDrops = listenForDrops();
  const browser = browserFor(server);
  host.querySelector("[data-files-search]").value = browser.search;
  draw(browser);
}

export function update({ server }) {
  const browser = browserFor(server);
  if (drawn?.browser === browser && drawn.version === browser.version && drawn.search === browser.search) return;
  draw(browser);
}

export function unmount() {
  stopDrops?.();
  closeEditor();
  host = null;
  drawn = null;
}

// --- Actions ---------------------------------------------------------------------------------------

async function loadMore() {
  const server = currentServer();
  const browser = browserFor(server);
  try {
    const page = await call("list_remote_files", {
      serverId: server.id,
      request: { path: browser.path, showHidden: browser.showHidden, offset: browser.entries.length, limit: PAGE_SIZE },
    });
    if (state.cache.files !== browser) return;
    browser.entries = appendNew(browser.entries, page.items);
    browser.hasMore = page.hasMore;
    changed(browser);
  } catch (error) {
    failed(error);
  }
}

async function edit(path) {
  const server = currentServer();
  const entry = entryAt(path);
  try {
    const text = await call("read_remote_file", { serverId: server.id, path });
    if (currentServer() !== server || !host) return;
    openEditor({ server, path, shownPath: entry?.path ?? displayPath(path), text, onSaved: reload });
  } catch (error) {
    failed(error);
  }
}

// A link may lead to a folder (/bin on most systems) or to a file: try the folder first.
async function openLink(path) {
  const server = currentServer();
  try {
    await call("list_remote_files", { serverId: server.id, request: { path, showHidden: false, offset: 0, limit: 1 } });
    openFolder(path);
  } catch (error) {
    if (!isCancellation(error)) edit(path);
  }
}

async function act(args, success) {
  try {
    await call("remote_file_action", { serverId: currentServer().id, ...args });
    if (success) showToast(success);
    reload();
  } catch (error) {
    failed(error);
  }
}

async function goTo() {
  const browser = browserFor(currentServer());
  const path = await promptDialog({ title: "Go to folder", label: "Remote folder path", value: browser.path });
  if (path?.trim()) openFolder(path.trim());
}

async function newFolder() {
  const browser = browserFor(currentServer());
  const name = await promptDialog({ title: "Create folder", label: `A new folder inside ${displayPath(browser.path)}` });
  if (name === null || !name.trim()) return;
  if (name.includes("/")) return failed("Folder name cannot contain a slash.");
  act({ action: "mkdir", path: childPath(browser.path, name.trim()) }, `Created ${name.trim()}.`);
}

async function changePermissions(path) {
  const mode = await promptDialog({ title: "Change permissions", label: "Permissions in octal", value: "644" });
  if (mode !== null) act({ action: "chmod", path, mode });
}

async function changeOwner(path) {
  const entry = entryAt(path);
  const target = await promptDialog({ title: "Change owner", label: "Owner as uid:gid", value: entry ? ownerDefault(entry) : "0:0" });
  if (target !== null) act({ action: "chown", path, target });
}

async function remove(path) {
  const entry = entryAt(path);
  const confirmed = await confirmDialog({
    title: "Delete remote item",
    message: `Delete ${entry?.path ?? displayPath(path)}? This cannot be undone remotely.`,
    confirmLabel: "Delete",
    danger: true,
  });
  if (confirmed) act({ action: "delete", path }, `Deleted ${entry?.name ?? displayPath(path)}.`);
}

// --- Transfers -------------------------------------------------------------------------------------

// One upload; a conflict asks before replacing. Returns whether it completed.
async function uploadOne(server, remotePath, localPath, overwrite = false) {
  beginTransfer("upload", localPath);
  try {
    await call("upload_path", { serverId: server.id, localPath, remotePath, overwrite });
    return true;
  } catch (error) {
    if (error?.kind === "uploadConflict" && !overwrite) {
      if (await confirmDialog({ ...conflictQuestion(error), confirmLabel: "Replace", danger: true })) {
        return uploadOne(server, remotePath, localPath, true);
      }
      return false;
    }
    failed(error);
    return false;
  } finally {
    endTransfer();
  }
}

async function uploadAll(paths) {
  const server = currentServer();
  if (!server || !paths.length) return;
  const remotePath = browserFor(server).path;
  let done = 0;
  for (const path of paths) {
    if (!(await uploadOne(server, remotePath, path))) break;
    done += 1;
  }
  if (done) {
    showToast(done === 1 ? "Upload complete." : `${done} uploads complete.`);
    if (currentServer() === server && state.cache.files?.path === remotePath) reload();
  }
}

// The native dialog where there is one; a prompt for the path in browser mode.
async function chooseUploads(folder) {
  try {
    return await windowControl(folder ? "chooseFolder" : "chooseFiles");
  } catch {
    const example = transport === "native" ? "" : folder ? "/home/me/project" : "/home/me/notes.txt";
    const path = await promptDialog({
      title: folder ? "Upload a local folder" : "Upload a local file",
      label: folder ? "Absolute local folder path" : "Absolute local file path",
      value: example,
    });
    return path?.trim() ? [path.trim()] : [];
  }
}

async function chooseDownloadTarget(entry) {
  const folder = entry.kind === "directory";
  try {
    const chosen = await windowControl(folder ? "chooseFolder" : "chooseSaveFile", folder ? "" : downloadName(entry));
    return chosen[0] ?? null;
  } catch {
    const path = await promptDialog({
      title: folder ? "Download remote folder" : "Download remote file",
      label: folder ? "Local destination folder" : "Local destination file",
      value: folder ? "~/Downloads" : `~/Downloads/${downloadName(entry)}`,
    });
    return path?.trim() || null;
  }
}

async function download(path) {
  const entry = entryAt(path);
  if (!entry) return;
  const server = currentServer();
  const localPath = await chooseDownloadTarget(entry);
  if (!localPath) return;
  beginTransfer("download", entry.path);
  try {
    await call("download_path", { serverId: server.id, remotePath: path, localPath });
    showToast(`Downloaded ${entry.name}.`);
  } catch (error) {
    failed(error);
  } finally {
    endTransfer();
  }
}

export const actions = {
  "files-open-folder": (node) => openFolder(node.dataset.path),
  "files-open-link": (node) => openLink(node.dataset.path),
  "files-edit": (node) => edit(node.dataset.path),
  "files-load-more": () => loadMore(),
  "files-go-to": () => goTo(),
  "files-new-folder": () => newFolder(),
  "files-upload-files": async () => uploadAll(await chooseUploads(false)),
  "files-upload-folder": async () => uploadAll(await chooseUploads(true)),
  "files-download": (node) => download(node.dataset.path),
  "files-chmod": (node) => changePermissions(node.dataset.path),
  "files-chown": (node) => changeOwner(node.dataset.path),
  "files-delete": (node) => remove(node.dataset.path),
};
