// The packages, cron and users views in the native window under Xvfb, driven through
// WebKitWebDriver, against a booted Debian 12 server: the pending upgrade of its local APT
// repository, "Upgrade all" asking first, a cron job added from a preset, and the protected
// accounts.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { isolatedEnv, ensureDisplay, startWebDriver, resultsDir, connectBootedServer } from "./harness.mjs";
import { startTestServer } from "./test-server.mjs";

const MASTER = "correct horse 1";
const USER = "qm-sudo-pw";
let env;
let display;
let driver;
let server;

before(async () => {
  env = isolatedEnv();
  server = await startTestServer("plain");
  display = await ensureDisplay();
  driver = await startWebDriver({ ...env.env, DISPLAY: display.display });
});

after(async () => {
  await driver?.stop();
  await display?.stop();
  await server?.stop();
  env?.cleanup();
});

const text = (session, selector) =>
  session.execute("return document.querySelector(arguments[0])?.textContent.trim() ?? null", [selector]);
const shot = (session, name) => session.screenshot(path.join(resultsDir, "window", `${name}.png`));

async function shotBothThemes(session, name) {
  await shot(session, `${name}-light`);
  await session.execute("document.querySelector('[data-action=theme]').click()");
  await shot(session, `${name}-dark`);
  await session.execute("document.querySelector('[data-action=theme]').click()");
}

// Adds the server with the password-sudo user (its password stored for sudo too), makes the
// vault, trusts the host key and waits for the overview.
async function connect(session) {
  await connectBootedServer(session, server, USER, MASTER);
}

async function openView(session, view, ready) {
  await session.click(`.nav-item[data-view=${view}]`);
  await session.waitFor(`return document.querySelector(${JSON.stringify(ready)}) !== null`, `the ${view} view`, 30000);
}

test("packages, cron jobs and users on a booted server", async () => {
  const session = await driver.newSession();
  try {
    await session.waitFor("return document.querySelector('#app')?.getAttribute('aria-busy') === 'false'", "the page to start");
    await connect(session);

    await openView(session, "packages", "tr[data-package=demo]");
    assert.match(await text(session, "tr[data-package=demo] td"), /demo\s*2\.0 available/);
    assert.match(await text(session, ".admin-summary"), /APT\s*1 pending upgrades/);
    await session.click("[data-action=packages-upgrade-all]");
    await session.waitFor("return document.querySelector('.dialog-confirm') !== null", "the confirmation");
    assert.equal(await text(session, ".dialog-confirm .dialog-title"), "Confirm package operation");
    assert.equal(await text(session, ".dialog-confirm .dialog-text"), "Install every pending upgrade?");
    await shotBothThemes(session, "packages-confirm");
    await session.click(".dialog-confirm [data-action=dialog-cancel]");
    await session.waitFor("return document.querySelector('.dialog-confirm') === null", "the confirmation to close");
    assert.match(await text(session, "tr[data-package=demo] td"), /2\.0 available/, "nothing was upgraded");
    await session.click("tr[data-package=demo] [data-action=package-details]");
    await session.waitFor("return document.querySelector('[data-package-details] pre') !== null", "the details");
    assert.match(await text(session, "[data-package-details] pre"), /^Package: demo/);
    await shotBothThemes(session, "packages");

    await openView(session, "cron", ".data-table, .empty-note");
    await session.click("[data-action=cron-add]");
    await session.click("[data-action=cron-preset][data-schedule='*/5 * * * *']");
    await session.type("[data-cron-form] [name=command]", "/bin/true");
    await shotBothThemes(session, "cron-form");
    await session.click("[data-cron-form] button[type=submit]");
    await session.waitFor(
      "return [...document.querySelectorAll('tr[data-job]')].some((row) => row.textContent.includes('At a regular minute interval'))",
      "the new job",
      30000,
    );
    await shotBothThemes(session, "cron");

    await openView(session, "accounts", "tr[data-user=root]");
    // Lock, or Unlock for an account locked already (Debian's root has no password).
    const disabled = (user, selector) =>
      session.execute(
        "return document.querySelector(`tr[data-user='${arguments[0]}']`)?.querySelector(arguments[1])?.disabled ?? null",
        [user, selector],
      );
    const lock = "[data-action=user-lock], [data-action=user-unlock]";
    for (const user of ["root", USER]) {
      assert.equal(await disabled(user, lock), true, `lock ${user}`);
      assert.equal(await disabled(user, "[data-action=user-delete]"), true, `delete ${user}`);
    }
    assert.equal(await disabled("qm-nosudo", lock), false);
    assert.equal(await disabled("qm-nosudo", "[data-action=user-delete]"), false);
    await shotBothThemes(session, "accounts");
  } catch (error) {
    await shot(session, "failed-admin-views").catch(() => {});
    throw error;
  } finally {
    await session.close();
  }
});
