// Terminals in the native window under Xvfb, driven through WebKitWebDriver, against the tests'
// own OpenSSH server (this machine, as root): typing into a shell, a window resize that the
// server's pty follows, a full-screen program, a 100 KB paste through the clipboard, a tab's
// screen restored when it is shown again, and a flood of output that arrives whole and in order.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, writeFileSync, readFileSync, existsSync, rmSync, chmodSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { isolatedEnv, startServe, ensureDisplay, startWebDriver, startTestSshd, resultsDir } from "./harness.mjs";
import { emulator, waitForScreen, typeKeys } from "./terminal-screen.mjs";

let env;
let display;
let driver;
let sshd;
let remote; // a folder on the "server": the test SSH server is this machine

before(async () => {
  env = isolatedEnv();
  sshd = await startTestSshd();
  mkdirSync(path.join(env.home, ".ssh"), { recursive: true });
  writeFileSync(path.join(env.home, ".ssh/known_hosts"), `${sshd.knownHostsLine}\n`);
  // The profile, saved through browser mode into the same data folder the window then uses.
  const serve = await startServe(env.env);
  const saved = await serve.invoke("save_server", {
    draft: { name: "loopback", host: sshd.host, port: sshd.port, username: "root", authMethod: "privateKey", keyPath: sshd.clientKey },
  });
  assert.equal(saved.status, 200);
  await serve.stop();
  remote = mkdtempSync(path.join(tmpdir(), "quillmere-terminal-e2e-"));
  chmodSync(remote, 0o755);
  writeFileSync(path.join(remote, "long.txt"), Array.from({ length: 500 }, (_, i) => `line ${i + 1}`).join("\n") + "\n");
  display = await ensureDisplay();
  driver = await startWebDriver({ ...env.env, DISPLAY: display.display });
});

after(async () => {
  await driver?.stop();
  await display?.stop();
  await sshd?.stop();
  if (remote) rmSync(remote, { recursive: true, force: true });
  env?.cleanup();
});

async function pressWith(session, modifiers, key) {
  const actions = [...modifiers.map((value) => ({ type: "keyDown", value })), { type: "keyDown", value: key }, { type: "keyUp", value: key }, ...modifiers.map((value) => ({ type: "keyUp", value })).reverse()];
  await session.perform([{ type: "key", id: "keyboard", actions }]);
}
const CONTROL = "\uE009";
const SHIFT = "\uE008";

const statusText = (session) =>
  session.execute("return document.querySelector('[data-terminal-status]')?.textContent.trim() ?? null");

// A command's answer line: `marker` starts it, so the typed command line itself never matches.
async function runAndRead(session, command, marker) {
  await typeKeys(session, `${command}\n`);
  const screen = await waitForScreen(
    session,
    (s) => s.text.split("\n").some((line) => line.startsWith(marker)),
    `the answer to ${command}`,
  );
  return screen.text.split("\n").findLast((line) => line.startsWith(marker));
}

test("terminals: type, resize, full-screen programs, paste and tabs", async (t) => {
  const session = await driver.newSession();
  const shot = (name) => session.screenshot(path.join(resultsDir, "terminal", `${name}.png`));
  try {
    await session.waitFor("return document.querySelector('#app')?.getAttribute('aria-busy') === 'false'", "the page to start");
    await session.click(".server-entry");
    await session.click("[data-action=connect]");
    await session.waitFor("return document.querySelector('.tab.active .status-dot.online') !== null", "the online dot", 30000);
    await session.click("[data-action=view][data-view=terminal]");
    await session.waitFor("return document.querySelector('[data-terminal=open]') !== null", "Open terminal");
    await session.click("[data-terminal=open]");
    await session.waitFor(
      "return document.querySelector('[data-terminal-status]')?.textContent.includes('Interactive SSH · xterm')",
      "the open session",
      30000,
    );
    assert.equal(await statusText(session), `root@${sshd.host} · Interactive SSH · xterm`);
    await session.click(".terminal-screen .xterm");

    // Typing: the command's output comes back into the emulator.
    await typeKeys(session, "printf 'h''i\\n'\n");
    await waitForScreen(session, (s) => s.text.split("\n").some((line) => line === "hi"), "hi");
    await shot("shell");

    // The server's pty follows the window's size.
    const before = await emulator(session);
    const sizeBefore = await runAndRead(session, "echo \"size-$(stty size)\"", "size-");
    assert.equal(sizeBefore, `size-${before.rows} ${before.cols}`);
    await session.setWindowRect({ width: 1000, height: 640 });
    const after = await waitForScreen(session, (s) => s.rows < before.rows, "the emulator to refit");
    const sizeAfter = await runAndRead(session, "echo \"SIZE-$(stty size)\"", "SIZE-");
    assert.equal(sizeAfter, `SIZE-${after.rows} ${after.cols}`);

    // A full-screen program takes the alternate screen and gives it back when it ends.
    await typeKeys(session, `less ${path.join(remote, "long.txt")}\n`);
    await waitForScreen(session, (s) => s.kind === "alternate" && s.text.includes("line 1\n"), "less");
    await typeKeys(session, " ");
    await waitForScreen(session, (s) => s.kind === "alternate" && s.text.split("\n")[0] !== "line 1", "the next page in less");
    await shot("less");
    await typeKeys(session, "q");
    await waitForScreen(session, (s) => s.kind === "normal", "less to end");

    await t.test("a 100 KB paste arrives whole", async () => {
      // 100 KB pasted with Ctrl+Shift+V from the clipboard into cat arrive whole.
      const pasted = Array.from({ length: 2000 }, (_, i) => `${String(i).padStart(5, "0")} ${"pasted text ".repeat(4)}`).join("\n") + "\n";
      assert.ok(pasted.length > 100_000);
      const target = path.join(remote, "pasted.txt");
      await typeKeys(session, `cat > ${target}\n`);
      // Paste only once the shell has handed the terminal to cat, as a person would. Until then
      // readline holds the terminal in raw mode, where the pty keeps the carriage returns xterm
      // sends for line breaks: whatever the pty takes in before bash restores its settings (its
      // 4 KB input buffer) reaches cat with those CRs. The shell's redirect creates the file
      // after readline has given the terminal back.
      const started = Date.now() + 30000;
      while (!existsSync(target) && Date.now() < started) await new Promise((resolve) => setTimeout(resolve, 50));
      assert.ok(existsSync(target), "cat never started");
      await session.executeAsync(
        `const [text, done] = arguments;
         window.webkit.messageHandlers.quillmere.postMessage({ window: "copyText", value: text }).then(() => done(true));`,
        [pasted],
      );
      await pressWith(session, [CONTROL, SHIFT], "V");
      const expected = createHash("sha256").update(pasted).digest("hex");
      const digest = () => (existsSync(target) ? createHash("sha256").update(readFileSync(target)).digest("hex") : "");
      // cat writes each line as the pty hands it over; Ctrl+D once the last one is there.
      const deadline = Date.now() + 60000;
      while (!(existsSync(target) && readFileSync(target).length >= pasted.length) && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
      await pressWith(session, [CONTROL], "d");
      const ended = Date.now() + 15000;
      while (digest() !== expected && Date.now() < ended) await new Promise((resolve) => setTimeout(resolve, 100));
      if (digest() !== expected) {
        // Where the file first differs, escaped: a bare \r in a printed diff hides what precedes it.
        const got = existsSync(target) ? readFileSync(target, "latin1") : "";
        let at = 0;
        while (at < got.length && got[at] === pasted[at]) at++;
        const crs = [...got.matchAll(/\r/g)].map((m) => m.index);
        assert.fail(
          `the file (${got.length} of ${pasted.length} bytes) differs from byte ${at}: ${JSON.stringify(got.slice(Math.max(0, at - 20), at + 40))}; ` +
            `${crs.length} carriage returns${crs.length ? `, bytes ${crs[0]} to ${crs.at(-1)}` : ""}`,
        );
      }
    });

    // A second session, then back to the first: its screen is restored.
    await session.click("[data-terminal=new]");
    await session.waitFor("return document.querySelectorAll('.terminal-tab').length === 2", "the second tab");
    await session.waitFor(
      "return document.querySelector('[data-terminal-status]')?.textContent.includes('Interactive SSH · xterm')",
      "the second session",
      30000,
    );
    const second = await emulator(session);
    assert.doesNotMatch(second.text, /SIZE-/);
    await session.click(".terminal-tab:first-child [data-terminal=select]");
    const restored = await waitForScreen(session, (s) => s.text.includes("SIZE-"), "the first tab's screen");
    assert.ok(restored.text.split("\n").some((line) => line === "hi"));
    await shot("tabs");

    // The tab's close button ends its session; the last one has none.
    await session.click(".terminal-tab:first-child [data-terminal=close]");
    await session.waitFor("return document.querySelectorAll('.terminal-tab').length === 1", "one tab left");
    assert.equal(await session.execute("return document.querySelector('.terminal-tab [data-terminal=close]')"), null);

    // A flood of output, a few MB: more than one delivery to the page and more than the page lets
    // wait for the emulator. Every line reaches the page in order, no delivery carries more than
    // 256 KiB, and the emulator ends on the flood's last lines.
    await session.click(".terminal-screen .xterm");
    await session.executeAsync(`const done = arguments[0];
      import("./app.js").then(({ modules }) => {
        window.__flood = { text: "", largest: 0 };
        window.__floodStop = modules["js/bridge.js"].listen("terminal-output", ({ data }) => {
          window.__flood.text += data;
          window.__flood.largest = Math.max(window.__flood.largest, data.length);
        });
        done(true);
      });`);
    const count = 400000;
    await typeKeys(session, `seq 1 ${count}; echo flood-$((6 * 7))\n`);
    const flooded = await waitForScreen(session, (s) => s.text.split("\n").includes("flood-42"), "the end of the flood", 180000);
    const received = await session.execute(`window.__floodStop();
      const lines = window.__flood.text.split("\\r\\n");
      // The shell may put control sequences before the first line: "1" ends it.
      let first = lines.indexOf("2") - 1;
      if (!lines[first]?.endsWith("1")) first = -1;
      let bad = -1;
      for (let i = 1; i < ${count}; i++) if (lines[first + i] !== String(i + 1)) { bad = i; break; }
      return { first, bad, largest: window.__flood.largest, length: window.__flood.text.length };`);
    assert.ok(received.first >= 0, "the flood's first line reached the page");
    assert.equal(received.bad, -1, `line ${received.bad + 1} of the flood is missing or out of order`);
    assert.ok(received.length > 2_000_000, `${received.length} characters`);
    assert.ok(received.largest <= 256 * 1024, `one delivery carried ${received.largest} characters`);
    const shownLines = flooded.text.split("\n");
    const end = shownLines.indexOf("flood-42");
    assert.deepEqual(shownLines.slice(end - 3, end), [String(count - 2), String(count - 1), String(count)]);
  } catch (error) {
    await shot("failed").catch(() => {});
    throw error;
  } finally {
    await session.close();
  }
});
