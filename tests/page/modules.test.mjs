// How the page's modules depend on each other: no import cycle. Modules mark changes through
// scheduler.js instead of importing the renderer, and views reach the shell's loader through the
// view registry; a module that imports render.js or views/index.js again would close a loop.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";

const pageDir = path.resolve(import.meta.dirname, "../../ui/js");

function imports(file) {
  const text = readFileSync(file, "utf8");
  return [...text.matchAll(/^\s*(?:import|export)\s(?:[^;]*?\sfrom\s+)?"(\.[^"]+)"/gms)].map((match) =>
    path.resolve(path.dirname(file), match[1]),
  );
}

function modules() {
  return readdirSync(pageDir, { recursive: true })
    .filter((name) => name.endsWith(".js"))
    .map((name) => path.join(pageDir, name));
}

// The first import path that leads from a module back to itself, or null.
function findCycle(graph) {
  const done = new Set();
  const visit = (module, trail) => {
    if (trail.includes(module)) return [...trail.slice(trail.indexOf(module)), module];
    if (done.has(module)) return null;
    for (const next of graph.get(module) ?? []) {
      const cycle = visit(next, [...trail, module]);
      if (cycle) return cycle;
    }
    done.add(module);
    return null;
  };
  for (const module of graph.keys()) {
    const cycle = visit(module, []);
    if (cycle) return cycle.map((file) => path.relative(pageDir, file));
  }
  return null;
}

test("the page's modules import each other without a cycle", () => {
  const graph = new Map(modules().map((file) => [file, imports(file)]));
  assert.ok(graph.size > 10, "the page's modules were found");
  for (const [file, targets] of graph) {
    for (const target of targets) assert.ok(graph.has(target), `${path.relative(pageDir, file)} imports a missing ${target}`);
  }
  assert.equal(findCycle(graph), null);
});
