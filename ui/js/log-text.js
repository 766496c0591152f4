// The text rules of the log viewer, without a DOM: cleaning remote output for display, the
// 1,048,576-character cap, the display filter and severity classes, the request sent for a
// viewer's target and the texts the viewer shows. LogBuffer holds a viewer's text as lines and
// tells the viewer what each append changed, so that only new lines reach the DOM.

export const TEXT_CAP = 1_048_576;
export const LINE_CHOICES = [100, 250, 300, 500, 1000];
export const SINCE_CHOICES = [
  ["", "Any time"],
  ["1 hour ago", "Last hour"],
  ["today", "Today"],
];
export const SEVERITY_CHOICES = [
  ["all", "All levels"],
  ["error", "Errors"],
  ["warn", "Warnings"],
];
export const STATUS_TEXT = {
  live: "Live",
  polling: "Live · polling",
  paused: "Paused",
  loading: "Catching up",
  stopped: "Stopped",
  idle: "Ready",
};

const ERROR_WORDS = /error|fail|fatal|crit/i;
const WARN_WORDS = /warn|notice/i;

// CSI (ESC [ … final) and OSC (ESC ] … BEL or ESC \) sequences, and the two-character escapes.
const ESCAPES = /\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-Z\\-_]/g;
// An escape sequence cut off at the end of a piece of output: kept for the next piece.
const UNFINISHED = /\x1b(?:\[[0-?]*[ -/]*|\][^\x07\x1b]*)?$/;

// Removes terminal escape sequences and carriage returns. With `carry` (the unfinished tail of the
// previous piece), returns {text, carry}: a sequence split between pieces is removed whole.
export function cleanOutput(raw, carry = "") {
  let text = carry + raw;
  let rest = "";
  const unfinished = UNFINISHED.exec(text);
  if (unfinished) {
    rest = unfinished[0];
    text = text.slice(0, unfinished.index);
  }
  return { text: text.replace(ESCAPES, "").replaceAll("\r", ""), carry: rest };
}

// The text as the viewer keeps it: when longer than `cap`, it begins just after the first line
// break at or after `cap` characters from the end (without one, the last `cap` characters).
export function capText(text, cap = TEXT_CAP) {
  if (text.length <= cap) return text;
  const lineBreak = text.indexOf("\n", text.length - cap);
  return lineBreak < 0 ? text.slice(-cap) : text.slice(lineBreak + 1);
}

// "error" for the words users scan for in red, "warn" for amber, "" otherwise.
export function severityOf(line) {
  if (ERROR_WORDS.test(line)) return "error";
  if (WARN_WORDS.test(line)) return "warn";
  return "";
}

// The display filter: a case-insensitive text search and a severity choice.
export function lineFilter(query, severity) {
  const needle = (query ?? "").toLowerCase();
  const level = severity === "error" ? ERROR_WORDS : severity === "warn" ? WARN_WORDS : null;
  if (!needle && !level) return () => true;
  return (line) => (!needle || line.toLowerCase().includes(needle)) && (!level || level.test(line));
}

export const countText = (count) => `${count.toLocaleString("en-US")} ${count === 1 ? "line" : "lines"}`;

// What get_logs and start_log_stream are asked for. Filtering happens in the page, so the query
// and severity are never sent.
export function logsRequest(target, { lines, since }) {
  const request = { source: target.source, lines };
  if (since) request.since = since;
  const add = (key) => {
    const value = (target[key] ?? "").trim();
    if (value) request[key] = value;
  };
  if (target.source === "system") add("service");
  else if (target.source === "container") add("container");
  else if (target.source === "file") {
    add("filePath");
    add("container");
  } else if (target.source === "compose") {
    add("composePath");
    add("service");
  }
  return request;
}

// The heading's words for the source kind.
export function sourceKind(target, capabilities) {
  switch (target.source) {
    case "system":
      if (capabilities && !capabilities.journalctl) return capabilities.logread ? "syslog buffer" : "system logs";
      return "system journal";
    case "compose":
      return "Compose output";
    case "file":
      return target.container ? "container file" : "server file";
    default:
      return "container output";
  }
}

// A viewer's text as complete lines and an unfinished tail, capped like capText. `first` is the
// number of lines ever dropped from the front, so that a line keeps one number for its lifetime.
export class LogBuffer {
  constructor(cap = TEXT_CAP) {
    this.cap = cap;
    this.lines = [];
    this.tail = "";
    this.first = 0;
    this.size = 0; // characters of the text, line breaks included
  }

  get text() {
    return this.lines.length ? `${this.lines.join("\n")}\n${this.tail}` : this.tail;
  }

  // Number of the tail line (it follows the complete lines).
  get tailNumber() {
    return this.first + this.lines.length;
  }

  clear() {
    this.first += this.lines.length + (this.tail ? 1 : 0);
    this.lines = [];
    this.tail = "";
    this.size = 0;
  }

  replace(text) {
    this.clear();
    return this.append(text);
  }

  // Adds text. Returns {completed, tailBefore, removed}: the lines that became complete and are
  // still kept (the first of them has the number tailBefore), and the lines that were complete
  // before this append and have now been cut off the front. The viewer drops its lines numbered
  // below `first` and redraws the tail.
  append(text) {
    const tailBefore = this.tailNumber;
    const firstBefore = this.first;
    const pieces = (this.tail + text).split("\n");
    this.tail = pieces.pop();
    for (const piece of pieces) this.lines.push(piece);
    this.size += text.length;
    const cut = this.trim();
    const kept = Math.max(0, this.tailNumber - Math.max(tailBefore, this.first));
    return {
      completed: kept ? this.lines.slice(-kept) : [],
      tailBefore: Math.max(tailBefore, this.first),
      removed: cut.slice(0, Math.max(0, Math.min(this.first, tailBefore) - firstBefore)),
    };
  }

  // Cuts the front to the cap; returns the lines cut off.
  trim() {
    if (this.size <= this.cap) return [];
    const start = this.size - this.cap; // the kept text begins after the first break at or after it
    let position = 0;
    let drop = 0;
    while (drop < this.lines.length && position + this.lines[drop].length < start) {
      position += this.lines[drop].length + 1;
      drop += 1;
    }
    if (drop < this.lines.length) {
      position += this.lines[drop].length + 1;
      drop += 1;
      const cut = this.lines.splice(0, drop);
      this.first += drop;
      this.size -= position;
      return cut;
    }
    // No line break late enough: only the end of the tail is kept.
    const cut = this.lines;
    this.first += cut.length;
    this.lines = [];
    this.tail = this.tail.slice(-this.cap);
    this.size = this.tail.length;
    return cut;
  }
}
