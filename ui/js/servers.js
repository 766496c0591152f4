// Server profiles as the rail and the forms see them: search, groups, order, bastion chains.
import { state, serverById } from "./state.js";

const zeroWidth = /[\u200B-\u200D\u2060\uFEFF]/g;

export function normalizeGroup(name) {
  const text = String(name ?? "")
    .normalize("NFKC")
    .replace(zeroWidth, "")
    .replace(/\s+/g, " ")
    .trim();
  return text || "Ungrouped";
}

export function groupShortLabel(group) {
  const characters = [...group];
  return characters.length > 4 ? `${characters.slice(0, 4).join("")}...` : group;
}

function matchesSearch(server, query) {
  const needle = query.trim().toLowerCase();
  if (!needle) return true;
  const haystack = [server.name, server.host, server.groupName ?? "", ...(server.tags ?? []), server.notes ?? ""]
    .join(" ")
    .toLowerCase();
  return haystack.includes(needle);
}

function compareServers(a, b) {
  if (a.favorite !== b.favorite) return a.favorite ? -1 : 1;
  const aTime = a.lastConnectedAt ? Date.parse(a.lastConnectedAt) : -Infinity;
  const bTime = b.lastConnectedAt ? Date.parse(b.lastConnectedAt) : -Infinity;
  if (aTime !== bTime) return bTime - aTime;
  return a.name.localeCompare(b.name, undefined, { sensitivity: "base" });
}

// Groups in name order ("Ungrouped" last), each with its servers in rail order.
export function groupedServers(query = "") {
  const groups = new Map();
  for (const server of state.app.servers) {
    if (!matchesSearch(server, query)) continue;
    const name = normalizeGroup(server.groupName);
    const key = name.toLowerCase();
    if (!groups.has(key)) groups.set(key, { name, servers: [] });
    groups.get(key).servers.push(server);
  }
  const placement = state.placement;
  for (const group of groups.values()) {
    group.servers.sort(compareServers);
    if (!placement) continue;
    const copy = group.servers.findIndex((server) => server.id === placement.copyId);
    if (copy < 0 || !group.servers.some((server) => server.id === placement.sourceId)) continue;
    const [moved] = group.servers.splice(copy, 1);
    group.servers.splice(group.servers.findIndex((server) => server.id === placement.sourceId) + 1, 0, moved);
  }
  return [...groups.values()].sort((a, b) => {
    if (a.name === "Ungrouped" || b.name === "Ungrouped") return a.name === "Ungrouped" ? 1 : -1;
    return a.name.localeCompare(b.name, undefined, { sensitivity: "base" });
  });
}

export function initials(name) {
  const words = String(name).trim().split(/[\s._-]+/).filter(Boolean);
  const letters = words.length > 1 ? words[0][0] + words[1][0] : [...(words[0] ?? "?")].slice(0, 2).join("");
  return letters.toUpperCase();
}

// The bastions a profile connects through, outermost first.
export function bastionChain(server) {
  const chain = [];
  const seen = new Set([server.id]);
  let next = server.jumpHostId ? serverById(server.jumpHostId) : null;
  while (next && !seen.has(next.id)) {
    chain.unshift(next);
    seen.add(next.id);
    next = next.jumpHostId ? serverById(next.jumpHostId) : null;
  }
  return chain;
}

// The profile and every profile that reaches it through its own bastion chain.
export function affectedProfiles(serverId) {
  const affected = new Set([serverId]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const server of state.app.servers) {
      if (!affected.has(server.id) && server.jumpHostId && affected.has(server.jumpHostId)) {
        affected.add(server.id);
        grew = true;
      }
    }
  }
  return affected;
}

// Profiles that name this one directly as their bastion.
export function directDependants(serverId) {
  return state.app.servers.filter((server) => server.jumpHostId === serverId);
}

// The saved profile that stands for a ProxyJump hop of ~/.ssh/config: the same host (letter case
// aside), user and port.
export function profileForHop(servers, hop) {
  const host = hop.host.toLowerCase();
  return servers.find((server) => server.host.toLowerCase() === host && server.username === hop.username && server.port === hop.port) ?? null;
}
