#!/usr/bin/env bash
# Builds Quillmere and starts it. Arguments go to the program (for example --serve --port 8080).
# Without a display the program starts in browser mode and prints the address to open.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_WERROR=ON \
  >/dev/null
cmake --build "$root/build" --target quillmere
exec "$root/build/quillmere" "$@"
