// Shared pieces of the end-to-end tests: temporary homes, the quillmere binary in browser mode,
// an Xvfb display and a minimal W3C WebDriver client for WebKitWebDriver.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, existsSync, mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { once } from "node:events";

export const root = path.resolve(import.meta.dirname, "../..");
export const binary = process.env.QUILLMERE_BINARY ?? path.join(root, "build/quillmere");
export const resultsDir = path.join(root, "test-results");

// A private HOME and XDG_DATA_HOME, so the user's own files are never touched.
export function isolatedEnv() {
  const home = mkdtempSync(path.join(tmpdir(), "quillmere-e2e-"));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, "data"),
  };
  return { home, env, cleanup: () => rmSync(home, { recursive: true, force: true }) };
}

export async function freePort() {
  const server = createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

// Ends a child process and waits for it; a process that already ended is left alone.
async function stopProcess(child, signal = "SIGTERM") {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, "exit");
  child.kill(signal);
  await exited;
}

async function waitFor(check, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`Timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Starts `quillmere --serve` and resolves once it has printed its address.
export async function startServe(env, extraArgs = []) {
  const child = spawn(binary, ["--serve", ...extraArgs], { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  let errors = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  child.stderr.on("data", (chunk) => (errors += chunk));
  const line = await waitFor(
    () => {
      if (child.exitCode !== null) throw new Error(`quillmere exited: ${errors}`);
      return output.match(/^Quillmere is serving on (http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]+))\n/);
    },
    "the browser-mode address",
  );
  const [, url, port, token] = line;
  const base = `http://127.0.0.1:${port}`;
  return {
    url,
    base,
    port: Number(port),
    token,
    pid: child.pid,
    output: () => output,
    async invoke(command, args = {}) {
      const response = await fetch(`${base}/invoke/${command}`, {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: JSON.stringify(args),
      });
      return { status: response.status, body: await response.json() };
    },
    async stop() {
      await stopProcess(child);
      return child.exitCode;
    },
  };
}

export function serverDraft(name, extra = {}) {
  return { name, host: `${name}.example.net`, username: "ops", port: 22, ...extra };
}

// An X display for the window: the caller's, or a private Xvfb.
export async function ensureDisplay() {
  if (process.env.DISPLAY) return { display: process.env.DISPLAY, stop: async () => {} };
  for (let number = 90; number < 140; number++) {
    if (existsSync(`/tmp/.X11-unix/X${number}`) || existsSync(`/tmp/.X${number}-lock`)) continue;
    const xvfb = spawn("Xvfb", [`:${number}`, "-screen", "0", "1440x900x24", "-nolisten", "tcp"], {
      stdio: "ignore",
    });
    try {
      await waitFor(() => xvfb.exitCode !== null || existsSync(`/tmp/.X11-unix/X${number}`), "Xvfb", 10000);
    } catch {
      xvfb.kill();
      continue;
    }
    if (xvfb.exitCode !== null) continue;
    return {
      display: `:${number}`,
      stop: () => stopProcess(xvfb),
    };
  }
  throw new Error("No free X display number for Xvfb");
}

// A small W3C WebDriver client: just the calls these tests need.
export async function startWebDriver(env) {
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: "ignore" });
  const base = `http://127.0.0.1:${port}`;
  await waitFor(async () => {
    try {
      return (await fetch(`${base}/status`)).ok;
    } catch {
      return false;
    }
  }, "WebKitWebDriver");

  async function request(method, url, body) {
    const response = await fetch(`${base}${url}`, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await response.json();
    if (!response.ok) throw new Error(`WebDriver ${method} ${url}: ${JSON.stringify(reply.value)}`);
    return reply.value;
  }

  return {
    async newSession(args = []) {
      const value = await request("POST", "/session", {
        capabilities: {
          alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation", ...args] } },
        },
      });
      const session = `/session/${value.sessionId}`;
      const self = {
        title: () => request("GET", `${session}/title`),
        execute: (script, args = []) => request("POST", `${session}/execute/sync`, { script, args }),
        executeAsync: (script, args = []) =>
          request("POST", `${session}/execute/async`, { script, args }),
        windowRect: () => request("GET", `${session}/window/rect`),
        screenshot: async (file) => {
          const png = await request("GET", `${session}/screenshot`);
          mkdirSync(path.dirname(file), { recursive: true });
          writeFileSync(file, Buffer.from(png, "base64"));
        },
        waitFor: (script, what, timeoutMs) => waitFor(() => self.execute(script), what, timeoutMs),
        // Real pointer and keyboard input on the element the selector finds.
        async find(selector) {
          const found = await request("POST", `${session}/element`, { using: "css selector", value: selector });
          return Object.values(found)[0];
        },
        async click(selector) {
          const element = await self.find(selector);
          await request("POST", `${session}/element/${element}/click`, {});
        },
        async type(selector, text) {
          const element = await self.find(selector);
          await request("POST", `${session}/element/${element}/clear`, {});
          if (text) await request("POST", `${session}/element/${element}/value`, { text });
        },
        // Runs W3C input sources tick by tick (pointer and key actions), then releases them.
        async perform(sources) {
          await request("POST", `${session}/actions`, { actions: sources });
          await request("DELETE", `${session}/actions`).catch(() => {});
        },
        // Presses `key` with Control held, as the keyboard would.
        async controlKey(key) {
          const control = "\uE009";
          await self.perform([
            {
              type: "key",
              id: "keyboard",
              actions: [
                { type: "keyDown", value: control },
                { type: "keyDown", value: key },
                { type: "keyUp", value: key },
                { type: "keyUp", value: control },
              ],
            },
          ]);
        },
        // Ending the session closes the window, which ends the application.
        close: () => request("DELETE", session).catch(() => {}),
      };
      return self;
    },
    stop: () => stopProcess(driver),
  };
}

// The tests' OpenSSH server (the C++ fixture, as a program): resolves to how to reach it.
export async function startTestSshd() {
  const program = process.env.QUILLMERE_TEST_SSHD ?? path.join(root, "build/tests/qm_test_sshd");
  const child = spawn(program, [], { stdio: ["pipe", "pipe", "inherit"] });
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  const line = await waitFor(
    () => {
      if (child.exitCode !== null) throw new Error("the test SSH server did not start");
      return output.includes("\n") && output.slice(0, output.indexOf("\n"));
    },
    "the test SSH server",
    60000,
  );
  return {
    ...JSON.parse(line),
    async stop() {
      const exited = once(child, "exit");
      child.stdin.end();
      await exited;
    },
  };
}

export { waitFor };
