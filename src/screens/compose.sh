runner=''; mode='none'
if command -v docker >/dev/null 2>&1 && docker compose version >/dev/null 2>&1; then runner='docker compose'; mode='services'; elif command -v docker-compose >/dev/null 2>&1; then runner='docker-compose'; mode='services'; elif command -v podman-compose >/dev/null 2>&1; then runner='podman-compose'; mode='states'; fi
printf '__QUILLMERE_COMPOSE_MODE__\t%s\n' "$mode"
[ -n "$runner" ] || exit 0
guard=''
command -v timeout >/dev/null 2>&1 && guard='timeout 15'
deadline=$(( $(date +%s 2>/dev/null || echo 0) + 120 ))
for root in "$HOME" /opt /srv /var/www; do [ -d "$root" ] && find "$root" -maxdepth 5 -type f \( -iname 'compose.yml' -o -iname 'compose.yaml' -o -iname 'docker-compose.yml' -o -iname 'docker-compose.yaml' -o -iname '*compose*.yml' -o -iname '*compose*.yaml' \) ! -iname '*override*.yml' ! -iname '*override*.yaml' 2>/dev/null; done | awk '!seen[$0]++' | head -100 | while IFS= read -r path; do
  now=$(date +%s 2>/dev/null || echo 0)
  [ "$now" -ge "$deadline" ] && break
  printf '\n__QUILLMERE_COMPOSE_PROJECT__\t%s\n' "$path"
  printf '\n__QUILLMERE_COMPOSE_SERVICES__\n'
  $guard $runner -f "$path" config --services 2>/dev/null || true
  printf '\n__QUILLMERE_COMPOSE_CONFIG__\n'
  $guard $runner -f "$path" config --format json 2>/dev/null || $guard $runner -f "$path" config 2>/dev/null || true
  printf '\n__QUILLMERE_COMPOSE_RUNNING__\n'
  if [ "$mode" = 'states' ]; then $guard $runner -f "$path" ps --format '{{.State}}' 2>/dev/null || true; else $guard $runner -f "$path" ps --services 2>/dev/null || true; fi
done
exit 0