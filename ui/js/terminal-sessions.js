// Terminal tabs and their output. They live here, from start-up, rather than in the terminal view:
// a tab's session keeps running and its scroll-back keeps growing while another view or another
// workspace tab is shown. Each terminal tab is one backend session (start_terminal), whose id is
// the tab's id; "terminal-output" appends to the tab's buffer (the last 200,000 characters) and is
// handed to the view that shows the tab, "terminal-closed" marks it closed.
//
//   const tab = await startTerminal({serverId, workspaceTabId, command, title});
//   attachViewer({write(tab, text), reset(tab)});   // the terminal view, while mounted
//   (write may return a promise that settles once the view has caught up)
//
// Broadcast input: while it is on, what is typed or pasted in a marked terminal goes to every
// marked terminal that is open, across servers; input to an unmarked one stays its own.
//
// Nothing here draws: the terminal view (views/terminal.js) draws the tabs and the emulator.
import { invoke, listen } from "./bridge.js";
import { state, randomId } from "./state.js";
import { markChanged } from "./scheduler.js";
import { call, errorText, isCancellation } from "./invoker.js";

export const BUFFER_LIMIT = 200_000;
export const DEFAULT_SIZE = { cols: 110, rows: 28 };

const terminals = []; // {id, serverId, workspaceTabId, title, command, sessionId, buffer, connecting, closed, cols, rows, marked}
const currentByWorkspace = new Map();
let viewer = null;
let broadcasting = false;

// Every terminal tab, in every workspace tab, in the order they were opened.
export function allTerminals() {
  return terminals;
}

export function terminalsOf(workspaceTabId) {
  return terminals.filter((tab) => tab.workspaceTabId === workspaceTabId);
}

export function terminalById(id) {
  return terminals.find((tab) => tab.id === id) ?? null;
}

export function currentTerminal(workspaceTabId) {
  const tabs = terminalsOf(workspaceTabId);
  return tabs.find((tab) => tab.id === currentByWorkspace.get(workspaceTabId)) ?? tabs.at(-1) ?? null;
}

export function selectTerminal(workspaceTabId, id) {
  currentByWorkspace.set(workspaceTabId, id);
  markChanged();
}

// The view that shows terminals: write(tab, text) for new output, reset(tab) after a clear.
export function attachViewer(next) {
  viewer = next;
  return () => {
    if (viewer === next) viewer = null;
  };
}

// `text` cut into pieces of at most `size` characters (UTF-16 code units), never between the two
// halves of a surrogate pair (a piece may then be one shorter).
export function textPieces(text, size) {
  const parts = [];
  for (let at = 0; at < text.length; ) {
    let end = Math.min(text.length, at + size);
    if (end < text.length && end - at > 1) {
      const code = text.charCodeAt(end - 1);
      if (code >= 0xd800 && code <= 0xdbff) end -= 1;
    }
    parts.push(text.slice(at, end));
    at = end;
  }
  return parts;
}

export function appendToBuffer(tab, text) {
  tab.buffer += text;
  if (tab.buffer.length > BUFFER_LIMIT) tab.buffer = tab.buffer.slice(-BUFFER_LIMIT);
}

// What the viewer returns: a promise while its emulator is far behind (see bridge.js).
function show(tab, text) {
  appendToBuffer(tab, text);
  return viewer?.write(tab, text);
}

// Called once at start-up by main.js (not on import, so that modules can be loaded without a
// backend): every terminal's output is kept from then on, even while its view is not shown.
export function startTerminalSessions() {
  listen("terminal-output", ({ sessionId, data }) => {
    const tab = terminalById(sessionId);
    return tab ? show(tab, data) : undefined;
  });

  listen("terminal-closed", ({ sessionId, data }) => {
    const tab = terminalById(sessionId);
    if (!tab || tab.closed) return;
    tab.closed = true;
    show(tab, `\r\n[${data}]\r\n`);
    markChanged();
  });
}

// Opens a terminal tab on `serverId` in a workspace tab (the current one by default) and starts
// its session: the login shell, or `command` (a container shell). Resolves with the tab.
export async function startTerminal({ serverId, workspaceTabId = state.currentTabId, command = null, title = null, at = null }) {
  const siblings = terminalsOf(workspaceTabId);
  const size = currentTerminal(workspaceTabId) ?? DEFAULT_SIZE;
  const tab = {
    id: randomId(),
    serverId,
    workspaceTabId,
    title: title || `session ${siblings.length + 1}`,
    command,
    sessionId: null,
    buffer: "",
    connecting: true,
    closed: false,
    cols: size.cols,
    rows: size.rows,
    inputs: Promise.resolve(),
  };
  if (at === null) terminals.push(tab);
  else terminals.splice(at, 0, tab);
  currentByWorkspace.set(workspaceTabId, tab.id);
  markChanged();
  const request = { sessionId: tab.id, serverId, cols: tab.cols, rows: tab.rows };
  if (command) request.command = command;
  try {
    const started = await call("start_terminal", { request });
    tab.sessionId = started.sessionId;
    state.connected.add(serverId);
    // The emulator may have been fitted to the window while the session was starting.
    if (tab.cols !== request.cols || tab.rows !== request.rows) {
      invoke("terminal_resize", { request: { sessionId: tab.id, cols: tab.cols, rows: tab.rows } }).catch(() => {});
    }
  } catch (error) {
    if (isCancellation(error)) {
      removeTerminal(tab);
      return null;
    }
    tab.closed = true;
    show(tab, `\r\n[Unable to open terminal: ${errorText(error)}]\r\n`);
  } finally {
    tab.connecting = false;
    markChanged();
  }
  return tab;
}

// Keystrokes and pastes, in order: each call waits for the one before (errors are ignored).
export function sendInput(tab, data) {
  const targets = broadcasting && tab.marked ? broadcastTargets() : [tab];
  for (const target of targets) {
    if (target.closed) continue;
    target.inputs = target.inputs.then(() => invoke("terminal_input", { sessionId: target.id, data })).catch(() => {});
  }
}

export function isBroadcasting() {
  return broadcasting;
}

// The open terminals that marked input goes to.
export function broadcastTargets() {
  return terminals.filter((tab) => tab.marked && !tab.closed);
}

// Turning broadcast on marks `tab` (the one shown); turning it off unmarks every terminal.
export function setBroadcast(on, tab = null) {
  broadcasting = on;
  if (!on) for (const each of terminals) each.marked = false;
  if (on && tab) tab.marked = true;
  markChanged();
}

export function toggleMarked(tab) {
  tab.marked = !tab.marked;
  markChanged();
}

export function resizeTerminal(tab, cols, rows) {
  if (tab.cols === cols && tab.rows === rows) return;
  tab.cols = cols;
  tab.rows = rows;
  if (!tab.closed) invoke("terminal_resize", { request: { sessionId: tab.id, cols, rows } }).catch(() => {});
}

function removeTerminal(tab) {
  const index = terminals.indexOf(tab);
  if (index < 0) return -1;
  terminals.splice(index, 1);
  if (currentByWorkspace.get(tab.workspaceTabId) === tab.id) {
    const rest = terminalsOf(tab.workspaceTabId);
    const neighbour = rest.find((other) => terminals.indexOf(other) >= index) ?? rest.at(-1);
    if (neighbour) currentByWorkspace.set(tab.workspaceTabId, neighbour.id);
    else currentByWorkspace.delete(tab.workspaceTabId);
  }
  markChanged();
  return index;
}

// The tab's close button: the session ends on both sides.
export function closeTerminal(tab) {
  invoke("close_terminal", { sessionId: tab.id }).catch(() => {});
  removeTerminal(tab);
}

// Closing a workspace tab closes its terminals.
export function closeTerminalsOf(workspaceTabId) {
  for (const tab of terminalsOf(workspaceTabId)) closeTerminal(tab);
}

// A new session in place of `tab`, with the same command and title.
export function reconnectTerminal(tab) {
  invoke("close_terminal", { sessionId: tab.id }).catch(() => {});
  const at = removeTerminal(tab);
  return startTerminal({ serverId: tab.serverId, workspaceTabId: tab.workspaceTabId, command: tab.command, title: tab.title, at });
}

export function clearTerminal(tab) {
  tab.buffer = "";
  viewer?.reset(tab);
}
