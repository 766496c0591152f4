// Administration: four tabs, each loading its own data when chosen — the firewall (get_firewall,
// firewall_action), the login user's authorized SSH keys (get_authorized_keys,
// authorized_key_action), the security snapshot (get_security_snapshot) and the maintenance
// actions (run_quick_action), whose output goes to the "Latest output" panel. Every change that
// can cost the connection asks first; a declined confirmation sends nothing.
import { state, currentServer } from "../state.js";
import { html, when } from "../dom.js";
import { icon } from "../icons.js";
import { formatTime, statTimeText } from "../format.js";
import { call, errorText, isCancellation } from "../invoker.js";
import { markChanged, requestFocus } from "../scheduler.js";
import { confirmDialog, promptDialog } from "../dialogs.js";
import { showToast } from "../workspace.js";
import { keptResults, resultsPanel } from "../results-panel.js";

export const subtitle = "Firewall, SSH keys, security updates and maintenance.";

const TABS = [
  ["firewall", "Firewall"],
  ["keys", "SSH keys"],
  ["security", "Security"],
  ["maintenance", "Maintenance"],
];
const LOADERS = {
  firewall: (serverId) => call("get_firewall", { serverId }),
  keys: (serverId) => call("get_authorized_keys", { serverId }),
  security: (serverId) => call("get_security_snapshot", { serverId }),
};
const QUICK_ACTIONS = [
  ["update-index", "Update package indexes", "packages"],
  ["install-tools", "Install common tooling", "plus"],
  ["restart-docker", "Restart Docker", "docker"],
  ["restart-ssh", "Restart SSH", "key"],
  ["clear-cache", "Clear page cache", "refresh"],
  ["reboot", "Schedule reboot", "power"],
  ["shutdown", "Schedule shutdown", "power"],
];
const CONFIRMED_ACTIONS = new Set(["reboot", "shutdown", "restart-ssh", "clear-cache"]);

// {tab, data: {firewall, keys, security}, errors: {…}, results: {version, items}}
function admin() {
  state.cache.administration ??= { tab: "firewall", data: {}, errors: {}, results: null };
  return state.cache.administration;
}

export function hasData() {
  const entry = state.cache.administration;
  return Boolean(entry && (entry.tab === "maintenance" || entry.data[entry.tab] !== undefined || entry.errors[entry.tab]));
}

// A failed tab keeps its error on the tab instead of the view's error panel.
export function showError(_context, message) {
  admin().errors[admin().tab] = message;
}

export async function load({ server }, isCurrent) {
  const entry = admin();
  const tab = entry.tab;
  const loader = LOADERS[tab];
  if (!loader) return;
  delete entry.errors[tab];
  const data = await loader(server.id);
  if (!isCurrent() || state.cache.administration !== entry) return;
  entry.data[tab] = data;
}

// Runs `command`, then reloads the tab; a failure shows in the tab, cancellation quietly.
async function change(command, args, success) {
  const server = currentServer();
  if (!server) return false;
  const entry = admin();
  try {
    await call(command, { serverId: server.id, ...args });
  } catch (error) {
    if (!isCancellation(error)) entry.errors[entry.tab] = errorText(error);
    markChanged();
    return false;
  }
  if (success) showToast(success);
  await reloadTab();
  return true;
}

async function reloadTab() {
  const server = currentServer();
  const entry = admin();
  const tab = entry.tab;
  if (!server || !LOADERS[tab]) return;
  try {
    entry.data[tab] = await LOADERS[tab](server.id);
    delete entry.errors[tab];
  } catch (error) {
    if (!isCancellation(error)) entry.errors[tab] = errorText(error);
  }
  markChanged();
}

// --- Firewall ---------------------------------------------------------------------------------

const LOCKOUT_TEXT = "This firewall change may block SSH access. Continue only if the current SSH port remains allowed.";

function firewallForm() {
  const form = document.querySelector("[data-firewall-form]");
  const read = (name) => form?.querySelector(`[name=${name}]`)?.value.trim() ?? "";
  return { port: read("port"), protocol: read("protocol") || "tcp", source: read("source") };
}

async function firewallRule(action) {
  const firewall = admin().data.firewall;
  const { port, protocol, source } = firewallForm();
  const number = Number(port);
  if (!/^\d+$/.test(port) || number < 1 || number > 65535) {
    admin().errors.firewall = "Port must be between 1 and 65535";
    requestFocus("[data-firewall-form] [name=port]");
    return markChanged();
  }
  if (action === "deny") {
    if (!(await confirmDialog({ title: "Possible SSH lockout", message: LOCKOUT_TEXT, confirmLabel: "Deny port", danger: true }))) return;
    if (firewall?.sshPort === number && protocol === "tcp") {
      const server = currentServer();
      const confirmed = await confirmDialog({
        title: "Deny the SSH port?",
        message: `Port ${number} is the SSH port this connection to ${server?.name} uses. Denying it can lock you out of the server.`,
        detail: "Deny it only if another way in is open, such as a console or a rule for your address that comes first.",
        confirmLabel: `Deny port ${number}`,
        danger: true,
      });
      if (!confirmed) return;
    }
  }
  const args = { action, port: number, protocol };
  if (source) args.source = source;
  await change("firewall_action", args, `${action === "allow" ? "Allowed" : "Denied"} port ${number}/${protocol}.`);
}

async function firewallToggle(node) {
  const action = node.dataset.firewallAction;
  if (action === "disable" && !(await confirmDialog({ title: "Possible SSH lockout", message: LOCKOUT_TEXT, confirmLabel: "Disable firewall", danger: true }))) {
    return;
  }
  await change("firewall_action", { action }, action === "enable" ? "Firewall enabled." : "Firewall disabled.");
}

function firewallTab(firewall) {
  if (!firewall.provider) {
    return html`<div class="admin-heading"><h2>No supported firewall detected</h2></div>
      <p class="muted">Quillmere manages UFW and firewalld. Neither is installed on this server.</p>`;
  }
  const name = firewall.provider === "ufw" ? "UFW" : "firewalld";
  const sshPort = firewall.sshPort ?? "SSH";
  return html`<div class="admin-heading">
      <div><h2>${name}</h2><span class="status-chip ${firewall.enabled ? "good" : "muted"}">${firewall.enabled ? "Firewall enabled" : "Firewall disabled"}</span></div>
      <button type="button" class="button ${firewall.enabled ? "" : "primary"}" data-action="firewall-toggle"
        data-firewall-action="${firewall.enabled ? "disable" : "enable"}">${icon("shield")} ${firewall.enabled ? "Disable firewall" : "Enable firewall"}</button>
    </div>
    <p class="notice-text">${icon("alert")}<span>Quillmere enables the firewall only when its rules allow port ${sshPort}/tcp, the SSH port this
      connection uses; allow that port first. Denying it or disabling the firewall asks before anything changes.</span></p>
    <form class="firewall-form" data-firewall-form novalidate>
      <label class="field"><span class="field-label">Port</span>
        <input class="input" name="port" type="number" min="1" max="65535" inputmode="numeric" placeholder="8080" /></label>
      <label class="field"><span class="field-label">Protocol</span>
        <select class="input" name="protocol"><option value="tcp">TCP</option><option value="udp">UDP</option></select></label>
      <label class="field grow"><span class="field-label">Source (optional)</span>
        <input class="input" name="source" type="text" placeholder="Any address, or 203.0.113.0/24" autocomplete="off" spellcheck="false" /></label>
      <div class="button-row">
        <button type="button" class="button primary" data-action="firewall-allow">Allow</button>
        <button type="button" class="button danger" data-action="firewall-deny">Deny</button>
      </div>
    </form>
    <h3 class="admin-subheading">Rules</h3>
    ${firewall.rules.length ? html`<pre class="rules mono">${firewall.rules.join("\n")}</pre>` : html`<p class="empty-note">No rules returned.</p>`}`;
}

// --- SSH keys -----------------------------------------------------------------------------------

async function addKey() {
  const text = await promptDialog({ title: "Add public key", label: "OpenSSH public key", kind: "textarea" });
  if (text === null) return;
  // Several keys may be pasted at once, one per line.
  const lines = text.split(/\r?\n/).map((line) => line.trim()).filter(Boolean);
  if (!lines.length) {
    admin().errors.keys = "Enter a valid OpenSSH public key";
    return markChanged();
  }
  const server = currentServer();
  delete admin().errors.keys;
  for (const key of lines) {
    try {
      await call("authorized_key_action", { serverId: server.id, action: "add", key });
    } catch (error) {
      if (!isCancellation(error)) admin().errors.keys = errorText(error);
      break;
    }
  }
  if (!admin().errors.keys) showToast(lines.length === 1 ? "Public key added." : `${lines.length} public keys added.`);
  await reloadTab();
}

async function removeKey(node) {
  const keys = admin().data.keys ?? [];
  const key = keys[Number(node.dataset.index)];
  if (!key || key.id !== node.dataset.keyId) return;
  const server = currentServer();
  const confirmed = await confirmDialog({
    title: "Remove authorized key",
    message: `Remove ${key.fingerprint}? Make sure another login method works first.`,
    confirmLabel: "Remove key",
    danger: true,
  });
  if (!confirmed) return;
  const lastKeyLogin = server.authMethod === "privateKey" && keys.length === 1;
  if (key.inUse || lastKeyLogin) {
    const again = await confirmDialog({
      title: "Remove the key in use?",
      message: key.inUse
        ? `This is the key this connection logged in to ${server.name} with. Without it, Quillmere cannot log in with this profile again.`
        : `This is the last authorized key, and this profile logs in to ${server.name} with a key. Without it, Quillmere may not log in again.`,
      detail: "Continue only if a password, another key or a console still lets you in.",
      confirmLabel: "Remove the key in use",
      danger: true,
    });
    if (!again) return;
  }
  await change("authorized_key_action", { action: "remove", key: key.key }, "Public key removed.");
}

function keysTab(keys) {
  return html`<div class="admin-heading">
      <div><h2>Authorized SSH keys</h2><span class="muted">~/.ssh/authorized_keys of the login user · ${keys.length} ${keys.length === 1 ? "key" : "keys"}</span></div>
      <button type="button" class="button primary" data-action="key-add">${icon("plus")} Add public key</button>
    </div>
    ${keys.length
      ? html`<table class="admin-table">
          <thead><tr><th scope="col">Type</th><th scope="col">Fingerprint</th><th scope="col">Comment</th><th scope="col"><span class="visually-hidden">Actions</span></th></tr></thead>
          <tbody>${keys.map((key, index) => html`<tr>
            <td>${key.kind}${when(key.inUse, html` <span class="status-chip good">In use</span>`)}</td>
            <td class="mono">${key.fingerprint}</td>
            <td>${key.comment || html`<span class="muted">No comment</span>`}</td>
            <td class="row-actions"><button type="button" class="icon-button" data-action="key-remove" data-key-id="${key.id}" data-index="${index}"
              title="Remove ${key.fingerprint}" aria-label="Remove ${key.fingerprint}">${icon("trash")}</button></td>
          </tr>`)}</tbody>
        </table>`
      : html`<p class="empty-note">No authorized keys: this user logs in with a password only.</p>`}`;
}

// --- Security -----------------------------------------------------------------------------------

function securityTab(snapshot) {
  const updates = snapshot.packageUpdatesAvailable
    ? html`<strong class="figure large">${snapshot.updates}</strong><span>${snapshot.updates === 1 ? "update available" : "updates available"}</span>
        <span class="${snapshot.securityUpdates > 0 ? "bad-text" : "muted"}">${snapshot.securityUpdates} security ${snapshot.securityUpdates === 1 ? "update" : "updates"}</span>`
    : html`<strong class="figure">Unsupported package manager</strong><span class="muted">No APT, DNF, YUM, Zypper, Pacman or APK was found.</span>`;
  return html`<div class="admin-cards">
      <article class="card" aria-label="Updates"><header class="card-header">${icon("packages")}<h2>Updates</h2></header><div class="stat">${updates}</div></article>
      <article class="card" aria-label="Reboot"><header class="card-header">${icon("power")}<h2>Reboot</h2></header><div class="stat">
        <strong class="figure ${snapshot.rebootRequired ? "bad-text" : ""}">${snapshot.rebootRequired ? "Reboot required" : "No reboot required"}</strong>
        <span>Kernel <span class="mono">${snapshot.kernelVersion}</span></span></div></article>
    </div>
    <dl class="facts admin-facts">
      <dt>Package index updated</dt><dd>${snapshot.packageUpdatesAvailable ? formatTime(statTimeText(snapshot.lastPackageUpdate)) : "—"}</dd>
      <dt>Container runtime</dt><dd>${snapshot.containerVersion ?? "Not installed"}</dd>
      <dt>Container runtime update</dt><dd>${snapshot.containerUpdateAvailable ? "Available" : "None pending"}</dd>
    </dl>`;
}

// --- Maintenance ----------------------------------------------------------------------------------

async function quickAction(node) {
  const action = node.dataset.quickAction;
  const server = currentServer();
  if (!server) return;
  if (CONFIRMED_ACTIONS.has(action)) {
    const confirmed = await confirmDialog({
      title: "Confirm server action",
      message: `Run ${action.split("-").join(" ")} on ${server.name}?`,
      confirmLabel: "Run",
      danger: action === "reboot" || action === "shutdown",
    });
    if (!confirmed) return;
  }
  const entry = admin();
  try {
    const stdout = await call("run_quick_action", { serverId: server.id, action });
    entry.results = keptResults([{ serverName: server.name, stdout, stderr: "", exitCode: 0 }]);
    requestFocus("[data-results-panel]");
  } catch (error) {
    if (isCancellation(error)) return;
    entry.results = keptResults([{ serverName: server.name, stdout: "", stderr: "", exitCode: -1, error: errorText(error) }]);
  }
  markChanged();
}

function maintenanceTab() {
  return html`<div class="admin-heading"><div><h2>Maintenance</h2><span class="muted">Each action runs as root through sudo.</span></div></div>
    <div class="quick-actions">
      ${QUICK_ACTIONS.map(([action, label, iconName]) => html`<button type="button" class="button ${when(action === "reboot" || action === "shutdown", "danger-outline")}"
        data-action="quick-action" data-quick-action="${action}">${icon(iconName)} ${label}</button>`)}
    </div>`;
}

// --- The view -------------------------------------------------------------------------------------

export const actions = {
  "admin-tab": (node) => {
    const entry = admin();
    if (entry.tab === node.dataset.tab) return;
    entry.tab = node.dataset.tab;
    markChanged();
    if (LOADERS[entry.tab] && entry.data[entry.tab] === undefined) reloadTab();
  },
  "firewall-toggle": (node) => firewallToggle(node),
  "firewall-allow": () => firewallRule("allow"),
  "firewall-deny": () => firewallRule("deny"),
  "key-add": () => addKey(),
  "key-remove": (node) => removeKey(node),
  "quick-action": (node) => quickAction(node),
  "admin-dismiss": () => {
    delete admin().errors[admin().tab];
    markChanged();
  },
};

function tabBody(entry) {
  if (entry.tab === "maintenance") return maintenanceTab();
  const data = entry.data[entry.tab];
  if (data === undefined) {
    if (entry.errors[entry.tab]) return "";
    return html`<p class="empty-note" role="status"><span class="spinner" aria-hidden="true"></span> ${state.operation?.label ?? "Loading…"}</p>`;
  }
  if (entry.tab === "firewall") return firewallTab(data);
  if (entry.tab === "keys") return keysTab(data);
  return securityTab(data);
}

export const ownsLoading = true;

export function render() {
  const entry = admin();
  const error = entry.errors[entry.tab];
  return html`<section class="administration">
    <div class="segmented view-sections" role="tablist" aria-label="Administration">
      ${TABS.map(([id, label]) => html`<button type="button" role="tab" class="segment-button ${when(entry.tab === id, "active")}"
        aria-selected="${entry.tab === id}" data-action="admin-tab" data-tab="${id}">${label}</button>`)}
    </div>
    ${when(error, html`<div class="inline-error" role="alert">${icon("alert")}<span>${error}</span>
      <button type="button" class="icon-button" data-action="admin-dismiss" aria-label="Dismiss">${icon("close")}</button></div>`)}
    <div class="view-section admin-${entry.tab}" role="tabpanel">${tabBody(entry)}</div>
    ${resultsPanel(entry.results)}
  </section>`;
}
