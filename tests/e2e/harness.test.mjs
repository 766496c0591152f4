// The test harness itself: whatever happens to a WebDriver session, the application it started
// does not outlive it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { isolatedEnv, ensureDisplay, startWebDriver } from "./harness.mjs";

let env;
let display;

before(async () => {
  env = isolatedEnv();
  display = await ensureDisplay();
});

after(async () => {
  await display?.stop();
  env?.cleanup();
});

function running(pid) {
  try {
    return !/^\S+ \(.*\) Z /s.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
}

async function startedSession() {
  const driver = await startWebDriver({ ...env.env, DISPLAY: display.display });
  const session = await driver.newSession();
  await session.waitFor("return document.querySelector('#app')?.getAttribute('aria-busy') === 'false'", "the page to start");
  assert.ok(session.pid && running(session.pid), "the application runs");
  return { driver, session };
}

test("stopping the driver ends the application of an open session", async () => {
  const { driver, session } = await startedSession();
  await driver.stop();
  assert.equal(running(session.pid), false);
});

test("a session whose close hangs still ends its application", async () => {
  const { driver, session } = await startedSession();
  try {
    // A stopped application cannot answer the driver, so deleting the session hangs.
    process.kill(session.pid, "SIGSTOP");
    const started = Date.now();
    await session.close({ timeoutMs: 2000 });
    assert.equal(running(session.pid), false);
    assert.ok(Date.now() - started < 15000, "close gave up on the hung session");
  } finally {
    await driver.stop();
  }
});
