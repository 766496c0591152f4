// The transfer toast: what the running upload or download has moved, with a meter and Cancel.
// Every "transfer-progress" event replaces its data. It draws into an element of its own,
// outside the shell's regions and at most once per animation frame, so a fast transfer never
// redraws the page. It disappears with the final event; the data is dropped 1,600 ms later
// unless a newer transfer began. The files view starts it with beginTransfer() before calling
// upload_path or download_path (whose first event comes once the totals are counted).
import { listen } from "./bridge.js";
import { html } from "./dom.js";
import { icon } from "./icons.js";
import { formatSize } from "./format.js";
import { perFrame } from "./scheduler.js";
import { cancelActiveOperation } from "./invoker.js";
import { transferFraction } from "./file-rules.js";

const DROP_AFTER_MS = 1600;

let transfer = null; // the latest TransferProgress, or a pending one
let element = null;
let dropTimer = null;

function host() {
  if (!element) {
    element = document.createElement("div");
    element.className = "transfer-toast-host";
    element.addEventListener("click", (event) => {
      if (event.target.closest("[data-transfer-cancel]")) cancelActiveOperation();
    });
    document.body.append(element);
  }
  return element;
}

function markup(progress) {
  const uploading = progress.direction === "upload";
  const percent = Math.round(transferFraction(progress) * 1000) / 10;
  return html`<div class="transfer-toast" role="status" aria-live="off" data-transfer-id="${progress.transferId}">
    <div class="transfer-head">
      ${icon(uploading ? "upload" : "download")}
      <strong>${uploading ? "Uploading" : "Downloading"}</strong>
      <span class="transfer-files">${progress.completedFiles} / ${progress.totalFiles} ${progress.totalFiles === 1 ? "file" : "files"}</span>
    </div>
    <p class="transfer-path" title="${progress.path}">${progress.path}</p>
    <div class="meter-track" role="progressbar" aria-label="Transfer progress" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${percent}">
      <span class="meter-fill" style="width: ${percent}%"></span>
    </div>
    <div class="transfer-foot">
      <span>${formatSize(progress.completedBytes)} of ${formatSize(progress.totalBytes)}</span>
      <button type="button" class="button subtle" data-transfer-cancel>Cancel</button>
    </div>
  </div>`;
}

const draw = perFrame(() => {
  const shown = transfer && !transfer.done ? String(markup(transfer)) : "";
  const target = host();
  // Between frames only the numbers change: keep the nodes (and a focused Cancel) when the
  // toast's structure stays.
  const current = target.firstElementChild;
  if (current && shown && current.dataset.transferId === transfer.transferId) {
    const fresh = document.createElement("template");
    fresh.innerHTML = shown;
    const next = fresh.content.firstElementChild;
    for (const selector of [".transfer-files", ".transfer-path", ".transfer-foot > span"]) {
      const from = next.querySelector(selector);
      const to = current.querySelector(selector);
      if (to.textContent !== from.textContent) to.textContent = from.textContent;
    }
    current.querySelector(".transfer-path").title = transfer.path;
    current.querySelector(".meter-fill").style.width = next.querySelector(".meter-fill").style.width;
    current.querySelector(".meter-track").setAttribute("aria-valuenow", next.querySelector(".meter-track").getAttribute("aria-valuenow"));
    return;
  }
  target.innerHTML = shown;
});

function show(progress) {
  clearTimeout(dropTimer);
  transfer = progress;
  draw.push(null);
}

// A transfer is about to start: the toast shows at once, before its totals are known.
export function beginTransfer(direction, path) {
  show({ transferId: "pending", direction, path, completedBytes: 0, totalBytes: 0, completedFiles: 0, totalFiles: 0, done: false, error: null });
}

// The command ended: a transfer that never sent an event (it failed or was cancelled before its
// totals were counted) leaves the toast.
export function endTransfer() {
  if (transfer?.transferId === "pending") show(null);
}

listen("transfer-progress", (progress) => {
  show(progress);
  if (!progress.done) return;
  dropTimer = setTimeout(() => {
    if (transfer === progress) transfer = null;
  }, DROP_AFTER_MS);
});
