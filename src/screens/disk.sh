marker() { printf '\n__QUILLMERE_DISK_V1__%s\n' "$1"; }
guard=''
command -v timeout >/dev/null 2>&1 && guard='timeout 25'
deadline=$(( $(date +%s 2>/dev/null || echo 0) + 120 ))
marker mounts
df -Pk 2>/dev/null || df -kP 2>/dev/null || true
marker inodes
# Inodes are only meaningful on local filesystems; skip virtual/special mounts.
for dev in $(df -Pk 2>/dev/null | awk 'NR>1 && $1 !~ /^(tmpfs|devtmpfs|overlay|squashfs|proc|sysfs|devpts|mqueue|debugfs|configfs|binfmt_misc|nsfs|cgroup|pstore|bpf|tracefs|securityfs|hugetlbfs|ramfs|autofs|efivarfs|fusectl)/ {print $1}'); do
  df -i -P "$dev" 2>/dev/null | awk -v dev="$dev" 'NR==2 && $1 == dev {m=$6; for(i=7;i<=NF;i++) m=m" " $i; printf "inode\t%s\t%s\t%s\t%s\t%s\n", $1, $2, $3, $5, m}'
done
marker largest_files
# $guard is empty or "timeout N": it splits into words on purpose.
# shellcheck disable=SC2086
if find / -maxdepth 0 -printf '' >/dev/null 2>&1; then
  for root in /var /opt /srv /home /usr/local /root; do
    now=$(date +%s 2>/dev/null || echo 0)
    [ "$deadline" -gt 0 ] && [ "$now" -ge "$deadline" ] && break
    [ -d "$root" ] || continue
    $guard find "$root" -xdev -maxdepth 4 -type f -printf '%s\t%T@\t%p\n' 2>/dev/null || true
  done | sort -rn | head -n 80
else
  # No GNU find: batched ls is slower but portable. Modified times are omitted.
  for root in /var /opt /srv /home /usr/local /root; do
    now=$(date +%s 2>/dev/null || echo 0)
    [ "$deadline" -gt 0 ] && [ "$now" -ge "$deadline" ] && break
    [ -d "$root" ] || continue
    $guard find "$root" -xdev -maxdepth 4 -type f -exec ls -dn {} + 2>/dev/null | awk '{name=""; for(i=9;i<=NF;i++) name=name (name?" ":"")$i; if(name!="") printf "%s\t0\t%s\n", $5, name}' || true
  done | sort -rn | head -n 80
fi
marker largest_dirs
# shellcheck disable=SC2086
for root in /var /opt /srv /home /usr/local /tmp; do
  now=$(date +%s 2>/dev/null || echo 0)
  [ "$deadline" -gt 0 ] && [ "$now" -ge "$deadline" ] && break
  [ -d "$root" ] || continue
  # On an overlay root (a container's) files report another device than their
  # folders, so du -x would count the folders alone; nothing is mounted below there.
  xdev=-x
  [ "$(stat -f -c %T "$root" 2>/dev/null)" = overlayfs ] && xdev=
  # Depth is limited here (not via du flags) because every implementation of
  # du walks the whole tree regardless; printing fewer lines keeps it bounded.
  $guard du $xdev -k "$root" 2>/dev/null | awk -v base="$root" '
    {
      i = index($0, "\t")
      if (!i) next
      size = substr($0, 1, i - 1) + 0
      path = substr($0, i + 1)
      if (substr(path, 1, length(base)) != base) next
      rest = substr(path, length(base) + 1)
      n = 0
      for (j = 1; j <= length(rest); j++) if (substr(rest, j, 1) == "/") n++
      if (n <= 3 && size >= 10240) print size "\t" path
    }' || true
done | sort -rn | head -n 80
marker docker_usage
# shellcheck disable=SC2086
if command -v docker >/dev/null 2>&1 && docker info >/dev/null 2>&1; then
  $guard docker system df --format '{{.Type}}\t{{.TotalCount}}\t{{.Active}}\t{{.Size}}\t{{.Reclaimable}}' 2>/dev/null || true
fi
exit 0
