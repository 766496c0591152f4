// The page's pure rules, run in Node: how sizes and durations read, and how the server rail
// groups, orders, searches and follows bastion chains.
import { test } from "node:test";
import assert from "node:assert/strict";
import { formatSize, formatDuration } from "../../ui/js/format.js";
import { state } from "../../ui/js/state.js";
import {
  normalizeGroup,
  groupShortLabel,
  groupedServers,
  bastionChain,
  affectedProfiles,
  initials,
  profileForHop,
} from "../../ui/js/servers.js";

test("sizes: whole bytes and kilobytes, one decimal from megabytes up", () => {
  const cases = [
    [0, "0 B"],
    [-5, "0 B"],
    [Number.NaN, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "1 KB"],
    [1024 ** 2, "1.0 MB"],
    [1.5 * 1024 ** 3, "1.5 GB"],
    [3 * 1024 ** 4, "3.0 TB"],
    [2048 * 1024 ** 4, "2048.0 TB"],
  ];
  for (const [bytes, text] of cases) assert.equal(formatSize(bytes), text, `${bytes}`);
});

test("durations: days and hours, else hours and minutes, else minutes", () => {
  const cases = [
    [0, "0m"],
    [59, "0m"],
    [3599, "59m"],
    [3600, "1h 0m"],
    [86399, "23h 59m"],
    [86400, "1d 0h"],
    [90061, "1d 1h"],
  ];
  for (const [seconds, text] of cases) assert.equal(formatDuration(seconds), text, `${seconds}`);
});

test("group names are normalised and compared without case", () => {
  const cases = [
    [null, "Ungrouped"],
    ["", "Ungrouped"],
    ["  \u200B ", "Ungrouped"],
    ["  Web   servers ", "Web servers"],
    ["Pro\u200Bduction", "Production"],
    ["\uFF37\uFF45\uFF42", "Web"], // full-width letters
  ];
  for (const [name, normal] of cases) assert.equal(normalizeGroup(name), normal, JSON.stringify(name));
  assert.equal(groupShortLabel("Production"), "Prod...");
  assert.equal(groupShortLabel("Prod"), "Prod");
  assert.equal(groupShortLabel("日本語サーバ"), "日本語サ...");
});

function profile(name, extra = {}) {
  return {
    id: name,
    name,
    host: `${name}.example.net`,
    username: "ops",
    groupName: null,
    tags: [],
    notes: "",
    favorite: false,
    lastConnectedAt: null,
    jumpHostId: null,
    ...extra,
  };
}

test("the rail: groups by name, Ungrouped last; favourites, then last connected, then name", () => {
  state.placement = null;
  state.app.servers = [
    profile("zeta"),
    profile("alpha"),
    profile("db", { groupName: "data" }),
    profile("cache", { groupName: " Data " }),
    profile("recent", { lastConnectedAt: "2026-12-01T10:00:00+00:00" }),
    profile("older", { lastConnectedAt: "2026-11-01T10:00:00+00:00" }),
    profile("starred", { favorite: true }),
  ];
  const groups = groupedServers();
  assert.deepEqual(
    groups.map((group) => [group.name, group.servers.map((server) => server.name)]),
    [
      ["data", ["cache", "db"]],
      ["Ungrouped", ["starred", "recent", "older", "alpha", "zeta"]],
    ],
  );

  // A fresh copy sits right after its source, whatever the order says.
  state.app.servers.push(profile("alpha copy"));
  state.placement = { copyId: "alpha copy", sourceId: "zeta" };
  assert.deepEqual(
    groupedServers()[1].servers.map((server) => server.name),
    ["starred", "recent", "older", "alpha", "zeta", "alpha copy"],
  );
  state.placement = { copyId: "alpha copy", sourceId: "starred" };
  assert.deepEqual(
    groupedServers()[1].servers.map((server) => server.name),
    ["starred", "alpha copy", "recent", "older", "alpha", "zeta"],
  );
  state.placement = null;
});

test("search matches name, host, group, tags and notes without case", () => {
  state.app.servers = [
    profile("web", { tags: ["frontend"] }),
    profile("db", { groupName: "Storage", notes: "Primary PostgreSQL" }),
    profile("mail", { host: "smtp.example.org" }),
  ];
  const found = (query) => groupedServers(query).flatMap((group) => group.servers.map((server) => server.name));
  assert.deepEqual(found("FRONTEND"), ["web"]);
  assert.deepEqual(found("postgresql"), ["db"]);
  assert.deepEqual(found("storage"), ["db"]);
  assert.deepEqual(found("smtp"), ["mail"]);
  assert.deepEqual(found("  "), ["db", "mail", "web"], "a blank search shows everything");
  assert.deepEqual(found("nothing like it"), []);
});

test("bastion chains read outermost first; the profiles that reach one are its dependants", () => {
  state.app.servers = [
    profile("edge"),
    profile("inner", { jumpHostId: "edge" }),
    profile("deep", { jumpHostId: "inner" }),
    profile("other"),
    profile("loop-a", { jumpHostId: "loop-b" }),
    profile("loop-b", { jumpHostId: "loop-a" }),
  ];
  const byId = (id) => state.app.servers.find((server) => server.id === id);
  assert.deepEqual(bastionChain(byId("deep")).map((server) => server.name), ["edge", "inner"]);
  assert.deepEqual(bastionChain(byId("edge")), []);
  assert.deepEqual(bastionChain(byId("loop-a")).map((server) => server.name), ["loop-b"], "a loop ends");
  assert.deepEqual([...affectedProfiles("edge")].sort(), ["deep", "edge", "inner"]);
  assert.deepEqual([...affectedProfiles("other")], ["other"]);
});

test("a ProxyJump hop is the saved profile with its host, user and port", () => {
  const servers = [
    profile("wrong-user", { host: "jump.example", username: "root", port: 22 }),
    profile("wrong-port", { host: "jump.example", username: "ops", port: 2200 }),
    profile("jump", { host: "Jump.Example", username: "ops", port: 22 }),
  ];
  const hop = { spec: "ops@jump", name: "jump", host: "jump.example", username: "ops", port: 22 };
  assert.equal(profileForHop(servers, hop)?.id, "jump", "host names ignore letter case");
  assert.equal(profileForHop(servers, { ...hop, username: "OPS" }), null, "user names do not");
  assert.equal(profileForHop(servers, { ...hop, port: 2222 }), null);
});

test("initials take the first letters of two words, else the first two letters", () => {
  const cases = [
    ["web server", "WS"],
    ["db-primary", "DP"],
    ["alpha", "AL"],
    ["x", "X"],
  ];
  for (const [name, letters] of cases) assert.equal(initials(name), letters);
});
