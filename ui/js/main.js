// Boots the page and owns the delegated event handlers of the root element.
import { invoke, windowControl, transport, copyText } from "./bridge.js";
import { state, storeSetting, SCALES, serverById, currentServer } from "./state.js";
import { markTabStripEdges } from "./render.js"; // and installs the shell's render function
import "./views/index.js"; // registers the product's views
import { startTerminalSessions } from "./terminal-sessions.js";
import { markChanged, renderNow, requestFocus } from "./scheduler.js";
import { registerActions, action } from "./views/registry.js";
import { call, cancelActiveOperation, errorText, isCancellation } from "./invoker.js";
import { cancelDialog, submitDialog, updateDialogValue, confirmDialog, promptDialog } from "./dialogs.js";
import { openModal, closeModal, submitModal, updateModalValue } from "./modals.js";
import { openServerForm, updateServerField, saveServerForm, addJumpBastions } from "./server-form.js";
import { affectedProfiles, directDependants } from "./servers.js";
import { moveInList } from "./list-keys.js";
import { actions as fleetActions } from "./fleet.js";
import {
  openServer, newTab, selectTab, closeTab, renameTab, moveTab, switchView, loadView, disconnect, reloadState,
  showToast, endSession,
} from "./workspace.js";

const root = document.getElementById("app");

// --- Interface scale and theme ----------------------------------------------------------------------

async function applyScale(scale, { announce = true } = {}) {
  try {
    if (transport === "native") await windowControl("setZoom", scale);
    else document.documentElement.style.zoom = String(scale);
    state.scale = scale;
    storeSetting("scale", scale);
    if (announce) showToast(`Interface scale set to ${Math.round(scale * 100)}%.`, "info");
    else markChanged();
  } catch (error) {
    showToast(`Could not change interface scale: ${errorText(error)}`, "info");
  }
}

function stepScale(direction) {
  const index = SCALES.indexOf(state.scale);
  const next = SCALES[Math.max(0, Math.min(SCALES.length - 1, index + direction))];
  if (next !== state.scale) applyScale(next);
}

function toggleTheme() {
  state.theme = state.theme === "dark" ? "light" : "dark";
  storeSetting("theme", state.theme);
  markChanged();
}

async function copyToClipboard(text) {
  try {
    await copyText(text);
    showToast("Copied to the clipboard.");
  } catch (error) {
    showToast(`Could not copy: ${errorText(error)}`, "info");
  }
}

// --- Server actions ----------------------------------------------------------------------------------

// Failures of these actions are shown above the content until dismissed.
function showFailure(error) {
  if (isCancellation(error)) return;
  state.viewError = errorText(error);
  markChanged();
}

async function duplicateServer(serverId) {
  try {
    const copy = await call("duplicate_server", { serverId });
    await reloadState();
    state.placement = { copyId: copy.id, sourceId: serverId };
    openServerForm(copy.id);
  } catch (error) {
    showFailure(error);
  }
}

async function deleteServer(serverId) {
  const server = serverById(serverId);
  if (!server) return;
  const dependants = directDependants(serverId);
  const detail = dependants.length
    ? `${dependants.length} ${dependants.length === 1 ? "profile" : "profiles"} (${dependants.map((item) => item.name).join(", ")}) will switch to direct connections.`
    : "";
  const confirmed = await confirmDialog({
    title: "Remove connection",
    message: `Remove “${server.name}” and its encrypted saved credentials?`,
    detail,
    danger: true,
  });
  if (!confirmed) return;
  for (const id of affectedProfiles(serverId)) endSession(id);
  markChanged();
  try {
    await call("delete_server", { serverId });
    await reloadState();
    showToast(`Removed ${server.name}.`);
  } catch (error) {
    showFailure(error);
  }
}

// The vault's state can change behind the page's back (a save creates the vault file).
async function openSettings() {
  openModal("settings");
  try {
    state.credentials = await invoke("get_credential_status");
    markChanged();
  } catch {
    // The last known state stays shown.
  }
}

async function renameTabPrompt(tabId) {
  const tab = state.tabs.find((item) => item.id === tabId);
  if (!tab) return;
  const label = await promptDialog({ title: "Rename tab", label: "Tab name (blank restores the server name)", value: tab.label, maxLength: 80 });
  if (label !== null) renameTab(tabId, label);
}

// --- Delegated handlers ----------------------------------------------------------------------------

registerActions("shell", {
  "window-minimize": () => windowControl("minimize").catch(() => {}),
  "window-maximize": () => windowControl("toggleMaximize").catch(() => {}),
  "window-close": () => windowControl("close").catch(() => {}),
  "window-fullscreen": () =>
    document.fullscreenElement ? document.exitFullscreen() : document.documentElement.requestFullscreen?.(),
  "server-new": () => openServerForm(),
  "server-new-tab": (node) => newTab(node.dataset.serverId),
  "server-edit": (node) => openServerForm(node.dataset.serverId),
  "server-duplicate": (node) => duplicateServer(node.dataset.serverId),
  "server-delete": (node) => deleteServer(node.dataset.serverId),
  "tab-select": (node) => selectTab(node.dataset.tabId),
  "tab-close": (node) => closeTab(node.dataset.tabId),
  "tab-rename": (node) => renameTabPrompt(node.dataset.tabId),
  view: (node) => switchView(node.dataset.view),
  disconnect: () => currentServer() && disconnect(currentServer().id),
  refresh: () => loadView({ force: true }),
  "dismiss-error": () => {
    state.viewError = "";
    markChanged();
  },
  "cancel-operation": () => cancelActiveOperation(),
  "retry-start": () => boot(),
  settings: () => openSettings(),
  help: () => openModal("help"),
  theme: () => toggleTheme(),
  "set-scale": (node) => applyScale(Number(node.dataset.scale)),
  "open-change-password": () => openModal("changePassword"),
  "open-reset": () => openModal("resetCredentials"),
  "modal-close": () => closeModal(),
  "server-form-add-bastions": () => addJumpBastions(),
  "dialog-cancel": (node) => cancelDialog(node.dataset.dialog),
  copy: (node) => copyToClipboard(node.dataset.copy),
});

registerActions("fleet", fleetActions);

// A backdrop closes its dialog only when the press started on it too: a drag that selects text
// in a field and ends outside must not lose the form.
let pressedBackdrop = null;
root.addEventListener("mousedown", (event) => {
  pressedBackdrop = event.target.matches("[data-backdrop]") ? event.target : null;
});

// Input answers at once: what a click, key or form event changed is drawn before the next event
// is read, so an opened dialog already holds the focus for the next keystroke.
function answer(handler) {
  return (event) => {
    handler(event);
    renderNow();
  };
}

root.addEventListener("click", answer((event) => {
  const target = event.target;
  const backdrop = target.closest("[data-backdrop]");
  if (backdrop && target === backdrop && pressedBackdrop === backdrop) {
    if (backdrop.dataset.backdrop === "dialog") cancelDialog(backdrop.dataset.dialog);
    else closeModal();
    return;
  }
  const node = target.closest("[data-action]");
  if (node && !node.disabled) {
    action(node.dataset.action)?.(node, event);
    return;
  }
  const entry = target.closest(".server-entry");
  if (entry) openServer(entry.dataset.serverId);
}));

root.addEventListener("submit", answer((event) => {
  event.preventDefault();
  const form = event.target;
  if (form.dataset.dialogForm) submitDialog(form.dataset.dialogForm);
  else if (form.dataset.modal === "server") saveServerForm();
  else if (form.dataset.modal) submitModal();
  // A view's own form names its submit action: <form data-submit="cron-save">.
  else if (form.dataset.submit) action(form.dataset.submit)?.(form, event);
}));

root.addEventListener("input", answer((event) => {
  const target = event.target;
  if (target.id === "server-search") {
    // The list follows the search field; a word an input method is still composing waits.
    if (event.isComposing) return;
    state.search = target.value;
    markChanged();
  } else if (target.dataset.dialogField) {
    updateDialogValue(target.dataset.dialog, target.dataset.dialogField, target.value);
  } else if (target.dataset.modalField) {
    updateModalValue(target.dataset.modalField, target.value);
  } else if (target.dataset.formField && target.type !== "radio" && target.type !== "checkbox" && target.tagName !== "SELECT") {
    updateServerField(target.dataset.formField, target.value);
  }
}));

root.addEventListener("compositionend", answer((event) => {
  if (event.target.id !== "server-search") return;
  state.search = event.target.value;
  markChanged();
}));

root.addEventListener("change", answer((event) => {
  const target = event.target;
  // A control of the shell's regions names its action: <select data-change="fleet-scope">.
  if (target.dataset.change) return action(target.dataset.change)?.(target, event);
  if (!target.dataset.formField) return;
  if (target.type === "checkbox") updateServerField(target.dataset.formField, target.checked);
  else if (target.type === "radio" || target.tagName === "SELECT") updateServerField(target.dataset.formField, target.value);
}));

// Title bar: a press that moves a few pixels drags the window; a double-click maximises.
function onTitleBar(event) {
  return transport === "native" && event.target.closest("[data-drag-region]") && !event.target.closest("button");
}

root.addEventListener("pointerdown", (event) => {
  if (event.button !== 0) return;
  if (!onTitleBar(event)) return startTabDrag(event);
  if (event.detail === 2) {
    windowControl("toggleMaximize").catch(() => {});
    return;
  }
  const [startX, startY] = [event.clientX, event.clientY];
  const move = (moveEvent) => {
    if (moveEvent.buttons !== 1) return stop();
    if (Math.hypot(moveEvent.clientX - startX, moveEvent.clientY - startY) < 3) return;
    stop();
    windowControl("startDrag").catch(() => {});
  };
  const stop = () => {
    window.removeEventListener("pointermove", move);
    window.removeEventListener("pointerup", stop);
  };
  window.addEventListener("pointermove", move);
  window.addEventListener("pointerup", stop);
});

// Tabs reorder by dragging once the pointer moved 5 pixels; the tab lands before the first tab
// whose middle lies right of the pointer.
function startTabDrag(event) {
  const tabNode = event.target.closest(".tab");
  if (!tabNode || event.target.closest(".tab-button")) return;
  const [startX, startY] = [event.clientX, event.clientY];
  let dragging = false;
  let dropIndex = -1;
  const move = (moveEvent) => {
    if (!dragging && Math.hypot(moveEvent.clientX - startX, moveEvent.clientY - startY) < 5) return;
    dragging = true;
    const tabs = [...root.querySelectorAll(".tab")];
    dropIndex = tabs.findIndex((node) => {
      const box = node.getBoundingClientRect();
      return box.left + box.width / 2 > moveEvent.clientX;
    });
    if (dropIndex < 0) dropIndex = tabs.length;
    tabs.forEach((node, index) => {
      node.classList.toggle("dragging", node === tabNode);
      node.classList.toggle("drop-before", index === dropIndex);
    });
    root.querySelector(".tabs")?.classList.toggle("drop-at-end", dropIndex === tabs.length);
  };
  const finish = (drop) => {
    window.removeEventListener("pointermove", move);
    window.removeEventListener("pointerup", up);
    window.removeEventListener("pointercancel", cancel);
    if (!dragging) return;
    // The click that ends a drag must not also select the tab.
    const swallow = (click) => click.stopPropagation();
    window.addEventListener("click", swallow, { capture: true, once: true });
    setTimeout(() => window.removeEventListener("click", swallow, { capture: true }), 0);
    for (const node of root.querySelectorAll(".tab")) node.classList.remove("dragging", "drop-before");
    root.querySelector(".tabs")?.classList.remove("drop-at-end");
    if (drop) moveTab(tabNode.dataset.tabId, dropIndex);
  };
  const up = () => finish(true);
  const cancel = () => finish(false);
  window.addEventListener("pointermove", move);
  window.addEventListener("pointerup", up);
  window.addEventListener("pointercancel", cancel);
}

// --- Keyboard --------------------------------------------------------------------------------------

// Tab and Shift+Tab stay inside the topmost dialog or modal.
function keepFocusInOverlay(event) {
  const overlay = [...root.querySelectorAll("[data-backdrop]")].at(-1);
  if (!overlay) return;
  const focusable = [
    ...overlay.querySelectorAll("button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea"),
  ];
  if (!focusable.length) return;
  const [first, last] = [focusable[0], focusable.at(-1)];
  const active = document.activeElement;
  if (!overlay.contains(active) || (event.shiftKey && active === first) || (!event.shiftKey && active === last)) {
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  }
}

document.addEventListener("keydown", answer((event) => {
  const modifier = event.ctrlKey || event.metaKey;
  if (event.key === "Tab") return keepFocusInOverlay(event);
  if (event.key === "Escape") {
    if (state.dialogs.length) cancelDialog();
    else if (state.modal) closeModal();
    else return;
    event.preventDefault();
    return;
  }
  if (modifier && !event.altKey && (event.key === "k" || event.key === "K")) {
    event.preventDefault();
    requestFocus("#server-search");
    return;
  }
  if (modifier && (event.key === "+" || event.key === "=")) {
    event.preventDefault();
    stepScale(1);
  } else if (modifier && (event.key === "-" || event.key === "_")) {
    event.preventDefault();
    stepScale(-1);
  } else if (modifier && event.key === "0") {
    event.preventDefault();
    if (state.scale !== 1) applyScale(1);
  } else if ((event.key === "Enter" || event.key === " ") && event.target.classList?.contains("server-entry")) {
    event.preventDefault();
    openServer(event.target.dataset.serverId);
  } else if (moveInList(event)) {
    event.preventDefault();
  }
}));

// The tab strip scrolls sideways with the wheel too, and fades where tabs lie beyond its ends.
document.addEventListener(
  "wheel",
  (event) => {
    const strip = event.target.closest?.(".tabs");
    if (!strip || event.deltaX || !event.deltaY || strip.scrollWidth <= strip.clientWidth) return;
    strip.scrollLeft += event.deltaY;
    event.preventDefault();
  },
  { passive: false },
);
document.addEventListener("scroll", (event) => event.target.classList?.contains("tabs") && markTabStripEdges(event.target), true);
window.addEventListener("resize", () => markTabStripEdges());

document.addEventListener("contextmenu", (event) => event.preventDefault());

// --- Start-up --------------------------------------------------------------------------------------

async function boot() {
  startTerminalSessions();
  markChanged();
  if (state.scale !== 1) await applyScale(state.scale, { announce: false });
  try {
    state.app = await invoke("get_state");
    performance.mark("quillmere:first-answer"); // for bench/window_startup.mjs
    state.credentials = await invoke("get_credential_status");
    state.bootError = "";
  } catch (error) {
    state.bootError = errorText(error);
  }
  state.booting = false;
  markChanged();
  // The window stays hidden until this first paint of the shell, and a hidden window runs no
  // animation frames: draw now, then ask to be shown.
  renderNow();
  if (transport === "native") windowControl("show").catch(() => {});
}

boot();
