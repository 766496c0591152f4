// The log viewer's text rules, run in Node: cleaning remote output (escape sequences, carriage
// returns, a sequence split between two pieces), the character cap cut at a line break, the line
// buffer that feeds the DOM (checked against the cap on the whole text), the display filter, the
// request for each source and the logs view's targets.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  cleanOutput, capText, LogBuffer, lineFilter, severityOf, countText, logsRequest, sourceKind,
} from "../../ui/js/log-text.js";
import { targetOf, systemLabel } from "../../ui/js/views/logs.js";

test("remote output loses escape sequences and carriage returns, also across pieces", () => {
  assert.equal(cleanOutput("\x1b[1;31merror\x1b[0m: disk\r\nnext\r\n").text, "error: disk\nnext\n");
  assert.equal(cleanOutput("\x1b]0;title\x07line\n").text, "line\n");
  assert.equal(cleanOutput("\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\\n").text, "link\n");
  const first = cleanOutput("before \x1b[3");
  assert.deepEqual(first, { text: "before ", carry: "\x1b[3" });
  const second = cleanOutput("2mafter\n", first.carry);
  assert.deepEqual(second, { text: "after\n", carry: "" });
  // A CR LF split between two pieces still ends the line without a CR.
  assert.equal(cleanOutput("a\r").text + cleanOutput("\nb").text, "a\nb");
});

test("the text cap begins just after a line break, or keeps the last characters", () => {
  const cases = [
    // [text, cap, expected]
    ["short", 10, "short"],
    ["aaaa\nbbbb\ncccc\n", 10, "cccc\n"], // start at 5: the break at 9 is the first at or after it
    ["aaaa\nbbbb\ncccc\n", 11, "bbbb\ncccc\n"], // start at 4: the break at 4 itself
    ["aaaa\nbbbb\ncccc", 9, "cccc"],
    ["aaaa\nbbbbbbbbbbbb", 6, "bbbbbb"], // no break late enough
    ["x".repeat(20), 8, "x".repeat(8)],
  ];
  for (const [text, cap, expected] of cases) assert.equal(capText(text, cap), expected, JSON.stringify([text, cap]));
  assert.equal(capText("a\n".repeat(600_000)).length <= 1_048_576, true);
});

test("the line buffer keeps the same text as the cap on the whole text, piece by piece", () => {
  // Pieces of every shape: many lines, a line split in three, a long line without a break.
  const pieces = ["one\ntwo\nthr", "ee\n", "fo", "ur", "\nfive\n", "x".repeat(25), "\nsix\nseven\n", "eight", "\n", "y".repeat(70), "\nz\n"];
  for (const cap of [12, 20, 33, 64, 1000]) {
    const buffer = new LogBuffer(cap);
    let whole = "";
    for (const piece of pieces) {
      const before = buffer.tailNumber;
      const linesBefore = [...buffer.lines];
      const { completed, tailBefore, removed } = buffer.append(piece);
      whole = capText(whole + piece, cap);
      assert.equal(buffer.text, whole, `cap ${cap} after ${JSON.stringify(piece)}`);
      assert.equal(buffer.size, whole.length);
      // The removed lines are the complete lines of before that are gone, in order.
      const gone = Math.max(0, Math.min(buffer.first, before) - (before - linesBefore.length));
      assert.deepEqual(removed, linesBefore.slice(0, gone));
      // The completed lines are the newest complete lines and keep their numbers.
      assert.ok(tailBefore >= before);
      assert.deepEqual(completed, buffer.lines.slice(buffer.lines.length - completed.length));
      assert.equal(tailBefore + completed.length, buffer.tailNumber);
    }
  }
});

test("line numbers stay with their lines when the front is cut", () => {
  const buffer = new LogBuffer(12);
  buffer.append("aaa\nbbb\nccc\n");
  assert.equal(buffer.first, 0);
  buffer.append("ddd\n");
  // 16 characters over a cap of 12: the text starts after the first break at or after index 4.
  assert.deepEqual(buffer.lines, ["ccc", "ddd"]);
  assert.equal(buffer.first, 2);
  assert.equal(buffer.tailNumber, 4);
  buffer.replace("new\n");
  assert.deepEqual(buffer.lines, ["new"]);
  assert.ok(buffer.first >= 4);
});

test("the display filter and the severity colours", () => {
  const lines = [
    "Dec 18 systemd[1]: Started ticker.service",
    "kernel: EXT4-fs error (device sda1)",
    "sshd: Failed password for root",
    "app: FATAL out of memory",
    "nginx: [crit] worker died",
    "cron: WARNING low disk",
    "systemd: notice: reload",
  ];
  const pick = (query, severity) => lines.filter(lineFilter(query, severity));
  assert.deepEqual(pick("", "all"), lines);
  assert.deepEqual(pick("", "error"), lines.slice(1, 5));
  assert.deepEqual(pick("", "warn"), lines.slice(5));
  assert.deepEqual(pick("SYSTEMD", "all"), [lines[0], lines[6]]);
  assert.deepEqual(pick("sshd", "warn"), []);
  assert.deepEqual(lines.map(severityOf), ["", "error", "error", "error", "error", "warn", "warn"]);
  assert.equal(countText(1), "1 line");
  assert.equal(countText(0), "0 lines");
  assert.equal(countText(12345), "12,345 lines");
});

test("each source asks for its own fields; query and severity are never sent", () => {
  const cases = [
    [{ source: "system", service: " ssh.service ", container: "web" }, { source: "system", lines: 100, service: "ssh.service" }],
    [{ source: "system", service: "" }, { source: "system", lines: 100 }],
    [{ source: "container", container: "web", service: "x" }, { source: "container", lines: 100, container: "web" }],
    [{ source: "file", filePath: "/var/log/syslog", container: "" }, { source: "file", lines: 100, filePath: "/var/log/syslog" }],
    [{ source: "file", filePath: "/var/log/app.log", container: "web" }, { source: "file", lines: 100, filePath: "/var/log/app.log", container: "web" }],
    [{ source: "compose", composePath: "/srv/app/compose.yaml", service: "db" }, { source: "compose", lines: 100, composePath: "/srv/app/compose.yaml", service: "db" }],
  ];
  for (const [target, expected] of cases) assert.deepEqual(logsRequest({ ...target, label: "x" }, { lines: 100, since: "" }), expected);
  assert.deepEqual(logsRequest({ source: "system" }, { lines: 0, since: "today" }), { source: "system", lines: 0, since: "today" });
});

test("the logs view's targets and headings", () => {
  const journal = { journalctl: true, logread: false };
  const syslog = { journalctl: false, logread: true };
  const none = { journalctl: false, logread: false };
  assert.equal(systemLabel(journal), "System journal");
  assert.equal(systemLabel(syslog), "Syslog buffer");
  assert.equal(systemLabel(none), "System logs");
  const base = { source: "system", service: "", pick: "", composeService: "", location: "", filePath: "", compose: [{ name: "shop", path: "/srv/shop/compose.yaml" }] };
  assert.deepEqual(targetOf(base, journal), { source: "system", service: "", label: "System journal" });
  assert.deepEqual(targetOf({ ...base, service: " cron " }, journal), { source: "system", service: "cron", label: "cron" });
  assert.deepEqual(targetOf({ ...base, source: "container", pick: "container:web" }, journal), { source: "container", container: "web", label: "web" });
  assert.deepEqual(targetOf({ ...base, source: "container", pick: "compose:/srv/shop/compose.yaml", composeService: "db" }, journal), {
    source: "compose", composePath: "/srv/shop/compose.yaml", service: "db", label: "shop · db",
  });
  assert.deepEqual(targetOf({ ...base, source: "file", filePath: "/var/log/app.log", location: "web" }, journal), {
    source: "file", filePath: "/var/log/app.log", container: "web", label: "/var/log/app.log",
  });
  assert.equal(sourceKind({ source: "system" }, journal), "system journal");
  assert.equal(sourceKind({ source: "system" }, syslog), "syslog buffer");
  assert.equal(sourceKind({ source: "compose" }, journal), "Compose output");
  assert.equal(sourceKind({ source: "file", container: "web" }, journal), "container file");
  assert.equal(sourceKind({ source: "file", container: "" }, journal), "server file");
  assert.equal(sourceKind({ source: "container" }, journal), "container output");
});
