// Packages: the server's installed APT packages (or the hits of a name search) with their
// pending upgrades; details, install, upgrade and remove per row, "apt update" and "Upgrade all"
// for the server. apt-get may run for minutes: the banner shows it with Cancel, and its output
// lands in the results panel when it ends.
import { state, currentServer, currentCapabilities } from "../state.js";
import { html, when } from "../dom.js";
import { icon } from "../icons.js";
import { call, errorText, isCancellation } from "../invoker.js";
import { markChanged, requestFocus } from "../scheduler.js";
import { confirmDialog } from "../dialogs.js";
import { loadView, showToast } from "../workspace.js";
import { viewData, ensureViewData, formValues, dataTable, rowButton, notice } from "./admin-kit.js";
import { keptResults, resultsPanel } from "../results-panel.js";

const PAGE = 100;

export const subtitle = "Installed packages, pending upgrades and the package archive.";

export function hasData({ server }) {
  return Boolean(viewData("packages", server)?.page);
}

function data(server) {
  return ensureViewData("packages", server, { query: "", upgradesOnly: false, limit: PAGE, page: null, details: null, results: null });
}

export async function load({ server }, isCurrent) {
  const view = data(server);
  const limit = Math.max(PAGE, view.limit, view.page?.packages.items.length ?? 0);
  const page = await call("get_packages", {
    serverId: server.id,
    query: view.query,
    upgradesOnly: view.upgradesOnly,
    offset: 0,
    limit,
  });
  if (!isCurrent()) return;
  view.limit = limit;
  view.page = page;
}

// apt-get's output (or its failure) goes to the results panel; the list reloads either way.
async function runPackageAction(server, action, name, done) {
  const view = data(server);
  state.viewError = "";
  try {
    const output = await call("package_action", { serverId: server.id, action, ...(name ? { name } : {}) });
    view.results = keptResults([{ serverName: server.name, stdout: output, stderr: "", exitCode: 0 }]);
    showToast(done);
  } catch (error) {
    if (isCancellation(error)) return;
    view.results = keptResults([{ serverName: server.name, stdout: "", stderr: "", exitCode: 1, error: errorText(error) }]);
  }
  requestFocus("[data-results-panel]");
  markChanged();
  loadView({ force: true });
}

export const actions = {
  "packages-search": (form) => {
    const server = currentServer();
    if (!server) return;
    const view = data(server);
    view.query = formValues(form).query ?? "";
    view.limit = PAGE;
    loadView({ force: true });
  },
  "packages-upgrades-only": (node) => {
    const server = currentServer();
    if (!server) return;
    const view = data(server);
    view.upgradesOnly = node.checked;
    view.limit = PAGE;
    loadView({ force: true });
  },
  "packages-more": () => {
    const view = viewData("packages", currentServer());
    if (!view) return;
    view.limit += PAGE;
    loadView({ force: true });
  },
  "packages-update": (node) => {
    const server = currentServer();
    if (server) runPackageAction(server, "update", null, "Package lists refreshed.");
  },
  "packages-upgrade-all": async (node) => {
    const server = currentServer();
    if (!server) return;
    const confirmed = await confirmDialog({
      title: "Confirm package operation",
      message: "Install every pending upgrade?",
      confirmLabel: "Upgrade all",
    });
    if (confirmed) runPackageAction(server, "upgrade-all", null, "Every pending upgrade was installed.");
  },
  "package-install": (node) => {
    const server = currentServer();
    if (server) runPackageAction(server, "install", node.dataset.name, `${node.dataset.name} installed.`);
  },
  "package-upgrade": (node) => {
    const server = currentServer();
    if (server) runPackageAction(server, "upgrade", node.dataset.name, `${node.dataset.name} upgraded.`);
  },
  "package-remove": async (node) => {
    const server = currentServer();
    if (!server) return;
    const name = node.dataset.name;
    const confirmed = await confirmDialog({
      title: "Confirm package operation",
      message: `Remove ${name}?`,
      confirmLabel: "Remove",
      danger: true,
    });
    if (confirmed) runPackageAction(server, "remove", name, `${name} removed.`);
  },
  "package-details": async (node) => {
    const server = currentServer();
    if (!server) return;
    const view = data(server);
    const name = node.dataset.name;
    try {
      const text = await call("get_package_details", { serverId: server.id, name });
      view.details = { name, text: text || "The package archive has no record of this package." };
      requestFocus("[data-package-details] [data-autofocus]");
    } catch (error) {
      if (!isCancellation(error)) state.viewError = errorText(error);
    }
    markChanged();
  },
  "package-details-close": () => {
    const view = viewData("packages", currentServer());
    if (view) view.details = null;
    markChanged();
  },
};

function row(item) {
  const upgrade = item.upgradeVersion;
  return html`<tr data-package="${item.name}">
    <td><strong class="mono">${item.name}</strong>${when(upgrade, html`<span class="badge warning">${upgrade} available</span>`)}</td>
    <td class="mono">${item.version || "available"}</td>
    <td>${item.architecture}</td>
    <td class="description">${item.description}</td>
    <td class="actions-cell"><div class="cell-actions">
      ${rowButton("Details", "package-details", { name: item.name })}
      ${when(item.installed && upgrade, rowButton("Upgrade", "package-upgrade", { name: item.name }))}
      ${item.installed
        ? rowButton("Remove", "package-remove", { name: item.name }, { danger: true })
        : rowButton("Install", "package-install", { name: item.name })}
    </div></td>
  </tr>`;
}

function details(view) {
  if (!view.details) return "";
  return html`<section class="card details-panel" data-package-details aria-label="Package details">
    <header class="card-header">${icon("packages")}<h2>${view.details.name}</h2>
      <span class="spacer"></span>
      <button type="button" class="icon-button" data-action="copy" data-copy="${view.details.text}" title="Copy" aria-label="Copy the package details">${icon("copy")}</button>
      <button type="button" class="icon-button" data-action="package-details-close" aria-label="Close" data-autofocus>${icon("close")}</button>
    </header>
    <pre class="rules mono">${view.details.text}</pre>
  </section>`;
}

export function render({ server }) {
  const view = data(server);
  const capabilities = currentCapabilities();
  if (capabilities && capabilities.packageManager !== "apt-get") return notice("APT is required");
  const page = view.page;
  const items = page?.packages.items ?? [];
  const pending = page?.pendingUpgrades ?? 0;
  return html`<section class="admin-view">
    <div class="admin-toolbar">
      <form class="admin-search" role="search" data-submit="packages-search">
        <input class="input" type="search" name="query" value="${view.query}" placeholder="Search package names" aria-label="Search package names" autocomplete="off" />
        <button type="submit" class="button">${icon("search")} Search</button>
      </form>
      <label class="checkbox-field"><input type="checkbox" data-action="packages-upgrades-only" ${when(view.upgradesOnly, "checked")} /> Upgrades only</label>
      <span class="spacer"></span>
      <button type="button" class="button" data-action="packages-update">${icon("refresh")} apt update</button>
      <button type="button" class="button primary" data-action="packages-upgrade-all" ${when(pending === 0, "disabled")}>${icon("packages")} Upgrade all</button>
    </div>
    <p class="admin-summary"><strong>${page?.manager ?? "APT"}</strong><span>${pending} pending upgrades</span></p>
    ${details(view)}
    ${dataTable(["Package", "Version", "Architecture", "Description", ""], items.map(row),
      view.query ? "No package names match that search." : view.upgradesOnly ? "Every package is up to date." : "No packages were listed.")}
    ${when(page?.packages.hasMore, html`<div class="load-more"><button type="button" class="button" data-action="packages-more">Load more</button></div>`)}
    ${resultsPanel(view.results)}
  </section>`;
}
