// The disk view's pure rules: which mounts are hidden as the system's own, and which folder of
// the files view shows a path.
import { test } from "node:test";
import assert from "node:assert/strict";
import { isPseudoMount, visibleMounts, containingFolder, shareOf } from "../../ui/js/disk-mounts.js";

const mount = (filesystem, path) => ({ filesystem, mount: path });

test("pseudo file systems are hidden unless asked for; disks that fill up stay", () => {
  const hidden = [
    mount("devtmpfs", "/dev"),
    mount("udev", "/dev"),
    mount("tmpfs", "/dev/shm"),
    mount("tmpfs", "/sys/fs/cgroup"),
    mount("tmpfs", "/run/lock"),
    mount("tmpfs", "/run/user/1000"),
    mount("proc", "/proc"),
    mount("overlay", "/var/lib/docker/overlay2/3f1c/merged"),
    mount("shm", "/var/lib/docker/containers/ab/mounts/shm"),
    mount("/dev/loop3", "/snap/core22/1380"),
  ];
  const kept = [
    mount("/dev/nvme0n1p2", "/"),
    mount("overlay", "/"), // a container's own root
    mount("tmpfs", "/tmp"),
    mount("tmpfs", "/run"),
    mount("/dev/sdb1", "/mnt/Backup Drive"),
    mount("/dev/sda1", "/devices"), // not below /dev
    mount("nfs.example.net:/export", "/srv/nfs"),
  ];
  for (const entry of hidden) assert.equal(isPseudoMount(entry), true, `${entry.filesystem} on ${entry.mount}`);
  for (const entry of kept) assert.equal(isPseudoMount(entry), false, `${entry.filesystem} on ${entry.mount}`);

  const all = [...kept, ...hidden];
  assert.deepEqual(visibleMounts(all, false), { shown: kept, hidden: hidden.length });
  assert.deepEqual(visibleMounts(all, true), { shown: all, hidden: 0 });
});

test("a path opens in the folder that contains it", () => {
  assert.equal(containingFolder("/var/log/syslog"), "/var/log");
  assert.equal(containingFolder("/srv/media files/big video.mkv"), "/srv/media files");
  assert.equal(containingFolder("/srv"), "/");
  assert.equal(containingFolder("/var/lib/docker/"), "/var/lib");
  assert.equal(containingFolder("/"), "/");
});

test("bars are shares of the biggest entry", () => {
  assert.equal(shareOf(50, 200), 25);
  assert.equal(shareOf(300, 200), 100);
  assert.equal(shareOf(5, 0), 0);
});

test("stat's modification times read as dates", async () => {
  const { statTimeText, formatTime } = await import("../../ui/js/format.js");
  assert.equal(statTimeText("2024-03-01 06:25:01.123456789 +0000"), "2024-03-01T06:25:01.123+00:00");
  assert.equal(statTimeText("2024-03-01 06:25:01 -0530"), "2024-03-01T06:25:01.000-05:30");
  assert.equal(new Date(statTimeText("2024-03-01 06:25:01.5 +0100")).toISOString(), "2024-03-01T05:25:01.500Z");
  assert.equal(statTimeText("yesterday"), "yesterday");
  assert.notEqual(formatTime(statTimeText("2024-03-01 06:25:01.123456789 +0000")), "Unknown");
});
