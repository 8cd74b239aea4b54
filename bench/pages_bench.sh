#!/usr/bin/env bash
# Benchmarks of the pages after login, against the binary on 127.0.0.1:
#
#   1. GET / and GET /stacks with 200 stacks (120 deployed with containers in the
#      fake engine's listing, 80 from the catalog not deployed), logged in. The
#      server time is the median latency of one connection doing one request at a
#      time (wrk -c1); the throughput runs 50 connections from cores of their own
#      against the controller pinned to two cores.
#      Targets: median server time <= 3 ms per page, >= 2,000 pages/s.
#   2. The monitoring page's four API calls (host facts, the 30-day system series,
#      the container summary, one container's 30-day series) over a metrics
#      database of 30 days of minute samples for 50 containers (2,160,000
#      container rows, 43,200 host rows), issued at once as the page does, and one
#      after another. Target: all four answered within 300 ms (median of 7).
#      The database sits at its fixed place through a private mount namespace of
#      the controller (needs root and unshare; skipped otherwise).
#
# Usage: bench/pages_bench.sh [path/to/norvak-controller]
# Environment: CONNECTIONS (50), THREADS (4), DURATION (10), SERVER_CPUS (0,1),
#   CLIENT_CPUS (2-5). Bounded in time, stops by itself; exits 1 when a target is
#   missed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
bin=${1:-${NORVAK_BINARY:-$src/build/src/norvak-controller}}
conns=${CONNECTIONS:-50}
threads=${THREADS:-4}
duration=${DURATION:-10}
server_cpus=${SERVER_CPUS:-0,1}
client_cpus=${CLIENT_CPUS:-2-5}

for tool in wrk curl taskset python3 htpasswd; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done
[ -x "$bin" ] || { echo "controller binary not found: $bin" >&2; exit 2; }
client=(taskset -c "$client_cpus")
[ "$(nproc)" -ge 4 ] || client=()

work=$(mktemp -d /tmp/norvak-pages-bench.XXXXXX)
server_pid=""
stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 1 150); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  server_pid=""
}
trap 'stop_server; rm -rf "$work"' EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
password="bench-password"
hash=$(htpasswd -bnBC 10 "" "$password" | tr -d ':\n')
mkdir -p "$work/stacks" "$work/data" "$work/metrics"

# 200 stacks and the fake engine's listing of the deployed ones' containers.
python3 - "$work" <<'PY'
import json, os, sys
work = sys.argv[1]
containers = []
for i in range(200):
    name = "app%03d" % i
    d = os.path.join(work, "stacks", name)
    os.makedirs(d)
    with open(os.path.join(d, "docker-compose.yml"), "w") as f:
        f.write("services:\n  app:\n    image: fake/app:latest\n    network_mode: none\n")
    with open(os.path.join(d, ".norvak.yml"), "w") as f:
        f.write("display_name: Alkalmazás %03d\ndescription: Egy alkalmazás leírása, %d. sor\n"
                "subdomain: app%03d\nslug: app%03d\ncategory: Teszt\n"
                "resources:\n  mem_request: 256M\n  pi_compatible: %s\n"
                "deploy_fields:\n  - {env_var: PASS, label: Jelszó, type: password}\n"
                % (i, i, i, i, "true" if i % 2 else "false"))
    t = os.path.join(work, "data", "catalog-cache", "templates", name)
    os.makedirs(t)
    open(os.path.join(t, "docker-compose.yml"), "w").write("services: {}\n")
    if i < 120:
        with open(os.path.join(d, "app.yaml"), "w") as f:
            f.write("deployed: true\nenv:\n  PASS: x\n")
        state = "running" if i % 3 else "exited"
        for c in ("app", "db"):
            containers.append({"name": "%s-%s-1" % (name, c), "image": "fake/%s:1" % c, "state": state,
                               "status": "Up 3 hours" if state == "running" else "Exited (0) 2 hours ago",
                               "project": name})
json.dump({"containers": containers}, open(os.path.join(work, "fake-state.json"), "w"))
PY

cat >"$work/controller.yaml" <<YAML
customer:
  id: bench
  name: "Kovács és Társa Kft."
  domain: bench.example
paths:
  stacks_dir: $work/stacks
  data_dir: $work/data
web:
  listen: 127.0.0.1:$port
YAML

start_server() {  # [command prefix...]
  PATH="$src/tests/fakes:$PATH" FAKE_DOCKER_STATE="$work/fake-state.json" NORVAK_WEB_PASSWORD_HASH="$hash" \
    taskset -c "$server_cpus" "$@" "$bin" --config "$work/controller.yaml" >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 150); do
    curl -fsS "http://127.0.0.1:$port/api/health" >/dev/null 2>&1 && break
    sleep 0.1
  done
  curl -fsS "http://127.0.0.1:$port/api/health" >/dev/null || { cat "$work/server.log" >&2; exit 1; }
  token=$(python3 "$here/login.py" "http://127.0.0.1:$port" "$password" | head -n 1)
  [ ${#token} -eq 64 ] || { echo "login failed" >&2; exit 1; }
}

start_server
cookie="Cookie: norvak_session=$token"
cards=$(curl -s -H "$cookie" "http://127.0.0.1:$port/stacks" | grep -o 'class="stack-detail-card' | wc -l)
[ "$cards" -eq 200 ] || { echo "expected 200 cards, got $cards" >&2; exit 1; }

status=0
ms() {  # wrk latency text (e.g. 1.23ms, 850.00us) in ms
  python3 -c "
import sys; v=sys.argv[1]
for u, f in (('us', 0.001), ('ms', 1), ('s', 1000)):
    if v.endswith(u): print('%.2f' % (float(v[:-len(u)]) * f)); break" "$1"
}
echo "| page (200 stacks) | bytes | server time p50 (1 conn) | p99 (1 conn) | pages/s (${conns} conns) | p50 (${conns} conns) | targets | result |"
echo "|---|---|---|---|---|---|---|---|"
for path in / /stacks; do
  bytes=$(curl -s -H "$cookie" "http://127.0.0.1:$port$path" | wc -c)
  one=$("${client[@]}" wrk -t1 -c1 -d"${duration}s" --latency -H "$cookie" "http://127.0.0.1:$port$path")
  many=$("${client[@]}" wrk -t"$threads" -c"$conns" -d"${duration}s" --latency -H "$cookie" "http://127.0.0.1:$port$path")
  p50=$(ms "$(awk '$1=="50%" {print $2}' <<<"$one")")
  p99=$(ms "$(awk '$1=="99%" {print $2}' <<<"$one")")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$many")
  mp50=$(ms "$(awk '$1=="50%" {print $2}' <<<"$many")")
  bad=$(awk '/Non-2xx/ {print $NF}' <<<"$one$many")
  result=pass
  python3 -c "import sys; sys.exit(0 if $p50 <= 3 and $rps >= 2000 else 1)" || result=FAIL
  [ -z "$bad" ] || result="FAIL ($bad non-2xx)"
  [ "$result" = pass ] || status=1
  printf '| GET %s | %s | %s ms | %s ms | %s | %s ms | <= 3 ms, >= 2,000/s | %s |\n' \
    "$path" "$bytes" "$p50" "$p99" "$rps" "$mp50" "$result"
done
stop_server

# 2. The monitoring page's API calls over a 30-day store.
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  echo "monitoring API run skipped: needs root and unshare" >&2
  exit $status
fi
python3 - "$work/metrics/metrics.db" <<'PY'
import sqlite3, sys, time, random
db = sqlite3.connect(sys.argv[1])
db.executescript("""
PRAGMA journal_mode=WAL;
CREATE TABLE system_metrics (ts INTEGER NOT NULL, cpu_percent REAL NOT NULL, mem_used_mb INTEGER NOT NULL,
  mem_total_mb INTEGER NOT NULL, temp_celsius REAL, load_avg_1 REAL, load_avg_5 REAL, load_avg_15 REAL,
  disk_used_gb REAL, disk_total_gb REAL, hdd_used_gb REAL, hdd_total_gb REAL);
CREATE INDEX idx_system_ts ON system_metrics(ts);
CREATE TABLE container_metrics (ts INTEGER NOT NULL, container_name TEXT NOT NULL, cpu_percent REAL NOT NULL,
  mem_usage_mb REAL NOT NULL, mem_limit_mb REAL, net_rx_bytes INTEGER, net_tx_bytes INTEGER,
  block_read_bytes INTEGER, block_write_bytes INTEGER);
""")
now = int(time.time()) // 60 * 60
minutes = 30 * 24 * 60
rnd = random.Random(1)
db.executemany("INSERT INTO system_metrics VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
               ((now - m * 60, rnd.uniform(5, 60), 4000 + m % 900, 8192, 50.0, 0.5, 0.4, 0.3, 20.0, 100.0, 500.0, 2000.0)
                for m in range(minutes)))
names = ["stack%02d-app-1" % c for c in range(50)]
db.executemany("INSERT INTO container_metrics VALUES (?,?,?,?,?,?,?,?,?)",
               ((now - m * 60, n, 1.5, 120.0, 512.0, 0, 0, 0, 0) for m in range(minutes) for n in names))
db.executescript("""
CREATE INDEX idx_container_ts ON container_metrics(ts);
CREATE INDEX idx_container_name ON container_metrics(container_name, ts);
""")
db.commit()
print("metrics database: %d host rows, %d container rows" % (
    db.execute("SELECT COUNT(*) FROM system_metrics").fetchone()[0],
    db.execute("SELECT COUNT(*) FROM container_metrics").fetchone()[0]), file=sys.stderr)
PY
# No containers in the engine's listing: the collector's own first samples stay out
# of the container summary.
echo '{}' >"$work/fake-state.json"
data=/opt/docker/norvak-controller/data
start_server unshare --mount --propagation private sh -c \
  "mount -t tmpfs norvak-bench /opt && mkdir -p $data && mount --bind \"\$0\" $data && exec \"\$@\"" "$work/metrics"
grep -q "Metrics store opened" "$work/server.log" || { cat "$work/server.log" >&2; exit 1; }
python3 - "$port" "$token" <<'PY' || status=1
import http.client, json, statistics, sys, threading, time
port, token = int(sys.argv[1]), sys.argv[2]
paths = ["/api/metrics/sysinfo", "/api/metrics/system?range=30d&resolution=200",
         "/api/metrics/containers/summary", "/api/metrics/containers/stack07-app-1?range=30d&resolution=150"]
def get(path, out=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", path, headers={"Cookie": "norvak_session=" + token})
    r = c.getresponse(); body = r.read(); c.close()
    assert r.status == 200 and json.loads(body)["ok"], (path, r.status, body[:200])
    if out is not None: out[path] = json.loads(body)["data"]
data = {}
for p in paths: get(p, data)
counts = (len(data[paths[1]]["labels"]), len(data[paths[2]]), len(data[paths[3]]["labels"]))
assert counts[0] > 100 and counts[1] == 50 and counts[2] > 100, counts
together, serial = [], []
for _ in range(7):
    t = time.perf_counter()
    th = [threading.Thread(target=get, args=(p,)) for p in paths]
    for x in th: x.start()
    for x in th: x.join()
    together.append((time.perf_counter() - t) * 1000)
    t = time.perf_counter()
    for p in paths: get(p)
    serial.append((time.perf_counter() - t) * 1000)
a, b = statistics.median(together), statistics.median(serial)
ok = a <= 300
print("| monitoring page API calls, 30 days, 50 containers | at once %.0f ms | one after another %.0f ms | <= 300 ms | %s |"
      % (a, b, "pass" if ok else "FAIL"))
sys.exit(0 if ok else 1)
PY
exit $status
