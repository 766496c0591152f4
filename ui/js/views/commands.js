// Saved commands: the global ones and this server's, each with run, edit and delete; a form to
// save a new one or edit one; the output of a run in the results panel. A live view: the form
// keeps what is typed while the list changes around it.
import { state } from "../state.js";
import { html, when } from "../dom.js";
import { icon } from "../icons.js";
import { call, errorText, isCancellation } from "../invoker.js";
import { confirmDialog } from "../dialogs.js";
import { markChanged } from "../scheduler.js";
import { updateRows } from "../rows.js";
import { showToast } from "../workspace.js";
import { showResults } from "../results-panel.js";

export const subtitle = "Command lines you run often, for this server or every server.";

let view = null; // {host, server, form, rows, results, editing}

const list = () => state.cache.savedCommands ?? null;

export function hasData() {
  return list() !== null;
}

export async function load({ server }, isCurrent) {
  const commands = await call("get_saved_commands", { serverId: server.id });
  if (!isCurrent()) return;
  state.cache.savedCommands = commands;
}

async function reload() {
  if (!view) return;
  const server = view.server;
  try {
    const commands = await call("get_saved_commands", { serverId: server.id });
    if (view?.server.id === server.id) state.cache.savedCommands = commands;
  } catch (error) {
    if (!isCancellation(error)) showToast(errorText(error), "error");
  }
  markChanged();
}

function commandById(id) {
  return list()?.find((command) => command.id === id) ?? null;
}

function openForm(command = null) {
  const form = view.form;
  view.editing = command;
  form.hidden = false;
  form.querySelector("h2").textContent = command ? "Edit saved command" : "Save a command";
  form.elements.name.value = command?.name ?? "";
  form.elements.command.value = command?.command ?? "";
  form.elements.global.checked = command ? command.serverId === null : false;
  setFormError("");
  form.elements.name.focus();
}

function closeForm() {
  view.form.hidden = true;
  view.editing = null;
}

function setFormError(message) {
  const node = view.form.querySelector(".form-error");
  node.textContent = message;
  node.hidden = !message;
}

async function save(event) {
  event.preventDefault();
  const form = view.form;
  const editing = view.editing;
  const input = {
    name: form.elements.name.value,
    command: form.elements.command.value,
    ...(editing ? { id: editing.id } : {}),
    ...(form.elements.global.checked ? {} : { serverId: view.server.id }),
  };
  form.elements.save.disabled = true;
  try {
    await call("save_saved_command", { input });
    closeForm();
    showToast(editing ? "Saved command updated." : "Command saved.");
    await reload();
  } catch (error) {
    if (!isCancellation(error)) setFormError(errorText(error));
  } finally {
    form.elements.save.disabled = false;
  }
}

async function run(node) {
  const command = commandById(node.dataset.id);
  if (!command || !view) return;
  const server = view.server;
  try {
    const result = await call("run_saved_command", { serverId: server.id, command: command.command });
    if (view?.server.id === server.id) showResults(view.results, [result]);
  } catch (error) {
    if (!isCancellation(error)) showToast(errorText(error), "error");
  }
}

async function remove(node) {
  const command = commandById(node.dataset.id);
  if (!command) return;
  const confirmed = await confirmDialog({
    title: "Delete saved command",
    message: `Delete “${command.name}”?`,
    confirmLabel: "Delete",
    danger: true,
  });
  if (!confirmed) return;
  try {
    await call("delete_saved_command", { id: command.id });
    if (view?.editing?.id === command.id) closeForm();
    await reload();
  } catch (error) {
    if (!isCancellation(error)) showToast(errorText(error), "error");
  }
}

export const actions = {
  "saved-command-new": () => view && openForm(),
  "saved-command-edit": (node) => view && openForm(commandById(node.dataset.id)),
  "saved-command-cancel": () => view && closeForm(),
  "saved-command-run": run,
  "saved-command-delete": remove,
};

function row(command) {
  return html`<li class="record">
    <div class="record-main">
      <span class="record-title">${command.name}</span>
      <code class="record-detail mono">${command.command}</code>
    </div>
    <span class="record-scope chip ${command.serverId === null ? "" : "present"}">${command.serverId === null ? "Every server" : "This server"}</span>
    <div class="record-actions">
      <button type="button" class="button primary" data-action="saved-command-run" data-id="${command.id}">${icon("arrow")} Run</button>
      <button type="button" class="icon-button" data-action="saved-command-edit" data-id="${command.id}" aria-label="Edit ${command.name}" title="Edit">${icon("edit")}</button>
      <button type="button" class="icon-button" data-action="saved-command-delete" data-id="${command.id}" aria-label="Delete ${command.name}" title="Delete">${icon("trash")}</button>
    </div>
  </li>`;
}

export function mount(host, context) {
  host.innerHTML = String(html`<section class="records-view saved-commands">
    <div class="records-toolbar">
      <button type="button" class="button primary" data-action="saved-command-new">${icon("plus")} Save a command</button>
    </div>
    <form class="inline-form" data-saved-command-form hidden novalidate>
      <h2>Save a command</h2>
      <label class="field"><span class="field-label">Name</span><input class="input" name="name" autocomplete="off" /></label>
      <label class="field"><span class="field-label">Command</span><textarea class="input textarea mono" name="command" rows="4" spellcheck="false"></textarea></label>
      <label class="field checkbox-field"><input type="checkbox" name="global" /><span>Available on every server</span></label>
      <p class="form-error" role="alert" hidden></p>
      <div class="button-row">
        <button type="submit" class="button primary" name="save">Save</button>
        <button type="button" class="button" data-action="saved-command-cancel">Cancel</button>
      </div>
    </form>
    <p class="records-empty muted" hidden>No saved commands yet. Save one to run it here with a click.</p>
    <ul class="records" aria-label="Saved commands"></ul>
    <div data-results></div>
  </section>`);
  view = {
    host,
    server: context.server,
    form: host.querySelector("[data-saved-command-form]"),
    rows: host.querySelector(".records"),
    empty: host.querySelector(".records-empty"),
    results: host.querySelector("[data-results]"),
    editing: null,
  };
  view.form.addEventListener("submit", save);
  update(context);
}

export function update() {
  if (!view) return;
  const commands = list();
  view.empty.hidden = commands === null || commands.length > 0;
  updateRows(view.rows, commands ?? [], { key: (command) => command.id, row });
}

export function unmount() {
  view = null;
}
