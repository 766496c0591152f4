// Pure rules about mounts, for the disk view, the overview and the fleet: which mounts are the
// system's own pseudo file systems (hidden unless asked for, since a person looks for the disks
// that fill up), which one is the system disk, and which folder of the files view shows a path.

const PSEUDO_TYPES = new Set([
  "devtmpfs", "udev", "proc", "sysfs", "devpts", "cgroup", "cgroup2", "mqueue", "debugfs",
  "tracefs", "securityfs", "pstore", "bpf", "configfs", "fusectl", "hugetlbfs", "binfmt_misc",
  "nsfs", "efivarfs", "autofs", "ramfs", "none",
]);
const SYSTEM_TREES = ["/dev", "/sys", "/proc", "/run/"];
const CONTAINER_TREES = ["/var/lib/docker/", "/var/lib/containers/", "/run/containerd/", "/snap/"];

const under = (mount, trees) =>
  trees.some((tree) => (tree.endsWith("/") ? mount.startsWith(tree) : mount === tree || mount.startsWith(`${tree}/`)));

// A mount of the kernel's or a container runtime's own: devtmpfs, tmpfs under /dev, /sys,
// /proc or below /run, a container's overlay, a snap's squashfs.
export function isPseudoMount({ filesystem, mount }) {
  const type = String(filesystem ?? "").toLowerCase();
  if (PSEUDO_TYPES.has(type)) return true;
  if ((type === "tmpfs" || type === "shm") && under(mount, SYSTEM_TREES)) return true;
  return under(mount, CONTAINER_TREES);
}

// The mounts to list, fullest first as the server sent them, and how many are hidden.
export function visibleMounts(mounts, showAll) {
  const shown = showAll ? mounts : mounts.filter((mount) => !isPseudoMount(mount));
  return { shown, hidden: mounts.length - shown.length };
}

// The system disk among get_dashboard's disks: the root file system, else the first listed (df
// often lists /dev, a devtmpfs, first, which says nothing about space); null when none is.
export function systemDisk(disks) {
  const list = Array.isArray(disks) ? disks : [];
  return list.find((disk) => disk.mount === "/") ?? list[0] ?? null;
}

// The folder that contains `path`: "/var/log/syslog" → "/var/log", "/srv" → "/".
export function containingFolder(path) {
  const trimmed = String(path).replace(/\/+$/, "");
  const cut = trimmed.lastIndexOf("/");
  return cut <= 0 ? "/" : trimmed.slice(0, cut);
}

// A bar's share of the biggest entry, in percent.
export function shareOf(bytes, biggest) {
  return biggest > 0 ? Math.min(100, (Number(bytes) / biggest) * 100) : 0;
}
