// The files view's editor: a modal with the file's text in a monospace text area, its status
// ("Saved" or "Unsaved changes", and the UTF-8 size) and "Save remotely". It is its own element
// at the page's root, outside the shell's regions, so that typing never rebuilds the text area
// (its caret and undo history stay). Ctrl+S saves; Escape, Cancel or the backdrop close it, after
// asking when there are unsaved changes.
import { html } from "./dom.js";
import { icon } from "./icons.js";
import { formatSize } from "./format.js";
import { call, errorText, isCancellation } from "./invoker.js";
import { confirmDialog } from "./dialogs.js";
import { showToast } from "./workspace.js";
import { utf8Size } from "./file-rules.js";

let open = null; // {element, server, path, saved, busy, onSaved}

const markup = (shownPath) => html`<div class="backdrop" data-backdrop="files-editor">
  <form class="modal modal-wide editor-modal" role="dialog" aria-modal="true" aria-labelledby="editor-title" novalidate>
    <header class="modal-header">
      <h2 id="editor-title">Edit remote file</h2>
      <button type="button" class="icon-button" data-editor-close aria-label="Close">${icon("close")}</button>
    </header>
    <div class="modal-body editor-body">
      <p class="editor-path mono" title="${shownPath}">${shownPath}</p>
      <textarea class="editor-text" spellcheck="false" autocapitalize="off" autocomplete="off" aria-label="File content" data-editor-text></textarea>
      <p class="form-error" role="alert" data-editor-error hidden></p>
    </div>
    <footer class="modal-footer editor-footer">
      <span class="editor-status" aria-live="polite" data-editor-status></span>
      <button type="button" class="button" data-editor-close>Cancel</button>
      <button type="submit" class="button primary" data-editor-save disabled>Save remotely</button>
    </footer>
  </form>
</div>`;

function showStatus() {
  const { element, saved, busy } = open;
  const text = element.querySelector("[data-editor-text]").value;
  const changed = text !== saved;
  element.querySelector("[data-editor-status]").textContent = `${changed ? "Unsaved changes" : "Saved"} · ${formatSize(utf8Size(text))}`;
  element.querySelector("[data-editor-save]").disabled = !changed || busy;
}

async function save() {
  if (!open || open.busy) return;
  const editor = open;
  const content = editor.element.querySelector("[data-editor-text]").value;
  if (content === editor.saved) return;
  const error = editor.element.querySelector("[data-editor-error]");
  editor.busy = true;
  error.hidden = true;
  showStatus();
  try {
    await call("write_remote_file", { serverId: editor.server.id, path: editor.path, content });
    editor.saved = content;
    closeEditor();
    showToast("Saved the remote file.");
    editor.onSaved();
  } catch (failure) {
    editor.busy = false;
    if (open !== editor) return;
    if (!isCancellation(failure)) {
      error.textContent = errorText(failure);
      error.hidden = false;
    }
    showStatus();
  }
}

async function requestClose() {
  if (!open || open.busy) return;
  const editor = open;
  const text = editor.element.querySelector("[data-editor-text]").value;
  if (text !== editor.saved) {
    const discard = await confirmDialog({
      title: "Discard changes?",
      message: "The file has unsaved changes. Close the editor without saving them?",
      confirmLabel: "Discard",
      danger: true,
    });
    if (!discard || open !== editor) return;
  }
  closeEditor();
}

export function openEditor({ server, path, shownPath, text, onSaved }) {
  closeEditor();
  const template = document.createElement("template");
  template.innerHTML = String(markup(shownPath));
  const element = template.content.firstElementChild;
  open = { element, server, path, saved: text, busy: false, onSaved };
  const area = element.querySelector("[data-editor-text]");
  area.value = text;
  area.addEventListener("input", showStatus);
  element.querySelector("form").addEventListener("submit", (event) => {
    event.preventDefault();
    save();
  });
  element.addEventListener("click", (event) => {
    if (event.target.closest("[data-editor-close]") || event.target === element) requestClose();
  });
  element.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.stopPropagation();
      requestClose();
    } else if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "s") {
      event.preventDefault();
      save();
    }
  });
  document.getElementById("app").append(element);
  showStatus();
  area.focus();
  area.setSelectionRange(0, 0);
}

export function closeEditor() {
  open?.element.remove();
  open = null;
}
