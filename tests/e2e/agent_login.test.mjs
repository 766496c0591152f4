// Logging in through the user's ssh-agent from the real window: the server form chooses the agent
// when it holds keys, and the saved server connects with the agent's key (no secret is stored).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { ensureDisplay, isolatedEnv, startTestSshd, startWebDriver } from "./harness.mjs";

test("a new server logs in through the SSH agent when the agent holds keys", async () => {
  const env = isolatedEnv();
  const sshd = await startTestSshd();
  const socket = path.join(env.home, "agent.sock");
  const started = execFileSync("ssh-agent", ["-s", "-a", socket]).toString();
  const agentPid = Number(/SSH_AGENT_PID=(\d+)/.exec(started)[1]);
  let display;
  let driver;
  let session;
  try {
    execFileSync("ssh-add", ["-q", sshd.clientKey], { env: { ...process.env, SSH_AUTH_SOCK: socket }, stdio: "ignore" });
    mkdirSync(path.join(env.home, ".ssh"), { recursive: true });
    writeFileSync(path.join(env.home, ".ssh/known_hosts"), `${sshd.knownHostsLine}\n`);
    display = await ensureDisplay();
    driver = await startWebDriver({ ...env.env, DISPLAY: display.display, SSH_AUTH_SOCK: socket });
    session = await driver.newSession();
    await session.waitFor("return document.querySelector('#app')?.getAttribute('aria-busy') === 'false'", "the page", 60000);

    await session.click(".hero [data-action=server-new]");
    await session.waitFor("return document.querySelector('#sf-name') !== null", "the server form");
    const form = await session.execute(`return {
      agent: document.querySelector('#sf-auth-agent').checked,
      status: document.querySelector('[data-agent-status]')?.textContent,
      secretFields: document.querySelectorAll('#sf-password, #sf-passphrase').length }`);
    assert.deepEqual(form, { agent: true, status: "The agent's key is offered to the server.", secretFields: 0 });

    await session.type("#sf-name", "through the agent");
    await session.type("#sf-host", sshd.host);
    await session.type("#sf-port", String(sshd.port));
    await session.type("#sf-username", "root");
    await session.click("[data-modal=server] button[type=submit]");
    // Nothing secret to keep: no master password is asked for.
    await session.waitFor("return document.querySelector('[data-action=connect]') !== null", "the idle overview");
    assert.equal(await session.execute("return document.querySelector('.dialog-master')"), null);
    await session.click("[data-action=connect]");
    await session.waitFor("return document.querySelector('.tab.active .status-dot.online') !== null", "the online dot", 60000);
  } finally {
    await session?.close().catch(() => {});
    await driver?.stop();
    await display?.stop();
    process.kill(agentPid);
    await sshd.stop();
    env.cleanup();
  }
});
