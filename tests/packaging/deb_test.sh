#!/usr/bin/env bash
# Builds the Debian package from a build tree with CPack and checks it as a Debian 12 user meets
# it: its fields and files, the .desktop and AppStream files by their validators, that apt here
# accepts it (every dependency resolvable), and that the program unpacked from it into a
# throw-away root prints its version and serves its page in browser mode.
# Usage: deb_test.sh BUILD_DIR VERSION
set -euo pipefail
build="$1"
version="$2"
work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# --- Building it ---------------------------------------------------------------------------------
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  fail "CPack could not build the package"
fi
arch="$(dpkg --print-architecture)"
deb="$work/out/quillmere_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $deb; CPack made: $(ls "$work/out")"

# --- What it says and holds ----------------------------------------------------------------------
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = quillmere ] || fail "package name $(field Package)"
[ "$(field Version)" = "$version" ] || fail "version $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "architecture $(field Architecture)"
depends="$(field Depends)"
for library in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libssh2-1 libssl3 libsqlite3-0 libargon2-1; do
  grep -Eq "(^|, )$library( |,|$)" <<<"$depends" || fail "Depends lacks $library: $depends"
done
contents="$(dpkg-deb --contents "$deb" | awk '{print $6}')"
for file in ./usr/bin/quillmere \
  ./usr/share/applications/org.quillmere.Quillmere.desktop \
  ./usr/share/icons/hicolor/scalable/apps/org.quillmere.Quillmere.svg \
  ./usr/share/metainfo/org.quillmere.Quillmere.metainfo.xml; do
  grep -qx -- "$file" <<<"$contents" || fail "the package lacks $file"
done

root="$work/root"
dpkg-deb --extract "$deb" "$root"
desktop-file-validate "$root/usr/share/applications/org.quillmere.Quillmere.desktop" ||
  fail "the .desktop file is not valid"
metainfo="$root/usr/share/metainfo/org.quillmere.Quillmere.metainfo.xml"
appstreamcli validate --no-net "$metainfo" >"$work/appstream.log" 2>&1 ||
  { cat "$work/appstream.log"; fail "the AppStream file is not valid"; }
grep -q "<release version=\"$version\"" "$metainfo" || fail "the AppStream file names another release"

# --- apt would install it here -------------------------------------------------------------------
apt-get install --simulate --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt cannot install the package"; }
grep -q "^Inst quillmere " "$work/apt.log" || { cat "$work/apt.log"; fail "apt would not install it"; }

# --- The program from the package runs -----------------------------------------------------------
program="$root/usr/bin/quillmere"
[ "$("$program" --version)" = "Quillmere $version" ] || fail "--version prints $("$program" --version)"
mkdir -p "$work/home"
HOME="$work/home" XDG_DATA_HOME="$work/home/data" DISPLAY='' WAYLAND_DISPLAY='' \
  "$program" --serve >"$work/serve.out" 2>"$work/serve.err" &
server_pid=$!
address=""
for _ in $(seq 100); do
  address="$(sed -n 's|^Quillmere is serving on \(http://127.0.0.1:[0-9]*/\)#token=.*|\1|p' "$work/serve.out")"
  [ -n "$address" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/serve.err"; fail "quillmere --serve ended"; }
  sleep 0.1
done
[ -n "$address" ] || fail "quillmere --serve printed no address"
token="$(sed -n 's|.*#token=||p' "$work/serve.out")"
curl -fsS "$address" | grep -q '<script type="module" src="app.js">' || fail "the page is not served"
curl -fsS -o /dev/null "${address}app.js" || fail "the page's script is not served"
state="$(curl -fsS -H "Authorization: Bearer $token" --data '{}' "${address}invoke/get_state")"
grep -q '"servers":\[\]' <<<"$state" || fail "get_state answered $state"
echo "quillmere_${version}_${arch}.deb: built, valid, installable, runs"
