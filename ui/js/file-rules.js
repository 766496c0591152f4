// The file browser's pure rules: paths, breadcrumbs, merging pages of a listing, the search over
// loaded names, and the texts of the conflict question. No DOM here (tests/page/ runs them under
// Node).

export const PAGE_SIZE = 100;

// Names that are not UTF-8 come with `rawPath` (the bytes in a reversible private-use form); the
// backend needs that form to reach the file, people see `path`.
export const entryPath = (entry) => entry.rawPath ?? entry.path;

// The escaped bytes of a raw path, shown as U+FFFD.
export const displayPath = (path) => path.replace(/[\uef80-\uefff]+/g, "\ufffd");

// The folder above `path`: without a trailing "/", cut at its last "/"; "/" at the top.
export function parentPath(path) {
  const trimmed = path.length > 1 ? path.replace(/\/+$/, "") : path;
  const cut = trimmed.lastIndexOf("/");
  return cut <= 0 ? "/" : trimmed.slice(0, cut);
}

export function childPath(folder, name) {
  return `${folder.replace(/\/+$/, "")}/${name}`;
}

// "root", then one crumb per segment, each with the path it opens.
export function breadcrumbs(path) {
  const crumbs = [{ label: "root", path: "/" }];
  let at = "";
  for (const segment of path.split("/").filter(Boolean)) {
    at += `/${segment}`;
    crumbs.push({ label: displayPath(segment), path: at });
  }
  return crumbs;
}

// A fresh load asks for what is shown (at least a page); "Load more" for the next page.
export const freshLimit = (shown) => Math.max(PAGE_SIZE, shown);

// "Load more" appends only entries whose path the list does not hold yet, even if the folder
// changed in between.
export function appendNew(entries, page) {
  const known = new Set(entries.map(entryPath));
  return [...entries, ...page.filter((entry) => !known.has(entryPath(entry)))];
}

export function matchesSearch(entry, search) {
  const query = search.trim().toLowerCase();
  return !query || entry.name.toLowerCase().includes(query);
}

export function ownerText(entry) {
  const part = (value) => (value === null || value === undefined ? "—" : String(value));
  return `${part(entry.uid)}:${part(entry.gid)}`;
}

export function ownerDefault(entry) {
  return `${entry.uid ?? 0}:${entry.gid ?? 0}`;
}

// The question after an upload found remote files in the way.
export function conflictQuestion({ count, paths }) {
  const many = count !== 1;
  const message = `${count} remote ${many ? "files already exist" : "file already exists"}. Replace ${many ? "them" : "it"}?`;
  const lines = paths.map((path) => `• ${path}`);
  if (count > paths.length) lines.push(`…and ${count - paths.length} more.`);
  return { title: "Replace remote files?", message, detail: lines.join("\n") };
}

// file:// URIs of files dropped on the window, as local paths.
export function droppedPaths(uriList) {
  return uriList
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line.startsWith("file://"))
    .map((line) => {
      try {
        return decodeURIComponent(new URL(line).pathname);
      } catch {
        return "";
      }
    })
    .filter(Boolean);
}

// The name a download suggests for a file.
export const downloadName = (entry) => entry.name || "download";

// UTF-8 size of the editor's text.
export const utf8Size = (text) => new TextEncoder().encode(text).length;

// "Uploading"/"Downloading" and the meter's fraction (0 without a total).
export function transferFraction(progress) {
  return progress.totalBytes > 0 ? Math.min(1, progress.completedBytes / progress.totalBytes) : 0;
}
