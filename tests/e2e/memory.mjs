// Looking inside another process's memory, as a core dump would, through /proc/PID/mem. Only
// writable pages that are present are read: what the process learns at run time can be nowhere
// else, and the window's process reserves tens of gigabytes it never touches.
import { closeSync, openSync, readFileSync, readSync } from "node:fs";

const PAGE = 4096;

// The writable mappings of `pid` that hold any resident memory: {start, end, name}.
function writableMappings(pid) {
  const mappings = [];
  let current = null;
  for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const header = /^([0-9a-f]+)-([0-9a-f]+) (\S+)\s+\S+\s+\S+\s+\S+\s*(.*)$/.exec(line);
    if (header) {
      current = header[3].startsWith("rw")
        ? { start: Number.parseInt(header[1], 16), end: Number.parseInt(header[2], 16), name: header[4] }
        : null;
    } else if (current && /^Rss:\s+[1-9]/.test(line)) {
      mappings.push(current);
      current = null;
    }
  }
  return mappings;
}

// The runs of pages in [start, end) that are in memory or swapped out, from /proc/PID/pagemap.
function residentRuns(pagemap, start, end) {
  const runs = [];
  const batch = Buffer.alloc(8 * 65536);
  let runStart = null;
  for (let page = start / PAGE; page < end / PAGE; page += 65536) {
    const count = Math.min(65536, end / PAGE - page);
    const read = readSync(pagemap, batch, 0, count * 8, page * 8);
    for (let i = 0; i < read / 8; i++) {
      // Bit 63: present; bit 62: swapped.
      const resident = (batch.readUInt32LE(i * 8 + 4) & 0xc0000000) !== 0;
      const address = (page + i) * PAGE;
      if (resident && runStart === null) runStart = address;
      if (!resident && runStart !== null) {
        runs.push([runStart, address]);
        runStart = null;
      }
    }
  }
  if (runStart !== null) runs.push([runStart, end]);
  return runs;
}

// Every occurrence of each of `needles` (strings) in the memory of process `pid`: its mapping
// ("[heap]", "[stack]", a file, or "" for anonymous memory) and the bytes around it.
export function findInMemory(pid, needles) {
  const patterns = needles.map((needle) => Buffer.from(needle));
  const found = needles.map(() => []);
  const mem = openSync(`/proc/${pid}/mem`, "r");
  const pagemap = openSync(`/proc/${pid}/pagemap`, "r");
  try {
    for (const mapping of writableMappings(pid)) {
      for (const [start, end] of residentRuns(pagemap, mapping.start, mapping.end)) {
        const bytes = Buffer.alloc(end - start);
        let read = 0;
        try {
          read = readSync(mem, bytes, 0, bytes.length, start);
        } catch {
          continue;  // gone since the map was read
        }
        const view = bytes.subarray(0, read);
        patterns.forEach((pattern, index) => {
          for (let hit = view.indexOf(pattern); hit >= 0; hit = view.indexOf(pattern, hit + 1)) {
            const context = view.subarray(Math.max(0, hit - 48), hit + pattern.length + 48);
            found[index].push({ mapping: mapping.name, context: context.toString("latin1") });
          }
        });
      }
    }
  } finally {
    closeSync(mem);
    closeSync(pagemap);
  }
  return found;
}
