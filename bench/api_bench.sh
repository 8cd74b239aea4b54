#!/usr/bin/env bash
# HTTP benchmarks of the JSON API with wrk on 127.0.0.1, the controller pinned to
# two cores and the fake docker on PATH, compared with Debian's nginx serving the
# same bytes from files, pinned to the same two cores.
#
#   1. GET /api/stacks with 200 registered stacks for DURATION s (the burst):
#      req/s, p50, p99. Target: at least 5,000 req/s, and at least 0.8x nginx
#      serving the same answer.
#   2. The controller's resident memory 60 s after that burst (nothing else is
#      asked of it meanwhile). Target: under 16 MB.
#   3. GET /api/health against nginx serving the same 53 bytes. Target: at least
#      0.5x nginx.
#   4. The list readers while another request waits 10 s on a slow compose
#      command (the fake docker sleeping in "compose logs"): their p99 must stay
#      within 2x the p99 of run 1.
#   5. The list readers while a rescan waits on a hung engine (the fake docker
#      sleeping in "ps"). Target: p99 within 10 ms.
#   6. A rescan of the 200 unchanged stacks beyond the engine listing, from
#      scan_bench (in process, the listing answered at once). Target: under 5 ms.
#
# Usage: bench/api_bench.sh [path/to/norvak-controller]
#   (default $NORVAK_BINARY, else build/src/norvak-controller; scan_bench is taken
#   from the same build directory, bench/scan_bench)
# Environment: STACKS (200), CONNECTIONS (50), THREADS (4), DURATION (10, seconds),
#   SERVER_CPUS (0,1), CLIENT_CPUS (2-5; wrk runs unpinned on machines with fewer
#   than 4 cores), ENGINE_CPUS (6: where the fake engine's commands run; all cores
#   on machines with fewer than 7), RSS_WAIT (60, seconds). Everything is bounded in time and stops
#   by itself; exits 1 when a target is missed.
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
rss_wait=${RSS_WAIT:-60}
hang_seconds=12
engine_cpus=${ENGINE_CPUS:-6}

for tool in wrk curl taskset python3 nginx; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done
[ -x "$bin" ] || { echo "controller binary not found: $bin" >&2; exit 2; }

client=(taskset -c "$client_cpus")
if [ "$(nproc)" -lt 4 ]; then
  echo "note: fewer than 4 cores; wrk is not pinned and shares the server's cores" >&2
  client=()
fi
if [ "$(nproc)" -lt 7 ] && [ -z "${ENGINE_CPUS:-}" ]; then
  engine_cpus=0-$(($(nproc) - 1))
fi

work=$(mktemp -d /tmp/norvak-api-bench.XXXXXX)
server_pid=""
slow_pid=""
nginx_pid=""
rescan_pid=""
cleanup() {
  [ -n "$slow_pid" ] && kill "$slow_pid" 2>/dev/null || true
  [ -n "$rescan_pid" ] && kill "$rescan_pid" 2>/dev/null || true
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -TERM "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
  fi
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

# The fake engine is a Python program whose start-up alone takes tens of
# milliseconds of CPU; a real engine's work happens in its daemon. Its commands
# run on ENGINE_CPUS, not on the server's cores, so that its start-up is not
# counted against the server's latency.
mkdir -p "$work/bin"
for prog in docker docker-compose; do
  printf '#!/bin/sh\nexec taskset -c %s %s "$@"\n' "$engine_cpus" "$src/tests/fakes/$prog" >"$work/bin/$prog"
  chmod +x "$work/bin/$prog"
done

env -u NORVAK_WEB_PASSWORD_HASH -u NORVAK_WEB_LISTEN -u NORVAK_PATHS_STACKS_DIR \
  PATH="$work/bin:$PATH" FAKE_DOCKER_STATE="$work/fake-docker-state.json" \
  FAKE_DOCKER_LOG="$work/fake-docker.log" \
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

# wrk's summary as "rps p50_ms p99_ms ok|errors": run_wrk seconds url
run_wrk() {
  local seconds=$1 url=$2 out
  out=$(timeout $((seconds + 30)) "${client[@]}" wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency \
    --timeout 10s "$url")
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
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status"; }
anon_kb() { awk '/^RssAnon:/ {print $2}' "/proc/$server_pid/status"; }
set_state() {  # set_state '<python dict expression over s>'
  python3 - "$work/fake-docker-state.json" "$1" <<'PY'
import json, sys
path, expr = sys.argv[1], sys.argv[2]
with open(path) as f:
    s = json.load(f)
exec(expr)
with open(path + ".tmp", "w") as f:
    json.dump(s, f)
import os
os.replace(path + ".tmp", path)
PY
}

# nginx serving the controller's own answers from files, on the server's cores.
mkdir -p "$work/www" "$work/nginx/tmp"
chmod 755 "$work" "$work/www"
curl -fs --max-time 10 -o "$work/www/stacks.json" "$base/api/stacks"
curl -fs --max-time 10 -o "$work/www/health.json" "$base/api/health"
chmod 644 "$work/www/"*.json
nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nport;
    location = /api/health { default_type application/json; alias $work/www/health.json; }
    location = /api/stacks { default_type application/json; alias $work/www/stacks.json; }
  }
}
CONF
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr" &
nginx_pid=$!
nbase=http://127.0.0.1:$nport
for _ in $(seq 1 100); do
  curl -fs -o /dev/null "$nbase/api/health" && break
  kill -0 "$nginx_pid" 2>/dev/null || { echo "nginx exited:" >&2; cat "$work/nginx/stderr" "$work/nginx/error.log" >&2; exit 1; }
  sleep 0.1
done
cmp -s <(curl -fs "$nbase/api/stacks") "$work/www/stacks.json" || { echo "nginx serves other bytes" >&2; exit 1; }

# 1. The burst, then 2. its memory a minute later (the nginx runs, which do not
# touch the controller, fill the wait).
run_wrk 2 "$base/api/stacks" >/dev/null  # warm-up
rss_idle=$(rss_kb)
anon_idle_v=$(anon_kb)
read -r rps p50 p99 err1 < <(run_wrk "$duration" "$base/api/stacks")
burst_end=$(date +%s)
rss_burst=$(rss_kb)
run_wrk 2 "$nbase/api/stacks" >/dev/null
read -r n_rps n_p50 n_p99 n_err1 < <(run_wrk "$duration" "$nbase/api/stacks")
run_wrk 2 "$nbase/api/health" >/dev/null
read -r nh_rps nh_p50 nh_p99 nh_err < <(run_wrk "$duration" "$nbase/api/health")
left=$((burst_end + rss_wait - $(date +%s)))
[ "$left" -gt 0 ] && sleep "$left"
rss_after=$(rss_kb)
anon_idle=$anon_idle_v
anon_after=$(anon_kb)

# 3. Health.
run_wrk 2 "$base/api/health" >/dev/null
read -r h_rps h_p50 h_p99 h_err < <(run_wrk "$duration" "$base/api/health")

# 4. The slow request: a log read whose compose command sleeps $slow_seconds s.
curl -s -o /dev/null --max-time $((slow_seconds + 20)) -w '%{http_code} %{time_total}\n' \
  "$base/api/stacks/app001/logs" >"$work/slow.txt" &
slow_pid=$!
sleep 0.5
slow_window=$((slow_seconds - 2))
read -r rps2 p50_2 p99_2 err2 < <(run_wrk "$slow_window" "$base/api/stacks")
wait "$slow_pid" || true
slow_pid=""
read -r slow_code slow_time <"$work/slow.txt"

# 5. A rescan waiting on a hung engine listing.
set_state 's["sleep"] = {"ps": '"$hang_seconds"'}'
before=$(grep -c '"ps"' "$work/fake-docker.log" || true)
curl -s -o /dev/null --max-time $((hang_seconds + 40)) -X POST -H "Origin: $base" "$base/api/stacks/rescan" &
rescan_pid=$!
for _ in $(seq 1 100); do
  [ "$(grep -c '"ps"' "$work/fake-docker.log" || true)" -gt "$before" ] && break
  sleep 0.05
done
hang_window=$((hang_seconds - 4))
read -r rps3 p50_3 p99_3 err3 < <(run_wrk "$hang_window" "$base/api/stacks")
set_state 's["sleep"] = {"compose logs": 10}'
wait "$rescan_pid" || true
rescan_pid=""

# 6. The rescan beyond the listing, in process.
scan_bench=$(dirname "$(dirname "$bin")")/bench/scan_bench
scan_ms=nan
if [ -x "$scan_bench" ]; then
  scan_ms=$(taskset -c "${server_cpus%%,*}" "$scan_bench" --benchmark_filter=BM_RescanUnchanged \
    --benchmark_min_time=1 --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
b = [x for x in json.load(sys.stdin)["benchmarks"] if x["name"] == "BM_RescanUnchanged"][0]
print("%.2f" % (b["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]))')
fi

python3 - "$rps" "$p50" "$p99" "$rps2" "$p50_2" "$p99_2" "$slow_code" "$slow_time" "$size" \
  "$stacks" "$conns" "$err1" "$err2" "$slow_window" \
  "$n_rps" "$n_p50" "$n_p99" "$h_rps" "$h_p50" "$h_p99" "$h_err" "$nh_rps" "$nh_p50" "$nh_p99" \
  "$rss_idle" "$rss_burst" "$rss_after" "$rss_wait" \
  "$rps3" "$p50_3" "$p99_3" "$err3" "$hang_window" "$scan_ms" "$anon_idle" "$anon_after" <<'PY'
import math, sys
a = sys.argv[1:]
rps, p50, p99, rps2, p50_2, p99_2 = map(float, a[0:6])
slow_code, slow_time, size = a[6], float(a[7]), int(a[8])
stacks, conns, err1, err2, window = a[9], a[10], a[11], a[12], a[13]
n_rps, n_p50, n_p99, h_rps, h_p50, h_p99 = map(float, a[14:20])
h_err = a[20]
nh_rps, nh_p50, nh_p99 = map(float, a[21:24])
rss_idle, rss_burst, rss_after = (int(x) / 1024 for x in a[24:27])
rss_wait = a[27]
rps3, p50_3, p99_3 = map(float, a[28:31])
err3, hang_window, scan_ms = a[31], a[32], float(a[33])
anon_idle, anon_after = (int(x) / 1024 for x in a[34:36])

def res(ok):
    return "PASS" if ok else "FAIL"

list_ratio = rps / n_rps
health_ratio = h_rps / nh_rps
ok1 = rps >= 5000 and err1 == "ok"
ok_list = list_ratio >= 0.8
ok_health = health_ratio >= 0.5 and h_err == "ok"
ok_rss = rss_after < 16
waited = slow_code == "200" and slow_time >= 9.0
ok2 = p99_2 <= 2 * p99 and err2 == "ok" and waited
ok3 = p99_3 <= 10 and err3 == "ok"
ok_scan = not math.isnan(scan_ms) and scan_ms < 5
print("%s stacks (list answer %d bytes), %s connections, server and nginx on the same 2 cores" % (stacks, size, conns))
print("| run | req/s | p50 | p99 | target | result |")
print("|---|---|---|---|---|---|")
print("| list (the burst) | %.0f | %.2f ms | %.2f ms | >= 5000 req/s | %s |" % (rps, p50, p99, res(ok1)))
print("| nginx, same list bytes | %.0f | %.2f ms | %.2f ms | list >= 0.8x nginx: %.2fx | %s |"
      % (n_rps, n_p50, n_p99, list_ratio, res(ok_list)))
print("| health | %.0f | %.2f ms | %.2f ms | | |" % (h_rps, h_p50, h_p99))
print("| nginx, same health bytes | %.0f | %.2f ms | %.2f ms | health >= 0.5x nginx: %.2fx | %s |"
      % (nh_rps, nh_p50, nh_p99, health_ratio, res(ok_health)))
print("| list while a request waits %.1f s on compose (%s s measured) | %.0f | %.2f ms | %.2f ms | p99 <= %.2f ms | %s |"
      % (slow_time, window, rps2, p50_2, p99_2, 2 * p99, res(ok2)))
print("| list while a rescan waits on a hung engine (%s s measured) | %.0f | %.2f ms | %.2f ms | p99 <= 10 ms | %s |"
      % (hang_window, rps3, p50_3, p99_3, res(ok3)))
print()
print("| figure | value | target | result |")
print("|---|---|---|---|")
print("| RSS idle / right after the burst / %s s after it | %.1f / %.1f / %.1f MB | < 16 MB after %s s | %s |"
      % (rss_wait, rss_idle, rss_burst, rss_after, rss_wait, res(ok_rss)))
print("| of which anonymous memory (heap, stacks), idle / %s s after the burst | %.1f / %.1f MB | | |"
      % (rss_wait, anon_idle, anon_after))
print("| rescan of %s unchanged stacks beyond docker ps (scan_bench) | %.2f ms | < 5 ms | %s |"
      % (stacks, scan_ms, res(ok_scan)))
if not waited:
    print("note: the slow request answered %s after %.1f s; it did not overlap the run" % (slow_code, slow_time))
sys.exit(0 if all([ok1, ok_list, ok_health, ok_rss, ok2, ok3, ok_scan]) else 1)
PY
