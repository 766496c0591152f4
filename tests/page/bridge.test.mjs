// The window's side of the bridge: batches of events from the backend, and the promise that holds
// the next batch back while a handler is behind.
import { test, mock } from "node:test";
import assert from "node:assert/strict";

globalThis.webkit = { messageHandlers: { quillmere: { postMessage: async () => "{}" } } };
const { listen, transport } = await import("../../ui/js/bridge.js");

test("native batches: the next waits for a busy handler, never longer than the valve", async () => {
  assert.equal(transport, "native");
  mock.timers.enable({ apis: ["setTimeout"] });
  const seen = [];
  let release;
  const stopBusy = listen("busy", (payload) => {
    seen.push(payload);
    return new Promise((resolve) => (release = resolve));
  });
  const stopPlain = listen("plain", (payload) => seen.push(payload));

  assert.equal(globalThis.__quillmereEvents([["plain", 1]]), undefined, "nothing to wait for");
  const held = globalThis.__quillmereEvents([["busy", 2], ["plain", 3]]);
  assert.deepEqual(seen, [1, 2, 3], "every event of the batch is handled at once");
  let settled = false;
  held.then(() => (settled = true));
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(settled, false, "held while the handler is behind");
  release();
  await held;

  // A handler that never settles holds the next batch back only until the valve opens.
  try {
    stopBusy();
    listen("busy", () => new Promise(() => {}));
    const stuck = globalThis.__quillmereEvents([["busy", 4]]);
    let opened = false;
    stuck.then(() => (opened = true));
    mock.timers.tick(4999);
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(opened, false);
    mock.timers.tick(1);
    await stuck;
  } finally {
    mock.timers.reset();
    stopPlain();
  }
});
