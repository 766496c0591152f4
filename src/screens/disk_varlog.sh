guard=''
command -v timeout >/dev/null 2>&1 && guard='timeout 20'
# On an overlay root (a container's) files report another device than their
# folders, so du -x would count the folders alone.
xdev=-x
[ "$(stat -f -c %T /var/log 2>/dev/null)" = overlayfs ] && xdev=
# $guard is empty or "timeout N" and $xdev empty or -x: they split into words on purpose.
# shellcheck disable=SC2086
$guard du $xdev -k /var/log 2>/dev/null | awk '
  {
    i = index($0, "\t")
    if (!i) next
    size = substr($0, 1, i - 1) + 0
    path = substr($0, i + 1)
    n = -1
    for (j = 2; j <= length(path); j++) if (substr(path, j, 1) == "/") n++
    if (path == "/var/log" || (n >= 0 && n <= 2)) print size "\t" path
  }' | sort -rn | head -n 40
exit 0
