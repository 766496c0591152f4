// The log viewer: one source's log, loaded with get_logs and followed with a live stream
// (start_log_stream, "log-stream-output", "log-stream-closed", close_log_stream) or, for a
// syslog buffer, by loading again every 2.5 seconds. It owns its DOM: the logs view and the
// container view each mount one into an element of theirs and it lives until destroy().
//
//   const viewer = createLogViewer(element, {server, target, lines, listen, capabilities});
//   viewer.load(); viewer.follow(); viewer.setTarget(target); viewer.destroy();
//
// Output joins the kept text as it arrives; its lines reach the DOM in animation frames, appended
// to the mounted lines and never by redrawing them, so a text selection survives them. Each frame
// adds only as many lines as fit in about FRAME_BUDGET_MS (building them and their layout, measured
// on the frames before), so a burst never holds the window for long: lines still waiting are
// drawn in the next frames, and when more than DOM_LINES wait, only the newest DOM_LINES are
// drawn at all. The output stays at the bottom only when it was within 48 pixels of it. At most
// DOM_LINES matching lines are in the DOM (the newest ones); the text itself keeps up to
// 1,048,576 characters, which copy and the filters use.
import { html, when } from "./dom.js";
import { icon } from "./icons.js";
import { invoke, transport, windowControl } from "./bridge.js";
import { state, randomId } from "./state.js";
import { call, errorText, isCancellation } from "./invoker.js";
import {
  LogBuffer, cleanOutput, lineFilter, severityOf, countText, logsRequest, sourceKind,
  LINE_CHOICES, SINCE_CHOICES, SEVERITY_CHOICES, STATUS_TEXT,
} from "./log-text.js";

export const DOM_LINES = 5000;
const CHUNK = 200;
// Time for one frame's new lines, layout included; the rest of the frame is the browser's.
export const FRAME_BUDGET_MS = 8;
// Never fewer: where layout costs the same however few lines are added (WebKit relays the whole
// output), a per-line estimate would shrink the share until a burst took minutes to show.
const MIN_BATCH = 200;
const MAX_BATCH = 2000;
// While more than MIN_BATCH lines wait (a burst), they are drawn at most this often: each drawing
// lays out and paints the whole output again, which costs far more than the lines themselves, and
// the frames between are left to the rest of the page (a click is answered in the next one).
const BURST_PACE_MS = 100;
export const POLL_MS = 2500;
// How far from the bottom a scroll may end and still mean "at the bottom" (rounding of scaled
// pixels).
const BOTTOM_SLACK_PX = 2;

const viewers = new Set();

// The viewers on screen, for tests.
export const liveViewers = () => [...viewers];

function choice(name, label, options, selected, disabled = false) {
  return html`<label class="log-choice"><span>${label}</span><select class="input" data-log-${name} aria-label="${label}" ${disabled ? "disabled" : ""}>
    ${options.map(([value, text]) => html`<option value="${value}" ${String(value) === String(selected) ? "selected" : ""}>${text}</option>`)}</select></label>`;
}

export function createLogViewer(element, options) {
  const viewer = {
    server: options.server,
    target: options.target,
    capabilities: options.capabilities ?? null,
    lines: options.lines ?? 100,
    since: "",
    query: "",
    severity: "all",
    following: false,
    status: "idle",
    streamId: null,
    error: "",
    destroyed: false,
  };
  const buffer = new LogBuffer();
  let carry = "";
  let pollTimer = null;
  let matches = lineFilter("", "all");
  let matched = 0; // complete lines that pass the filter
  let loadVersion = 0;
  // Numbers of matching lines kept in the text but not yet in the DOM, oldest first, from
  // pending[pendingHead]; never more than DOM_LINES of them.
  let pending = [];
  let pendingHead = 0;
  let msPerLine = 0.05; // what one line has cost a frame lately
  let frame = 0;
  let tailChanged = false;

  element.innerHTML = String(html`<section class="log-viewer" data-log-viewer>
    <header class="log-viewer-head">
      <h2 class="log-heading" data-log-heading></h2>
      <span class="status-chip" data-log-status role="status"></span>
      <span class="log-count muted" data-log-count></span>
    </header>
    <div class="log-toolbar" data-log-toolbar></div>
    <div class="log-filters">
      <label class="table-search">${icon("search", "icon search-icon")}<input type="search" class="input" data-log-query
        placeholder="Filter lines" aria-label="Filter log lines" autocomplete="off" spellcheck="false"></label>
      ${choice("severity", "Level", SEVERITY_CHOICES, "all")}
      <button type="button" class="button small subtle" data-log-do="copy">${icon("copy")} Copy</button>
      <button type="button" class="button small subtle" data-log-do="clear">Clear</button>
    </div>
    <div class="inline-error" role="alert" data-log-error hidden>${icon("alert")}<span data-log-error-text></span></div>
    <p class="log-empty muted" data-log-empty></p>
    <div class="log-output mono" role="log" aria-label="Log lines" tabindex="0" data-log-output></div>
  </section>`);
  const part = (name) => element.querySelector(`[data-log-${name}]`);
  const output = part("output");

  // --- Drawing -----------------------------------------------------------------------------------

  const sinceDisabled = () =>
    viewer.target.source === "file" || (viewer.target.source === "system" && viewer.capabilities && !viewer.capabilities.journalctl);

  function followLabel() {
    if (viewer.following) return "Pause";
    return viewer.status === "paused" ? "Resume" : "Follow";
  }

  let drawnToolbar = "";
  function drawToolbar() {
    const busy = Boolean(state.operation);
    const markup = String(html`
      <button type="button" class="button small" data-log-do="load" ${busy ? "disabled" : ""}>${icon("refresh")} Load logs</button>
      <label class="check log-follow"><input type="checkbox" data-log-follow ${viewer.following ? "checked" : ""}> <span>${followLabel()}</span></label>
      ${choice("since", "Since", SINCE_CHOICES, viewer.since, sinceDisabled())}
      ${choice("lines", "Lines", LINE_CHOICES.map((count) => [count, String(count)]), viewer.lines)}`);
    if (markup === drawnToolbar) return;
    const toolbar = part("toolbar");
    const focused = toolbar.contains(document.activeElement) ? [...toolbar.querySelectorAll("button, input, select")].indexOf(document.activeElement) : -1;
    toolbar.innerHTML = markup;
    drawnToolbar = markup;
    if (focused >= 0) toolbar.querySelectorAll("button, input, select")[focused]?.focus();
  }

  function drawStatus() {
    const kind = sourceKind(viewer.target, viewer.capabilities);
    const heading = `${kind[0].toUpperCase()}${kind.slice(1)}`;
    // A source's default label (the journal's) would only repeat the kind.
    part("heading").textContent = viewer.target.label.toLowerCase() === kind ? heading : `${heading} · ${viewer.target.label}`;
    const status = part("status");
    status.textContent = STATUS_TEXT[viewer.status];
    status.className = `status-chip ${viewer.status === "live" || viewer.status === "polling" ? "good" : viewer.status === "stopped" ? "bad" : ""}`;
    const shown = matched + (buffer.tail && matches(buffer.tail) ? 1 : 0);
    part("count").textContent = shown > DOM_LINES ? `${countText(shown)} · newest ${DOM_LINES.toLocaleString("en-US")} shown` : countText(shown);
    const empty = !buffer.size ? "Load a log source to begin." : shown ? "" : "No log lines match the current filter.";
    part("empty").textContent = empty;
    part("empty").hidden = !empty;
    part("error").hidden = !viewer.error;
    part("error-text").textContent = viewer.error;
    drawToolbar();
  }

  // The output holds chunks of line elements (one or more per append, at most CHUNK lines each)
  // and the unfinished last line; the DOM cap removes whole chunks from the front.
  let domLines = 0; // lines inside the chunks
  let tailNode = null;

  function lineNode(text, number) {
    const node = document.createElement("div");
    const level = severityOf(text);
    node.className = level ? `log-line log-${level}` : "log-line";
    node.dataset.line = number;
    node.textContent = text || "\u200b";
    return node;
  }

  // Chunks for `numbers` (line numbers, rising) whose texts `textOf` gives.
  function chunks(numbers, textOf) {
    const fragment = document.createDocumentFragment();
    for (let at = 0; at < numbers.length; at += CHUNK) {
      const chunk = document.createElement("div");
      chunk.className = "log-chunk";
      const part = numbers.slice(at, at + CHUNK);
      for (const number of part) chunk.append(lineNode(textOf(number), number));
      fragment.append(chunk);
    }
    domLines += numbers.length;
    return fragment;
  }

  function setTail() {
    tailNode?.remove();
    tailNode = null;
    if (!buffer.tail || !matches(buffer.tail)) return;
    tailNode = lineNode(buffer.tail, buffer.tailNumber);
    tailNode.classList.add("log-tail");
    output.append(tailNode);
  }

  // Removes the first `count` lines of the chunks.
  function removeFront(count) {
    while (count > 0 && output.firstElementChild && output.firstElementChild !== tailNode) {
      const chunk = output.firstElementChild;
      const size = chunk.childElementCount;
      if (size <= count) {
        chunk.remove();
        domLines -= size;
        count -= size;
      } else {
        for (let index = 0; index < count; index++) chunk.firstElementChild.remove();
        domLines -= count;
        count = 0;
      }
    }
  }

  // How many of the shown lines are numbered below `first` (they left the text).
  function shownBelow(first) {
    let count = 0;
    for (const chunk of output.children) {
      if (chunk === tailNode) break;
      const lastLine = Number(chunk.lastElementChild?.dataset.line ?? -1);
      if (lastLine < first) {
        count += chunk.childElementCount;
        continue;
      }
      for (const line of chunk.children) {
        if (Number(line.dataset.line) >= first) break;
        count += 1;
      }
      break;
    }
    return count;
  }

  // Whether new lines scroll the view down. The last scroll decides, not where the view happens to
  // be when lines arrive: a view that overflows by less than a few lines is near its bottom even
  // when the user has scrolled it to the top. Our own scrolls to the bottom keep it set.
  let pinned = true;
  output.addEventListener("scroll", () => {
    pinned = output.scrollHeight - output.scrollTop - output.clientHeight <= BOTTOM_SLACK_PX;
  });

  // Draws every line again: after a load or a filter change.
  function redraw() {
    matched = 0;
    const shown = [];
    buffer.lines.forEach((line, index) => {
      if (!matches(line)) return;
      matched += 1;
      shown.push(buffer.first + index);
    });
    tailNode = null;
    domLines = 0;
    dropPending();
    tailChanged = false;
    stopDrawing();
    output.replaceChildren(chunks(shown.slice(-DOM_LINES), (number) => buffer.lines[number - buffer.first]));
    setTail();
    if (pinned) output.scrollTop = output.scrollHeight;
    drawStatus();
  }

  const waiting = () => pending.length - pendingHead;

  function dropPending() {
    pending = [];
    pendingHead = 0;
  }

  // Takes output into the text at once (so a hidden page that gets no frames holds no more than
  // the capped text) and queues its matching lines for the DOM.
  function take(raw) {
    const cleaned = cleanOutput(raw, carry);
    carry = cleaned.carry;
    if (!cleaned.text) return;
    const { completed, tailBefore: firstCompleted, removed } = buffer.append(cleaned.text);
    for (const line of removed) if (matches(line)) matched -= 1;
    completed.forEach((line, index) => {
      if (!matches(line)) return;
      matched += 1;
      pending.push(firstCompleted + index);
    });
    if (waiting() > DOM_LINES) pendingHead = pending.length - DOM_LINES;
    if (pendingHead > 8 * DOM_LINES) {
      pending = pending.slice(pendingHead);
      pendingHead = 0;
    }
    tailChanged = true;
    frame ||= requestAnimationFrame(drawFrame);
  }

  // One frame's share of the waiting lines. The one layout after the writes is forced here, inside
  // the measured time, and the browser's own layout of the frame then finds nothing left to do.
  let drawnAt = 0;
  function drawFrame() {
    frame = 0;
    if (viewer.destroyed) return;
    const started = performance.now();
    if (waiting() > MIN_BATCH && started - drawnAt < BURST_PACE_MS) {
      frame = requestAnimationFrame(drawFrame);
      return;
    }
    drawnAt = started;
    while (pendingHead < pending.length && pending[pendingHead] < buffer.first) pendingHead += 1;
    removeFront(shownBelow(buffer.first));
    // The DOM and the waiting lines together are the newest matching lines: the oldest go first.
    removeFront(domLines + waiting() - DOM_LINES);
    const count = Math.min(waiting(), Math.max(MIN_BATCH, Math.min(MAX_BATCH, Math.floor(FRAME_BUDGET_MS / msPerLine))));
    if (count) {
      const added = chunks(pending.slice(pendingHead, pendingHead + count), (number) => buffer.lines[number - buffer.first]);
      pendingHead += count;
      if (tailNode) tailNode.before(added);
      else output.append(added);
    }
    if (!waiting()) {
      dropPending();
      if (tailChanged || count) setTail();
      tailChanged = false;
    } else if (tailNode) {
      // The unfinished line shows again once the lines before it are drawn.
      tailNode.remove();
      tailNode = null;
      tailChanged = true;
    }
    const height = output.scrollHeight;
    if (pinned) output.scrollTop = height;
    if (count) msPerLine = 0.7 * msPerLine + 0.3 * Math.min(1, (performance.now() - started) / count);
    drawStatus();
    if (waiting()) frame = requestAnimationFrame(drawFrame);
  }

  function stopDrawing() {
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
  }

  function setText(raw) {
    carry = "";
    buffer.replace(cleanOutput(raw).text);
    redraw();
  }

  // --- Loading and following -------------------------------------------------------------------

  const request = (lines) => logsRequest(viewer.target, { lines, since: viewer.since });
  const pollsInstead = () =>
    viewer.target.source === "system" && viewer.capabilities && !viewer.capabilities.journalctl && viewer.capabilities.logread;

  function setStatus(status) {
    viewer.status = status;
    drawStatus();
  }

  function fail(error) {
    stopFollowing("idle");
    viewer.error = errorText(error);
    drawStatus();
  }

  async function load() {
    const version = ++loadVersion;
    const wasStatus = viewer.status;
    viewer.error = "";
    setStatus("loading");
    try {
      const text = await call("get_logs", { serverId: viewer.server.id, request: request(viewer.lines) });
      if (viewer.destroyed || version !== loadVersion) return false;
      setText(text);
      setStatus(viewer.following ? (pollsInstead() ? "polling" : "live") : "idle");
      return true;
    } catch (error) {
      if (viewer.destroyed || version !== loadVersion) return false;
      if (isCancellation(error)) setStatus(wasStatus === "loading" ? "idle" : wasStatus);
      else fail(error);
      return false;
    }
  }

  function closeStream() {
    const id = viewer.streamId;
    viewer.streamId = null;
    if (id) invoke("close_log_stream", { sessionId: id }).catch(() => {});
  }

  function stopFollowing(status) {
    viewer.following = false;
    clearInterval(pollTimer);
    pollTimer = null;
    closeStream();
    setStatus(status);
  }

  async function startStream() {
    const id = randomId();
    viewer.streamId = id;
    viewer.following = true;
    setStatus("loading");
    const lines = buffer.size ? 0 : viewer.lines;
    try {
      await call("start_log_stream", { request: { sessionId: id, serverId: viewer.server.id, logs: request(lines) } });
    } catch (error) {
      if (viewer.streamId !== id) return;
      viewer.streamId = null;
      if (isCancellation(error)) stopFollowing("idle");
      else fail(error);
      return;
    }
    if (viewer.destroyed || viewer.streamId !== id) {
      // The user left or paused while the stream was starting.
      invoke("close_log_stream", { sessionId: id }).catch(() => {});
      return;
    }
    state.connected.add(viewer.server.id);
    setStatus("live");
  }

  async function follow() {
    if (viewer.following) return;
    viewer.error = "";
    if (pollsInstead()) {
      viewer.following = true;
      await load();
      if (!viewer.following || viewer.destroyed) return;
      setStatus("polling");
      pollTimer = setInterval(() => {
        if (!state.operation && !viewer.destroyed) load();
      }, POLL_MS);
      return;
    }
    // After a pause the lines written meanwhile are read first, then the stream adds new ones.
    if (viewer.status === "paused" && buffer.size) {
      viewer.following = true;
      const loaded = await load();
      if (!loaded || !viewer.following || viewer.destroyed) return;
    }
    await startStream();
  }

  function pause() {
    if (viewer.following) stopFollowing("paused");
  }

  // "Load logs", a new "Since" or "Lines": a fresh load, or, while following, a fresh stream
  // whose first lines are the history asked for.
  async function reload() {
    if (!viewer.following) return load();
    stopFollowing("idle");
    buffer.clear();
    redraw();
    return follow();
  }

  // --- Events and input --------------------------------------------------------------------------

  options.listen("log-stream-output", ({ sessionId, data }) => {
    if (sessionId && sessionId === viewer.streamId) take(data);
  });
  options.listen("log-stream-closed", ({ sessionId, data }) => {
    if (!sessionId || sessionId !== viewer.streamId) return;
    viewer.streamId = null;
    viewer.following = false;
    if (data && data !== "Live log stream stopped") viewer.error = data;
    setStatus("stopped");
  });

  async function copy() {
    const text = buffer.text.split("\n").filter(matches).join("\n");
    try {
      if (transport === "native") await windowControl("copyText", text);
      else await navigator.clipboard.writeText(text);
    } catch (error) {
      viewer.error = `Could not copy the log lines: ${errorText(error)}`;
      drawStatus();
    }
  }

  // An emptied view (cleared, or showing a new source) follows the bottom again.
  function clear() {
    buffer.clear();
    carry = "";
    pinned = true;
    redraw();
  }

  element.addEventListener("click", (event) => {
    const button = event.target.closest("[data-log-do]");
    if (!button || !element.contains(button)) return;
    const what = button.dataset.logDo;
    if (what === "load") reload();
    else if (what === "copy") copy();
    else if (what === "clear") clear();
  });
  element.addEventListener("change", (event) => {
    const input = event.target;
    if (input.matches("[data-log-follow]")) {
      if (input.checked) follow();
      else pause();
    } else if (input.matches("[data-log-since]")) {
      viewer.since = input.value;
      reload();
    } else if (input.matches("[data-log-lines]")) {
      viewer.lines = Number(input.value);
      reload();
    } else if (input.matches("[data-log-severity]")) {
      viewer.severity = input.value;
      matches = lineFilter(viewer.query, viewer.severity);
      redraw();
    }
  });
  // Typing filters at once; a field emptied at once (its clear button, a script) says "change".
  const onQuery = (event) => {
    if (!event.target.matches("[data-log-query]") || event.target.value === viewer.query) return;
    viewer.query = event.target.value;
    matches = lineFilter(viewer.query, viewer.severity);
    redraw();
  };
  element.addEventListener("input", onQuery);
  element.addEventListener("change", onQuery);

  drawStatus();

  const api = {
    state: viewer,
    load,
    follow,
    pause,
    reload,
    get text() {
      return buffer.text;
    },
    // A new source (or server): what was shown goes; returns whether it was being followed, so
    // that the caller follows the new one (a paused viewer is not resumed by a new source).
    setTarget(target, extra = {}) {
      const following = viewer.following;
      if (viewer.following) stopFollowing("idle");
      Object.assign(viewer, { target, ...extra });
      if (viewer.status === "paused") viewer.status = "idle";
      clear();
      return following;
    },
    // Called after every render of the shell: the toolbar follows the running operation.
    refresh(capabilities = viewer.capabilities) {
      viewer.capabilities = capabilities;
      drawStatus();
    },
    destroy() {
      if (viewer.destroyed) return;
      stopFollowing("idle");
      stopDrawing();
      viewer.destroyed = true;
      viewers.delete(api);
    },
  };
  viewers.add(api);
  return api;
}
