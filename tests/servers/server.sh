#!/usr/bin/env bash
# Boots and stops the test servers: real Debian 12 systems (systemd as PID 1, journald, cron, sshd)
# under systemd-nspawn, each in a network namespace of its own. Needs root.
#
#   tests/servers/server.sh start PROFILE OWNER_PID   # one JSON line once the server is up
#   tests/servers/server.sh restart NAME              # a clean server again: same address and keys
#   tests/servers/server.sh stop NAME
#   tests/servers/server.sh leftovers [RUN_ID]        # what servers left on this host; exit 1 if any
#   tests/servers/server.sh clean                     # removes what stopped servers left
#
# PROFILE is plain (ufw), firewalld or docker (plain + Docker, Compose v2, busybox:latest).
# Server N (1-200) is named qmtsN and answers SSH on 10.231.N.2:22; the host side of its link is
# 10.231.N.1. N is taken under a lock that the server's supervisor holds until everything the
# server used on the host is gone again, so test runs in several worktrees never collide.
#
# The supervisor (one process per server) runs systemd-nspawn and powers the server off, then
# removes its network namespace, link, cgroups and files, when `stop` asks, when it gets SIGTERM,
# SIGINT or SIGHUP, or when OWNER_PID ends (a test killed outright included); OWNER_PID `none`
# leaves the server running until `stop`. A server's writes go to memory only: a restart or a new
# start is a clean server. QM_TEST_RUN_ID (inherited at start) marks the servers of one test run
# for `leftovers`.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
run="/run/quillmere-test-servers"
# nspawn runs from these; Docker inside a server makes its groups in every hierarchy.
joined_cgroups=(unified systemd memory)
max_servers=200
users=(qm-sudo-nopw qm-sudo-pw qm-nosudo)

log() { echo "test servers: $*" >&2; }
die() {
  log "$*"
  exit 1
}
now() { date +%s.%N; }
seconds_since() { awk -v start="$1" -v end="$(now)" 'BEGIN { printf "%.1f", end - start }'; }

name_of() { echo "qmts$1"; }
number_of() {
  [[ "$1" =~ ^qmts([0-9]+)$ ]] || die "not a test server name: $1"
  echo "${BASH_REMATCH[1]}"
}
dir_of() { echo "$run/$(name_of "$1")"; }
address_of() { echo "10.231.$1.2"; }

# The start time of a process, which tells it apart from a later process with the same id.
start_time() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  # shellcheck disable=SC2086 # the fields after the command name, split on purpose
  set -- ${stat##*) }
  echo "${20}"
}

# --- Host resources of server N ------------------------------------------------------------------------

# `ip netns add` makes /run/netns a mount point the first time; the last server to go unmounts it
# again. Both happen under one lock so that a server starting meanwhile keeps its namespace.
netns_mount_unused() { mountpoint -q /run/netns && [ -z "$(ls -A /run/netns)" ]; }

network_up() {
  local n="$1" name
  name="$(name_of "$n")"
  flock "$run/netns.lock" ip netns add "$name"
  ip link add "$name-h" type veth peer name eth0 netns "$name"
  ip addr add "10.231.$n.1/24" dev "$name-h"
  ip link set "$name-h" up
  ip -n "$name" addr add "$(address_of "$n")/24" dev eth0
  ip -n "$name" link set eth0 up
  ip -n "$name" link set lo up
}

hierarchies=()
for hierarchy in /sys/fs/cgroup/*/; do
  if mountpoint -q "$hierarchy"; then hierarchies+=("$hierarchy"); fi
done

# The server's group in every cgroup hierarchy of the host.
cgroup_dirs() {
  local root
  for root in "${hierarchies[@]}"; do echo "${root}quillmere-$(name_of "$1")"; done
}

cgroup_pids() {
  local dir
  for dir in $(cgroup_dirs "$1"); do
    [ -d "$dir" ] && find "$dir" -name cgroup.procs -exec cat {} +
  done | sort -u
}

# Ends every process left in the server's cgroups (after nspawn died without powering off).
kill_cgroup() {
  local n="$1" tries=0
  while [ -n "$(cgroup_pids "$n")" ]; do
    # shellcheck disable=SC2046 # one pid per word
    kill -KILL $(cgroup_pids "$n") 2>/dev/null || true
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || die "$(name_of "$n"): processes survive SIGKILL: $(cgroup_pids "$n" | xargs)"
    sleep 0.1
  done
}

# Removes whatever server N left on the host. Idempotent; the caller holds N's lock.
teardown() {
  local n="$1" name dir
  name="$(name_of "$n")"
  kill_cgroup "$n"
  # A group whose last process has just ended can refuse removal for a moment.
  local tries=0
  while dir="$(cgroup_dirs "$n" | while read -r d; do [ ! -d "$d" ] || echo "$d"; done)" && [ -n "$dir" ]; do
    # shellcheck disable=SC2086 # one folder per word
    find $dir -depth -type d -exec rmdir {} + 2>/dev/null || true
    tries=$((tries + 1))
    [ "$tries" -lt 50 ] || die "$name: cannot remove its cgroups: $dir"
    sleep 0.1
  done
  if [ -e "/run/netns/$name" ]; then ip netns del "$name"; fi
  # The host end of the link goes with the namespace, a moment later.
  tries=0
  while ip link show "$name-h" >/dev/null 2>&1; do
    ip link del "$name-h" 2>/dev/null || true
    tries=$((tries + 1))
    [ "$tries" -lt 50 ] || die "$name: the link $name-h stays"
    sleep 0.1
  done
  # nspawn cannot remove this itself when /run is not a tmpfs.
  rm -rf "/run/systemd/nspawn/propagate/$name" "$(dir_of "$n")"
  {
    flock 7
    if netns_mount_unused && umount /run/netns; then rmdir /run/netns; fi
  } 7>"$run/netns.lock"
}

# --- Starting ------------------------------------------------------------------------------------------

# Takes the lowest free number into `slot`; its lock stays open on fd `slot_fd` for the supervisor
# to inherit.
allocate() {
  mkdir -p "$run"
  chmod 0700 "$run"
  for ((slot = 1; slot <= max_servers; slot++)); do
    exec {slot_fd}>"$run/slot-$slot.lock"
    if flock -n "$slot_fd"; then return; fi
    exec {slot_fd}>&-
  done
  die "all $max_servers test server numbers are in use"
}

# Keys and passwords made for this one server; fixture/ is what the server reads at boot.
make_credentials() {
  local n="$1" dir name type user
  dir="$(dir_of "$n")"
  name="$(name_of "$n")"
  mkdir -p "$dir/fixture"
  for type in ed25519 ecdsa rsa; do
    ssh-keygen -q -t "$type" -N '' -C "root@$name" -f "$dir/fixture/ssh_host_${type}_key"
    echo "$(address_of "$n") $(cut -d' ' -f1,2 "$dir/fixture/ssh_host_${type}_key.pub")"
  done >"$dir/known_hosts"
  ssh-keygen -q -t ed25519 -N '' -C "quillmere-tests@host" -f "$dir/id_ed25519"
  cp "$dir/id_ed25519.pub" "$dir/fixture/authorized_keys"
  for user in "${users[@]}"; do
    echo "$user:$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
  done >"$dir/fixture/passwords"
}

password_of() { grep "^$2:" "$(dir_of "$1")/fixture/passwords" | cut -d: -f2; }

ssh_root() {
  local n="$1" dir
  shift
  dir="$(dir_of "$n")"
  ssh -F /dev/null -i "$dir/id_ed25519" -o IdentitiesOnly=yes -o BatchMode=yes \
    -o UserKnownHostsFile="$dir/known_hosts" -o GlobalKnownHostsFile=/dev/null \
    -o StrictHostKeyChecking=yes -o ConnectTimeout=2 -o LogLevel=ERROR \
    "root@$(address_of "$n")" "$@"
}

supervisor_alive() {
  local pid
  pid="$(cat "$(dir_of "$1")/supervisor.pid" 2>/dev/null)" && kill -0 "$pid" 2>/dev/null
}

# Waits for SSH and for systemd to finish booting; "degraded" names the failed units and fails.
wait_until_up() {
  local n="$1" started="$2" deadline state
  deadline=$(($(date +%s) + 120))
  until state="$(ssh_root "$n" systemctl is-system-running --wait 2>/dev/null)"; do
    if [ -n "$state" ]; then break; fi
    supervisor_alive "$n" || die "$(name_of "$n") stopped while booting; its console said: $(tail -n 20 "$(dir_of "$n")/console.log" 2>/dev/null)"
    [ "$(date +%s)" -lt "$deadline" ] || die "$(name_of "$n") did not answer SSH within 120 seconds"
    sleep 0.2
  done
  if [ "$state" != running ]; then
    die "$(name_of "$n") booted $state: $(ssh_root "$n" systemctl --failed --no-legend --plain 2>&1 | xargs)"
  fi
  log "$(name_of "$n") is up after $(seconds_since "$started") s"
}

info_json() {
  local n="$1" profile="$2" image="$3" how="$4" dir
  dir="$(dir_of "$n")"
  printf '{"name":"%s","number":%s,"profile":"%s","host":"%s","port":22,' \
    "$(name_of "$n")" "$n" "$profile" "$(address_of "$n")"
  printf '"supervisorPid":%s,"clientKey":"%s","knownHostsFile":"%s","knownHosts":[' \
    "$(cat "$dir/supervisor.pid")" "$dir/id_ed25519" "$dir/known_hosts"
  sed 's/.*/"&"/' "$dir/known_hosts" | paste -sd, | tr -d '\n'
  printf '],"image":"%s","imageBuiltNow":%s,' "$image" "$([ "$how" = built ] && echo true || echo false)"
  printf '"users":[{"name":"root","password":null,"sudo":"root"},'
  printf '{"name":"qm-sudo-nopw","password":"%s","sudo":"nopassword"},' "$(password_of "$n" qm-sudo-nopw)"
  printf '{"name":"qm-sudo-pw","password":"%s","sudo":"password"},' "$(password_of "$n" qm-sudo-pw)"
  printf '{"name":"qm-nosudo","password":"%s","sudo":"none"}]}\n' "$(password_of "$n" qm-nosudo)"
}

start() {
  local profile="$1" owner="$2" image how n started
  case "$profile" in plain | firewalld | docker) ;; *) die "unknown profile: $profile (plain, firewalld or docker)" ;; esac
  [ "$owner" = none ] || start_time "$owner" >/dev/null || die "no owner process $owner"
  [ "$(id -u)" = 0 ] || die "the test servers need root"
  started="$(now)"
  read -r image how < <("$here/image.sh") || die "the image is not ready"
  [ -n "${image:-}" ] || die "the image is not ready"

  allocate
  n="$slot"
  teardown "$n"
  # shellcheck disable=SC2064 # n is fixed from here on
  trap "teardown $n" EXIT # until the supervisor owns the server
  make_credentials "$n"
  echo "${QM_TEST_RUN_ID:-none}" >"$(dir_of "$n")/run-id"
  setsid "$0" supervise "$n" "$profile" "$image" "$owner" </dev/null \
    >>"$(dir_of "$n")/console.log" 2>&1 &
  trap - EXIT
  exec {slot_fd}>&-
  if ! (wait_until_up "$n" "$started"); then
    stop "$(name_of "$n")"
    exit 1
  fi
  info_json "$n" "$profile" "$image" "$how"
}

# --- The supervisor ------------------------------------------------------------------------------------

layers_of() {
  local image="$1"
  case "$2" in
    plain) echo "$image/plain:$image/base" ;;
    firewalld) echo "$image/firewalld:$image/base" ;;
    docker) echo "$image/docker:$image/plain:$image/base" ;;
  esac
}

# In a private mount namespace: a fresh in-memory layer over the image, then systemd as PID 1.
boot_in_namespace() {
  local n="$1" profile="$2" image="$3" name dir root
  name="$(name_of "$n")"
  dir="$(dir_of "$n")"
  root="$dir/root"
  mount -t tmpfs -o mode=0755 "quillmere-$name" "$root"
  mkdir "$root/upper" "$root/work" "$root/merged"
  mount -t overlay overlay \
    -o "lowerdir=$(layers_of "$image" "$profile"),upperdir=$root/upper,workdir=$root/work" "$root/merged"
  local options=(--boot --register=no --keep-unit --machine="$name" --hostname="$name"
    --directory="$root/merged" --network-namespace-path="/run/netns/$name" --private-network
    --console=passive --bind-ro="$dir/fixture:/run/quillmere-fixture")
  if [ "$profile" = docker ]; then
    # nspawn shows Docker the host's cgroup v1 hierarchies: its groups go below the server's own,
    # where the teardown finds them, instead of into a /docker group shared with the host.
    printf '{"cgroup-parent": "/quillmere-%s/docker"}\n' "$name" >"$dir/docker-daemon.json"
    options+=(--system-call-filter='@keyring bpf' --bind="$dir/docker-daemon.json:/etc/docker/daemon.json"
      --tmpfs=/var/lib/docker:mode=0711 --tmpfs=/var/lib/containerd:mode=0711)
  fi
  exec systemd-nspawn "${options[@]}"
}

# Runs nspawn from cgroups of its own: it creates its payload/supervisor groups beside its caller,
# so two servers started from one cgroup would collide.
boot() {
  local n="$1" profile="$2" image="$3" dir
  mkdir -p "$(dir_of "$n")/root"
  (
    for dir in "${joined_cgroups[@]}"; do
      dir="/sys/fs/cgroup/$dir/quillmere-$(name_of "$n")"
      mkdir -p "$dir"
      echo "$BASHPID" >"$dir/cgroup.procs"
    done
    exec unshare --mount --propagation private "$0" boot-in-namespace "$n" "$profile" "$image"
  ) &
  nspawn=$!
}

# SIGTERM makes nspawn power the server off in order; one that hangs is killed after 30 s.
power_off() {
  local n="$1" waited=0
  kill -TERM "$nspawn" 2>/dev/null || true
  while kill -0 "$nspawn" 2>/dev/null && [ "$waited" -lt 300 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -KILL "$nspawn" 2>/dev/null || true
  wait "$nspawn" 2>/dev/null || true
  kill_cgroup "$n"
}

supervise() {
  local n="$1" profile="$2" image="$3" owner="$4" owner_start="" generation=0 pause
  local dir
  dir="$(dir_of "$n")"
  echo "$$" >"$dir/supervisor.pid"
  exec 9<"$image.lock"
  flock -s 9 # the image stays while the server runs
  [ "$owner" = none ] || owner_start="$(start_time "$owner")" || owner_start=gone
  stopping=0
  restarting=0
  trap 'stopping=1' TERM INT HUP
  trap 'restarting=1' USR1
  # shellcheck disable=SC2064 # n is fixed from here on
  trap "teardown $n" EXIT
  network_up "$n"
  while :; do
    boot "$n" "$profile" "$image"
    generation=$((generation + 1))
    echo "$generation" >"$dir/generation"
    while kill -0 "$nspawn" 2>/dev/null && [ "$stopping" = 0 ] && [ "$restarting" = 0 ]; do
      if [ "$owner" != none ] && [ "$(start_time "$owner" || echo gone)" != "$owner_start" ]; then
        echo "owner $owner ended: stopping"
        break
      fi
      sleep 0.5 &
      pause=$!
      wait "$pause" || kill "$pause" 2>/dev/null || true
    done
    power_off "$n"
    if [ "$restarting" = 1 ] && [ "$stopping" = 0 ]; then
      restarting=0
      continue
    fi
    break
  done
}

# --- Restarting, stopping and checking -------------------------------------------------------------------

restart() {
  local n dir generation started
  n="$(number_of "$1")"
  dir="$(dir_of "$n")"
  started="$(now)"
  supervisor_alive "$n" || die "$1 is not running"
  generation="$(cat "$dir/generation")"
  kill -USR1 "$(cat "$dir/supervisor.pid")"
  while [ "$(cat "$dir/generation" 2>/dev/null || echo gone)" = "$generation" ]; do
    supervisor_alive "$n" || die "$1 stopped while restarting"
    sleep 0.1
  done
  wait_until_up "$n" "$started"
}

stop() {
  local n lock
  n="$(number_of "$1")"
  lock="$run/slot-$n.lock"
  [ -e "$lock" ] || return 0
  if supervisor_alive "$n"; then kill -TERM "$(cat "$(dir_of "$n")/supervisor.pid")"; fi
  flock -w 60 "$lock" true || die "$1 did not stop within 60 seconds"
}

# The numbers of the servers that have anything on this host, running or not.
present() {
  {
    ls /run/netns "$run" /run/systemd/nspawn/propagate 2>/dev/null || true
    ip -o link show | cut -d' ' -f2
    for root in "${hierarchies[@]}"; do ls "$root"; done
    grep -sozh -e '--machine=qmts[0-9]*' /proc/[0-9]*/cmdline | tr '\0' '\n' || true
  } | sed -n 's/.*qmts\([0-9][0-9]*\).*/\1/p' | sort -nu
}

# What server N has on this host, "; "-separated.
remains() {
  local n="$1" name dir what=()
  name="$(name_of "$n")"
  [ -e "/run/netns/$name" ] && what+=("network namespace /run/netns/$name")
  ip link show "$name-h" >/dev/null 2>&1 && what+=("link $name-h")
  for dir in $(cgroup_dirs "$n"); do [ -d "$dir" ] && what+=("cgroup $dir"); done
  grep -q -e "/run/netns/$name " -e "$run/$name/" /proc/self/mountinfo && what+=("mounts")
  [ -d "$run/$name" ] && what+=("folder $run/$name")
  [ -e "/run/systemd/nspawn/propagate/$name" ] && what+=("folder /run/systemd/nspawn/propagate/$name")
  grep -slzx -e "--machine=$name" /proc/[0-9]*/cmdline >/dev/null && what+=("processes")
  ((${#what[@]})) || return 0
  local joined
  joined="$(printf '%s; ' "${what[@]}")"
  echo "${joined%; }"
}

# Removes what stopped servers left behind (after a crash of the host, say); running ones stay.
clean() {
  local n
  mkdir -p "$run"
  for n in $(present); do
    (
      flock -n 9 || exit 0
      teardown "$n"
    ) 9>"$run/slot-$n.lock"
  done
}

# What servers left behind on this host: anything of a number whose lock is free, and everything of
# the servers of RUN_ID that still run. Servers of other runs are theirs.
leftovers() {
  local run_id="${1:-}" found=0 n name what
  mkdir -p "$run"
  # A test that was killed leaves its servers to their supervisors, which need a few seconds.
  if [ -n "$run_id" ]; then
    for ((n = 0; n < 60; n++)); do
      grep -qsxF "$run_id" "$run"/qmts*/run-id || break
      sleep 0.5
    done
  fi
  for n in $(present); do
    name="$(name_of "$n")"
    what="$(remains "$n")"
    [ -n "$what" ] || continue
    if [ -e "$run/slot-$n.lock" ] && ! flock -n "$run/slot-$n.lock" true; then
      if [ -z "$run_id" ] || [ "$(cat "$run/$name/run-id" 2>/dev/null)" != "$run_id" ]; then continue; fi
      what="still running; $what"
    fi
    found=1
    echo "$name: $what"
  done
  {
    flock 7
    if netns_mount_unused; then
      echo "/run/netns: mounted with no namespace in it"
      found=1
    fi
  } 7>"$run/netns.lock"
  return "$found"
}

case "${1:-}" in
  start) start "${2:?profile}" "${3:?owner pid or none}" ;;
  restart) restart "${2:?server name}" ;;
  stop) stop "${2:?server name}" ;;
  leftovers) leftovers "${2:-}" ;;
  clean) clean ;;
  supervise) supervise "$2" "$3" "$4" "$5" ;;
  boot-in-namespace) boot_in_namespace "$2" "$3" "$4" ;;
  *)
    echo "usage: $0 start PROFILE OWNER_PID | restart NAME | stop NAME | leftovers [RUN_ID] | clean" >&2
    exit 2
    ;;
esac
