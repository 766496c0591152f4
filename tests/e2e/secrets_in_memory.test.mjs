// After reset_credentials no copy of the master password or of a server's secrets is left in the
// application's memory, whichever front end carried them there. The secrets are random marks,
// found by reading the process's memory the way a core dump would.
//
// In the window, WebKit itself keeps what the page posted (the message as it crossed from the web
// process, and its JavaScript string) in memory of its own that Quillmere cannot clear. The test
// holds the window to what its bridge handles: the main thread's heap and stack.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import {
  binary,
  ensureDisplay,
  isolatedEnv,
  serverDraft,
  startServe,
  startWebDriver,
} from "./harness.mjs";
import { findInMemory } from "./memory.mjs";

// The secrets, derived from a seed, so the page can make the same ones without the test handing
// them over (which would leave copies in the window's process that the page never sent).
function secretsFrom(seed) {
  const mark = (kind) => `canary-${createHash("sha256").update(`${seed}:${kind}`).digest("hex").slice(0, 32)}`;
  return { master: mark("master"), password: mark("password"), sudo: mark("sudo") };
}

// The commands that carry secrets, in an order that leaves every one of them behind the vault
// once, then resets it. `invoke` is the front end's; it runs in Node or in the page.
const sequence = async (invoke, secret, draft) => {
  const changed = `${secret.master}-changed`;
  await invoke("unlock_credentials", { masterPassword: secret.master });
  const saved = await invoke("save_server", {
    draft: { ...draft, password: secret.password, sudoPassword: secret.sudo },
  });
  await invoke("change_master_password", { currentPassword: secret.master, newPassword: changed });
  await invoke("unlock_credentials", { masterPassword: changed });
  await invoke("get_state", {});
  await invoke("delete_server", { serverId: saved.server.id });
  await invoke("reset_credentials", { masterPassword: changed });
};

// Asserts that no secret is left in the memory of `pid` that `where` accepts; answers the
// number of copies found anywhere.
function assertNoneLeft(pid, secret, where = () => true) {
  const found = findInMemory(pid, Object.values(secret));
  const kept = found.map((hits) => hits.filter((hit) => where(hit.mapping)));
  const report = Object.keys(secret)
    .map((name, index) => `${name}: ${kept[index].map((hit) => `${hit.mapping} ${JSON.stringify(hit.context)}`).join(" ")}`)
    .join("\n");
  assert.deepEqual(
    kept.map((hits) => hits.length),
    [0, 0, 0],
    report,
  );
  return found.map((hits) => hits.length);
}

test("browser mode: no secret is left in memory after reset_credentials", async () => {
  const env = isolatedEnv();
  const serve = await startServe(env.env);
  try {
    const secret = secretsFrom(randomBytes(16).toString("hex"));
    const invoke = async (command, args) => {
      const reply = await serve.invoke(command, args);
      assert.equal(reply.status, 200, `${command}: ${JSON.stringify(reply.body)}`);
      // While the vault is open it holds the secrets: the search finds what is there.
      if (command === "get_state") {
        assert.ok(findInMemory(serve.pid, [secret.sudo])[0].length > 0, "the open vault's secrets are seen");
      }
      return reply.body;
    };
    await sequence(invoke, secret, serverDraft("web"));
    assertNoneLeft(serve.pid, secret);
  } finally {
    await serve.stop();
    env.cleanup();
  }
});

// The window's own process, which WebKitWebDriver started for the session.
function windowProcess(home) {
  const pid = readdirSync("/proc").find((entry) => {
    try {
      return (
        readFileSync(`/proc/${entry}/cmdline`, "utf8").startsWith(`${binary}\0`) &&
        readFileSync(`/proc/${entry}/environ`, "utf8").split("\0").includes(`HOME=${home}`)
      );
    } catch {
      return false;
    }
  });
  assert.ok(pid, "the window's process");
  return Number(pid);
}

test("window: no secret is left where the bridge handled it after reset_credentials", async (t) => {
  const env = isolatedEnv();
  const display = await ensureDisplay();
  const driver = await startWebDriver({ ...env.env, DISPLAY: display.display });
  const session = await driver.newSession();
  try {
    await session.waitFor("return document.querySelector('#app')?.getAttribute('aria-busy') === 'false'", "the page to start");
    const seed = randomBytes(16).toString("hex");
    // The page derives the same secrets and sends them through the window's bridge, as the
    // vault dialogs and the server form do.
    const outcome = await session.executeAsync(
      `const [seed, draft, done] = arguments;
       const sequence = ${sequence.toString()};
       const mark = async (kind) => {
         const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(seed + ":" + kind));
         return "canary-" + [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("").slice(0, 32);
       };
       (async () => {
         const { invoke } = (await import("./app.js")).modules["js/bridge.js"];
         const secret = { master: await mark("master"), password: await mark("password"), sudo: await mark("sudo") };
         await sequence(invoke, secret, draft);
         return "done";
       })().then(done, (error) => done(JSON.stringify(error)));`,
      [seed, serverDraft("web")],
    );
    assert.equal(outcome, "done");
    const mainThread = (mapping) => mapping === "[heap]" || mapping === "[stack]";
    const everywhere = assertNoneLeft(windowProcess(env.home), secretsFrom(seed), mainThread);
    t.diagnostic(`copies WebKit keeps (master, password, sudo): ${everywhere.join(", ")}`);
  } finally {
    await session.close();
    await driver.stop();
    await display.stop();
    env.cleanup();
  }
});
