// Browser mode's event stream as the page reads it: frames split anywhere by the network.
import { test } from "node:test";
import assert from "node:assert/strict";
import { eventStreamParser } from "../../ui/js/event-stream.js";

test("event stream: frames in any pieces, comments skipped, data lines joined", () => {
  const text =
    ': keep-alive\n\nevent: terminal-output\ndata: {"sessionId":"a","data":"x\\ny"}\n\n' +
    "event: transfer-progress\r\ndata: 1\r\ndata: 2\r\n\r\n" +
    "data: no name\n\nevent: terminal-closed\ndata: {}\n";
  for (const size of [1, 5, text.length]) {
    const seen = [];
    const parse = eventStreamParser((event, data) => seen.push([event, data]));
    for (let at = 0; at < text.length; at += size) parse(text.slice(at, at + size));
    assert.deepEqual(
      seen,
      [
        ["terminal-output", '{"sessionId":"a","data":"x\\ny"}'],
        ["transfer-progress", "1\n2"],
        ["message", "no name"],
      ],
      `pieces of ${size}; the unfinished last frame waits`,
    );
  }
});
