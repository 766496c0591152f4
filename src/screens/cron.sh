# The cron screen's listing, in one round trip: the server's offset from UTC (cron reads
# schedules in the server's own time), the system cron files as "path<TAB>line", and the login
# user's crontab exactly as `crontab -l` prints it. The crontab comes last: its lines are the
# user's own text, which may even look like a marker.
marker() {
  printf '__QUILLMERE_CRON_V1__%s\n' "$1"
}

marker offset
date +%z 2>/dev/null || true

marker system
for f in /etc/crontab /etc/cron.d/*; do
  [ -r "$f" ] || continue
  awk -v f="$f" 'NF { print f "\t" $0 }' "$f" 2>/dev/null || true
done

marker user
crontab -l 2>/dev/null || true
