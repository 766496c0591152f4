// The container view's rules, run in Node: the create form as docker_create's input, the section
// counts, the running test, when a shell may open, and the exec error that names a stopped service.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createInput, loadedText, isRunning, containerLabel, saysNotRunning, shellRefusal, shellTitle } from "../../ui/js/views/containers.js";

test("the create form drops empty lines and empty optional fields", () => {
  const input = createInput({
    image: " busybox:latest ",
    name: "",
    command: "  sleep 60 ",
    restartPolicy: "unless-stopped",
    ports: "8080:80\n\n  \r\n 9090:90 ",
    environment: "A=1\nB=two words",
    volumes: "",
    networks: "   ",
    memoryLimit: "64m",
    cpuLimit: "",
    detached: true,
    removeOnExit: false,
  });
  assert.deepEqual(input, {
    image: "busybox:latest",
    detached: true,
    removeOnExit: false,
    command: "sleep 60",
    restartPolicy: "unless-stopped",
    memoryLimit: "64m",
    ports: ["8080:80", "9090:90"],
    environment: ["A=1", "B=two words"],
  });
});

test("section counts, running state, labels and the not-running error", () => {
  assert.equal(loadedText(undefined), "—");
  assert.equal(loadedText({ items: [1, 2], hasMore: true }), "2+ loaded");
  assert.equal(loadedText({ items: [], hasMore: false }), "0 loaded");
  assert.equal(isRunning({ state: "paused" }), true);
  assert.equal(isRunning({ state: "exited" }), false);
  assert.equal(containerLabel({ name: "", id: "0123456789abcdef" }), "0123456789ab");
  assert.equal(containerLabel({ name: "web", id: "0123456789abcdef" }), "web");
  assert.equal(saysNotRunning("service \"web\" is NOT running"), true);
  assert.equal(saysNotRunning("container abc is not running"), true);
  assert.equal(saysNotRunning("not running: service"), false);
});

test("a shell opens only in a running container of a known runtime", () => {
  const running = { id: "0123456789abcdef0123", state: "running" };
  const unknownRuntime = "Could not determine the container runtime. Refresh the Containers view and try again.";
  const notRunning = "Start the container before opening an exec shell.";
  const cases = [
    ["docker", running, null],
    ["podman", running, null],
    ["", running, unknownRuntime],
    ["nerdctl", running, unknownRuntime],
    ["docker", { ...running, state: "paused" }, notRunning],
    ["docker", { ...running, state: "exited" }, notRunning],
    ["docker", undefined, notRunning],
  ];
  for (const [runtime, container, expected] of cases) {
    assert.equal(shellRefusal(runtime, container), expected, `${runtime} ${container?.state}`);
  }
  assert.equal(shellTitle("/bin/sh", running.id), "/bin/sh · 0123456789ab");
});
