#!/usr/bin/env bash
# Soak run (not part of CI): the real binary for an hour against a private container
# engine of its own (scripts/test-env.sh in the run's folder: busybox image, a real
# PostgreSQL and MariaDB container), 20 deployed busybox stacks from a local catalog
# git repository synced every minute, the health job every 30 s pinging a loopback
# receiver, the daily dump and backup times a few minutes after the start with real
# restic, a manual backup through the API every 10 minutes, and a logged-in client
# reading pages and the API all the time. RSS, threads and open descriptors are
# sampled every 10 s. The summary (slopes, error lines, pings, backups, restic check)
# goes to $SOAK_RESULT.
#
#   bench/soak.sh                        60 minutes
#   SOAK_MINUTES=10 bench/soak.sh        a shorter run
#
# Settings: SOAK_MINUTES (60), SOAK_STACKS (20), SOAK_BACKUP_EVERY (10, minutes),
# SOAK_DIR (a new /tmp/norvak-soak.* folder; it keeps the logs and samples),
# SOAK_RESULT ($SOAK_DIR/soak-result.txt), NORVAK_BINARY (build/src/norvak-controller).
# Needs root (the private engine, and a mount namespace in which the metrics
# database's fixed folder /opt/docker/norvak-controller/data is a folder of the run;
# this machine's /opt is not touched).
set -euo pipefail

# All of it in one function, read whole before it runs: the script may change on
# disk during an hour's run.
main() {
cd "$(dirname "$0")/.."
root=$PWD

minutes=${SOAK_MINUTES:-60}
stacks=${SOAK_STACKS:-20}
backup_every=${SOAK_BACKUP_EVERY:-10}
work=${SOAK_DIR:-$(mktemp -d /tmp/norvak-soak.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
result=${SOAK_RESULT:-$work/soak-result.txt}
binary=${NORVAK_BINARY:-$root/build/src/norvak-controller}

if [ "$(id -u)" -ne 0 ]; then
  echo "bench/soak.sh needs root (a private engine and a mount namespace)" >&2
  exit 2
fi
[ -x "$binary" ] || { echo "no controller binary at $binary (build first)" >&2; exit 2; }
command -v restic >/dev/null || { echo "restic is not installed (scripts/install-deps.sh)" >&2; exit 2; }

# The run uses copies: a rebuild of the tree during the run changes nothing.
cp "$binary" "$work/norvak-controller"
binary=$work/norvak-controller
cp bench/soak_client.py "$work/soak_client.py"
helper=$work/soak_client.py

say() { echo "[soak] $(date -u +%H:%M:%S) $*"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

engine=$work/engine
controller=
pings=
finish() {
  set +e
  if [ -n "$controller" ] && kill -0 "$controller" 2>/dev/null; then kill -TERM "$controller"; wait "$controller"; fi
  if [ -n "$pings" ] && kill -0 "$pings" 2>/dev/null; then kill "$pings"; wait "$pings" 2>/dev/null; fi
  if [ -f "$engine/dockerd.pid" ]; then
    say "stopping the private engine"
    NORVAK_TEST_ENV_DIR=$engine scripts/test-env.sh stop
    rm -rf "$engine/docker-data" "$engine/docker-exec" "$engine/registry-data"
  fi
}
trap finish EXIT
trap 'exit 130' INT TERM

say "run folder $work, $minutes minutes, $stacks stacks"

# The private engine.
NORVAK_TEST_ENV_DIR=$engine NORVAK_TEST_REGISTRY_PORT=$(free_port) scripts/test-env.sh start >"$work/test-env.log" 2>&1 ||
  { cat "$work/test-env.log" >&2; exit 1; }
# shellcheck disable=SC1091
source "$engine/env"
say "private engine at $DOCKER_HOST"

# The catalog: one busybox template per stack.
catalog=$work/catalog
git init -q -b main "$catalog"
for i in $(seq 1 "$stacks"); do
  name=$(printf 'app%02d' "$i")
  mkdir -p "$catalog/templates/$name"
  cat >"$catalog/templates/$name/docker-compose.yml" <<YML
services:
  main:
    image: $NORVAK_TEST_IMAGE
    network_mode: none
    restart: unless-stopped
    environment:
      GREETING: \${GREETING:-hello}
      TOKEN: \${TOKEN:-}
    command: ["sh", "-c", "trap 'exit 0' TERM; n=0; while true; do n=\$\$((n+1)); echo \"\$\$GREETING \$\$n\"; sleep 5 & wait \$\$!; done"]
YML
  cat >"$catalog/templates/$name/.norvak.yml" <<YML
display_name: Soak $name
description: A busybox worker of the soak run.
category: tools
slug: $name
resources:
  mem_request: 4M
  mem_limit: 16M
deploy_fields:
  - env_var: GREETING
    label: Greeting
    type: text
    default: hello
  - env_var: TOKEN
    label: Token
    type: secret
    generate: hex:16
YML
done
git -C "$catalog" add -A
git -C "$catalog" -c user.name=soak -c user.email=soak@localhost commit -q -m "Soak catalog"

# The configuration. The daily times are in the scheduler's zone.
web_port=$(free_port)
ping_port=$(free_port)
dump_at=$(TZ=Europe/Budapest date -d '+4 minutes' +%H:%M)
backup_at=$(TZ=Europe/Budapest date -d '+6 minutes' +%H:%M)
mkdir -p "$work/stacks" "$work/data" "$work/dumps" "$work/backups" "$work/metrics"
chmod 0700 "$work/metrics"
cat >"$work/controller.yaml" <<YAML
customer:
  id: soak
  name: Soak Kft.
  domain: soak.localhost
paths:
  stacks_dir: $work/stacks
  data_dir: $work/data
  db_dump_dir: $work/dumps
  backup_dir: $work/backups
web:
  listen: "127.0.0.1:$web_port"
git:
  repo_url: $catalog
  branch: main
  sync_interval: 1m
backup:
  enabled: true
  restic_repo: $work/restic-repo
  restic_password_file: $work/data/restic-password
  db_dump_schedule: "$dump_at"
  restic_schedule: "$backup_at"
monitoring:
  enabled: true
  healthchecks_base: "http://127.0.0.1:$ping_port/"
  system_health_interval: 30s
  ping_uuids:
    db_dump: soak-dump
    backup: soak-backup
    system_health: soak-health
logging:
  level: info
YAML

python3 "$helper" pings "$ping_port" "$work/pings.jsonl" &
pings=$!

password=soak-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')
NORVAK_WEB_PASSWORD_HASH=$(printf '%s\n' "$password" | "$binary" --hash-password)
export NORVAK_WEB_PASSWORD_HASH

start=$(date +%s.%N)
# In its own mount namespace the controller sees a tmpfs at /opt holding its
# configuration at the usual path (which the backups include) and the run's metrics
# folder at the database's fixed folder.
# shellcheck disable=SC2016  # expanded by the inner shell
unshare --mount --propagation private -- sh -c \
  'mount -t tmpfs -o mode=0755 norvak-soak /opt && mkdir -p /opt/docker/norvak-controller/data &&
   cp "$2" /opt/docker/norvak-controller/controller.yaml &&
   mount --bind "$1" /opt/docker/norvak-controller/data && shift 2 && exec "$@"' \
  sh "$work/metrics" "$work/controller.yaml" \
  "$binary" --config /opt/docker/norvak-controller/controller.yaml >"$work/controller.log" 2>&1 &
controller=$!
for _ in $(seq 1 100); do
  if curl -fsS "http://127.0.0.1:$web_port/api/health" >/dev/null 2>&1; then break; fi
  kill -0 "$controller" 2>/dev/null || { cat "$work/controller.log" >&2; exit 1; }
  sleep 0.1
done
[ "$(readlink "/proc/$controller/exe")" = "$(readlink -f "$binary")" ] ||
  { echo "PID $controller is not the controller" >&2; exit 1; }
say "controller PID $controller on 127.0.0.1:$web_port (dump at $dump_at, backup at $backup_at Budapest time)"
grep -q "Metrics store opened" "$work/controller.log" || { echo "no metrics store" >&2; exit 1; }

python3 "$helper" run --work "$work" --minutes "$minutes" --stacks "$stacks" --start "$start" \
  --port "$web_port" --password "$password" --pid "$controller" --catalog "$catalog" \
  --backup-every "$backup_every" 2>&1 | tee "$work/client.log"

# Stop, then look at the repository.
kill -TERM "$controller"
rc=0
wait "$controller" || rc=$?
controller=
stopped=$(date +%s.%N)
echo "$rc" >"$work/controller.rc"
say "controller exited with $rc"
restic_env=(env RESTIC_REPOSITORY="$work/restic-repo" RESTIC_PASSWORD_FILE="$work/data/restic-password")
"${restic_env[@]}" restic snapshots --json >"$work/restic-snapshots.json" 2>"$work/restic-snapshots.err" || true
set +e
"${restic_env[@]}" restic check >"$work/restic-check.txt" 2>&1
echo $? >"$work/restic-check.rc"
set -e

summary_rc=0
python3 "$helper" summary --work "$work" --minutes "$minutes" --stacks "$stacks" --start "$start" \
  --result "$result" --controller-start "$start" --stopped "$stopped" \
  --expect-scheduled "$(awk -v m="$minutes" 'BEGIN { print (m >= 8) ? 1 : 0 }')" || summary_rc=$?
say "summary in $result"
exit "$summary_rc"
}

main "$@"
