// The modal in front of the workspace: the server form, settings, the two credential forms and
// the help page. One at a time; Escape or the backdrop closes it.
import { invoke } from "./bridge.js";
import { state, SCALES } from "./state.js";
import { html, when } from "./dom.js";
import { icon } from "./icons.js";
import { markChanged, requestFocus } from "./scheduler.js";
import { renderServerForm } from "./server-form.js";
import { modalFrame, formError } from "./modal-frame.js";
import { cancelActiveOperation, errorText } from "./invoker.js";
import { showToast, clearViewCaches, endSession } from "./workspace.js";

export function openModal(type) {
  state.modal = { type, values: {}, error: "", busy: false };
  requestFocus("[data-modal] [data-autofocus]");
  markChanged();
}

export function closeModal() {
  if (state.modal?.busy) return;
  state.modal = null;
  markChanged();
}

export function updateModalValue(field, value) {
  const form = state.modal;
  if (!form?.values) return;
  form.values[field] = value;
  if (form.error) {
    form.error = "";
    markChanged();
  }
}

// Changing or resetting the vault ends every session first.
function forgetAllConnections() {
  cancelActiveOperation();
  for (const id of [...state.connected]) endSession(id);
  clearViewCaches();
}

async function submitCredentialForm(form, check, run, invalidText, successText) {
  const problem = check(form.values);
  if (problem) {
    form.error = problem;
    return markChanged();
  }
  forgetAllConnections();
  form.busy = true;
  form.error = "";
  markChanged();
  try {
    await run(form.values);
    state.credentials = await invoke("get_credential_status");
    form.busy = false;
    state.modal = null;
    showToast(successText);
  } catch (error) {
    form.busy = false;
    form.error = error?.kind === "masterPasswordInvalid" ? invalidText : errorText(error);
    markChanged();
  }
}

export function submitModal() {
  const form = state.modal;
  if (!form || form.busy) return;
  if (form.type === "changePassword") {
    return submitCredentialForm(
      form,
      (values) => {
        if ([...(values.newPassword ?? "")].length < 8)
          return "Choose a new master password that is at least 8 characters long.";
        if (values.newPassword !== values.confirm) return "The two new master passwords do not match.";
        return "";
      },
      (values) => invoke("change_master_password", { currentPassword: values.current ?? "", newPassword: values.newPassword }),
      "The current master password is incorrect.",
      "Master password changed. All saved credentials were re-encrypted with the new password.",
    );
  }
  if (form.type === "resetCredentials") {
    return submitCredentialForm(
      form,
      (values) => (values.confirmWord === "RESET" ? "" : "Type RESET exactly to confirm this irreversible action."),
      (values) => invoke("reset_credentials", { masterPassword: values.password ?? "" }),
      "The master password is incorrect. Nothing was reset.",
      "All saved credentials were deleted. Your server profiles are still here.",
    );
  }
  closeModal();
}

// --- Markup ---------------------------------------------------------------------------------------

function password(name, label, values, autofocus = false) {
  return html`<label class="field">
    <span class="field-label">${label}</span>
    <input class="input" type="password" name="${name}" data-modal-field="${name}" value="${values[name] ?? ""}"
      autocomplete="off" ${when(autofocus, "data-autofocus")} />
  </label>`;
}

function vaultState() {
  if (!state.credentials.configured) return "Not set up yet";
  return state.credentials.unlocked ? "Unlocked for this session" : "Locked until you enter your master password";
}

function settings() {
  const configured = state.credentials.configured;
  return modalFrame(
    "settings",
    "Settings",
    html`<section class="settings-section">
        <h3>Interface scale</h3>
        <p class="muted">Makes all text and controls larger or smaller. Ctrl + and Ctrl − work anywhere.</p>
        <div class="segmented scale" role="radiogroup" aria-label="Interface scale">
          ${SCALES.map((scale) => html`<button type="button" class="segment-button ${when(state.scale === scale, "active")}" role="radio"
              aria-checked="${state.scale === scale}" data-action="set-scale" data-scale="${scale}" ${when(state.scale === scale, "data-autofocus")}>${Math.round(scale * 100)}%</button>`)}
        </div>
      </section>
      <section class="settings-section">
        <h3>Saved credentials</h3>
        <p class="vault-state">${icon("lock")}<span data-vault-state>${vaultState()}</span></p>
        <div class="button-row">
          <button type="button" class="button" data-action="open-change-password" ${when(!configured, "disabled")}>${icon("key")} Change master password</button>
          <button type="button" class="button danger-outline" data-action="open-reset">${icon("trash")} Reset all saved credentials</button>
        </div>
      </section>`,
    html`<button type="button" class="button primary" data-action="modal-close">Done</button>`,
  );
}

function changePassword(form) {
  return modalFrame(
    "changePassword",
    "Change master password",
    html`<p class="muted">Every saved password and passphrase is re-encrypted with the new master password. Open connections end first.</p>
      ${password("current", "Current master password", form.values, true)}
      ${password("newPassword", "New master password", form.values)}
      ${password("confirm", "Confirm new master password", form.values)}
      ${formError(form.error)}`,
    html`<button type="button" class="button" data-action="modal-close">Cancel</button>
      <button type="submit" class="button primary" ${when(form.busy, "disabled")}>${form.busy ? "Changing…" : "Change master password"}</button>`,
  );
}

function resetCredentials(form) {
  return modalFrame(
    "resetCredentials",
    "Reset all saved credentials",
    html`<p class="dialog-text">This deletes every saved password, key passphrase and sudo password. Server profiles stay. It cannot be undone.</p>
      ${password("password", "Master password", form.values, true)}
      <label class="field">
        <span class="field-label">Type RESET to confirm</span>
        <input class="input" type="text" name="confirmWord" data-modal-field="confirmWord" value="${form.values.confirmWord ?? ""}" autocomplete="off" spellcheck="false" />
      </label>
      ${formError(form.error)}`,
    html`<button type="button" class="button" data-action="modal-close">Cancel</button>
      <button type="submit" class="button danger" ${when(form.busy, "disabled")}>${form.busy ? "Resetting…" : "Reset all saved credentials"}</button>`,
  );
}

function help() {
  return modalFrame(
    "help",
    "How Quillmere works",
    html`<div class="help">
      <section>${icon("server")}<div><h3>Servers</h3><p>Add a server with its host, user name and a password or private key. Profiles can reach a server through one or more bastion hosts, and can be filled in from your ~/.ssh/config.</p></div></section>
      <section>${icon("lock")}<div><h3>Saved credentials</h3><p>Passwords and passphrases are encrypted on this computer with your master password, which is never stored. Unlock once per session.</p></div></section>
      <section>${icon("key")}<div><h3>Host keys</h3><p>The first connection shows the server's fingerprint for you to trust; it is saved in ~/.ssh/known_hosts. A changed key is shown with the old and new fingerprints.</p></div></section>
      <section>${icon("tab")}<div><h3>Workspace tabs</h3><p>Each tab shows one server. Open a second tab of the same server to keep two views side by side; closing a server's last tab disconnects it.</p></div></section>
      <section>${icon("settings")}<div><h3>Keyboard</h3><p><kbd>Ctrl K</kbd> searches servers, <kbd>Ctrl +</kbd> and <kbd>Ctrl −</kbd> change the interface scale, <kbd>Ctrl 0</kbd> resets it, <kbd>Esc</kbd> closes dialogs.</p></div></section>
    </div>`,
    html`<button type="button" class="button primary" data-action="modal-close" data-autofocus>Got it</button>`,
    { wide: true },
  );
}

export function renderModal() {
  const form = state.modal;
  if (!form) return "";
  let body;
  if (form.type === "server") body = renderServerForm(form);
  else if (form.type === "settings") body = settings();
  else if (form.type === "changePassword") body = changePassword(form);
  else if (form.type === "resetCredentials") body = resetCredentials(form);
  else if (form.type === "help") body = help();
  else return "";
  return html`<div class="backdrop" data-backdrop="modal">${body}</div>`;
}
