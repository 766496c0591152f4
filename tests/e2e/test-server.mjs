// Real booted Debian 12 servers for the end-to-end tests: tests/servers/server.sh boots them under
// systemd-nspawn (root only). A test file shares one server:
//
//   before(async () => (server = await startTestServer("plain")));   // or "firewalld", "docker"
//   after(() => server?.stop());
//
// The server hands back host, port, clientKey (a key every login accepts), knownHosts (lines for a
// known_hosts file), name (its host name), users and password(user). restart() gives a clean
// server with the same address and keys. Servers stop on stop(), when this process gets SIGINT,
// SIGTERM or SIGHUP or exits, and, should it be killed outright, when their supervisor sees it gone.
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import path from "node:path";
import { root } from "./harness.mjs";

const script = path.join(root, "tests/servers/server.sh");
const supervisors = new Map();

function stopAllAtOnce() {
  for (const pid of supervisors.values()) {
    try {
      process.kill(pid, "SIGTERM");
    } catch {
      // already gone
    }
  }
}

let handlersInstalled = false;
function installHandlers() {
  if (handlersInstalled) return;
  handlersInstalled = true;
  process.on("exit", stopAllAtOnce);
  for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
    process.once(signal, () => {
      stopAllAtOnce();
      process.kill(process.pid, signal);
    });
  }
}

// Runs server.sh and resolves to its standard output; its progress lines go to our stderr.
function serverScript(...args) {
  return new Promise((resolve, reject) => {
    const child = spawn(script, args, { stdio: ["ignore", "pipe", "inherit"] });
    let output = "";
    child.stdout.on("data", (chunk) => (output += chunk));
    child.on("error", reject);
    child.on("exit", (code) =>
      code === 0 ? resolve(output) : reject(new Error(`server.sh ${args.join(" ")} failed (${code})`)),
    );
  });
}

// OpenSSH's "SHA256:…" fingerprint of a known_hosts line's key.
export function fingerprint(knownHostsLine) {
  const key = Buffer.from(knownHostsLine.split(" ")[2], "base64");
  return `SHA256:${createHash("sha256").update(key).digest("base64").replace(/=+$/, "")}`;
}

export async function startTestServer(profile) {
  installHandlers();
  const info = JSON.parse(await serverScript("start", profile, String(process.pid)));
  supervisors.set(info.name, info.supervisorPid);
  return {
    ...info,
    password(user) {
      const found = info.users.find((entry) => entry.name === user && entry.password !== null);
      if (!found) throw new Error(`no password login for ${user}`);
      return found.password;
    },
    restart: () => serverScript("restart", info.name),
    async stop() {
      await serverScript("stop", info.name);
      supervisors.delete(info.name);
    },
  };
}
