// The native window under Xvfb, driven through WebKitWebDriver.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { isolatedEnv, startServe, serverDraft, ensureDisplay, startWebDriver, resultsDir } from "./harness.mjs";

let env;
let display;
let driver;

before(async () => {
  env = isolatedEnv();
  // Seed the profiles through browser mode, which shares the data folder.
  const serve = await startServe(env.env);
  await serve.invoke("save_server", { draft: serverDraft("alpha", { tags: ["web", "prod"] }) });
  await serve.invoke("save_server", { draft: serverDraft("beta", { port: 2222 }) });
  await serve.stop();
  display = await ensureDisplay();
  driver = await startWebDriver({ ...env.env, DISPLAY: display.display });
});

after(async () => {
  await driver?.stop();
  await display?.stop();
  env?.cleanup();
});

test("the window shows the saved profiles and calls the backend through the bridge", async () => {
  const session = await driver.newSession();
  try {
    await session.waitFor("return document.querySelectorAll('.server-name').length === 2", "the profile list");
    const names = await session.execute(
      "return [...document.querySelectorAll('.server-name')].map((n) => n.textContent)",
    );
    assert.deepEqual(names, ["alpha", "beta"]);
    assert.equal(
      await session.execute("return document.querySelector('.server-address:last-of-type').textContent"),
      "ops@alpha.example.net:22",
    );
    // The stylesheet and the icon load from the embedded assets too.
    assert.equal(await session.execute("return getComputedStyle(document.querySelector('.server')).borderTopLeftRadius"), "10px");
    assert.equal(
      await session.execute("return fetch('icon.svg').then((r) => r.headers.get('content-security-policy'))"),
      "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; media-src 'self' data:; script-src 'self'; connect-src 'self' ipc:",
    );

    // A command round trip from the page, an error object, and an unknown command.
    const replies = await session.executeAsync(`
      const done = arguments[0];
      import("./js/bridge.js").then(async ({ invoke, transport }) => {
        const out = { transport };
        out.renamed = (await invoke("rename_server", { serverId: "missing", name: "x" }).catch((e) => e));
        out.unknown = await invoke("no_such_command").catch((e) => e);
        out.state = (await invoke("get_state")).servers.length;
        done(out);
      });`);
    assert.deepEqual(replies, {
      transport: "native",
      renamed: { kind: "message", message: "That server no longer exists" },
      unknown: "command no_such_command not found",
      state: 2,
    });

    const rect = await session.windowRect();
    assert.equal(rect.width, 1200);
    assert.equal(rect.height, 780);
    await session.screenshot(path.join(resultsDir, "window.png"));
  } finally {
    await session.close();
  }
});
