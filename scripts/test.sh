#!/usr/bin/env bash
# Builds Quillmere and runs every test: the C++ unit and loopback-SSH tests, the C++ tests on
# booted Debian 12 test servers, the end-to-end tests of the window (Xvfb + WebKitWebDriver) and of
# browser mode (headless Chromium), the fuzz targets for a few seconds each, and the C++ tests that
# need no test server again under AddressSanitizer and UndefinedBehaviorSanitizer. Needs root (the
# test servers run under systemd-nspawn) and about 1 GB under /var/cache for their image. Ends by
# checking that the test servers left nothing on this host, and prints how long each phase took.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
servers="$root/tests/servers"

# Marks this run's test servers, so that the final check tells them from another run's.
QM_TEST_RUN_ID="test-sh-$$-$(date +%s%N)"
export QM_TEST_RUN_ID

timings=()
phase_name=""
phase() {
  if [ -n "$phase_name" ]; then
    timings+=("$(printf '%6d s  %s' $((SECONDS - phase_start)) "$phase_name")")
  fi
  phase_name="$1"
  phase_start=$SECONDS
  [ -z "$1" ] || echo "== $1"
}

finish() {
  local status=$?
  phase "Nothing left on the host by the test servers"
  if ! "$servers/server.sh" leftovers "$QM_TEST_RUN_ID"; then
    echo "FAILED: the test servers left the above on this host" >&2
    status=1
  fi
  phase ""
  echo "== Times"
  printf '%s\n' "${timings[@]}" "$(printf '%6d s  %s' "$SECONDS" "in all")"
  exit "$status"
}
trap finish EXIT

phase "Dependencies"
"$root/scripts/install-deps.sh"

# A machine that runs the tests again keeps its compiled objects: both builds below go through
# ccache, whose cache lives outside the checkout and is shared by checkouts in any folder.
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/quillmere-ccache}" CCACHE_BASEDIR="$root" \
  CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"
cached=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

phase "Build"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_WERROR=ON \
  -DQM_BUILD_BENCH=OFF "${cached[@]}" >/dev/null
cmake --build "$root/build"

phase "C++ tests"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" --label-exclude servers

phase "Test server image"
"$servers/image.sh" >/dev/null

phase "C++ tests on booted servers"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" --label-regex servers

phase "Shell scripts"
mapfile -t shell_scripts < <(cd "$root" && git ls-files '*.sh' .ci/run ':!src/*.sh' &&
  git grep -l '^#!/bin/sh' -- tests/servers/image)
(cd "$root" && shellcheck "${shell_scripts[@]}")
# The scripts under src/ run on servers through `sh -s` and carry no shebang. They source
# os-release from a path chosen at run time (SC1090) and ask `ls --version` which core utilities
# answer (SC2012). The container scripts split words on purpose (SC2086): the Compose runner is
# two words ("docker compose"), and container ids are checked against an allowlist before they
# are split into arguments.
splitting=(src/screens/containers.sh src/screens/compose.sh)
mapfile -t remote_scripts < <(cd "$root" && git ls-files 'src/*.sh' "${splitting[@]/#/:!}")
(cd "$root" && shellcheck -s sh -e SC1090,SC2012 "${remote_scripts[@]}")
(cd "$root" && shellcheck -s sh -e SC1090,SC2012,SC2086 "${splitting[@]}")

phase "Fuzz targets, a few seconds each"
"$root/scripts/fuzz.sh" 3

phase "Page logic"
(cd "$root" && node --test tests/page/)

phase "End-to-end tests"
(cd "$root" && node --test --test-concurrency=1 tests/e2e/)

phase "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S "$root" -B "$root/build-sanitize" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON \
  -DQM_BUILD_APP=OFF -DQM_WERROR=ON -DQM_BUILD_BENCH=OFF "${cached[@]}" >/dev/null
cmake --build "$root/build-sanitize"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$root/build-sanitize" --output-on-failure -j "$jobs" --label-exclude servers
