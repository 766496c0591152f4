#!/usr/bin/env bash
# Installs everything Quillmere needs to build, run and test on Debian 12.
# Quick when everything is already present: apt is only called for missing packages,
# npm only when the lock file changed since the last install.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config clang-format git ccache
  libssh2-1-dev libssl-dev zlib1g-dev libsqlite3-dev libargon2-dev
  nlohmann-json3-dev libyaml-cpp-dev libfmt-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssh-server openssh-client sudo xvfb xauth webkit2gtk-driver chromium
  shellcheck argon2 sqlite3 nodejs
  # libFuzzer targets (scripts/fuzz.sh): clang 16 with its sanitizer and fuzzer runtimes, and
  # lld, which drops the functions no target reaches.
  clang-16 libclang-rt-16-dev lld
  # The Debian package's test: its validators, and a client for the program it starts.
  desktop-file-utils appstream curl
  # The test servers: Debian 12 trees booted with systemd-nspawn (tests/servers/).
  systemd-container mmdebstrap iproute2 zstd dpkg-dev busybox-static
  # Real X clicks for the window benchmarks (bench/terminal_window.mjs --input x11).
  xdotool
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$pkg")
  fi
done
# npm ships inside nodesource's nodejs; Debian's own nodejs needs the npm package.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Front-end packages, from the committed lock file.
stamp="$root/node_modules/.quillmere-lock"
if [ ! -f "$stamp" ] || ! cmp -s "$root/package-lock.json" "$stamp"; then
  (cd "$root" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$root/package-lock.json" "$stamp"
fi
