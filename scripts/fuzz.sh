#!/usr/bin/env bash
# Builds the libFuzzer targets under tests/fuzz with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a given time.
#
#   scripts/fuzz.sh            # 60 seconds each
#   scripts/fuzz.sh 5          # a smoke run, as CI does
#   scripts/fuzz.sh 600 known_hosts   # one target
#
# Corpora grow in build-fuzz/corpus/<target>; a crash leaves its input in build-fuzz/ and fails
# the run. Each target prints libFuzzer's final figures (executions, coverage).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
only="${2:-}"
out="$root/build-fuzz"
mkdir -p "$out"
cxx="${CXX_FUZZ:-clang++-16}"
sanitizers="fuzzer,address,undefined"
# Clang 16 compiles libstdc++ 12's std::expected but still reports the older concepts level, which
# hides <expected>; it is told the level it implements.
flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer "-fsanitize=$sanitizers"
  -fno-sanitize-recover=undefined -Wno-macro-redefined -D__cpp_concepts=202002L
  -I"$root/src")

# target: its sources beside the target file, and the libraries it needs.
declare -A sources=(
  [known_hosts]="src/ssh/known_hosts.cpp"
  [ssh_config]="src/store/ssh_local.cpp src/core/home.cpp src/core/text.cpp"
  [arguments]="src/core/decode.cpp src/core/error_object.cpp src/core/text.cpp"
  [script_output]="src/core/script_output.cpp src/core/text.cpp src/screens/cron_schedule.cpp
    src/screens/firewall_ssh_access.cpp"
)
declare -A libraries=(
  [known_hosts]="-lcrypto"
  [ssh_config]="-lfmt"
  [arguments]="-lfmt"
  [script_output]="-lfmt"
)

status=0
for target in known_hosts ssh_config arguments script_output; do
  [ -z "$only" ] || [ "$only" = "$target" ] || continue
  binary="$out/${target}_fuzz"
  files=("$root/tests/fuzz/${target}_fuzz.cpp")
  for source in ${sources[$target]}; do files+=("$root/$source"); done
  # Rebuilt when anything it may include changed, headers too.
  if [ ! -x "$binary" ] || [ -n "$(find "$root/src" "$root/tests/fuzz" -newer "$binary" -print -quit)" ]; then
    echo "== building $target"
    # shellcheck disable=SC2086
    "$cxx" "${flags[@]}" "${files[@]}" -o "$binary" ${libraries[$target]}
  fi
  corpus="$out/corpus/$target"
  mkdir -p "$corpus"
  echo "== fuzzing $target for $seconds s"
  if ! (cd "$out" && "$binary" -max_total_time="$seconds" -max_len=65536 -print_final_stats=1 \
      "$corpus" 2>&1 | grep -E "^(stat::|#[0-9]+ +DONE|==[0-9]+==|SUMMARY|Done)|ERROR|deadly|crash-"); then
    :
  fi
  if ls "$out"/crash-* "$out"/leak-* "$out"/timeout-* >/dev/null 2>&1; then
    echo "FAILED: $target left a crashing input in $out" >&2
    status=1
  fi
done
exit "$status"
