#!/bin/sh
# Gives a booted test server a BusyBox syslog buffer, and a login that finds no journalctl there.
# Run as root with BusyBox copied to /tmp/qm-busybox first:
#   sh -s USER < syslog-buffer.sh
# BusyBox `syslogd -C` keeps the log in a shared-memory ring that `logread` prints. It replaces
# the socket /dev/log points to, so it runs as a transient unit with a private
# /run/systemd/journal: journald keeps its own socket, which the other tests on the server use.
# Prints the path of syslogd's socket, for `logger -u PATH` (as root).
# USER's login shell becomes /bin/sh with a PATH of links to every program but journalctl, plus
# logread; USER is made, logging in with root's keys, when it does not exist.
set -eu
user=$1
dir=/opt/qm-syslog
install -d "$dir/bin" "$dir/path"
install -m 0755 /tmp/qm-busybox "$dir/bin/busybox"
for folder in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do
  for program in "$folder"/*; do
    name=${program##*/}
    link=$dir/path/$name
    if [ "$name" != journalctl ] && [ ! -e "$link" ] && [ ! -L "$link" ]; then ln -s "$program" "$link"; fi
  done
done
ln -sf "$dir/bin/busybox" "$dir/path/logread"
printf '#!/bin/sh\nPATH=%s/path\nexport PATH\nexec /bin/sh "$@"\n' "$dir" >"$dir/shell"
chmod 0755 "$dir/shell"
if ! id "$user" >/dev/null 2>&1; then
  useradd -m "$user"
  install -d -m 0700 -o "$user" -g "$user" "/home/$user/.ssh"
  install -m 0600 -o "$user" -g "$user" /root/.ssh/authorized_keys "/home/$user/.ssh/"
fi
usermod -s "$dir/shell" "$user"
if ! systemctl is-active --quiet qm-syslogd; then
  systemd-run --quiet --unit=qm-syslogd -p TemporaryFileSystem=/run/systemd/journal \
    "$dir/bin/busybox" syslogd -n -C64
fi
pid=$(systemctl show -p MainPID --value qm-syslogd)
i=0
socket=/proc/$pid/root/run/systemd/journal/dev-log
until [ -S "$socket" ] && "$dir/bin/busybox" logread >/dev/null 2>&1; do
  i=$((i + 1))
  if [ "$i" -gt 100 ]; then echo "BusyBox syslogd did not start" >&2; exit 1; fi
  sleep 0.1
done
printf '%s\n' "$socket"
