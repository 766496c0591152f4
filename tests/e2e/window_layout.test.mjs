// The window as people first meet it, at 1280×800 with 100 profiles and eight workspace tabs:
// nothing cut to nothing or scrolling sideways, the rail and the tab strip one Tab stop each with
// arrow keys inside, and the server form showing its errors at the fields. Screenshots of both
// themes go to test-results/window/.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { isolatedEnv, ensureDisplay, startWebDriver, resultsDir } from "./harness.mjs";

let env;
let display;
let driver;
let session;

before(async () => {
  env = isolatedEnv(); // its home has no keys in ~/.ssh
  display = await ensureDisplay();
  driver = await startWebDriver({ ...env.env, DISPLAY: display.display });
  session = await driver.newSession();
  await session.setWindowRect({ width: 1280, height: 800 });
  await session.waitFor("return document.querySelector('#app')?.getAttribute('aria-busy') === 'false'", "the page");
  // 100 profiles in four groups (one without), with long names and addresses; then eight tabs.
  await session.executeAsync(`
    const done = arguments[0];
    import("./app.js").then(async ({ modules }) => {
      const { invoke } = modules["js/bridge.js"];
      const groups = ["Production web cluster", "Staging", "", "Databases"];
      for (let i = 0; i < 100; i++) {
        const n = String(i).padStart(3, "0");
        await invoke("save_server", { draft: { name: "web-frontend-" + n + "-europe-west-with-a-long-name",
          host: "host-" + n + ".internal.example-company.com", username: "deploy", port: 22,
          groupName: groups[i % 4] || null, favorite: i % 17 === 0, tags: [], notes: "" } });
      }
      await modules["js/workspace.js"].reloadState();
      const ids = modules["js/state.js"].state.app.servers.map((server) => server.id);
      for (let i = 0; i < 8; i++) modules["js/workspace.js"].newTab(ids[i * 7]);
      modules["js/scheduler.js"].renderNow();
      done();
    });`);
  await session.waitFor("return document.querySelectorAll('.tab').length === 8", "eight tabs");
});

after(async () => {
  await session?.close();
  await driver?.stop();
  await display?.stop();
  env?.cleanup();
});

const shot = (name) => session.screenshot(path.join(resultsDir, "window", `${name}.png`));

// What a person would call cut off or sideways-scrolling, measured in the page.
const measure = () =>
  session.execute(`
    const box = (node) => node.getBoundingClientRect();
    const rail = document.querySelector(".rail-list");
    const strip = document.querySelector(".tabs");
    const active = document.querySelector(".tab.active");
    const cut = (selector) => [...document.querySelectorAll(selector)]
      .filter((node) => node.scrollWidth > node.clientWidth + 1).map((node) => node.textContent.trim());
    return {
      railSideways: rail.scrollWidth - rail.clientWidth,
      railShifted: rail.scrollLeft,
      stripOverflowDown: strip.scrollHeight - strip.clientHeight,
      tabbarOverflowDown: document.querySelector(".tabbar").scrollHeight - document.querySelector(".tabbar").clientHeight,
      narrowestName: Math.min(...[...document.querySelectorAll(".tab-label")].map((node) => node.clientWidth)),
      activeTabInView: box(active).left >= box(strip).left - 1 && box(active).right <= box(strip).right + 1,
      pageSideways: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      cutNav: cut(".nav-label"),
      searchPlaceholderCut: (() => {
        const field = document.querySelector("#server-search");
        const style = getComputedStyle(field);
        const context = document.createElement("canvas").getContext("2d");
        context.font = style.font;
        const room = field.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return context.measureText(field.placeholder).width > room;
      })(),
      searchHintOverlaps: (() => {
        const field = document.querySelector("#server-search");
        return field.value !== "" && getComputedStyle(document.querySelector(".rail-search .shortcut")).display !== "none";
      })(),
    };`);

const focused = () =>
  session.execute(`const node = document.activeElement;
    return { className: node.className, serverId: node.dataset?.serverId ?? null, tabId: node.dataset?.tabId ?? null,
             inRail: Boolean(node.closest(".rail-list")), inStrip: Boolean(node.closest(".tabs")) };`);

const key = (...keys) =>
  session.perform([
    { type: "key", id: "keyboard", actions: keys.flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }]) },
  ]);
const TAB = "\uE004";
const DOWN = "\uE015";
const RIGHT = "\uE014";
const LEFT = "\uE012";
const END = "\uE010";

test("with 100 profiles and eight tabs nothing is cut to nothing or scrolls sideways, in both themes", async () => {
  for (const theme of ["light", "dark"]) {
    if (theme === "dark") await session.execute("document.querySelector('[data-action=theme]').click()");
    await shot(`layout-100-profiles-8-tabs-${theme}`);
    const figures = await measure();
    assert.equal(figures.railSideways, 0, "the rail never scrolls sideways");
    assert.equal(figures.pageSideways, 0);
    assert.equal(figures.stripOverflowDown, 0, "the tab strip has no stray vertical scroll");
    assert.ok(figures.narrowestName >= 60, `every tab shows its name (narrowest ${figures.narrowestName} px)`);
    assert.equal(figures.activeTabInView, true, "the current tab is in view");
    assert.deepEqual(figures.cutNav, [], "no navigation label is cut");
    assert.equal(figures.searchPlaceholderCut, false, "the search placeholder fits");
  }
  await session.execute("document.querySelector('[data-action=theme]').click()");

  // Selecting the first tab scrolls the strip back to it.
  await session.click(".tab:first-child .tab-label");
  assert.equal((await measure()).activeTabInView, true);
  // Typing in the search replaces the Ctrl K hint with the field's clear button.
  await session.type("#server-search", "web-frontend-0");
  assert.equal((await measure()).searchHintOverlaps, false);
  await session.type("#server-search", "");
});

test("the rail and the tab strip are one Tab stop each, with arrow keys inside", async () => {
  await session.execute("document.querySelector('#server-search').focus()");
  await key(TAB);
  const entry = await focused();
  assert.equal(entry.inRail, true, "Tab enters the rail");
  await key(DOWN);
  const next = await focused();
  assert.equal(next.inRail, true);
  assert.notEqual(next.serverId, entry.serverId, "Down moves to the next server");
  await key(RIGHT);
  assert.match((await focused()).className, /icon-button/, "Right reaches the entry's buttons");
  await key(LEFT);
  assert.equal((await focused()).serverId, next.serverId, "Left goes back to the entry");
  await key(END);
  const ids = await session.execute("return [...document.querySelectorAll('.server-entry')].map((node) => node.dataset.serverId)");
  assert.equal((await focused()).serverId, ids.at(-1), "End reaches the last of the 100");
  assert.equal((await measure()).railShifted, 0, "the rail is not left shifted");
  await key(TAB);
  assert.equal((await focused()).inRail, false, "one more Tab leaves the rail");

  await session.execute("document.querySelector('.tab.active .tab-label').focus()");
  const tab = await focused();
  await key(END);
  const last = await focused();
  assert.equal(last.inStrip, true);
  assert.notEqual(last.tabId, tab.tabId, "End moves to the last tab");
  await key(LEFT);
  const before = await focused();
  assert.equal(before.inStrip, true);
  assert.notEqual(before.tabId, last.tabId, "Left moves to the tab before");
  await key(TAB);
  assert.equal((await focused()).inStrip, false, "Tab leaves the strip");
});

test("the server form shows each error at its field and takes the user to the first", async () => {
  await session.click("[data-action=server-new]");
  await session.waitFor("return document.querySelector('#sf-name') !== null", "the server form");
  // No agent here: a new profile starts with a password.
  assert.equal(await session.execute("return document.querySelector('#sf-auth-password').checked"), true);
  await session.type("#sf-name", "web");
  await session.type("#sf-port", "70000");
  await session.click("[data-modal=server] button[type=submit]");
  await session.waitFor("return document.querySelector('#sf-host[aria-invalid=true]') !== null", "the errors");
  await shot("server-form-errors");
  const form = await session.execute(`return {
    focused: document.activeElement.id,
    invalid: [...document.querySelectorAll('[aria-invalid=true]')].map((node) => node.id),
    messages: [...document.querySelectorAll('.field-error')].map((node) => node.textContent) }`);
  assert.equal(form.focused, "sf-host", "the first failing field has the focus");
  assert.deepEqual(form.invalid, ["sf-host", "sf-port", "sf-username"]);
  assert.deepEqual(form.messages, ["Enter a host", "Port must be between 1 and 65535", "Enter a username"]);
  // Mending a field takes its message away.
  await session.type("#sf-host", "web.example.net");
  assert.equal(await session.execute("return document.querySelector('#sf-host').getAttribute('aria-invalid')"), null);

  // With no keys in ~/.ssh, a private key is named by its path.
  await session.click("#sf-auth-privateKey + span");
  await session.waitFor("return document.querySelector('#sf-key') !== null", "the key choice");
  assert.equal(await session.execute("return document.querySelector('#sf-key').selectedOptions[0].textContent"), "Another file…");
  assert.equal(await session.execute("return document.querySelector('#sf-key-path') !== null"), true);

  // With no agent running, choosing it says so at once.
  await session.click("#sf-auth-agent + span");
  await session.waitFor("return document.querySelector('[data-agent-status]') !== null", "the agent's status");
  assert.equal(
    await session.execute("return document.querySelector('[data-agent-status]').textContent"),
    "No SSH agent is running: start one or choose a key file",
  );
  await session.click("[data-action=modal-close]");
});
