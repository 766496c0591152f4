// What the packages, cron jobs and users-and-groups views share: their data in state.cache under
// the view's id for one server, a change that shows its error above the view and reloads it,
// tables with row buttons, and reading a view's own form.
//
//   const data = viewData("cron", server);          // null until the first load for this server
//   await runChange("cron_action", { id, action }, "Cron job disabled.");
//   const { schedule, command } = formValues(form); // <form data-submit="cron-save">
import { state, currentServer } from "../state.js";
import { html, when } from "../dom.js";
import { icon } from "../icons.js";
import { call, errorText, isCancellation } from "../invoker.js";
import { markChanged } from "../scheduler.js";
import { loadView, showToast } from "../workspace.js";

export function viewData(view, server) {
  const data = state.cache[view];
  return data && data.serverId === server?.id ? data : null;
}

// The view's data for the current server, made when missing.
export function ensureViewData(view, server, initial) {
  if (!viewData(view, server)) state.cache[view] = { serverId: server.id, ...initial };
  return state.cache[view];
}

// Runs a change on the current server. On success: the toast `done`, then the view reloads. On
// failure the error shows above the view, which stays as it was. Resolves to the command's
// result, or undefined when it failed or was cancelled.
export async function runChange(command, args, done = "") {
  const server = currentServer();
  if (!server) return undefined;
  state.viewError = "";
  markChanged();
  try {
    const result = await call(command, { serverId: server.id, ...args });
    if (done) showToast(done);
    loadView({ force: true });
    return result ?? null;
  } catch (error) {
    if (!isCancellation(error)) {
      state.viewError = errorText(error);
      markChanged();
    }
    return undefined;
  }
}

// The named fields of the form that holds `node`, as texts (checkboxes as booleans).
export function formValues(node) {
  const form = node.closest("form");
  const values = {};
  for (const element of form?.elements ?? []) {
    if (!element.name) continue;
    values[element.name] = element.type === "checkbox" ? element.checked : element.value;
  }
  return values;
}

// A table of rows, or the sentence for an empty list.
export function dataTable(columns, rows, empty) {
  if (!rows.length) return html`<p class="table-empty">${empty}</p>`;
  return html`<div class="table-wrap" data-scroll-key="table"><table class="data-table">
    <thead><tr>${columns.map((column) => html`<th scope="col">${column}</th>`)}</tr></thead>
    <tbody>${rows}</tbody>
  </table></div>`;
}

export function rowButton(label, actionName, data, { danger = false, disabled = false, iconName = "" } = {}) {
  const attributes = Object.entries(data)
    .map(([key, value]) => html` data-${key}="${value}"`);
  return html`<button type="button" class="button small ${when(danger, "danger-outline")}" data-action="${actionName}"${attributes}
    ${when(disabled, "disabled")}>${when(iconName, icon(iconName))}${label}</button>`;
}

export function notice(text) {
  return html`<p class="inline-error" role="status">${icon("alert")}<span>${text}</span></p>`;
}
