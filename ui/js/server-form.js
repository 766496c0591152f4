// The server form: "Connect a server" for a new profile, "Edit connection" for a saved one.
import { state, serverById } from "./state.js";
import { html, when } from "./dom.js";
import { icon } from "./icons.js";
import { modalFrame, formError } from "./modal-frame.js";
import { markChanged, requestFocus } from "./scheduler.js";
import { call, errorText, isCancellation } from "./invoker.js";
import { affectedProfiles, bastionChain, profileForHop } from "./servers.js";
import { endSession, openServer, switchView, reloadState, showToast } from "./workspace.js";

const CUSTOM_KEY = "__custom__";

// Each field that a check can fail, by its draft name, with its element's id, in the form's order.
const FIELD_IDS = {
  name: "sf-name",
  host: "sf-host",
  port: "sf-port",
  username: "sf-username",
  keyPath: "sf-key-path",
  jumpHostId: "sf-bastion",
  notes: "sf-notes",
};
// Failures of save_server that belong to one field.
const SAVE_ERROR_FIELDS = {
  "Enter a server name": "name",
  "Enter a host": "host",
  "Enter a username": "username",
  "Port must be between 1 and 65535": "port",
  "Bastion profiles cannot contain a connection cycle": "jumpHostId",
  "The selected bastion profile no longer exists": "jumpHostId",
  "Server notes are limited to 100 KB": "notes",
};

export function openServerForm(serverId = null) {
  const server = serverId ? serverById(serverId) : null;
  const keys = state.app.sshKeys;
  const keyPath = server?.keyPath ?? keys[0]?.path ?? "";
  state.modal = {
    type: "server",
    serverId: server?.id ?? null,
    error: "",
    fieldErrors: {},
    busy: false,
    configAlias: "", // the ~/.ssh/config entry the form was filled from
    jump: null, // {alias, hops} of that entry's ProxyJump
    // With no key in ~/.ssh the path field is the only way to name one.
    keyChoice: keys.some((key) => key.path === keyPath) ? keyPath : CUSTOM_KEY,
    draft: {
      name: server?.name ?? "",
      groupName: server?.groupName ?? "",
      host: server?.host ?? "",
      port: String(server?.port ?? 22),
      username: server?.username ?? "",
      // A new profile logs in through the user's agent when it holds keys.
      authMethod: server?.authMethod ?? (state.app.sshAgent?.keys > 0 ? "agent" : "password"),
      keyPath,
      password: "",
      keyPassphrase: "",
      sudoPassword: "",
      jumpHostId: server?.jumpHostId ?? "",
      tags: (server?.tags ?? []).join(", "),
      notes: server?.notes ?? "",
      favorite: server?.favorite ?? false,
    },
  };
  requestFocus("#sf-name");
  markChanged();
}

// Text fields write into the draft without a render; choices that change the form re-render.
export function updateServerField(field, value) {
  const form = state.modal;
  if (form?.type !== "server") return;
  if (form.fieldErrors[field] || (field === "keyChoice" && form.fieldErrors.keyPath)) {
    delete form.fieldErrors[field === "keyChoice" ? "keyPath" : field];
    markChanged();
  }
  if (field === "keyChoice") {
    form.keyChoice = value;
    if (value !== CUSTOM_KEY) form.draft.keyPath = value;
    return markChanged();
  }
  if (field === "sshConfig") return fillFromConfig(value);
  form.draft[field] = value;
  if (field === "authMethod") markChanged();
}

function fillFromConfig(alias) {
  const form = state.modal;
  const entry = state.app.sshConfigEntries.find((item) => item.alias === alias);
  if (!entry) return;
  const draft = form.draft;
  form.configAlias = alias;
  draft.host = entry.host ?? entry.alias;
  if (entry.username) draft.username = entry.username;
  if (entry.port) draft.port = String(entry.port);
  if (entry.keyPath) {
    draft.authMethod = "privateKey";
    draft.keyPath = entry.keyPath;
    form.keyChoice = state.app.sshKeys.some((key) => key.path === entry.keyPath) ? entry.keyPath : CUSTOM_KEY;
  }
  if (!draft.name.trim()) draft.name = entry.alias;
  // A ProxyJump becomes the bastion: the saved profile for its last hop, or an offer to add one.
  form.jump = entry.jumpHosts?.length ? { alias: entry.alias, hops: entry.jumpHosts } : null;
  const bastion = form.jump && profileForHop(state.app.servers, form.jump.hops.at(-1));
  if (bastion && bastionOptions(form).some((option) => option.id === bastion.id)) draft.jumpHostId = bastion.id;
  markChanged();
}

// A hop's new profile logs in as ~/.ssh/config says: its key file, else the agent when it holds
// keys, else a password the user adds later.
function hopDraft(hop, jumpHostId) {
  const draft = { name: hop.name, host: hop.host, port: hop.port, username: hop.username, tags: [], notes: "", favorite: false };
  if (hop.keyPath) Object.assign(draft, { authMethod: "privateKey", keyPath: hop.keyPath });
  else draft.authMethod = state.app.sshAgent?.keys > 0 ? "agent" : "password";
  if (jumpHostId) draft.jumpHostId = jumpHostId;
  return draft;
}

// Adds a profile for every hop of the entry's ProxyJump that has none, each reaching the next
// through the one before, and makes the last the form's bastion.
export async function addJumpBastions() {
  const form = state.modal;
  if (form?.type !== "server" || !form.jump || form.busy) return;
  form.busy = true;
  form.error = "";
  markChanged();
  const added = [];
  try {
    let previous = null;
    for (const hop of form.jump.hops) {
      let profile = profileForHop(state.app.servers, hop);
      if (!profile) {
        profile = (await call("save_server", { draft: hopDraft(hop, previous?.id) })).server;
        state.app.servers = [...state.app.servers, profile];
        added.push(profile.name);
      }
      previous = profile;
    }
    form.draft.jumpHostId = previous.id;
    showToast(added.length === 1 ? `Added the bastion ${added[0]}.` : `Added the bastions ${added.join(", ")}.`);
  } catch (error) {
    if (!isCancellation(error)) form.error = errorText(error);
  } finally {
    form.busy = false;
    if (added.length) await reloadState().catch(() => {});
    markChanged();
  }
}

// The checks save_server makes, with its messages, made here first so that each shows at its field.
function checkDraft(source) {
  const errors = {};
  if (!source.name.trim()) errors.name = "Enter a server name";
  if (!source.host.trim()) errors.host = "Enter a host";
  const port = Number(source.port);
  if (!/^\d+$/.test(String(source.port).trim()) || port < 1 || port > 65535) {
    errors.port = "Port must be between 1 and 65535";
  }
  if (!source.username.trim()) errors.username = "Enter a username";
  if (source.authMethod === "privateKey" && !source.keyPath.trim()) {
    errors.keyPath = "Choose a private key or enter the path of one.";
  }
  return errors;
}

// Shows the errors at their fields and takes the user to the first one.
function showFieldErrors(form, errors) {
  form.fieldErrors = errors;
  const first = Object.keys(FIELD_IDS).find((field) => errors[field]);
  if (first) requestFocus(`#${FIELD_IDS[first]}`);
  markChanged();
}

function buildDraft(form) {
  const source = form.draft;
  const port = Number(source.port);
  const draft = {
    name: source.name,
    host: source.host.trim(),
    username: source.username.trim(),
    port,
    authMethod: source.authMethod,
    tags: source.tags.split(",").map((tag) => tag.trim()).filter(Boolean),
    notes: source.notes,
    favorite: Boolean(source.favorite),
  };
  if (form.serverId) draft.id = form.serverId;
  if (source.groupName.trim()) draft.groupName = source.groupName;
  if (source.jumpHostId) draft.jumpHostId = source.jumpHostId;
  if (source.authMethod === "privateKey") draft.keyPath = source.keyPath.trim();
  // A blank secret keeps what is stored; only typed secrets travel.
  if (source.authMethod === "password" && source.password) draft.password = source.password;
  if (source.authMethod === "privateKey" && source.keyPassphrase) draft.keyPassphrase = source.keyPassphrase;
  if (source.sudoPassword) draft.sudoPassword = source.sudoPassword;
  return draft;
}

export async function saveServerForm() {
  const form = state.modal;
  if (form?.type !== "server" || form.busy) return;
  const errors = checkDraft(form.draft);
  form.error = "";
  if (Object.keys(errors).length) return showFieldErrors(form, errors);
  const draft = buildDraft(form);
  form.busy = true;
  form.fieldErrors = {};
  markChanged();
  try {
    const result = await call("save_server", { draft });
    for (const id of result.invalidatedServerIds) endSession(id);
    if (state.modal === form) state.modal = null;
    await reloadState();
    openServer(result.server.id);
    switchView("dashboard");
    showToast(form.serverId ? `Saved ${result.server.name}.` : `Added ${result.server.name}.`);
  } catch (error) {
    form.busy = false;
    if (isCancellation(error)) return markChanged();
    const message = errorText(error);
    const field = SAVE_ERROR_FIELDS[message];
    if (field) return showFieldErrors(form, { [field]: message });
    form.error = message;
    markChanged();
  }
}

// --- Markup ---------------------------------------------------------------------------------------

// A field's message under it, tied to the field for screen readers.
function fieldError(id, error) {
  return when(error, html`<span class="field-error" id="${id}-error">${error}</span>`);
}

function text(id, field, label, value, { type = "text", placeholder = "", hint = "", autocomplete = "off", error = "" } = {}) {
  return html`<label class="field" for="${id}">
    <span class="field-label">${label}</span>
    <input class="input" id="${id}" name="${field}" type="${type}" data-form-field="${field}" value="${value}"
      placeholder="${placeholder}" autocomplete="${autocomplete}" spellcheck="false"
      ${when(error, html`aria-invalid="true" aria-describedby="${id}-error"`)} />
    ${error ? fieldError(id, error) : when(hint, html`<span class="field-hint">${hint}</span>`)}
  </label>`;
}

// What an agent login will use, in the words the connection would fail with.
function agentStatus() {
  const agent = state.app.sshAgent;
  let message = "No SSH agent is running: start one or choose a key file";
  if (agent?.running && !agent.keys) message = "The SSH agent holds no keys: add one with ssh-add or choose a key file";
  if (agent?.running && agent.keys) message = agent.keys === 1 ? "The agent's key is offered to the server." : `The agent's ${agent.keys} keys are offered to the server in turn.`;
  return html`<div class="field">
    <span class="field-label">SSH agent</span>
    <span class="field-hint" data-agent-status>${message}</span>
  </div>`;
}

// What the chosen ~/.ssh/config entry's ProxyJump asks for, beside the bastion field.
function jumpHint(form) {
  if (!form.jump) return "";
  const route = form.jump.hops.map((hop) => hop.spec).join(" → ");
  const last = form.jump.hops.at(-1);
  const bastion = profileForHop(state.app.servers, last);
  if (bastion && form.draft.jumpHostId === bastion.id) {
    return html`<span class="field-hint" data-jump-hint>${form.jump.alias} jumps through ${route}: ${bastion.name} stands for ${last.spec}.</span>`;
  }
  if (bastion) return html`<span class="field-hint" data-jump-hint>${form.jump.alias} jumps through ${route}; ${bastion.name} stands for ${last.spec}.</span>`;
  const missing = form.jump.hops.filter((hop) => !profileForHop(state.app.servers, hop)).map((hop) => hop.name);
  return html`<span class="field-hint jump-hint" data-jump-hint>${form.jump.alias} jumps through ${route}, and no saved server stands for ${last.spec}.
    <button type="button" class="button small" data-action="server-form-add-bastions" ${when(form.busy, "disabled")}>${icon("plus")} Add ${missing.join(", ")} as ${missing.length === 1 ? "a bastion" : "bastions"}</button></span>`;
}

function bastionOptions(form) {
  const excluded = form.serverId ? affectedProfiles(form.serverId) : new Set();
  return state.app.servers
    .filter((server) => !excluded.has(server.id))
    .map((server) => ({ id: server.id, label: [...bastionChain(server), server].map((hop) => hop.name).join(" → ") }))
    .sort((a, b) => a.label.localeCompare(b.label));
}

export function renderServerForm(form) {
  const draft = form.draft;
  const editing = Boolean(form.serverId);
  const keep = editing ? "Leave blank to keep the saved one" : "";
  const keys = state.app.sshKeys;
  const entries = state.app.sshConfigEntries;
  const errors = form.fieldErrors;
  const body = html`
      ${when(entries.length, html`<label class="field span-2" for="sf-config">
        <span class="field-label">Fill in from ~/.ssh/config</span>
        <select class="input" id="sf-config" data-form-field="sshConfig">
          <option value="">Choose a Host entry…</option>
          ${entries.map((entry) => html`<option value="${entry.alias}" ${when(form.configAlias === entry.alias, "selected")}>${entry.alias}${entry.host && entry.host !== entry.alias ? ` (${entry.host})` : ""}</option>`)}
        </select>
      </label>`)}
      ${text("sf-name", "name", "Display name", draft.name, { placeholder: "Production web", error: errors.name })}
      ${text("sf-group", "groupName", "Group", draft.groupName, { placeholder: "Ungrouped" })}
      <div class="field-row span-2">
        ${text("sf-host", "host", "Host", draft.host, { placeholder: "server.example.com", error: errors.host })}
        ${text("sf-port", "port", "Port", draft.port, { type: "number", error: errors.port })}
      </div>
      ${text("sf-username", "username", "User name", draft.username, { placeholder: "root", error: errors.username })}
      <fieldset class="field">
        <legend class="field-label">Authentication</legend>
        <div class="segmented" role="radiogroup">
          ${[["password", "Password"], ["privateKey", "Private key"], ["agent", "SSH agent"]].map(([value, label]) => html`<label class="segment">
            <input type="radio" name="authMethod" id="sf-auth-${value}" value="${value}" data-form-field="authMethod" ${when(draft.authMethod === value, "checked")} />
            <span>${label}</span></label>`)}
        </div>
      </fieldset>
      ${draft.authMethod === "privateKey"
        ? html`<label class="field" for="sf-key">
              <span class="field-label">Private key</span>
              <select class="input" id="sf-key" data-form-field="keyChoice">
                ${keys.map((key) => html`<option value="${key.path}" ${when(form.keyChoice === key.path, "selected")}>${key.name} · ${key.kind}</option>`)}
                <option value="${CUSTOM_KEY}" ${when(form.keyChoice === CUSTOM_KEY, "selected")}>Another file…</option>
              </select>
              ${when(!keys.length, html`<span class="field-hint">No keys found in ~/.ssh.</span>`)}
            </label>
            ${form.keyChoice === CUSTOM_KEY
              ? text("sf-key-path", "keyPath", "Key file path", draft.keyPath, { placeholder: "/home/me/.ssh/id_ed25519", error: errors.keyPath })
              : html`<span></span>`}
            ${text("sf-passphrase", "keyPassphrase", "Key passphrase", draft.keyPassphrase, { type: "password", placeholder: keep || "Only if the key has one", autocomplete: "new-password" })}`
        : draft.authMethod === "agent"
          ? agentStatus()
          : text("sf-password", "password", "Password", draft.password, { type: "password", placeholder: keep, autocomplete: "new-password" })}
      ${text("sf-sudo", "sudoPassword", "Sudo password", draft.sudoPassword, { type: "password", placeholder: keep || "Optional", autocomplete: "new-password", hint: "Used only for actions that need sudo." })}
      <div class="field span-2">
        <label class="field-label" for="sf-bastion">Bastion host</label>
        <select class="input" id="sf-bastion" data-form-field="jumpHostId" ${when(errors.jumpHostId, html`aria-invalid="true" aria-describedby="sf-bastion-error"`)}>
          <option value="">Direct connection</option>
          ${bastionOptions(form).map((option) => html`<option value="${option.id}" ${when(draft.jumpHostId === option.id, "selected")}>${option.label}</option>`)}
        </select>
        ${fieldError("sf-bastion", errors.jumpHostId)}
        ${jumpHint(form)}
      </div>
      ${text("sf-tags", "tags", "Tags", draft.tags, { placeholder: "web, production", hint: "Separate tags with commas." })}
      <label class="field checkbox-field" for="sf-favorite">
        <input type="checkbox" id="sf-favorite" data-form-field="favorite" ${when(draft.favorite, "checked")} />
        <span>Favourite: keep it at the top of its group</span>
      </label>
      <label class="field span-2" for="sf-notes">
        <span class="field-label">Notes</span>
        <textarea class="input textarea" id="sf-notes" data-form-field="notes" rows="3" placeholder="Anything worth remembering about this server"
          ${when(errors.notes, html`aria-invalid="true" aria-describedby="sf-notes-error"`)}>${draft.notes}</textarea>
        ${fieldError("sf-notes", errors.notes)}
      </label>
`;
  // A failure that belongs to no field stays in sight beside the buttons.
  const footer = html`
      ${formError(form.error)}
      <button type="button" class="button" data-action="modal-close">Cancel</button>
      <button type="submit" class="button primary" ${when(form.busy, "disabled")}>${form.busy ? "Saving…" : editing ? "Save changes" : "Save server"}</button>
    `;
  return modalFrame("server", editing ? "Edit connection" : "Connect a server", body, footer, {
    wide: true,
    bodyClass: "form-grid",
  });
}
