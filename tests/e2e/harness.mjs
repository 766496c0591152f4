// Shared pieces of the end-to-end tests: temporary homes, the quillmere binary in browser mode,
// an Xvfb display and a minimal W3C WebDriver client for WebKitWebDriver.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync, existsSync, mkdirSync, writeFileSync, readdirSync, readFileSync } from "node:fs";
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
  delete env.SSH_AUTH_SOCK; // nor the user's agent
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
    errors: () => errors,
    // Resolves once the process has ended, with the signal that ended it (or null).
    async ended() {
      if (child.exitCode === null && child.signalCode === null) await once(child, "exit");
      return child.signalCode;
    },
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

// --- Applications that WebKitWebDriver starts -------------------------------------------------------
// The driver starts `quillmere --automation` for each session and ends it when the session is
// deleted. A session that hangs or a driver that is stopped would leave the application running,
// so the harness notes each one's process and ends it itself: after its session closed (at once
// when the close hangs), when its driver stops, and when this process exits or is told to stop.
const applications = new Set();

function isRunning(pid) {
  try {
    // A process that ended but was not reaped yet ("Z") is gone for our purposes.
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return !/^\S+ \(.*\) Z /s.test(stat);
  } catch {
    return false;
  }
}

function killQuietly(pid, signal) {
  try {
    process.kill(pid, signal);
  } catch {
    // already gone
  }
}

// Ends `pid`: waits up to `graceMs` for it to end by itself, then kills it.
async function endApplication(pid, graceMs) {
  const deadline = Date.now() + graceMs;
  while (isRunning(pid) && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
  if (isRunning(pid)) {
    killQuietly(pid, "SIGKILL");
    while (isRunning(pid)) await new Promise((resolve) => setTimeout(resolve, 20));
  }
  applications.delete(pid);
}

let exitHandlersInstalled = false;
function endApplicationsOnExit() {
  if (exitHandlersInstalled) return;
  exitHandlersInstalled = true;
  const endAll = () => {
    for (const pid of applications) killQuietly(pid, "SIGKILL");
  };
  process.on("exit", endAll);
  for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
    process.once(signal, () => {
      endAll();
      process.kill(process.pid, signal);
    });
  }
}

// Processes whose parent is `parent` and whose command line starts with `program`.
function childProcesses(parent, program) {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const parentPid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (parentPid === parent && readFileSync(`/proc/${entry}/cmdline`, "utf8").startsWith(`${program}\0`)) {
        found.push(Number(entry));
      }
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

// A crash report's frames in the program ("…/quillmere(+0x1f2e3)") with the function and line
// that addr2line finds for each, from the binary's debugging information.
function withLines(output) {
  return output.replace(/^(\S*\/quillmere)\(\+(0x[0-9a-f]+)\).*$/gm, (line, program, address) => {
    try {
      const where = execFileSync("addr2line", ["-f", "-C", "-i", "-p", "-e", program, address], { encoding: "utf8" });
      return `${line}  ${where.trim().replaceAll("\n", "; ")}`;
    } catch {
      return line;
    }
  });
}

// A small W3C WebDriver client: just the calls these tests need. Each request gives up after
// `timeoutMs` (the driver's own script timeout is 30 seconds), so a hung session fails its test
// instead of stalling the run.
export async function startWebDriver(env, { timeoutMs = 90000 } = {}) {
  endApplicationsOnExit();
  const port = await freePort();
  // The applications inherit the driver's standard error: its tail goes into the message of a
  // request that failed because an application ended (a crash would otherwise leave no trace).
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "ignore", "pipe"] });
  let lastOutput = "";
  driver.stderr.on("data", (chunk) => (lastOutput = (lastOutput + chunk).slice(-4000)));
  const base = `http://127.0.0.1:${port}`;
  const started = new Set(); // the applications of this driver's sessions
  await waitFor(async () => {
    try {
      return (await fetch(`${base}/status`)).ok;
    } catch {
      return false;
    }
  }, "WebKitWebDriver");

  async function request(method, url, body, limitMs = timeoutMs) {
    let response;
    try {
      response = await fetch(`${base}${url}`, {
        method,
        headers: { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(limitMs),
      });
    } catch (error) {
      if (error.name !== "TimeoutError") throw error;
      throw new Error(`WebDriver ${method} ${url}: no answer within ${limitMs} ms`);
    }
    const reply = await response.json();
    if (!response.ok) {
      let message = `WebDriver ${method} ${url}: ${JSON.stringify(reply.value)}`;
      // The driver answers "unknown error" without a message when the application went away, and
      // deletes the session when the page's process crashed.
      if (["unknown error", "invalid session id"].includes(reply.value?.error)) {
        const ended = [...started].filter((pid) => applications.has(pid) && !isRunning(pid));
        if (ended.length > 0) message += `\nthe application (process ${ended.join(", ")}) has ended`;
        message += `\nthe last output of the driver and its applications:\n${withLines(lastOutput)}`;
      }
      throw new Error(message);
    }
    return reply.value;
  }

  // The applications the driver started that this harness did not know yet.
  function newApplications(program) {
    const fresh = childProcesses(driver.pid, program).filter((pid) => !started.has(pid));
    for (const pid of fresh) {
      started.add(pid);
      applications.add(pid);
    }
    return fresh;
  }

  return {
    // What the driver and the applications it started last wrote to standard error.
    output: () => lastOutput,
    // `program` defaults to the build's quillmere (a benchmark passes another build).
    async newSession(args = [], { program = binary } = {}) {
      const capabilities = {
        alwaysMatch: { "webkitgtk:browserOptions": { binary: program, args: ["--automation", ...args] } },
      };
      const value = await request("POST", "/session", { capabilities }).catch(async (error) => {
        // A session that failed to start may still have started its application.
        await Promise.all(newApplications(program).map((pid) => endApplication(pid, 0)));
        throw error;
      });
      const [pid] = newApplications(program);
      const session = `/session/${value.sessionId}`;
      const self = {
        pid, // the application's process
        title: () => request("GET", `${session}/title`),
        execute: (script, args = []) => request("POST", `${session}/execute/sync`, { script, args }),
        executeAsync: (script, args = []) =>
          request("POST", `${session}/execute/async`, { script, args }),
        windowRect: () => request("GET", `${session}/window/rect`),
        setWindowRect: (rect) => request("POST", `${session}/window/rect`, rect),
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
          // A re-render may replace the element between finding and clicking it: find it again.
          for (let attempt = 1; ; attempt++) {
            const element = await self.find(selector);
            try {
              await request("POST", `${session}/element/${element}/click`, {});
              return;
            } catch (error) {
              if (attempt >= 3 || !String(error.message).includes("stale element reference")) throw error;
            }
          }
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
        // Ending the session closes the window, which ends the application; one that does not
        // end (or a close that hangs) is killed.
        async close({ timeoutMs: closeMs = 15000 } = {}) {
          const closed = await request("DELETE", session, undefined, closeMs).then(
            () => true,
            () => false,
          );
          if (pid) await endApplication(pid, closed ? 5000 : 0);
        },
      };
      return self;
    },
    async stop() {
      const running = [...started].filter(isRunning);
      await stopProcess(driver);
      // The driver does not always end what it started.
      await Promise.all(running.map((pid) => endApplication(pid, 3000)));
    },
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

// In a fresh window: adds the booted `server` as `user` (with its sudo password), creates the
// vault with `master`, trusts the host key on first contact and waits for the overview.
export async function connectBootedServer(session, server, user, master) {
  await session.click(".hero [data-action=server-new]");
  await session.type("#sf-name", "booted");
  await session.type("#sf-host", server.host);
  await session.type("#sf-port", String(server.port));
  await session.type("#sf-username", user);
  await session.type("#sf-password", server.password(user));
  await session.type("#sf-sudo", server.password(user));
  await session.click("[data-modal=server] button[type=submit]");
  await session.waitFor("return document.querySelector('.dialog-master') !== null", "the vault setup dialog");
  await session.type(".dialog-master [data-dialog-field=password]", master);
  await session.type(".dialog-master [data-dialog-field=confirm]", master);
  await session.click(".dialog-master button[type=submit]");
  await session.waitFor("return document.querySelector('[data-action=connect]') !== null", "the idle overview");
  await session.click("[data-action=connect]");
  await session.waitFor("return document.querySelector('.dialog-hostUnknown') !== null", "the first-contact dialog", 30000);
  await session.click(".dialog-hostUnknown button[type=submit]");
  await session.waitFor("return document.querySelectorAll('.overview .gauge').length === 3", "the overview", 30000);
}

export { waitFor };
