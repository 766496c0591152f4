// Broadcast input in the real window: three terminals on three profiles (all reaching the tests'
// own OpenSSH server, this machine), `hostname` typed once in one of them is run by all three;
// once broadcast is stopped, input stays in the terminal it was typed in.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { hostname } from "node:os";
import path from "node:path";
import { isolatedEnv, startServe, ensureDisplay, startWebDriver, startTestSshd, resultsDir } from "./harness.mjs";
import { typeKeys } from "./terminal-screen.mjs";

const NAMES = ["alpha", "beta", "gamma"];

test("broadcast input sends what is typed in one terminal to the marked terminals of other servers", async () => {
  const env = isolatedEnv();
  const sshd = await startTestSshd();
  let display;
  let driver;
  let session;
  try {
    mkdirSync(path.join(env.home, ".ssh"), { recursive: true });
    writeFileSync(path.join(env.home, ".ssh/known_hosts"), `${sshd.knownHostsLine}\n`);
    const serve = await startServe(env.env);
    for (const name of NAMES) {
      const saved = await serve.invoke("save_server", {
        draft: { name, host: sshd.host, port: sshd.port, username: "root", authMethod: "privateKey", keyPath: sshd.clientKey },
      });
      assert.equal(saved.status, 200);
    }
    await serve.stop();
    display = await ensureDisplay();
    driver = await startWebDriver({ ...env.env, DISPLAY: display.display });
    session = await driver.newSession();
    await session.waitFor("return document.querySelector('#app')?.getAttribute('aria-busy') === 'false'", "the page", 60000);

    // A workspace tab per server with a terminal in each; the last one is shown.
    const opened = await session.executeAsync(`const done = arguments[0];
      import("./app.js").then(async ({ modules }) => {
        const { state } = modules["js/state.js"];
        const workspace = modules["js/workspace.js"];
        const sessions = modules["js/terminal-sessions.js"];
        // One shell after the other, each up to its prompt: shells that start together can wait on
        // each other's start-up files.
        const prompted = (tab) => tab.buffer.replace(/\\x1b\\[[0-9;?]*[A-Za-z]/g, "").trimEnd().endsWith("#");
        for (const name of ${JSON.stringify(NAMES)}) {
          const server = state.app.servers.find((each) => each.name === name);
          workspace.newTab(server.id);
          workspace.switchView("terminal");
          const tab = await sessions.startTerminal({ serverId: server.id, workspaceTabId: state.currentTabId });
          for (let wait = 0; wait < 600 && !prompted(tab); wait++) await new Promise((resolve) => setTimeout(resolve, 100));
        }
        done(sessions.allTerminals().map((tab) => !tab.closed && prompted(tab)));
      });`);
    assert.deepEqual(opened, [true, true, true]);
    await session.waitFor(
      "return document.querySelector('.tab.active')?.textContent.includes('gamma') && document.querySelector('[data-terminal-status]')?.textContent.includes('Interactive SSH · xterm')",
      "gamma's terminal",
    );

    await session.click("[data-terminal=broadcast]");
    await session.waitFor("return document.querySelectorAll('.terminal-broadcast .chip').length === 3", "the broadcast banner");
    const pressed = () =>
      session.execute("return [...document.querySelectorAll('.terminal-broadcast .chip')].map((chip) => chip.textContent + ': ' + chip.getAttribute('aria-pressed'))");
    assert.deepEqual(await pressed(), ["alpha · session 1: false", "beta · session 1: false", "gamma · session 1: true"], "the shown terminal is marked first");
    await session.click(".terminal-broadcast .chip:nth-of-type(1)");
    await session.click(".terminal-broadcast .chip:nth-of-type(2)");
    assert.deepEqual(await pressed(), ["alpha · session 1: true", "beta · session 1: true", "gamma · session 1: true"]);
    assert.equal(
      await session.execute("return document.querySelector('[data-broadcast-summary]').textContent"),
      "Broadcast is on: what you type in a marked terminal goes to all 3 marked terminals.",
    );
    assert.equal(await session.execute("return document.querySelector('.terminal-tab.current.marked') !== null"), true);
    await session.screenshot(path.join(resultsDir, "terminal", "broadcast.png"));

    const buffers = () =>
      session.executeAsync(`const done = arguments[0];
        import("./app.js").then(({ modules }) => done(modules["js/terminal-sessions.js"].allTerminals().map((tab) => tab.buffer)));`);
    // A line of output as the screen shows it: escape sequences dropped, the text after a carriage return.
    const answered = (buffer, line) =>
      buffer
        .replace(/\x1b\[[0-9;?]*[A-Za-z]/g, "")
        .split("\n")
        .some((each) => each.replace(/\r$/, "").split("\r").at(-1) === line);
    const waitForLine = async (line, count) => {
      for (const deadline = Date.now() + 30000; Date.now() < deadline; ) {
        const all = await buffers();
        if (all.filter((buffer) => answered(buffer, line)).length >= count) return all;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      const last = (await buffers()).map((buffer) => JSON.stringify(buffer.slice(-120)));
      throw new Error(`Timed out waiting for ${line} in ${count} terminals; they end with ${last.join(", ")}`);
    };

    await session.click(".terminal-screen .xterm");
    await typeKeys(session, "hostname\n");
    const after = await waitForLine(hostname(), 3);
    assert.equal(after.filter((buffer) => answered(buffer, hostname())).length, 3);

    // Stopped: the marks go, and input stays where it is typed.
    await session.click("[data-terminal=broadcast-stop]");
    await session.waitFor("return document.querySelector('.terminal-broadcast') === null", "the banner to go");
    assert.equal(await session.execute("return document.querySelector('.terminal-tab.marked')"), null);
    await session.click(".terminal-screen .xterm");
    await typeKeys(session, "echo alone-$((6 * 7))\n");
    await waitForLine("alone-42", 1);
    await new Promise((resolve) => setTimeout(resolve, 1000)); // time for any stray copy to answer
    assert.deepEqual((await buffers()).map((buffer) => answered(buffer, "alone-42")), [false, false, true]);
  } finally {
    await session?.close().catch(() => {});
    await driver?.stop();
    await display?.stop();
    await sshd.stop();
    env.cleanup();
  }
});
