#!/usr/bin/env bash
# GET /api/backup/status with wrk while a manual backup runs: the controller pinned
# to two cores, the fake docker on PATH with one database whose dump takes
# DUMP_SECONDS, then the real restic backing up DATA_MB of random data (restic is
# re-pinned to RESTIC_CPUS by a wrapper, so that the figure shows the API's own
# cost and not two programs sharing two cores). The status is answered from
# memory: target at least 5,000 req/s.
#
# Usage: bench/backup_status_bench.sh [path/to/norvak-controller]
# Environment: CONNECTIONS (50), THREADS (4), DURATION (10), SERVER_CPUS (0,1),
#   CLIENT_CPUS (2-5), RESTIC_CPUS (6,7), DUMP_SECONDS (6), DATA_MB (1536).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
bin=${1:-${NORVAK_BINARY:-$src/build/src/norvak-controller}}
conns=${CONNECTIONS:-50}
threads=${THREADS:-4}
duration=${DURATION:-10}
server_cpus=${SERVER_CPUS:-0,1}
client_cpus=${CLIENT_CPUS:-2-5}
restic_cpus=${RESTIC_CPUS:-6,7}
dump_seconds=${DUMP_SECONDS:-6}
data_mb=${DATA_MB:-1536}

for tool in wrk curl taskset python3 restic; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done
[ -x "$bin" ] || { echo "controller binary not found: $bin" >&2; exit 2; }
client=(taskset -c "$client_cpus")
if [ "$(nproc)" -lt 8 ]; then
  echo "note: fewer than 8 cores; wrk and restic are not pinned" >&2
  client=()
  restic_cpus=""
fi

work=$(mktemp -d /tmp/norvak-backup-bench.XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/stacks/files" "$work/dumps" "$work/data" "$work/bin"
head -c "$((data_mb))M" /dev/urandom >"$work/stacks/files/blob"
real_restic=$(command -v restic)
if [ -n "$restic_cpus" ]; then
  printf '#!/bin/sh\nexec taskset -c %s %s "$@"\n' "$restic_cpus" "$real_restic" >"$work/bin/restic"
else
  printf '#!/bin/sh\nexec %s "$@"\n' "$real_restic" >"$work/bin/restic"
fi
chmod 755 "$work/bin/restic"
python3 - "$work" "$dump_seconds" <<'PY'
import json, os, sys
work, secs = sys.argv[1], int(sys.argv[2])
dump = "--\n-- PostgreSQL database dump\n--\nCREATE TABLE t (x int);\n" + "-- row\n" * 50
with open(os.path.join(work, "fake-docker-state.json"), "w") as f:
    json.dump({"containers": [{"name": "shop-db", "image": "postgres:16", "state": "running", "status": "Up",
                               "env": ["POSTGRES_DB=shop"], "exec_stdout": dump}],
               "sleep": {"exec": secs}}, f)
PY
cat >"$work/controller.yaml" <<YAML
customer:
  id: bench
  domain: example.test
paths:
  stacks_dir: $work/stacks
  data_dir: $work/data
  db_dump_dir: $work/dumps
web:
  listen: 127.0.0.1:$port
stacks:
  compose_command: docker compose
backup:
  enabled: true
  restic_repo: $work/repo
  restic_password_file: $work/data/restic-password
monitoring:
  enabled: false
YAML

env -u NORVAK_WEB_PASSWORD_HASH -u NORVAK_WEB_LISTEN -u NORVAK_PATHS_STACKS_DIR \
  PATH="$work/bin:$src/tests/fakes:$PATH" FAKE_DOCKER_STATE="$work/fake-docker-state.json" \
  taskset -c "$server_cpus" "$bin" -config "$work/controller.yaml" >"$work/controller.log" 2>&1 &
server_pid=$!
base=http://127.0.0.1:$port
for _ in $(seq 1 300); do
  curl -fs -o /dev/null "$base/api/health" && break
  kill -0 "$server_pid" 2>/dev/null || { echo "controller exited:" >&2; cat "$work/controller.log" >&2; exit 1; }
  sleep 0.1
done

running() { curl -fs --max-time 5 "$base/api/backup/status" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["running"])'; }
curl -fs --max-time 5 -X POST -H "Origin: $base" "$base/api/backup/run" >/dev/null
[ "$(running)" = True ] || { echo "the backup did not start" >&2; exit 1; }

out=$(timeout $((duration + 30)) "${client[@]}" wrk -t"$threads" -c"$conns" -d"${duration}s" --latency \
  --timeout 10s "$base/api/backup/status")
still=$(running)
phase=$(grep -c "Starting restic backup" "$work/controller.log" || true)
# Until the run ends, to see it succeed.
for _ in $(seq 1 600); do [ "$(running)" = False ] && break; sleep 0.2; done
result=$(curl -fs --max-time 5 "$base/api/backup/status" | python3 -c '
import json,sys; d=json.load(sys.stdin)["data"]; print("ok" if d.get("backup",{}).get("success") else "FAILED")')

echo "$out" | python3 -c '
import re, sys
still, phase, result = sys.argv[1], sys.argv[2], sys.argv[3]
text = sys.stdin.read()
def ms(v, unit):
    return float(v) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
lat = {p: ms(v, u) for p, v, u in re.findall(r"^\s+(50|99)\.000%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)}
if not lat:
    lat = {p: ms(v, u) for p, v, u in re.findall(r"^\s+(50|99)%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)}
bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
print("| run | req/s | p50 | p99 | backup running at the end | restic started | backup result | target | result |")
print("|---|---|---|---|---|---|---|---|---|")
ok = rps >= 5000 and not bad and still == "True" and result == "ok"
print("| GET /api/backup/status during a manual backup | %.0f | %.2f ms | %.2f ms | %s | %s | %s | >= 5,000 req/s | %s |"
      % (rps, lat["50"], lat["99"], still, "yes" if phase != "0" else "no", result, "pass" if ok else "FAIL"))
sys.exit(0 if ok else 1)
' "$still" "$phase" "$result"
