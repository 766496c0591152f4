// Dialogs that ask and answer: confirmation, prompt, the vault's master password and the host-key
// questions. Each returns a promise; the dialog lives in state.dialogs until it settles. Escape
// or a click on the backdrop cancels the topmost one.
import { invoke } from "./bridge.js";
import { state } from "./state.js";
import { markChanged, requestFocus } from "./scheduler.js";
import { html, when } from "./dom.js";
import { formError } from "./modal-frame.js";
import { icon } from "./icons.js";
import { errorText } from "./errors.js";

let nextId = 1;

function open(dialog) {
  return new Promise((resolve) => {
    const entry = { id: nextId++, values: {}, error: "", busy: false, ...dialog, resolve };
    state.dialogs.push(entry);
    requestFocus(`[data-dialog-id="${entry.id}"] [data-autofocus]`);
    markChanged();
  });
}

function settle(entry, value) {
  const index = state.dialogs.indexOf(entry);
  if (index < 0) return;
  state.dialogs.splice(index, 1);
  entry.resolve(value);
  markChanged();
}

export function dialogById(id) {
  return state.dialogs.find((entry) => entry.id === Number(id)) ?? null;
}

// Closes a dialog (the topmost when no id is given) as a cancel.
export function cancelDialog(id = null) {
  const entry = id === null ? state.dialogs.at(-1) : dialogById(id);
  if (entry && !entry.busy) settle(entry, entry.type === "prompt" ? null : false);
}

export function confirmDialog({ title, message, detail = "", confirmLabel = "Continue", danger = false }) {
  // A second confirmation while one is open answers no at once.
  if (state.dialogs.some((entry) => entry.type === "confirm")) return Promise.resolve(false);
  return open({ type: "confirm", title, message, detail, confirmLabel, danger });
}

// kind: "text", "textarea" or "choice" (with choices [{value, label}]). Resolves to the text or null.
export function promptDialog({ title, label, kind = "text", value = "", choices = [], maxLength }) {
  const initial = kind === "choice" && !choices.some((choice) => choice.value === value) ? choices[0]?.value ?? "" : value;
  return open({ type: "prompt", title, label, kind, choices, maxLength, values: { value: initial } });
}

// Commands failing together on a locked vault share one dialog.
let pendingUnlock = null;
export function masterPasswordDialog(mode) {
  pendingUnlock ??= open({ type: "master", mode }).finally(() => {
    pendingUnlock = null;
  });
  return pendingUnlock;
}

export function hostKeyDialog(error) {
  return open({ type: error.kind === "hostKeyMismatch" ? "hostChanged" : "hostUnknown", key: error });
}

async function unlock(entry) {
  const password = entry.values.password ?? "";
  if ([...password].length < 8) {
    entry.error = "Choose a master password that is at least 8 characters long.";
    return markChanged();
  }
  if (entry.mode === "setup" && password !== (entry.values.confirm ?? "")) {
    entry.error = "The two master passwords do not match.";
    return markChanged();
  }
  entry.busy = true;
  entry.error = "";
  markChanged();
  try {
    state.credentials = await invoke("unlock_credentials", { masterPassword: password });
    entry.busy = false;
    settle(entry, true);
  } catch (error) {
    entry.busy = false;
    entry.values = {};
    entry.error =
      error?.kind === "masterPasswordInvalid"
        ? "That master password did not unlock the local credential vault. Try again."
        : errorText(error);
    requestFocus(`[data-dialog-id="${entry.id}"] [data-autofocus]`);
    markChanged();
  }
}

export function submitDialog(id) {
  const entry = dialogById(id);
  if (!entry || entry.busy) return;
  if (entry.type === "master") return unlock(entry);
  if (entry.type === "prompt") return settle(entry, entry.values.value ?? "");
  settle(entry, true);
}

// Typing again clears the last complaint.
export function updateDialogValue(id, field, value) {
  const entry = dialogById(id);
  if (!entry) return;
  entry.values[field] = value;
  if (entry.error) {
    entry.error = "";
    markChanged();
  }
}

// --- Markup ---------------------------------------------------------------------------------------

// Dialogs that take a risk (trusting a key, a dangerous confirmation) start with the focus on the
// safe answer, so a stray Enter never says yes; the others on their first field or on yes.
function actions(entry, confirmLabel, { danger = false, cancelLabel = "Cancel" } = {}) {
  const cautious = danger || entry.type === "hostUnknown" || entry.type === "hostChanged";
  const hasFields = entry.type === "master" || entry.type === "prompt";
  return html`<div class="dialog-actions">
    <button type="button" class="button" data-action="dialog-cancel" data-dialog="${entry.id}" ${when(entry.busy, "disabled")}
      ${when(cautious, "data-autofocus")}>
      ${cancelLabel}
    </button>
    <button type="submit" class="button ${danger ? "danger" : "primary"}" ${when(entry.busy, "disabled")}
      ${when(!cautious && !hasFields, "data-autofocus")}>
      ${entry.busy ? "Working…" : confirmLabel}
    </button>
  </div>`;
}

function field(entry, name, label, { type = "password", autofocus = false, autocomplete = "off" } = {}) {
  return html`<label class="field">
    <span class="field-label">${label}</span>
    <input class="input" type="${type}" name="${name}" data-dialog-field="${name}" data-dialog="${entry.id}"
      value="${entry.values[name] ?? ""}" autocomplete="${autocomplete}" ${when(autofocus, "data-autofocus")}
      ${when(entry.busy, "disabled")} />
  </label>`;
}

function confirmBody(entry) {
  return html`<h2 class="dialog-title" id="dialog-title-${entry.id}">${entry.title}</h2>
    <p class="dialog-text">${entry.message}</p>
    ${when(entry.detail, html`<p class="dialog-text muted">${entry.detail}</p>`)}
    ${actions(entry, entry.confirmLabel, { danger: entry.danger })}`;
}

function promptBody(entry) {
  const value = entry.values.value ?? "";
  let control;
  if (entry.kind === "textarea") {
    control = html`<textarea class="input textarea" data-dialog-field="value" data-dialog="${entry.id}" data-autofocus
      ${when(entry.maxLength, html`maxlength="${entry.maxLength}"`)}>${value}</textarea>`;
  } else if (entry.kind === "choice") {
    control = html`<select class="input" data-dialog-field="value" data-dialog="${entry.id}" data-autofocus>
      ${entry.choices.map(
        (choice) => html`<option value="${choice.value}" ${when(choice.value === value, "selected")}>${choice.label}</option>`,
      )}
    </select>`;
  } else {
    control = html`<input class="input" type="text" data-dialog-field="value" data-dialog="${entry.id}" value="${value}"
      data-autofocus autocomplete="off" ${when(entry.maxLength, html`maxlength="${entry.maxLength}"`)} />`;
  }
  return html`<h2 class="dialog-title" id="dialog-title-${entry.id}">${entry.title}</h2>
    <label class="field"><span class="field-label">${entry.label}</span>${control}</label>
    ${actions(entry, "Continue")}`;
}

function masterBody(entry) {
  const setup = entry.mode === "setup";
  return html`<div class="dialog-icon">${icon("lock")}</div>
    <h2 class="dialog-title" id="dialog-title-${entry.id}">
      ${setup ? "Create a master password" : "Unlock saved credentials"}
    </h2>
    <p class="dialog-text muted">
      ${setup
        ? "Saved passwords and passphrases are encrypted on this computer with a master password. It is never stored; keep it somewhere safe."
        : "Enter your master password to use the passwords saved for your servers during this session."}
    </p>
    ${field(entry, "password", "Master password", { autofocus: true })}
    ${when(setup, field(entry, "confirm", "Confirm master password"))}
    ${formError(entry.error)}
    ${actions(entry, setup ? "Create vault" : "Unlock")}`;
}

function copyButton(text) {
  return html`<button type="button" class="icon-button" data-action="copy" data-copy="${text}" title="Copy" aria-label="Copy the fingerprint">${icon("copy")}</button>`;
}

function hostUnknownBody(entry) {
  const key = entry.key;
  return html`<div class="dialog-icon">${icon("key")}</div>
    <h2 class="dialog-title" id="dialog-title-${entry.id}">First connection to this server</h2>
    <p class="dialog-text">
      <strong>${key.host}:${key.port}</strong> is not yet saved in ~/.ssh/known_hosts. Compare its
      ${key.keyType} fingerprint with the one the server's administrator gave you before trusting it.
    </p>
    <dl class="fingerprints">
      <dt>${key.keyType} fingerprint</dt>
      <dd class="mono fingerprint-row"><span data-fingerprint="presented">${key.fingerprint}</span>${copyButton(key.fingerprint)}</dd>
    </dl>
    ${actions(entry, "Trust and connect", { cancelLabel: "Reject" })}`;
}

function hostChangedBody(entry) {
  const key = entry.key;
  const old = key.oldFingerprints ?? [];
  return html`<div class="dialog-icon danger">${icon("alert")}</div>
    <h2 class="dialog-title" id="dialog-title-${entry.id}">SSH host identity changed</h2>
    <p class="dialog-text">${key.host}:${key.port} presented a different ${key.keyType} host key.</p>
    <p class="dialog-text muted">
      This happens when a server is reinstalled, but it can also mean someone is intercepting the
      connection. Replace the trusted key only if you know why it changed.
    </p>
    <dl class="fingerprints">
      <dt>Previously trusted</dt>
      ${old.length
        ? old.map((print) => html`<dd class="mono" data-fingerprint="old">${print}</dd>`)
        : html`<dd class="muted">Unavailable</dd>`}
      <dt>Presented now</dt>
      <dd class="mono fingerprint-row"><span data-fingerprint="presented">${key.newFingerprint}</span>${copyButton(key.newFingerprint)}</dd>
    </dl>
    ${actions(entry, "Replace trusted key", { danger: true, cancelLabel: "Reject" })}`;
}

const bodies = {
  confirm: confirmBody,
  prompt: promptBody,
  master: masterBody,
  hostUnknown: hostUnknownBody,
  hostChanged: hostChangedBody,
};

export function renderDialogs() {
  return state.dialogs.map(
    (entry) => html`<div class="backdrop" data-backdrop="dialog" data-dialog="${entry.id}">
      <form class="dialog dialog-${entry.type}" role="dialog" aria-modal="true" aria-labelledby="dialog-title-${entry.id}"
        data-dialog-id="${entry.id}" data-dialog-form="${entry.id}" novalidate>
        ${bodies[entry.type](entry)}
      </form>
    </div>`,
  );
}
