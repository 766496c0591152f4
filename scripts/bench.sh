#!/usr/bin/env bash
# Builds the benchmarks of bench/ and runs them; each prints Quillmere's figures next to its
# reference (the argon2 tool, OpenSSH) and the target it is held to.
#
#   scripts/bench.sh                   # every benchmark, with its default number of runs
#   scripts/bench.sh dashboard 10      # one of them (vault_unlock, ssh_roundtrip,
#                                      # connect_server, dashboard, server_lists,
#                                      # file_transfer, containers, tunnels, terminals,
#                                      # log_streams) with its own arguments
#   scripts/bench.sh log_burst --runs 3  # the page's log viewer under a 100,000-line burst, in
#                                      # headless Chromium (bench/log_burst.mjs)
#   scripts/bench.sh fleet --runs 3    # the fleet page with 20 servers in the real window
#                                      # (bench/fleet.mjs; --browser for browser mode)
#
# The SSH benchmarks start their own sshd on 127.0.0.1, like the tests: run as root.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
benchmarks=(vault_unlock ssh_roundtrip connect_server dashboard server_lists file_transfer containers
  tunnels terminals log_streams)
"$root/scripts/install-deps.sh"

cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_WERROR=ON \
  -DQM_BUILD_BENCH=ON >/dev/null
if (($#)); then
  name="$1"
  shift
  if [[ $name == log_burst ]]; then
    cmake --build "$root/build" --target quillmere
    exec node "$root/bench/log_burst.mjs" "$@"
  fi
  if [[ $name == fleet ]]; then
    cmake --build "$root/build" --target quillmere qm_test_sshd
    exec node "$root/bench/fleet.mjs" "$@"
  fi
  cmake --build "$root/build" --target "bench_$name"
  exec "$root/build/bench/bench_$name" "$@"
fi
cmake --build "$root/build" --target "${benchmarks[@]/#/bench_}"
for name in "${benchmarks[@]}"; do
  echo "== $name"
  "$root/build/bench/bench_$name"
done
echo "== log_burst"
node "$root/bench/log_burst.mjs"
echo "== fleet"
cmake --build "$root/build" --target quillmere qm_test_sshd
node "$root/bench/fleet.mjs"
