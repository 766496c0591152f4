// The terminal view: the terminal tabs of one workspace tab and one xterm.js emulator for the
// selected one. A live view: output is written straight into the emulator (in small
// pieces, see queueWrite), never through a re-render of the shell, and the toolbar is redrawn only
// when the tabs or their status change. The tabs and their scroll-back live in
// terminal-sessions.js; when a tab is shown again, its emulator is rebuilt from that buffer.
//
// Other views open a terminal tab with openTerminalTab({serverId, command, title}): for example
// a container shell runs the command that container_exec returned.
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { SerializeAddon } from "@xterm/addon-serialize";
import { SearchAddon } from "@xterm/addon-search";
import { state, serverById } from "../state.js";
import { html, when } from "../dom.js";
import { icon } from "../icons.js";
import { transport, windowControl } from "../bridge.js";
import { showToast, switchView } from "../workspace.js";
import { errorText } from "../invoker.js";
import {
  terminalsOf, currentTerminal, selectTerminal, attachViewer, startTerminal, sendInput, resizeTerminal,
  closeTerminal, reconnectTerminal, clearTerminal, terminalById, textPieces, allTerminals, isBroadcasting,
  broadcastTargets, setBroadcast, toggleMarked,
} from "../terminal-sessions.js";

export const subtitle = "Interactive shells on this server.";

const SCROLLBACK = 5000;
const COLOURS = { foreground: "#e5ebe4", cursor: "#f1b986", selectionBackground: "#506b5a" };

// Opens a terminal tab for `serverId` in the current workspace tab and shows the terminal view.
// `command` runs instead of the login shell (a container shell); `title` names the tab.
// The view is switched first: switching cancels the running operation, which would otherwise be
// this tab's start_terminal.
export function openTerminalTab({ serverId, command = null, title = null } = {}) {
  switchView("terminal");
  return startTerminal({ serverId, workspaceTabId: state.currentTabId, command, title });
}

let host = null;
let context = null;
let shown = null; // {tab, term, fit, serialize, search, queue, head, queued, writing, waiting, paced, handedAt, themeOf, observer}
let drawnToolbar = "";
let detachViewer = null;

function theme() {
  return { ...COLOURS, background: state.theme === "dark" ? "#111412" : "#1f2521" };
}

function statusText(tab, server) {
  const who = server ? `${server.username}@${server.host}` : "";
  const kind = tab.command ? "Container" : "SSH";
  const status = tab.connecting
    ? "Opening session…"
    : tab.closed
      ? `${kind} session closed`
      : tab.command
        ? "Container exec · xterm"
        : "Interactive SSH · xterm";
  return `${who} · ${status}`;
}

// While broadcast is on: every open terminal, on any server, as a switch that marks it.
function broadcastMarkup() {
  if (!isBroadcasting()) return "";
  const count = broadcastTargets().length;
  const summary =
    count < 2
      ? "Broadcast is on: mark the terminals that should get what you type."
      : `Broadcast is on: what you type in a marked terminal goes to all ${count} marked terminals.`;
  const open = allTerminals().filter((tab) => !tab.closed);
  return html`<div class="terminal-broadcast" role="group" aria-label="Broadcast input">
    <span class="terminal-broadcast-text" data-broadcast-summary>${summary}</span>
    ${open.map((tab) => html`<button type="button" class="chip" data-terminal="mark" data-id="${tab.id}" aria-pressed="${tab.marked ? "true" : "false"}">${serverById(tab.serverId)?.name ?? "Server"} · ${tab.title}</button>`)}
    <button type="button" class="button" data-terminal="broadcast-stop">Stop broadcasting</button>
  </div>`;
}

function toolbarMarkup() {
  const tabs = terminalsOf(context.tab.id);
  const current = currentTerminal(context.tab.id);
  if (!current) {
    return html`<div class="terminal-empty">
      <p>No terminal is open for this server.</p>
      <button type="button" class="button primary" data-terminal="open">${icon("terminal")} Open terminal</button>
    </div>`;
  }
  return html`<div class="terminal-tabs" role="tablist" aria-label="Terminal sessions">
      ${tabs.map((tab) => html`<span class="terminal-tab ${when(tab === current, "current")} ${when(tab.closed, "closed")} ${when(isBroadcasting() && tab.marked, "marked")}">
        <button type="button" role="tab" aria-selected="${tab === current}" data-terminal="select" data-id="${tab.id}">${tab.title}</button>
        ${when(tabs.length > 1, html`<button type="button" class="icon-button" data-terminal="close" data-id="${tab.id}" aria-label="Close ${tab.title}" title="Close">${icon("close")}</button>`)}
      </span>`)}
      <button type="button" class="button" data-terminal="new">${icon("plus")} New session</button>
    </div>
    <div class="terminal-status">
      <span class="terminal-status-text" data-terminal-status>${statusText(current, context.server)}</span>
      ${when(current.closed, html`<button type="button" class="button" data-terminal="reconnect">${icon("refresh")} Reconnect</button>`)}
      <button type="button" class="button" data-terminal="clear">Clear</button>
      <button type="button" class="button" data-terminal="broadcast" aria-pressed="${isBroadcasting() ? "true" : "false"}" title="Send what you type to several terminals at once">Broadcast input</button>
      <label class="terminal-search">${icon("search")}<input type="search" placeholder="Search the scroll-back…" aria-label="Search the scroll-back" data-terminal-search /></label>
      <button type="button" class="icon-button" data-terminal="search-previous" aria-label="Previous match" title="Previous match">${icon("up")}</button>
      <button type="button" class="icon-button flip" data-terminal="search-next" aria-label="Next match" title="Next match">${icon("up")}</button>
    </div>
    ${broadcastMarkup()}`;
}

function drawToolbar() {
  const markup = String(toolbarMarkup());
  if (markup === drawnToolbar) return;
  const toolbar = host.querySelector("[data-terminal-toolbar]");
  // The search field keeps what the user typed across redraws.
  const query = toolbar.querySelector("[data-terminal-search]")?.value ?? "";
  const focused = document.activeElement?.matches?.("[data-terminal-search]");
  toolbar.innerHTML = markup;
  drawnToolbar = markup;
  const search = toolbar.querySelector("[data-terminal-search]");
  if (search) {
    search.value = query;
    if (focused) search.focus();
  }
}

// --- The emulator ---------------------------------------------------------------------------

// Output reaches the emulator in pieces, with at most IN_EMULATOR characters handed to it and not
// yet parsed; the rest waits here and follows as the emulator's write callbacks come back. The
// emulator parses its pieces in short slices between other tasks, but a piece is parsed whole:
// small pieces keep every task short, so clicks and drawing go on during a flood of output.
// More than BEHIND characters waiting, and write() answers with a promise that settles once the
// emulator is down to CAUGHT_UP: the backend then holds the next output back.
// During a flood (more than IN_EMULATOR characters waiting) the emulator gets more only once it
// has parsed what it has, and at most every FLOOD_PACE_MS. Each hand-over redraws the whole
// screen, and WebKit drawing without a compositor (a fresh bitmap cleared and painted per frame)
// costs more than the parsing: fewer redraws leave the page free to answer clicks.
const PIECE = 16 * 1024;
const IN_EMULATOR = 128 * 1024;
const BEHIND = 1024 * 1024;
const CAUGHT_UP = 256 * 1024;
const FLOOD_PACE_MS = 100;

function behind(current) {
  return current.queued + current.writing;
}

function queueWrite(text) {
  const current = shown;
  for (const piece of textPieces(text, PIECE)) current.queue.push(piece);
  current.queued += text.length;
  feed(current);
  if (behind(current) <= BEHIND) return undefined;
  return new Promise((resolve) => current.waiting.push(resolve));
}

function feed(current) {
  if (current.queued > IN_EMULATOR) {
    if (current.writing > 0 || current.paced) return;
    const wait = current.handedAt + FLOOD_PACE_MS - performance.now();
    if (wait > 0) {
      current.paced = setTimeout(() => {
        current.paced = 0;
        if (shown === current) feed(current);
      }, wait);
      return;
    }
  }
  while (current.writing < IN_EMULATOR && current.head < current.queue.length) {
    current.handedAt = performance.now();
    const piece = current.queue[current.head];
    current.queue[current.head++] = undefined;
    current.queued -= piece.length;
    current.writing += piece.length;
    current.term.write(piece, () => {
      current.writing -= piece.length;
      if (shown !== current) return;
      feed(current);
      if (behind(current) <= CAUGHT_UP) release(current);
    });
  }
  if (current.head === current.queue.length) {
    current.queue = [];
    current.head = 0;
  } else if (current.head > 256) {
    current.queue = current.queue.slice(current.head);
    current.head = 0;
  }
}

// Whatever waited for the emulator goes on (it caught up, or it is going away).
function release(current) {
  for (const resolve of current.waiting.splice(0)) resolve();
}

// Keeps the screen of the tab being hidden as its buffer, when everything written has been
// parsed (otherwise the buffer, which has all the output, stays as it is).
function keepScreen() {
  if (!shown || behind(shown) > 0) return;
  try {
    shown.tab.buffer = shown.serialize.serialize({ scrollback: SCROLLBACK });
  } catch {
    // The buffer already holds the output.
  }
}

function hideEmulator() {
  if (!shown) return;
  keepScreen();
  release(shown);
  clearTimeout(shown.paced);
  shown.observer.disconnect();
  window.removeEventListener("resize", refit);
  shown.term.dispose();
  shown = null;
}

function clipboardText(text) {
  if (!text) return Promise.resolve();
  return (transport === "native" ? windowControl("copyText", text) : navigator.clipboard.writeText(text)).catch(
    (error) => showToast(`Could not copy: ${errorText(error)}`, "info"),
  );
}

async function pasteInto(tab) {
  try {
    const text = transport === "native" ? await windowControl("readClipboard") : await navigator.clipboard.readText();
    if (text && shown?.tab === tab) shown.term.paste(text);
  } catch (error) {
    showToast(`Could not paste: ${errorText(error)}`, "info");
  }
}

// Ctrl+Shift+C copies the selection and Ctrl+Shift+V pastes, as in terminal programs; every
// other key goes to the remote program (Ctrl+C included).
function clipboardKeys(tab) {
  return (event) => {
    if (event.type !== "keydown" || !event.ctrlKey || !event.shiftKey || event.altKey) return true;
    const key = event.key.toLowerCase();
    if (key === "c") {
      clipboardText(shown?.term.getSelection());
      event.preventDefault();
      return false;
    }
    if (key === "v") {
      pasteInto(tab);
      event.preventDefault();
      return false;
    }
    return true;
  };
}

function showEmulator(tab) {
  if (shown?.tab === tab) return;
  hideEmulator();
  const screen = host.querySelector("[data-terminal-screen]");
  screen.replaceChildren();
  if (!tab) return;
  const term = new Terminal({
    cursorBlink: true,
    convertEol: false,
    fontFamily: "'SFMono-Regular', 'Cascadia Code', 'Roboto Mono', monospace",
    fontSize: 13,
    scrollback: SCROLLBACK,
    theme: theme(),
    allowProposedApi: true,
  });
  const fit = new FitAddon();
  const serialize = new SerializeAddon();
  const search = new SearchAddon();
  term.loadAddon(fit);
  term.loadAddon(serialize);
  term.loadAddon(search);
  term.open(screen);
  shown = { tab, term, fit, serialize, search, queue: [], head: 0, queued: 0, writing: 0, waiting: [], paced: 0, handedAt: 0, themeOf: state.theme, observer: null };
  if (tab.buffer) queueWrite(tab.buffer);
  term.onData((data) => sendInput(tab, data));
  term.onResize(({ cols, rows }) => resizeTerminal(tab, cols, rows));
  term.attachCustomKeyEventHandler(clipboardKeys(tab));
  // Window resizes and interface-scale changes change the screen's size: the emulator follows.
  shown.observer = new ResizeObserver(() => refit());
  shown.observer.observe(screen);
  window.addEventListener("resize", refit);
  refit();
  term.focus();
}

function refit() {
  if (!shown) return;
  try {
    shown.fit.fit();
  } catch {
    // A hidden screen has no size to fit to.
  }
  resizeTerminal(shown.tab, shown.term.cols, shown.term.rows);
}

// --- The context menu -------------------------------------------------------------------------

function openMenu(event) {
  if (!shown) return;
  event.preventDefault();
  const menu = host.querySelector("[data-terminal-menu]");
  const bounds = host.getBoundingClientRect();
  menu.style.left = `${event.clientX - bounds.left}px`;
  menu.style.top = `${event.clientY - bounds.top}px`;
  menu.querySelector('[data-terminal="copy"]').disabled = !shown.term.hasSelection();
  menu.hidden = false;
  menu.querySelector("button:not([disabled])")?.focus();
}

function closeMenu() {
  const menu = host?.querySelector("[data-terminal-menu]");
  if (menu) menu.hidden = true;
}

// --- Actions ------------------------------------------------------------------------------------

function searchQuery() {
  return host.querySelector("[data-terminal-search]")?.value ?? "";
}

const ACTIONS = {
  open: () => startTerminal({ serverId: context.server.id, workspaceTabId: context.tab.id }),
  new: () => startTerminal({ serverId: context.server.id, workspaceTabId: context.tab.id }),
  select: (element) => selectTerminal(context.tab.id, element.dataset.id),
  close: (element) => {
    const tab = terminalById(element.dataset.id);
    if (tab) closeTerminal(tab);
  },
  reconnect: () => {
    const tab = currentTerminal(context.tab.id);
    if (tab) reconnectTerminal(tab);
  },
  clear: () => {
    const tab = currentTerminal(context.tab.id);
    if (tab) clearTerminal(tab);
  },
  broadcast: () => setBroadcast(!isBroadcasting(), currentTerminal(context.tab.id)),
  "broadcast-stop": () => setBroadcast(false),
  mark: (element) => {
    const tab = terminalById(element.dataset.id);
    if (tab) toggleMarked(tab);
  },
  copy: () => clipboardText(shown?.term.getSelection()),
  paste: () => shown && pasteInto(shown.tab),
  "search-next": () => shown?.search.findNext(searchQuery()),
  "search-previous": () => shown?.search.findPrevious(searchQuery()),
};

function onClick(event) {
  const target = event.target.closest("[data-terminal]");
  if (!target || !host.contains(target)) {
    closeMenu();
    return;
  }
  closeMenu();
  ACTIONS[target.dataset.terminal]?.(target, event);
  shown?.term.focus();
}

function onKeydown(event) {
  if (event.target.matches("[data-terminal-search]") && event.key === "Enter") {
    event.preventDefault();
    if (event.shiftKey) shown?.search.findPrevious(searchQuery());
    else shown?.search.findNext(searchQuery());
  } else if (event.key === "Escape") {
    closeMenu();
  }
}

// --- The live view ------------------------------------------------------------------------------

export function mount(target, next) {
  host = target;
  context = next;
  drawnToolbar = "";
  host.innerHTML = String(html`<section class="terminal-view">
    <div class="terminal-toolbar" data-terminal-toolbar></div>
    <div class="terminal-screen" data-terminal-screen></div>
    <div class="terminal-menu" role="menu" data-terminal-menu hidden>
      <button type="button" role="menuitem" data-terminal="copy">${icon("copy")} Copy</button>
      <button type="button" role="menuitem" data-terminal="paste">Paste</button>
    </div>
  </section>`);
  host.addEventListener("click", onClick);
  host.addEventListener("keydown", onKeydown);
  host.querySelector("[data-terminal-screen]").addEventListener("contextmenu", openMenu);
  detachViewer = attachViewer({
    write(tab, text) {
      return shown?.tab === tab ? queueWrite(text) : undefined;
    },
    reset(tab) {
      if (shown?.tab !== tab) return;
      shown.queue = [];
      shown.head = 0;
      shown.queued = 0;
      release(shown);
      shown.term.reset();
    },
  });
  update(next);
}

export function update(next) {
  context = next;
  drawToolbar();
  const tab = currentTerminal(context.tab.id);
  showEmulator(tab);
  if (shown && shown.themeOf !== state.theme) {
    shown.themeOf = state.theme;
    shown.term.options.theme = theme();
  }
}

export function unmount() {
  hideEmulator();
  detachViewer?.();
  detachViewer = null;
  host = null;
  context = null;
}

// The emulator on screen, for tests.
export function emulator() {
  return shown?.term ?? null;
}
