// The fleet page's pure rules, run in Node: the figures of a tile from get_dashboard's cards, the
// worst-first order, what a failure says, and which servers a scope holds.
import { test } from "node:test";
import assert from "node:assert/strict";
import { dashboardOf } from "../../ui/js/state.js";
import { fleetScopes, chosenScope, tileFigures, worstFigure, tileFailure, sortTiles } from "../../ui/js/fleet-rules.js";

// get_dashboard's cards as the backend sends them, with the storage card's disks given.
function cards(disks, { cpu = 12.5, memory = 40, loads = [0.5, 0.25, 0.125], uptime = 90061 } = {}) {
  return [
    { kind: "profile", summary: { hostname: "web-1" } },
    { kind: "cpu", cpuPercent: cpu, cpuCores: 2, cpuModel: "Test CPU" },
    { kind: "memory", memory: { usedBytes: 4, freeBytes: 6, totalBytes: 10, percent: memory }, swap: { usedBytes: 0, totalBytes: 0, percent: 0 } },
    { kind: "storage", disks },
    { kind: "uptime", uptimeSeconds: uptime, loadAverages: loads },
    { kind: "network", interfaces: [] },
  ];
}
const disk = (mount, percent) => ({ mount, filesystem: "/dev/sda1", usedBytes: 1, availableBytes: 1, totalBytes: 2, percent });

test("a tile's figures come from the cards; the system disk is /, else the first disk listed", () => {
  const cases = [
    ["the root file system, wherever df lists it", [disk("/dev", 0), disk("/", 81.5), disk("/boot", 97)], { mount: "/", percent: 81.5 }],
    ["no / mount: the first disk", [disk("/srv", 33), disk("/data", 99)], { mount: "/srv", percent: 33 }],
    ["no disk at all", [], null],
  ];
  for (const [name, disks, expected] of cases) {
    const figures = tileFigures(dashboardOf(cards(disks)).cards);
    assert.deepEqual(figures, { cpu: 12.5, memory: 40, disk: expected, load: [0.5, 0.25, 0.125], uptimeSeconds: 90061 }, name);
  }
  // A server that reported less: what is missing stays null, and nothing throws.
  const sparse = tileFigures(dashboardOf([{ kind: "cpu", cpuPercent: "n/a" }, { kind: "uptime", loadAverages: [] }]).cards);
  assert.deepEqual(sparse, { cpu: null, memory: null, disk: null, load: null, uptimeSeconds: null });
});

test("the worst figure is the highest of CPU, memory and system disk, ignoring what is missing", () => {
  const cases = [
    [{ cpu: 10, memory: 20, disk: { mount: "/", percent: 95 } }, 95],
    [{ cpu: 99.5, memory: 20, disk: null }, 99.5],
    [{ cpu: null, memory: 61, disk: { mount: "/", percent: null } }, 61],
    [{ cpu: 0, memory: null, disk: null }, 0],
    [{ cpu: null, memory: null, disk: null }, null],
  ];
  for (const [figures, worst] of cases) assert.equal(worstFigure(figures), worst, JSON.stringify(figures));
});

test("worst first: failures, then figures from the worst down, then no figures, then not answered; ties by name", () => {
  const online = (percent) => ({ figures: { cpu: percent, memory: 5, disk: null } });
  const failed = { failure: { kind: "failed", message: "Could not reach" } };
  const tiles = [
    ["delta", online(50)],
    ["Bravo", null],
    ["alpha", online(50)],
    ["echo", failed],
    ["charlie", online(97)],
    ["foxtrot", { figures: { cpu: null, memory: null, disk: null } }],
    ["Golf", { failure: { kind: "locked", message: "Locked" } }],
    ["hotel", online(3)],
    ["india", null],
  ].map(([name, result]) => ({ server: { name }, result }));
  const order = (sort) => sortTiles(tiles, sort).map((tile) => tile.server.name);
  assert.deepEqual(order("worst"), ["echo", "Golf", "charlie", "alpha", "delta", "hotel", "foxtrot", "Bravo", "india"]);
  assert.deepEqual(order("name"), ["alpha", "Bravo", "charlie", "delta", "echo", "foxtrot", "Golf", "hotel", "india"]);
  assert.equal(tiles[0].server.name, "delta", "the tiles given are left in their order");
});

test("a failure says what to do: unlock the vault, review the host key, or the error's own sentence", () => {
  const cases = [
    [
      { kind: "masterPasswordRequired", message: "Unlock the credential vault to continue." },
      { kind: "locked", mode: "unlock", message: "The saved credentials are locked: unlock the vault to connect." },
    ],
    [{ kind: "masterPasswordSetupRequired", message: "" }, { kind: "locked", mode: "setup" }],
    [{ kind: "hostKeyUnknown", host: "h", fingerprint: "SHA256:x" }, { kind: "hostKey", message: "Its host key is not trusted yet: open the server to review it." }],
    [{ kind: "hostKeyMismatch", host: "h" }, { kind: "hostKey", message: "Its host key has changed: open the server to review it." }],
    [{ kind: "message", message: "Could not reach 127.0.0.1:1: Connection refused" }, { kind: "failed", message: "Could not reach 127.0.0.1:1: Connection refused" }],
    ["The server did not answer within 20 seconds.", { kind: "failed", message: "The server did not answer within 20 seconds." }],
  ];
  for (const [error, expected] of cases) {
    const failure = tileFailure(error);
    for (const [key, value] of Object.entries(expected)) assert.equal(failure[key], value, `${JSON.stringify(error)}: ${key}`);
  }
});

test("scopes: favourites first when there are any, every server, and each group when there are several", () => {
  const server = (name, groupName, favorite = false) => ({ id: name, name, groupName, favorite });
  const web = [server("web-1", "Web", true), server("web-2", "Web")];
  const db = [server("db-1", "Databases")];
  const groups = [{ name: "Databases", servers: db }, { name: "Web", servers: web }];
  const all = [...web, ...db];
  const scopes = fleetScopes(all, groups);
  assert.deepEqual(
    scopes.map((scope) => [scope.id, scope.label, scope.servers.map((each) => each.id)]),
    [
      ["favourites", "Favourites", ["web-1"]],
      ["all", "All servers", ["web-1", "web-2", "db-1"]],
      ["group:databases", "Databases", ["db-1"]],
      ["group:web", "Web", ["web-1", "web-2"]],
    ],
  );
  assert.equal(chosenScope(scopes, null).id, "favourites", "the favourites by default");
  assert.equal(chosenScope(scopes, "group:web").id, "group:web");
  assert.equal(chosenScope(scopes, "group:gone").id, "favourites", "a group that went away falls back to the default");

  const plain = all.map((each) => ({ ...each, favorite: false }));
  const onlyOneGroup = fleetScopes(plain, [{ name: "Ungrouped", servers: plain }]);
  assert.deepEqual(onlyOneGroup.map((scope) => scope.id), ["all"], "no favourites and one group: every server, once");
  assert.equal(chosenScope(onlyOneGroup, "favourites").id, "all");
});
