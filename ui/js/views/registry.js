// Which module draws which view, and the actions the views bring with them. views/index.js
// registers the product's views at start-up; a view id without a module shows the coming-soon
// note. What a view module exports is described in live-view.js and in docs/architecture.md.
import { VIEWS } from "../state.js";
import * as comingSoon from "./coming-soon.js";

const views = new Map();
const actions = new Map(); // action name -> {handler, owner}

// Adds click actions: a click on an element with data-action="name" calls handler(element,
// event). The shell registers its own under "shell"; two owners never share a name.
export function registerActions(owner, table) {
  for (const [name, handler] of Object.entries(table)) {
    const taken = actions.get(name)?.owner;
    if (taken && taken !== owner) throw new Error(`The action ${name} of ${owner} already belongs to ${taken}.`);
    actions.set(name, { handler, owner });
  }
}

// Adds a view; its `actions` join the page's actions.
export function registerView(id, module) {
  registerActions(`view ${id}`, module.actions ?? {});
  views.set(id, module);
}

export function viewModule(id) {
  return views.get(id) ?? comingSoon;
}

export function action(name) {
  return actions.get(name)?.handler ?? null;
}

export const isLiveView = (module) => typeof module.mount === "function";

// The navigation's label; a view outside the navigation names itself.
export function viewLabel(id) {
  return VIEWS.find((entry) => entry.id === id)?.label ?? viewModule(id).label ?? id;
}

export function viewSubtitle(id) {
  return viewModule(id).subtitle ?? `${viewLabel(id)} for this server.`;
}

// The views whose entry waits for the server's capabilities (see disabledByCapability).
export const dependsOnCapabilities = (id) => ["docker", "services", "cron", "packages", "network"].includes(id);

// Entries the navigation turns "off" because the server lacks what they need.
export function disabledByCapability(id, capabilities) {
  if (!capabilities) return false;
  switch (id) {
    case "docker":
      return !capabilities.docker && !capabilities.podman;
    case "services":
      return !capabilities.systemd;
    case "cron":
      return !capabilities.cron;
    case "packages":
      return capabilities.packageManager !== "apt-get";
    case "network":
      return !capabilities.networkTool;
    default:
      return false;
  }
}
