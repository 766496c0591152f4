// The rules of the live tables, run in Node: sorting by a clicked header, the hot-CPU mark, the
// socket counts and keys, the services' filters and labels.
import { test } from "node:test";
import assert from "node:assert/strict";
import { toggleSort, sortItems, sortableHeader } from "../../ui/js/table-sort.js";
import { columns as processColumns, isHot } from "../../ui/js/views/processes.js";
import { socketCounts, socketKeys, processLabel } from "../../ui/js/views/network.js";
import { visibleServices, enabledLabel, stateTone, capitalised } from "../../ui/js/views/services.js";

const processes = [
  { pid: 10, user: "root", cpuPercent: 1.5, memoryPercent: 9, command: "nginx: master" },
  { pid: 2, user: "www", cpuPercent: 71, memoryPercent: 0.5, command: "Nginx: worker" },
  { pid: 300, user: "root", cpuPercent: 1.5, memoryPercent: 3, command: "apache2" },
  { pid: 4, user: "root", cpuPercent: "n/a", memoryPercent: 1, command: "sshd" },
];
const pids = (rows) => rows.map((row) => row.pid);

test("sorting: numbers start from the largest, text from A, a second click turns round", () => {
  let sort = toggleSort(null, "cpu", processColumns);
  assert.deepEqual(sort, { column: "cpu", descending: true });
  // Equal values keep the server's order; an unreadable number counts as 0.
  assert.deepEqual(pids(sortItems(processes, sort, processColumns)), [2, 10, 300, 4]);
  sort = toggleSort(sort, "cpu", processColumns);
  assert.deepEqual(pids(sortItems(processes, sort, processColumns)), [4, 10, 300, 2]);

  sort = toggleSort(sort, "command", processColumns);
  assert.deepEqual(sort, { column: "command", descending: false });
  // Letter case does not split the list.
  assert.deepEqual(pids(sortItems(processes, sort, processColumns)), [300, 10, 2, 4]);
  assert.deepEqual(pids(sortItems(processes, toggleSort(null, "pid", processColumns), processColumns)), [300, 10, 4, 2]);

  // The actions column is not sortable; no sort keeps the order; the input is not changed.
  assert.equal(toggleSort(sort, "actions", processColumns), sort);
  assert.equal(sortItems(processes, null, processColumns), processes);
  assert.deepEqual(pids(processes), [10, 2, 300, 4]);
});

test("the header marks the sorted column and leaves the others plain", () => {
  const markup = String(sortableHeader(processColumns, { column: "memory", descending: true }, "processes-sort"));
  assert.match(markup, /aria-sort="descending"[^]*data-column="memory"/);
  assert.equal((markup.match(/aria-sort="none"/g) ?? []).length, 5);
  assert.doesNotMatch(markup, /data-column="actions"/);
});

test("a process is hot above 70% CPU", () => {
  assert.deepEqual(
    [69.9, 70, 70.1, 300, "x"].map((cpuPercent) => isHot({ cpuPercent })),
    [false, false, true, true, false],
  );
});

test("sockets: the three counts, the process label and unique keys", () => {
  const ports = [
    { protocol: "tcp", state: "LISTEN", localAddress: "0.0.0.0:22", remoteAddress: "0.0.0.0:*", process: "" },
    { protocol: "tcp6", state: "Listen", localAddress: ":::22", remoteAddress: ":::*", process: "-" },
    { protocol: "tcp", state: "ESTAB", localAddress: "10.0.0.2:22", remoteAddress: "10.0.0.1:5000", process: "x" },
    { protocol: "udp", state: "—", localAddress: "0.0.0.0:68", remoteAddress: "0.0.0.0:*", process: "1/dhclient" },
    { protocol: "udp", state: "—", localAddress: "0.0.0.0:68", remoteAddress: "0.0.0.0:*", process: "1/dhclient" },
  ];
  assert.deepEqual(socketCounts(ports), { listening: 2, connections: 3, protocols: 3 });
  assert.deepEqual(socketCounts([]), { listening: 0, connections: 0, protocols: 0 });
  assert.deepEqual(ports.map(processLabel), ["—", "—", "x", "1/dhclient", "1/dhclient"]);
  const keys = socketKeys(ports);
  assert.equal(new Set(keys).size, ports.length);
  assert.equal(keys[4], `${keys[3]} #1`);
});

test("services: the name filter, the failed filter and the labels", () => {
  const services = [
    { name: "ssh.service", activeState: "active", enabled: true },
    { name: "SSHGuard.service", activeState: "failed", enabled: false },
    { name: "cron.service", activeState: "inactive", enabled: null },
  ];
  const names = (list) => list.map((service) => service.name);
  assert.deepEqual(names(visibleServices(services, "  ssh ", false)), ["ssh.service", "SSHGuard.service"]);
  assert.deepEqual(names(visibleServices(services, "", true)), ["SSHGuard.service"]);
  assert.deepEqual(names(visibleServices(services, "cron", true)), []);
  assert.deepEqual(services.map(enabledLabel), ["Enabled", "Disabled", "—"]);
  assert.deepEqual(services.map(stateTone), ["good", "bad", "idle"]);
  assert.equal(capitalised("disable"), "Disable");
});
