#!/usr/bin/env bash
# HTTP benchmarks of the JSON API with wrk on 127.0.0.1, the controller pinned to
# two cores and the fake docker on PATH.
#
#   1. GET /api/stacks with 200 registered stacks: requests per second, p50, p99.
#      Target: at least 5,000 req/s.
#   2. The same readers while another request waits 10 s on a slow compose
#      command (the fake docker sleeping in "compose logs"): their p99 must stay
#      within 2x the p99 of run 1.
#
# Usage: bench/api_bench.sh [path/to/norvak-controller]
#   (default $NORVAK_BINARY, else build/src/norvak-controller)
# Environment: STACKS (200), CONNECTIONS (50), THREADS (4), DURATION (10, seconds),
#   SERVER_CPUS (0,1), CLIENT_CPUS (2-5; wrk runs unpinned on machines with fewer
#   than 4 cores). Everything is bounded in time and stops by itself; exits 1 when a
#   target is missed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
bin=${1:-${NORVAK_BINARY:-$src/build/src/norvak-controller}}
stacks=${STACKS:-200}
conns=${CONNECTIONS:-50}
threads=${THREADS:-4}
duration=${DURATION:-10}
server_cpus=${SERVER_CPUS:-0,1}
client_cpus=${CLIENT_CPUS:-2-5}
slow_seconds=10

for tool in wrk curl taskset python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done
[ -x "$bin" ] || { echo "controller binary not found: $bin" >&2; exit 2; }

client=(taskset -c "$client_cpus")
if [ "$(nproc)" -lt 4 ]; then
  echo "note: fewer than 4 cores; wrk is not pinned and shares the server's cores" >&2
  client=()
fi

work=$(mktemp -d /tmp/norvak-api-bench.XXXXXX)
server_pid=""
slow_pid=""
cleanup() {
  [ -n "$slow_pid" ] && kill "$slow_pid" 2>/dev/null || true
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# Fixture: $stacks stack directories with catalog-like metadata, every second one
# deployed with a running container in the fake engine.
python3 - "$work" "$stacks" <<'PY'
import json, os, sys
work, n = sys.argv[1], int(sys.argv[2])
containers = []
for i in range(n):
    name = "app%03d" % i
    d = os.path.join(work, "stacks", name)
    os.makedirs(d)
    with open(os.path.join(d, "docker-compose.yml"), "w") as f:
        f.write("services:\n  app:\n    image: fake/app:latest\n    network_mode: none\n")
    with open(os.path.join(d, ".norvak.yml"), "w") as f:
        f.write("""display_name: Application %(i)d
description: A self-hosted application for the home server, with a description of a few sentences & <b>markup</b>.
category: media
subdomain: %(name)s
resources:
  mem_request: 256M
  mem_limit: 512M
deploy_fields:
  - env_var: DOMAIN
    label: Domain
    type: domain
  - env_var: ADMIN_PASSWORD
    label: Admin password
    type: password
    description: The password of the first administrator.
  - env_var: SECRET_KEY
    type: secret
    generate: hex:32
app_info:
  tagline: Your own copy of it
  use_cases: [Photos, Documents, Sharing]
  first_steps: [Open the page, Log in, Invite the family]
  docs_url: https://docs.example.test/%(name)s
""" % {"i": i, "name": name})
    if i % 2:
        with open(os.path.join(d, "app.yaml"), "w") as f:
            f.write("deployed: true\ndeployed_at: \"2026-12-01T10:00:00+01:00\"\n"
                    "env:\n  ADMIN_PASSWORD: x\n  DOMAIN: example.test\nlocked_fields: [DOMAIN]\n")
        containers.append({"name": name + "-app-1", "image": "fake/app:latest", "state": "running",
                           "status": "Up 2 hours", "project": name})
with open(os.path.join(work, "fake-docker-state.json"), "w") as f:
    json.dump({"containers": containers, "sleep": {"compose logs": 10}}, f)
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
YAML

env -u NORVAK_WEB_PASSWORD_HASH -u NORVAK_WEB_LISTEN -u NORVAK_PATHS_STACKS_DIR \
  PATH="$src/tests/fakes:$PATH" FAKE_DOCKER_STATE="$work/fake-docker-state.json" \
  taskset -c "$server_cpus" "$bin" -config "$work/controller.yaml" >"$work/controller.log" 2>&1 &
server_pid=$!

base=http://127.0.0.1:$port
for _ in $(seq 1 300); do
  curl -fs -o /dev/null "$base/api/health" && break
  kill -0 "$server_pid" 2>/dev/null || { echo "controller exited:" >&2; cat "$work/controller.log" >&2; exit 1; }
  sleep 0.1
done
count=$(curl -fs --max-time 10 "$base/api/stacks" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["data"]))')
[ "$count" = "$stacks" ] || { echo "expected $stacks stacks, the API lists $count" >&2; exit 1; }
size=$(curl -fs --max-time 10 -o /dev/null -w '%{size_download}' "$base/api/stacks")

# wrk's summary as "rps p50_ms p99_ms".
run_wrk() {
  local seconds=$1 out
  out=$(timeout $((seconds + 30)) "${client[@]}" wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency \
    --timeout 10s "$base/api/stacks")
  echo "$out" >>"$work/wrk.txt"
  echo "$out" | python3 -c '
import re, sys
text = sys.stdin.read()
def ms(v, unit):
    return float(v) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
lat = {p: ms(v, u) for p, v, u in re.findall(r"^\s+(50|99)\.000%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)}
if not lat:
    lat = {p: ms(v, u) for p, v, u in re.findall(r"^\s+(50|99)%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)}
errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: .*", text)
print("%.0f %.2f %.2f %s" % (rps, lat["50"], lat["99"], "errors" if errors else "ok"))
'
}

run_wrk 2 >/dev/null  # warm-up
read -r rps p50 p99 err1 < <(run_wrk "$duration")

# The slow request: a log read whose compose command sleeps $slow_seconds s.
curl -s -o /dev/null --max-time $((slow_seconds + 20)) -w '%{http_code} %{time_total}\n' \
  "$base/api/stacks/app001/logs" >"$work/slow.txt" &
slow_pid=$!
sleep 0.5
slow_window=$((slow_seconds - 2))
read -r rps2 p50_2 p99_2 err2 < <(run_wrk "$slow_window")
wait "$slow_pid" || true
slow_pid=""
read -r slow_code slow_time <"$work/slow.txt"

python3 - "$rps" "$p50" "$p99" "$rps2" "$p50_2" "$p99_2" "$slow_code" "$slow_time" "$size" \
  "$stacks" "$conns" "$err1" "$err2" "$slow_window" <<'PY'
import sys
rps, p50, p99, rps2, p50_2, p99_2 = map(float, sys.argv[1:7])
slow_code, slow_time, size = sys.argv[7], float(sys.argv[8]), int(sys.argv[9])
stacks, conns, err1, err2, window = sys.argv[10], sys.argv[11], sys.argv[12], sys.argv[13], sys.argv[14]
ok1 = rps >= 5000 and err1 == "ok"
waited = slow_code == "200" and slow_time >= 9.0
ok2 = p99_2 <= 2 * p99 and err2 == "ok" and waited
print("GET /api/stacks, %s stacks (%d bytes), %s connections, server on 2 cores" % (stacks, size, conns))
print("| run | req/s | p50 | p99 | target | result |")
print("|---|---|---|---|---|---|")
print("| list only | %.0f | %.2f ms | %.2f ms | >= 5000 req/s | %s |" % (rps, p50, p99, "PASS" if ok1 else "FAIL"))
print("| list while a request waits %.1f s on compose (%s s measured) | %.0f | %.2f ms | %.2f ms | p99 <= %.2f ms | %s |"
      % (slow_time, window, rps2, p50_2, p99_2, 2 * p99, "PASS" if ok2 else "FAIL"))
if not waited:
    print("note: the slow request answered %s after %.1f s; it did not overlap the run" % (slow_code, slow_time))
sys.exit(0 if ok1 and ok2 else 1)
PY
