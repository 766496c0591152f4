// Cron jobs: the login user's crontab (editable) and the server's system cron files
// (read-only), each with its plain-language schedule and next run in the server's time. Jobs are
// added and edited in a form with presets, enabled, disabled and deleted from their row.
import { currentServer, currentCapabilities } from "../state.js";
import { html, when } from "../dom.js";
import { icon } from "../icons.js";
import { formatTime } from "../format.js";
import { call } from "../invoker.js";
import { markChanged, requestFocus } from "../scheduler.js";
import { confirmDialog } from "../dialogs.js";
import { viewData, ensureViewData, formValues, runChange, dataTable, rowButton, notice } from "./admin-kit.js";
import { formError } from "../modal-frame.js";

export const subtitle = "Scheduled jobs of the login user and the system, in the server's time.";

export const PRESETS = [
  { schedule: "", label: "Custom" },
  { schedule: "*/5 * * * *", label: "Every 5 minutes" },
  { schedule: "0 * * * *", label: "Every hour" },
  { schedule: "0 0 * * *", label: "Daily at midnight" },
  { schedule: "0 0 * * 0", label: "Weekly on Sunday" },
  { schedule: "0 0 1 * *", label: "Monthly" },
];

export function hasData({ server }) {
  return Boolean(viewData("cron", server)?.jobs);
}

function data(server) {
  return ensureViewData("cron", server, { jobs: null, form: null });
}

export async function load({ server }, isCurrent) {
  const jobs = await call("get_cron_jobs", { serverId: server.id });
  if (!isCurrent()) return;
  data(server).jobs = jobs;
}

function openForm(job) {
  const server = currentServer();
  if (!server) return;
  data(server).form = job
    ? { id: job.id, schedule: job.schedule, command: job.command, enabled: job.enabled, error: "" }
    : { id: null, schedule: "0 * * * *", command: "", enabled: true, error: "" };
  requestFocus("[data-cron-form] [name=schedule]");
  markChanged();
}

function jobById(id) {
  return viewData("cron", currentServer())?.jobs?.find((job) => job.id === id) ?? null;
}

async function save(form) {
  const server = currentServer();
  const view = viewData("cron", server);
  if (!view?.form) return;
  const values = formValues(form);
  // Kept on the form, so a failed save shows what was typed.
  Object.assign(view.form, { schedule: values.schedule, command: values.command, enabled: values.enabled, error: "" });
  if (values.schedule.trim().split(/\s+/).length !== 5) {
    view.form.error = "Cron schedules need exactly five fields";
    return markChanged();
  }
  if (!values.command.trim()) {
    view.form.error = "Enter a single-line cron command";
    return markChanged();
  }
  const input = { schedule: values.schedule, command: values.command, enabled: values.enabled };
  if (view.form.id) input.id = view.form.id;
  const saved = await runChange("save_cron_job", { input }, view.form.id ? "Cron job saved." : "Cron job added.");
  if (saved !== undefined) view.form = null;
  markChanged();
}

export const actions = {
  "cron-add": () => openForm(null),
  "cron-edit": (node) => openForm(jobById(node.dataset.id)),
  "cron-form-close": () => {
    const view = viewData("cron", currentServer());
    if (view) view.form = null;
    markChanged();
  },
  // Presets fill the expression field in place: what was typed elsewhere in the form stays.
  "cron-preset": (node) => {
    const field = node.closest("form")?.elements.schedule;
    if (!field) return;
    if (node.dataset.schedule) field.value = node.dataset.schedule;
    field.focus();
  },
  "cron-save": (form) => save(form),
  "cron-toggle": (node) => {
    const enable = node.dataset.enable === "true";
    runChange("cron_action", { id: node.dataset.id, action: enable ? "enable" : "disable" },
      enable ? "Cron job enabled." : "Cron job disabled.");
  },
  "cron-delete": async (node) => {
    const confirmed = await confirmDialog({
      title: "Delete cron job",
      message: "Delete this cron job?",
      confirmLabel: "Delete",
      danger: true,
    });
    if (confirmed) runChange("cron_action", { id: node.dataset.id, action: "delete" }, "Cron job deleted.");
  },
};

function form(view) {
  const draft = view.form;
  if (!draft) return "";
  return html`<form class="card inline-form" data-cron-form data-submit="cron-save" aria-label="${draft.id ? "Edit cron job" : "Add cron job"}">
    <header class="card-header">${icon("cron")}<h2>${draft.id ? "Edit cron job" : "Add cron job"}</h2></header>
    <div class="preset-row" role="group" aria-label="Presets">
      ${PRESETS.map((preset) => html`<button type="button" class="button small" data-action="cron-preset" data-schedule="${preset.schedule}">${preset.label}</button>`)}
    </div>
    <div class="form-grid">
      <label class="field"><span class="field-label">Schedule</span>
        <input class="input mono" name="schedule" value="${draft.schedule}" autocomplete="off" spellcheck="false" />
        <span class="field-hint">minute hour day-of-month month day-of-week</span></label>
      <label class="field span-2"><span class="field-label">Command</span>
        <input class="input mono" name="command" value="${draft.command}" autocomplete="off" spellcheck="false" /></label>
      <label class="field checkbox-field"><input type="checkbox" name="enabled" ${when(draft.enabled, "checked")} /> Enabled</label>
    </div>
    ${formError(draft.error)}
    <div class="button-row form-actions">
      <button type="button" class="button" data-action="cron-form-close">Cancel</button>
      <button type="submit" class="button primary">${draft.id ? "Save job" : "Add job"}</button>
    </div>
  </form>`;
}

function row(job) {
  return html`<tr data-job="${job.id}">
    <td><span class="badge ${job.enabled ? "good" : "muted"}">${job.enabled ? "Enabled" : "Disabled"}</span></td>
    <td><strong>${job.humanSchedule}</strong><span class="mono subline">${job.schedule}</span></td>
    <td class="mono command">${job.command}</td>
    <td>${job.user}<span class="subline">${job.source}</span></td>
    <td>${job.nextRun ? formatTime(job.nextRun) : "—"}</td>
    <td class="actions-cell"><div class="cell-actions">
      ${job.editable
        ? html`${rowButton("Edit", "cron-edit", { id: job.id })}
          ${rowButton(job.enabled ? "Disable" : "Enable", "cron-toggle", { id: job.id, enable: String(!job.enabled) })}
          ${rowButton("Delete", "cron-delete", { id: job.id }, { danger: true })}`
        : html`<span class="muted">read-only</span>`}
    </div></td>
  </tr>`;
}

export function render({ server }) {
  const view = data(server);
  const capabilities = currentCapabilities();
  if (capabilities && !capabilities.cron) return notice("Cron is unavailable");
  const jobs = view.jobs ?? [];
  return html`<section class="admin-view">
    <div class="admin-toolbar">
      <p class="admin-summary"><strong>${jobs.length}</strong><span>${jobs.length === 1 ? "job" : "jobs"}</span></p>
      <span class="spacer"></span>
      <button type="button" class="button primary" data-action="cron-add" ${when(view.form, "disabled")}>${icon("plus")} Add cron job</button>
    </div>
    ${form(view)}
    ${dataTable(["State", "Schedule", "Command", "User and source", "Next run", ""], jobs.map(row), "No cron jobs on this server.")}
  </section>`;
}
