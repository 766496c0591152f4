// Filling the server form from ~/.ssh/config in the real window: an entry whose values come from
// Include, `Host *` and ProxyJump (as OpenSSH resolves them) fills the form, offers to add its
// jump host as a bastion profile, and the saved server connects through it. A second entry that
// jumps through the same host then finds that profile by itself.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { ensureDisplay, isolatedEnv, resultsDir, startTestSshd, startWebDriver } from "./harness.mjs";

function chooseConfigEntry(session, alias) {
  return session.execute(`const select = document.querySelector('#sf-config');
    select.value = ${JSON.stringify(alias)};
    select.dispatchEvent(new Event('change', { bubbles: true }));`);
}

test("a ~/.ssh/config entry with a ProxyJump becomes a server behind its bastion", async () => {
  const env = isolatedEnv();
  const sshd = await startTestSshd();
  let display;
  let driver;
  let session;
  try {
    // The jump host is 127.0.0.1, the target "localhost" as the jump host resolves it: the same
    // test server under two names.
    const ssh = path.join(env.home, ".ssh");
    mkdirSync(path.join(ssh, "config.d"), { recursive: true });
    const key = sshd.knownHostsLine.slice(sshd.knownHostsLine.indexOf(" "));
    writeFileSync(path.join(ssh, "known_hosts"), `[127.0.0.1]:${sshd.port}${key}\n[localhost]:${sshd.port}${key}\n`);
    writeFileSync(path.join(ssh, "config"), [
      "Include config.d/*",
      "Host target",
      "  HostName localhost",
      "  ProxyJump jumpbox",
      "Host sibling",
      "  HostName localhost",
      "  User nobody-here",
      "  ProxyJump jumpbox",
      "Host *",
      "  User root",
      `  Port ${sshd.port}`,
      `  IdentityFile ${sshd.clientKey}`,
      "",
    ].join("\n"));
    writeFileSync(path.join(ssh, "config.d", "jump"), "Host jumpbox\n  HostName 127.0.0.1\n");

    display = await ensureDisplay();
    driver = await startWebDriver({ ...env.env, DISPLAY: display.display });
    session = await driver.newSession();
    await session.waitFor("return document.querySelector('#app')?.getAttribute('aria-busy') === 'false'", "the page", 60000);

    await session.click(".hero [data-action=server-new]");
    await session.waitFor("return document.querySelector('#sf-config') !== null", "the config chooser");
    await chooseConfigEntry(session, "target");
    await session.waitFor("return document.querySelector('[data-jump-hint]') !== null", "the ProxyJump hint");
    const filled = await session.execute(`return {
      host: document.querySelector('#sf-host').value,
      port: document.querySelector('#sf-port').value,
      user: document.querySelector('#sf-username').value,
      key: document.querySelector('#sf-auth-privateKey').checked,
      hint: document.querySelector('[data-jump-hint]').textContent.replace(/\\s+/g, ' ').trim(),
      bastion: document.querySelector('#sf-bastion').value }`);
    await session.screenshot(path.join(resultsDir, "window", "server-form-proxyjump.png"));
    assert.deepEqual(filled, {
      host: "localhost",
      port: String(sshd.port),
      user: "root",
      key: true,
      hint: "target jumps through jumpbox, and no saved server stands for jumpbox. Add jumpbox as a bastion",
      bastion: "",
    });

    await session.click("[data-action=server-form-add-bastions]");
    await session.waitFor(
      "const select = document.querySelector('#sf-bastion'); return select?.value && select.selectedOptions[0].textContent.trim() === 'jumpbox'",
      "the new bastion chosen",
    );
    assert.match(await session.execute("return document.querySelector('[data-jump-hint]').textContent"), /jumpbox stands for jumpbox/);
    await session.click("[data-modal=server] button[type=submit]");
    await session.waitFor("return document.querySelector('[data-action=connect]') !== null", "the idle overview");
    assert.match(await session.execute("return document.querySelector('.route')?.textContent ?? ''"), /routes through jumpbox/);
    await session.click("[data-action=connect]");
    await session.waitFor("return document.querySelector('.tab.active .status-dot.online') !== null", "the online dot", 60000);

    // The bastion profile is there now: the next entry that jumps through it picks it itself.
    const saved = await session.execute("return document.querySelectorAll('.server-entry').length");
    assert.equal(saved, 2);
    await session.click(".rail-footer [data-action=server-new]");
    await session.waitFor("return document.querySelector('#sf-config') !== null", "the config chooser");
    await chooseConfigEntry(session, "sibling");
    await session.waitFor("return document.querySelector('[data-jump-hint]') !== null", "the ProxyJump hint");
    const again = await session.execute(`const select = document.querySelector('#sf-bastion');
      return { bastion: select.selectedOptions[0].textContent.trim(), user: document.querySelector('#sf-username').value,
        offer: document.querySelector('[data-action=server-form-add-bastions]') !== null }`);
    assert.deepEqual(again, { bastion: "jumpbox", user: "nobody-here", offer: false });
  } finally {
    await session?.close().catch(() => {});
    await driver?.stop();
    await display?.stop();
    await sshd.stop();
    env.cleanup();
  }
});
