#!/usr/bin/env bash
# Prepares the Debian 12 image that the test servers boot, and prints where it is and how it came:
#
#   read -r image how < <(tests/servers/image.sh)   # how: cached, unpacked or built
#
# The image is a directory of four trees, stacked with overlayfs when a server boots:
#   base/       Debian 12 (mmdebstrap, minbase) with systemd, sshd, cron, sudo, the test users, a
#               local APT repository and a service that logs a line every two seconds
#   plain/      base + ufw
#   firewalld/  base + firewalld
#   docker/     plain + Docker, Compose v2 and a busybox rootfs to import as busybox:latest
#
# It is built once per machine and kept as a zstd tarball under /var/cache (about 250 MB, plus the
# unpacked trees, about 800 MB). Its name carries a hash of this script and of image/, so any change
# to them builds a new image; older ones are removed once no server uses them. Needs root.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cache="${QM_TEST_SERVER_CACHE:-/var/cache/quillmere-test-servers}"
mirror="${QM_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
users=(qm-sudo-nopw qm-sudo-pw qm-nosudo)

version="$(cat "$here/image.sh" "$here"/image/* | sha256sum | cut -c1-12)"
image="$cache/debian12-$version"

log() { echo "test servers: $*" >&2; }
started="$(date +%s)"
elapsed() { echo "$(($(date +%s) - started)) s"; }

# --- Building (runs in a private mount namespace: every mount ends with it) -------------------------

chroot_mounts() {
  local root="$1"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t sysfs sysfs "$root/sys"
}

in_root() {
  local root="$1"
  shift
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    LC_ALL=C.UTF-8 "$@"
}

# A package that prints its own name and version: `demo` is installed at 1.0 and offered at 2.0,
# `extra` is there to install and remove.
make_deb() {
  local name="$1" version="$2" out="$3" dir
  dir="$(mktemp -d)"
  mkdir -p "$dir/DEBIAN" "$dir/usr/bin"
  cat >"$dir/DEBIAN/control" <<EOF
Package: $name
Version: $version
Architecture: all
Maintainer: Quillmere tests <tests@quillmere.invalid>
Section: misc
Priority: optional
Description: Quillmere test package $name
 A small package from the test servers' local repository.
EOF
  printf '#!/bin/sh\necho "%s %s"\n' "$name" "$version" >"$dir/usr/bin/$name"
  chmod 0755 "$dir/usr/bin/$name"
  dpkg-deb --root-owner-group -Zxz --build "$dir" "$out/${name}_${version}_all.deb" >/dev/null
  rm -rf "$dir"
}

local_repository() {
  local repo="$1"
  mkdir -p "$repo"
  make_deb demo 1.0 "$repo"
  make_deb demo 2.0 "$repo"
  make_deb extra 1.0 "$repo"
  (cd "$repo" && dpkg-scanpackages -m . 2>/dev/null >Packages)
}

configure_base() {
  local root="$1"
  # Nothing that a package installs may start inside the build's chroot.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 0755 "$root/usr/sbin/policy-rc.d"
  install -m 0755 "$here/image/quillmere-fixture-setup" "$root/usr/local/sbin/"
  install -m 0644 "$here/image/quillmere-fixture.service" "$here/image/ticker.service" \
    "$root/etc/systemd/system/"
  local_repository "$root/var/local/testrepo"
  echo 'deb [trusted=yes] file:/var/local/testrepo ./' >"$root/etc/apt/sources.list.d/testrepo.list"
  cp /etc/resolv.conf "$root/etc/resolv.conf"

  chroot_mounts "$root"
  # shellcheck disable=SC2016 # expanded by the chroot's shell
  in_root "$root" sh -euc '
    for user in "$@"; do useradd --create-home --shell /bin/bash "$user"; done
    usermod -aG sudo qm-sudo-pw
    echo "qm-sudo-nopw ALL=(ALL) NOPASSWD: ALL" >/etc/sudoers.d/qm-sudo-nopw
    chmod 0440 /etc/sudoers.d/qm-sudo-nopw
    # Each server gets its own host keys and its name from systemd-nspawn.
    rm -f /etc/ssh/ssh_host_* /etc/hostname
    systemctl enable quillmere-fixture.service ticker.service
    apt-get -qq update
    apt-get -qq install -y demo=1.0 >/dev/null
  ' sh "${users[@]}"
  umount -R "$root/proc" "$root/dev" "$root/sys"
}

# Installs packages on top of the given lower trees; the upper directory `layer` keeps only what
# changed.
make_layer() {
  local layer="$1" lowers="$2" setup="$3"
  local work="$layer.work" merged="$layer.merged"
  mkdir -p "$layer" "$work" "$merged"
  mount -t overlay overlay -o "lowerdir=$lowers,upperdir=$layer,workdir=$work" "$merged"
  chroot_mounts "$merged"
  "$setup" "$merged"
  umount -R "$merged"
  rmdir "$merged"
  rm -rf "$work"
  # The package lists and caches stay those of base/.
  rm -rf "$layer/var/lib/apt/lists" "$layer/var/cache/apt"
}

setup_plain() { in_root "$1" apt-get -qq install -y --no-install-recommends ufw >/dev/null; }

setup_firewalld() { in_root "$1" apt-get -qq install -y --no-install-recommends firewalld >/dev/null; }

# Compose v2: bookworm has only the old Python docker-compose; trixie's docker-compose is a static
# build that needs nothing newer than bookworm's libc. It is fetched with a private apt list.
fetch_compose() {
  local out="$1" apt_dir
  apt_dir="$(mktemp -d)"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  echo "deb $mirror trixie main" >"$apt_dir/sources.list"
  local options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root")
  apt-get -qq "${options[@]}" update
  (cd "$out" && apt-get -qq "${options[@]}" download docker-compose)
  rm -rf "$apt_dir"
}

busybox_rootfs() {
  local tarball="$1" dir
  dir="$(mktemp -d)"
  mkdir -p "$dir/bin" "$dir/etc" "$dir/tmp" "$dir/root"
  cp /bin/busybox "$dir/bin/busybox"
  for tool in $("$dir/bin/busybox" --list); do
    [ "$tool" = busybox ] || ln -s busybox "$dir/bin/$tool"
  done
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/false\n' >"$dir/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' >"$dir/etc/group"
  tar -C "$dir" --numeric-owner -cf "$tarball" .
  rm -rf "$dir"
}

setup_docker() {
  local root="$1"
  fetch_compose "$root/tmp"
  in_root "$root" sh -euc '
    apt-get -qq install -y --no-install-recommends docker.io /tmp/docker-compose_*.deb >/dev/null
    rm -f /tmp/docker-compose_*.deb
  '
  mkdir -p "$root/usr/local/share/quillmere-test"
  busybox_rootfs "$root/usr/local/share/quillmere-test/busybox-rootfs.tar"
  install -m 0755 "$here/image/import-busybox-image" "$root/usr/local/sbin/"
  install -m 0644 "$here/image/cgroup-rw.service" "$here/image/busybox-image.service" \
    "$root/etc/systemd/system/"
  in_root "$root" systemctl enable cgroup-rw.service busybox-image.service
}

# The servers have no route out: apt knows only the local repository.
finish_base() {
  local root="$1"
  rm -f "$root/etc/apt/sources.list" "$root/usr/sbin/policy-rc.d"
  rm -rf "$root/var/lib/apt/lists"/*
  chroot_mounts "$root"
  in_root "$root" sh -euc 'apt-get -qq update; apt-get clean'
  umount -R "$root/proc" "$root/dev" "$root/sys"
  : >"$root/etc/resolv.conf"
}

build() {
  local out="$1"
  local base="$out/base"
  log "building the image with mmdebstrap (several minutes)"
  mmdebstrap --quiet --variant=minbase --aptopt='APT::Install-Recommends "false"' \
    --skip=cleanup/apt/lists \
    --include=systemd,systemd-sysv,dbus,libpam-systemd,openssh-server,openssh-sftp-server,cron,sudo,iptables,nftables,iproute2,procps,net-tools,less,curl,ca-certificates,netbase,passwd,login \
    bookworm "$base" "$mirror"
  log "mmdebstrap done after $(elapsed); configuring"
  configure_base "$base"
  log "base configured after $(elapsed); adding the ufw, firewalld and docker layers"
  make_layer "$out/plain" "$base" setup_plain
  make_layer "$out/firewalld" "$base" setup_firewalld
  make_layer "$out/docker" "$out/plain:$base" setup_docker
  finish_base "$base"
  log "layers done after $(elapsed)"
}

# --- The cache ---------------------------------------------------------------------------------------

tar_options=(--numeric-owner --xattrs --xattrs-include='security.*' --xattrs-include='trusted.overlay.opaque')

# Removes other versions unused for an hour that no server holds (each server holds its image's lock
# shared while it runs).
prune() {
  local other
  find "$cache" -maxdepth 1 -name 'debian12-*.lock' -mmin +60 -print | while read -r other; do
    [ "$other" = "$image.lock" ] && continue
    local stale="${other%.lock}"
    (
      flock -n -x 9 || exit 0
      rm -rf "$stale" "$stale.tar.zst" "$stale".tmp.*
      rm -f "$stale.lock"
    ) 9<"$other"
  done
}

prepare() {
  mkdir -p "$cache"
  exec 8>"$cache/image.lock"
  flock -x 8
  local how=cached
  if [ ! -e "$image/.complete" ]; then
    local tmp
    rm -rf "$image".tmp.*
    tmp="$(mktemp -d "$image.tmp.XXXXXX")"
    if [ -e "$image.tar.zst" ]; then
      how=unpacked
      log "unpacking $image.tar.zst"
      zstd -dcq "$image.tar.zst" | tar -C "$tmp" "${tar_options[@]}" -xf -
      log "unpacked after $(elapsed)"
    else
      how=built
      if ! unshare --mount --propagation private "$0" --build "$tmp"; then
        rm -rf "$tmp"
        echo "test servers: building the image failed" >&2
        exit 1
      fi
      log "packing $image.tar.zst"
      tar -C "$tmp" "${tar_options[@]}" -cf - base plain firewalld docker |
        zstd -q -T0 -o "$image.tar.zst.tmp"
      mv "$image.tar.zst.tmp" "$image.tar.zst"
      log "packed after $(elapsed)"
    fi
    rm -rf "$image"
    touch "$tmp/.complete"
    mv "$tmp" "$image"
  fi
  touch "$image.lock"
  prune
  echo "$image $how"
}

if [ "${1:-}" = --build ]; then
  build "$2"
else
  prepare
fi
