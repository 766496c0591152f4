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
# Objects are also kept by ccache when it is there (scripts/test.sh points it outside the checkout).
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(ccache); fi
sanitizers="fuzzer,address,undefined"
# Clang 16 compiles libstdc++ 12's std::expected but still reports the older concepts level, which
# hides <expected>; it is told the level it implements.
# The screen and tunnel files also hold the commands that talk to servers. Each function gets its
# own section and the linker drops those no target reaches, so the targets need none of the SSH
# layer; a parser that did reach for it would fail to link rather than run.
flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer "-fsanitize=$sanitizers"
  -fno-sanitize-recover=undefined -Wno-macro-redefined -D__cpp_concepts=202002L
  -ffunction-sections -fdata-sections -I"$root/src" -I"$out/generated")
# shellcheck disable=SC2054  # the comma belongs to the linker option
link_flags=(-fuse-ld=lld -Wl,--gc-sections)

targets=(known_hosts ssh_config arguments script_output vault socks5 screens)
# target: its sources beside the target file, and the libraries it needs.
declare -A sources=(
  [known_hosts]="src/ssh/known_hosts.cpp"
  [ssh_config]="src/store/ssh_local.cpp src/store/openssh_config.cpp src/core/home.cpp
    src/core/local_programs.cpp src/core/script_output.cpp src/core/text.cpp"
  [arguments]="src/core/decode.cpp src/core/error_object.cpp src/core/text.cpp"
  [script_output]="src/core/script_output.cpp src/core/text.cpp src/screens/cron_schedule.cpp
    src/screens/firewall_ssh_access.cpp"
  [vault]="src/vault/vault_format.cpp"
  [socks5]="src/tunnels/socks5.cpp src/core/text.cpp"
  [screens]="src/screens/accounts.cpp src/screens/authorized_keys.cpp src/screens/compose.cpp
    src/screens/containers.cpp src/screens/cron.cpp src/screens/cron_schedule.cpp
    src/screens/disk.cpp src/screens/firewall.cpp src/screens/firewall_ssh_access.cpp
    src/screens/logs.cpp src/screens/network.cpp src/screens/overview.cpp
    src/screens/packages.cpp src/screens/processes.cpp src/screens/security.cpp
    src/screens/services.cpp src/ssh/capabilities.cpp src/core/script_output.cpp
    src/core/text.cpp src/core/time_text.cpp src/core/decode.cpp src/core/error_object.cpp"
)
declare -A libraries=(
  [known_hosts]="-lcrypto"
  [ssh_config]="-lfmt"
  [arguments]="-lfmt"
  [script_output]="-lfmt"
  [vault]="-lcrypto"
  [socks5]="-lfmt"
  [screens]="-lfmt -lcrypto -lyaml-cpp"
)

# The remote scripts some sources include, generated as CMakeLists.txt's qm_embed_script does
# (the list is read from there); rewritten only when the text changed, so objects stay current.
embed_scripts() {
  local file symbol header
  while read -r file symbol; do
    header="$out/generated/embedded/${file#src/}.h"
    mkdir -p "$(dirname "$header")"
    {
      printf '// Generated from %s by qm_embed_script; do not edit.\n#pragma once\n\n' "$file"
      printf '#include <string_view>\n\nnamespace qm::embedded {\n\n'
      printf 'inline constexpr std::string_view %s = R"qm_script(' "$symbol"
      cat "$root/$file"
      printf ')qm_script";\n\n}  // namespace qm::embedded\n'
    } >"$header.new"
    if cmp -s "$header.new" "$header"; then rm "$header.new"; else mv "$header.new" "$header"; fi
  done < <(sed -n 's/^qm_embed_script([a-z_]* \([^ ]*\) \([A-Za-z0-9_]*\))$/\1 \2/p' \
    "$root/CMakeLists.txt")
}

# An object is rebuilt when it is missing or older than its source or any file it includes.
stale() {
  local object="$1" depfile="$1.d" dep
  [ -f "$object" ] && [ -f "$depfile" ] || return 0
  while read -r dep; do
    [ "$dep" -nt "$object" ] && return 0
  done < <(sed -e 's/^[^:]*://' -e 's/\\$//' "$depfile" | tr -s ' ' '\n')
  return 1
}

# Compiles one source unless its object is current, and adds the object to `objects`.
compile() {
  local source="$1" object="$out/obj/${1%.cpp}.o"
  mkdir -p "$(dirname "$object")"
  if stale "$object"; then
    "${launcher[@]}" "$cxx" "${flags[@]}" -MMD -MF "$object.d" -c "$root/$source" -o "$object"
  fi
  objects+=("$object")
}

embed_scripts
status=0
for target in "${targets[@]}"; do
  [ -z "$only" ] || [ "$only" = "$target" ] || continue
  binary="$out/${target}_fuzz"
  objects=()
  echo "== building $target"
  for source in "tests/fuzz/${target}_fuzz.cpp" ${sources[$target]}; do
    compile "$source"
  done
  relink=0
  [ -x "$binary" ] || relink=1
  for object in "${objects[@]}"; do [ "$object" -nt "$binary" ] && relink=1; done
  if [ "$relink" = 1 ]; then
    # shellcheck disable=SC2086
    "$cxx" "${flags[@]}" "${link_flags[@]}" "${objects[@]}" -o "$binary" ${libraries[$target]}
  fi
  corpus="$out/corpus/$target"
  mkdir -p "$corpus"
  echo "== fuzzing $target for $seconds s"
  if ! (cd "$out" && "$binary" -max_total_time="$seconds" -max_len=65536 -print_final_stats=1 \
      "$corpus" 2>&1 | grep -E "^(stat::|#[0-9]+[[:space:]]+DONE|==[0-9]+==|SUMMARY|Done)|ERROR|deadly|crash-"); then
    :
  fi
  if ls "$out"/crash-* "$out"/leak-* "$out"/timeout-* >/dev/null 2>&1; then
    echo "FAILED: $target left a crashing input in $out" >&2
    status=1
  fi
done
exit "$status"
