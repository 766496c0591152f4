// The fleet page's pure rules: which servers a scope holds, the figures a tile shows from a
// get_dashboard result, what a failed load tells the user, and the order of the tiles.
import { systemDisk } from "./disk-mounts.js";
import { errorText } from "./errors.js";

// The scopes to choose from: the favourites (when there are any), every server, and each group
// (when there is more than one). `groups` are the rail's ({name, servers}, in the rail's order).
export function fleetScopes(servers, groups) {
  const favourites = servers.filter((server) => server.favorite);
  const scopes = [];
  if (favourites.length) scopes.push({ id: "favourites", label: "Favourites", servers: favourites });
  scopes.push({ id: "all", label: "All servers", servers });
  if (groups.length > 1) {
    for (const group of groups) scopes.push({ id: `group:${group.name.toLowerCase()}`, label: group.name, servers: group.servers });
  }
  return scopes;
}

// The scope with the id the user chose, else the first one: the favourites when there are any,
// else every server. A group that no longer exists falls back the same way.
export function chosenScope(scopes, wanted) {
  return scopes.find((scope) => scope.id === wanted) ?? scopes[0];
}

const figure = (value) => {
  const number = Number(value);
  return value === null || value === undefined || !Number.isFinite(number) ? null : number;
};

// What a tile shows from the cards of get_dashboard (by kind, as dashboardOf keeps them); a figure
// the server did not report is null.
export function tileFigures(cards) {
  const disk = systemDisk(cards?.storage?.disks);
  const loads = cards?.uptime?.loadAverages;
  return {
    cpu: figure(cards?.cpu?.cpuPercent),
    memory: figure(cards?.memory?.memory?.percent),
    disk: disk ? { mount: disk.mount, percent: figure(disk.percent) } : null,
    load: Array.isArray(loads) && loads.length ? loads.map(figure) : null,
    uptimeSeconds: figure(cards?.uptime?.uptimeSeconds),
  };
}

// The highest of CPU, memory and system-disk use, in percent; null when none was reported.
export function worstFigure(figures) {
  const known = [figures.cpu, figures.memory, figures.disk?.percent].filter((value) => value !== null && value !== undefined);
  return known.length ? Math.max(...known) : null;
}

// A failed load as the tile shows it: `kind` is "locked" (the vault must be unlocked first),
// "hostKey" (the key must be reviewed, which opening the server offers) or "failed".
export function tileFailure(error) {
  switch (error?.kind) {
    case "masterPasswordRequired":
    case "masterPasswordSetupRequired":
      return {
        kind: "locked",
        mode: error.kind === "masterPasswordSetupRequired" ? "setup" : "unlock",
        message: "The saved credentials are locked: unlock the vault to connect.",
      };
    case "hostKeyUnknown":
      return { kind: "hostKey", message: "Its host key is not trusted yet: open the server to review it." };
    case "hostKeyMismatch":
      return { kind: "hostKey", message: "Its host key has changed: open the server to review it." };
    default:
      return { kind: "failed", message: errorText(error) };
  }
}

const byName = (a, b) => a.server.name.localeCompare(b.server.name, undefined, { sensitivity: "base" });

// Worst first: failed tiles, then tiles with figures from the highest worst figure down, then
// servers that answered without figures, then tiles that never answered yet; ties by name. A tile
// ranks by its last answer while it loads again, so a refresh does not reshuffle the grid.
// `tiles` are {server, result}, `result` null or {figures} or {failure}.
function rank(tile) {
  if (!tile.result) return [3, 0];
  if (tile.result.failure) return [0, 0];
  const worst = worstFigure(tile.result.figures);
  return worst === null ? [2, 0] : [1, -worst];
}

export function sortTiles(tiles, sort) {
  const sorted = [...tiles];
  if (sort === "name") return sorted.sort(byName);
  const ranks = new Map(tiles.map((tile) => [tile, rank(tile)]));
  return sorted.sort((a, b) => {
    const [x, y] = [ranks.get(a), ranks.get(b)];
    return x[0] - y[0] || x[1] - y[1] || byName(a, b);
  });
}
