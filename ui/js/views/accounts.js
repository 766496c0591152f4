// Users and groups: the server's local users (groups, last login, lock state) and groups. Users
// are created in a form, given a shell, supplementary groups or a new password, locked, unlocked
// and deleted; groups are created and deleted. Root (uid 0) and the account Quillmere logs in
// with cannot be locked, unlocked or deleted from here.
import { currentServer } from "../state.js";
import { html, when } from "../dom.js";
import { icon } from "../icons.js";
import { call } from "../invoker.js";
import { markChanged, requestFocus } from "../scheduler.js";
import { confirmDialog, promptDialog } from "../dialogs.js";
import { formError } from "../modal-frame.js";
import { viewData, ensureViewData, formValues, runChange, dataTable, rowButton } from "./admin-kit.js";

export const subtitle = "Local users and groups, with their logins and lock state.";

export const NAME_PATTERN = /^[A-Za-z0-9_.+][A-Za-z0-9_.+-]*$/;

export function hasData({ server }) {
  return Boolean(viewData("accounts", server)?.snapshot);
}

function data(server) {
  return ensureViewData("accounts", server, { snapshot: null, tab: "users", create: null, reset: null });
}

export async function load({ server }, isCurrent) {
  const snapshot = await call("get_accounts", { serverId: server.id });
  if (!isCurrent()) return;
  data(server).snapshot = snapshot;
}

// Root and the login user: locking or deleting them could shut everyone out.
export function isProtected(user, server) {
  return user.uid === 0 || user.name === server.username;
}

// "a, b,,c" -> ["a", "b", "c"]
export function splitGroups(text) {
  return (text ?? "").split(",").map((group) => group.trim()).filter(Boolean);
}

function current() {
  const server = currentServer();
  return { server, view: viewData("accounts", server) };
}

async function createUser(form) {
  const { view } = current();
  if (!view?.create) return;
  const values = formValues(form);
  view.create = { ...values, password: "", error: "" };
  const name = values.name.trim();
  if (!NAME_PATTERN.test(name)) {
    view.create.error = "Use letters, digits and _ . + - for the user name.";
    return markChanged();
  }
  const input = { name };
  if (values.home.trim()) input.home = values.home.trim();
  if (values.shell.trim()) input.shell = values.shell.trim();
  const groups = splitGroups(values.groups);
  if (groups.length) input.groups = groups;
  if (values.password) input.password = values.password;
  const created = await runChange("create_user", { input }, `${name} was created.`);
  if (created !== undefined) view.create = null;
  markChanged();
}

async function resetPassword(form) {
  const { view } = current();
  if (!view?.reset) return;
  const values = formValues(form);
  if (!values.password) {
    view.reset.error = "Enter a password.";
    return markChanged();
  }
  if (values.password !== values.confirm) {
    view.reset.error = "The passwords do not match.";
    return markChanged();
  }
  const name = view.reset.name;
  const done = await runChange("reset_user_password", { name, password: values.password }, `The password of ${name} was reset.`);
  if (done !== undefined) view.reset = null;
  markChanged();
}

async function changeGroups(user) {
  const value = await promptDialog({
    title: "Change supplementary groups",
    label: "Groups, separated by commas",
    value: user.groups.filter((group) => group !== user.groups[0]).join(","),
  });
  if (value === null) return;
  const groups = splitGroups(value);
  if (!groups.length) {
    const confirmed = await confirmDialog({
      title: "Confirm account change",
      message: `Remove ${user.name} from every supplementary group?`,
      confirmLabel: "Remove from groups",
      danger: true,
    });
    if (!confirmed) return;
  }
  runChange("account_action", { action: "groups", name: user.name, value: groups.join(",") }, `Groups of ${user.name} changed.`);
}

function userNamed(name) {
  return current().view?.snapshot?.users.find((user) => user.name === name) ?? null;
}

export const actions = {
  "accounts-tab": (node) => {
    const { view } = current();
    if (!view) return;
    view.tab = node.dataset.tab;
    markChanged();
  },
  "user-create-open": () => {
    const { view } = current();
    if (!view) return;
    view.create = { name: "", home: "", shell: "", groups: "", error: "" };
    requestFocus("[data-user-form] [name=name]");
    markChanged();
  },
  "user-create": (form) => createUser(form),
  "user-reset-open": (node) => {
    const { view } = current();
    if (!view) return;
    view.reset = { name: node.dataset.name, error: "" };
    requestFocus("[data-reset-form] [name=password]");
    markChanged();
  },
  "user-reset": (form) => resetPassword(form),
  "accounts-form-close": () => {
    const { view } = current();
    if (!view) return;
    view.create = null;
    view.reset = null;
    markChanged();
  },
  "user-shell": async (node) => {
    const user = userNamed(node.dataset.name);
    if (!user) return;
    const shell = await promptDialog({ title: "Change login shell", label: "Login shell", value: user.shell });
    if (shell === null) return;
    runChange("account_action", { action: "shell", name: user.name, value: shell.trim() }, `Shell of ${user.name} changed.`);
  },
  "user-groups": (node) => {
    const user = userNamed(node.dataset.name);
    if (user) changeGroups(user);
  },
  "user-lock": async (node) => {
    const name = node.dataset.name;
    const confirmed = await confirmDialog({ title: "Confirm account change", message: `Lock ${name}?`, confirmLabel: "Lock", danger: true });
    if (confirmed) runChange("account_action", { action: "lock", name }, `${name} is locked.`);
  },
  "user-unlock": (node) => runChange("account_action", { action: "unlock", name: node.dataset.name }, `${node.dataset.name} is unlocked.`),
  "user-delete": async (node) => {
    const name = node.dataset.name;
    const confirmed = await confirmDialog({
      title: "Confirm account change",
      message: `Delete ${name} and their home directory?`,
      confirmLabel: "Delete",
      danger: true,
    });
    if (confirmed) runChange("account_action", { action: "delete-user", name }, `${name} was deleted.`);
  },
  "group-create": async () => {
    const name = await promptDialog({ title: "Create group", label: "Group name" });
    if (name === null || !name.trim()) return;
    runChange("account_action", { action: "create-group", name: name.trim() }, `Group ${name.trim()} created.`);
  },
  "group-delete": async (node) => {
    const name = node.dataset.name;
    const confirmed = await confirmDialog({ title: "Confirm account change", message: `Delete group ${name}?`, confirmLabel: "Delete", danger: true });
    if (confirmed) runChange("account_action", { action: "delete-group", name }, `Group ${name} deleted.`);
  },
};

function loginText(user) {
  if (user.locked) return html`<span class="badge bad">Locked</span>`;
  if (user.lastLogin) return html`<span class="subline">${user.lastLogin}</span>`;
  return html`<span class="subline">Login allowed</span>`;
}

function userRow(user, server) {
  const guarded = isProtected(user, server);
  return html`<tr data-user="${user.name}">
    <td><strong>${user.name}</strong>${loginText(user)}</td>
    <td class="mono nowrap">${user.uid} / ${user.gid}</td>
    <td class="mono">${user.home}<span class="subline">${user.shell}</span></td>
    <td>${user.groups.join(", ")}</td>
    <td class="actions-cell"><div class="cell-actions">
      ${rowButton("Shell", "user-shell", { name: user.name })}
      ${rowButton("Groups", "user-groups", { name: user.name })}
      ${rowButton("Password", "user-reset-open", { name: user.name })}
      ${user.locked
        ? rowButton("Unlock", "user-unlock", { name: user.name }, { disabled: guarded })
        : rowButton("Lock", "user-lock", { name: user.name }, { disabled: guarded })}
      ${rowButton("Delete", "user-delete", { name: user.name }, { danger: true, disabled: guarded })}
    </div></td>
  </tr>`;
}

function groupRow(group) {
  return html`<tr data-group="${group.name}">
    <td><strong>${group.name}</strong></td>
    <td class="mono">${group.gid}</td>
    <td>${group.members.join(", ") || html`<span class="muted">No members</span>`}</td>
    <td class="actions-cell"><div class="cell-actions">${rowButton("Delete", "group-delete", { name: group.name }, { danger: true })}</div></td>
  </tr>`;
}

function field(name, label, value, { type = "text", hint = "" } = {}) {
  return html`<label class="field"><span class="field-label">${label}</span>
    <input class="input" type="${type}" name="${name}" value="${value ?? ""}" autocomplete="${type === "password" ? "new-password" : "off"}" spellcheck="false" />
    ${when(hint, html`<span class="field-hint">${hint}</span>`)}</label>`;
}

function createForm(view) {
  const draft = view.create;
  if (!draft) return "";
  return html`<form class="card inline-form" data-user-form data-submit="user-create" aria-label="Create user">
    <header class="card-header">${icon("accounts")}<h2>Create user</h2></header>
    <div class="form-grid">
      ${field("name", "User name", draft.name, { hint: "Letters, digits and _ . + -" })}
      ${field("home", "Home folder", draft.home, { hint: "Empty: the server's default" })}
      ${field("shell", "Login shell", draft.shell, { hint: "Empty: the server's default" })}
      ${field("groups", "Groups", draft.groups, { hint: "Separated by commas" })}
      ${field("password", "Password", "", { type: "password", hint: "Empty: no password is set" })}
    </div>
    ${formError(draft.error)}
    <div class="button-row form-actions">
      <button type="button" class="button" data-action="accounts-form-close">Cancel</button>
      <button type="submit" class="button primary">Create user</button>
    </div>
  </form>`;
}

function resetForm(view) {
  const draft = view.reset;
  if (!draft) return "";
  return html`<form class="card inline-form" data-reset-form data-submit="user-reset" aria-label="Reset password">
    <header class="card-header">${icon("key")}<h2>Reset the password of ${draft.name}</h2></header>
    <div class="form-grid">
      ${field("password", "New password", "", { type: "password" })}
      ${field("confirm", "Confirm password", "", { type: "password" })}
    </div>
    ${formError(draft.error)}
    <div class="button-row form-actions">
      <button type="button" class="button" data-action="accounts-form-close">Cancel</button>
      <button type="submit" class="button primary">Reset password</button>
    </div>
  </form>`;
}

export function render({ server }) {
  const view = data(server);
  const users = view.snapshot?.users ?? [];
  const groups = view.snapshot?.groups ?? [];
  const onUsers = view.tab !== "groups";
  return html`<section class="admin-view">
    <div class="admin-toolbar">
      <div class="segmented" role="tablist" aria-label="Users and groups">
        <button type="button" class="segment-button ${when(onUsers, "active")}" role="tab" aria-selected="${String(onUsers)}" data-action="accounts-tab" data-tab="users">Users <span class="muted">${users.length}</span></button>
        <button type="button" class="segment-button ${when(!onUsers, "active")}" role="tab" aria-selected="${String(!onUsers)}" data-action="accounts-tab" data-tab="groups">Groups <span class="muted">${groups.length}</span></button>
      </div>
      <span class="spacer"></span>
      ${onUsers
        ? html`<button type="button" class="button primary" data-action="user-create-open" ${when(view.create, "disabled")}>${icon("plus")} Create user</button>`
        : html`<button type="button" class="button primary" data-action="group-create">${icon("plus")} Create group</button>`}
    </div>
    ${when(onUsers, html`${createForm(view)}${resetForm(view)}`)}
    ${onUsers
      ? dataTable(["User", "uid / gid", "Home and shell", "Groups", ""], users.map((user) => userRow(user, server)), "No users were listed.")
      : dataTable(["Group", "gid", "Members", ""], groups.map(groupRow), "No groups were listed.")}
  </section>`;
}
