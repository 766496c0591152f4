#!/usr/bin/env bash
# Builds Quillmere and runs every test: the C++ unit tests, the end-to-end tests of the window
# (Xvfb + WebKitWebDriver) and of browser mode (headless Chromium), and the C++ tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
"$root/scripts/install-deps.sh"

echo "== Build"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_WERROR=ON \
  -DQM_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build"

echo "== C++ tests"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"

echo "== Shell scripts"
mapfile -t shell_scripts < <(cd "$root" && git ls-files '*.sh' .ci/run ':!src/*.sh')
(cd "$root" && shellcheck "${shell_scripts[@]}")
# The scripts under src/ run on servers through `sh -s` and carry no shebang. They source
# os-release from a path chosen at run time (SC1090) and ask `ls --version` which core utilities
# answer (SC2012).
mapfile -t remote_scripts < <(cd "$root" && git ls-files 'src/*.sh')
if ((${#remote_scripts[@]})); then
  (cd "$root" && shellcheck -s sh -e SC1090,SC2012 "${remote_scripts[@]}")
fi

echo "== Page logic"
(cd "$root" && node --test tests/page/)

echo "== End-to-end tests"
(cd "$root" && node --test --test-concurrency=1 tests/e2e/)

echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S "$root" -B "$root/build-sanitize" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON \
  -DQM_BUILD_APP=OFF -DQM_WERROR=ON -DQM_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build-sanitize"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$root/build-sanitize" --output-on-failure -j "$jobs"
