#!/usr/bin/env bash
# Fails when a file under src/ includes a header from a higher layer. The layers, lowest first:
#
#   core                  dispatch, errors, JSON, text, the script-output kit
#   vault                 the credential vault
#   store                 SQLite and server profiles (a draft carries the vault's secrets)
#   ssh                   sessions, execution, the connection cache, the server-command frame
#   screens               the server screens, one name.{h,cpp,sh} per view of ui/js/views/
#   files                 (with screens) SFTP browsing, editing, file actions and transfers
#   tunnels               (with screens) the tunnel runtime
#   live                  (with screens) terminals and the other long-lived sessions
#   app                   the command table, start-up and the front ends
#
# A folder may include its own headers and those of any lower layer; folders on one layer (the
# feature folders that join "screens") may include each other. A new folder under src/ must be
# added here before it builds into anything.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

layers=(
  "core"
  "vault"
  "store"
  "ssh"
  "screens files tunnels live"
  "app"
)

declare -A rank
for i in "${!layers[@]}"; do
  for folder in ${layers[$i]}; do rank[$folder]=$i; done
done

status=0
for dir in "$root"/src/*/; do
  folder="$(basename "$dir")"
  if [ -z "${rank[$folder]+set}" ]; then
    echo "src/$folder/ is on no layer: add it to scripts/check-layers.sh" >&2
    status=1
  fi
done

while IFS=: read -r file line included; do
  from="${file#src/}"
  from="${from%%/*}"
  # Generated headers ("embedded/<folder>/...") belong to the folder of their script.
  target="${included#embedded/}"
  target="${target%%/*}"
  [ -n "${rank[$from]+set}" ] || continue
  if [ -z "${rank[$target]+set}" ]; then
    echo "$file:$line: includes \"$included\" from no known folder" >&2
    status=1
  elif ((rank[$target] > rank[$from])); then
    echo "$file:$line: $from/ includes \"$included\" from the higher layer $target/" >&2
    status=1
  fi
done < <(cd "$root" && grep -rno --include='*.h' --include='*.cpp' '^#include "[^"]*"' src |
  sed -E 's/^([^:]*):([0-9]+):#include "([^"]*)"$/\1:\2:\3/')

exit "$status"
