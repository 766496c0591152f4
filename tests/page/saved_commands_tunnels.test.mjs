// The rules of the results panel and the tunnels view, in Node.
import { test } from "node:test";
import assert from "node:assert/strict";
import { resultText, resultBadge, resultsMarkup } from "../../ui/js/results-panel.js";
import { tunnelState, tunnelTarget, isPublicBinding } from "../../ui/js/views/tunnels.js";

test("results: the error, else both streams, else a note; the badge follows the exit status", () => {
  const cases = [
    [{ stdout: "out", stderr: "err", exitCode: 0 }, "out\nerr", { label: "exit 0", tone: "good" }],
    [{ stdout: "", stderr: "boom", exitCode: 2 }, "boom", { label: "exit 2", tone: "bad" }],
    [{ stdout: "", stderr: "", exitCode: 0 }, "Command completed without output.", { label: "exit 0", tone: "good" }],
    [{ stdout: "x", stderr: "", exitCode: -1, error: "Service not running" }, "Service not running", { label: "failed", tone: "bad" }],
  ];
  for (const [result, text, badge] of cases) {
    assert.equal(resultText(result), text);
    assert.deepEqual(resultBadge(result), badge);
  }
  const markup = String(resultsMarkup([{ serverName: "<web>", stdout: "<b>", stderr: "", exitCode: 0 }]));
  assert.match(markup, /Latest output/);
  assert.match(markup, /&lt;web&gt;/, "names are escaped");
  assert.match(markup, /&lt;b&gt;/, "output is escaped");
  assert.equal(String(resultsMarkup([])), "");
});

test("tunnels: state words, targets and which bind hosts ask first", () => {
  assert.deepEqual(tunnelState({ running: true, error: null }), { label: "Running", tone: "good" });
  assert.deepEqual(tunnelState({ running: false, error: "Could not bind" }), {
    label: "Failed",
    tone: "bad",
    detail: "Could not bind",
  });
  assert.deepEqual(tunnelState({ running: false, error: null }), { label: "Stopped", tone: "" });
  assert.equal(tunnelTarget({ kind: "socks", targetHost: "", targetPort: 1 }), "Dynamic SOCKS5");
  assert.equal(tunnelTarget({ kind: "local", targetHost: "db", targetPort: 5432 }), "db:5432");
  for (const host of ["127.0.0.1", "::1", "localhost", " localhost "]) assert.equal(isPublicBinding(host), false, host);
  for (const host of ["0.0.0.0", "::", "192.168.1.4", "127.0.0.2"]) assert.equal(isPublicBinding(host), true, host);
});
