#!/usr/bin/env bash
# HTTP benchmarks of the web interface with wrk on 127.0.0.1, the controller pinned
# to two cores, a password set (so every request passes the login check):
#
#   1. GET /login (the login page rendered from its template);
#   2. GET /static/style.css (about 150 KB with the built-in fonts);
#   3. GET /dashboard with a session cookie (a page of the shared layout).
#
# Targets: runs 1 and 2 at least 10,000 req/s each. The server time of a rendered
# page is measured in process by build/bench/web_render_bench (target <= 1 ms).
#
# Usage: bench/web_bench.sh [path/to/norvak-controller]
# Environment: CONNECTIONS (50), THREADS (4), DURATION (10, seconds), SERVER_CPUS
#   (0,1), CLIENT_CPUS (2-5; unpinned with fewer than 4 cores). Bounded in time,
#   stops by itself; exits 1 when a target is missed.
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
if [ "$(nproc)" -lt 4 ]; then
  echo "note: fewer than 4 cores; wrk is not pinned and shares the server's cores" >&2
  client=()
fi

work=$(mktemp -d /tmp/norvak-web-bench.XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
password="bench-password"
hash=$(htpasswd -bnBC 10 "" "$password" | tr -d ':\n')
mkdir -p "$work/stacks" "$work/data"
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

PATH="$src/tests/fakes:$PATH" NORVAK_WEB_PASSWORD_HASH="$hash" \
  taskset -c "$server_cpus" "$bin" --config "$work/controller.yaml" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do
  curl -fsS "http://127.0.0.1:$port/api/health" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fsS "http://127.0.0.1:$port/api/health" >/dev/null || { cat "$work/server.log" >&2; exit 1; }
token=$(python3 "$here/login.py" "http://127.0.0.1:$port" "$password" | head -n 1)
[ ${#token} -eq 64 ] || { echo "login failed" >&2; exit 1; }

run() {  # name path target [header]
  local name=$1 path=$2 target=$3 header=${4:-}
  local args=(-t"$threads" -c"$conns" -d"${duration}s" --latency)
  [ -n "$header" ] && args+=(-H "$header")
  local out
  out=$("${client[@]}" wrk "${args[@]}" "http://127.0.0.1:$port$path")
  local rps p50 p99 non2xx
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  local result=pass
  if [ -n "$non2xx" ]; then result="FAIL ($non2xx non-2xx answers)"; fi
  if [ "$target" != "-" ] && ! python3 -c "import sys; sys.exit(0 if float('$rps') >= $target else 1)"; then
    result=FAIL
  fi
  printf '| %s | %s | %s | %s | %s | %s |\n' "$name" "$rps" "$p50" "$p99" \
    "$([ "$target" = "-" ] && echo "-" || echo ">= $target req/s")" "$result"
  [[ $result == pass ]]
}

echo "| run | req/s | p50 | p99 | target | result |"
echo "|---|---|---|---|---|---|"
status=0
run "GET /login" /login 10000 || status=1
run "GET /static/style.css" /static/style.css 10000 || status=1
run "GET /dashboard (logged in)" /dashboard - "Cookie: norvak_session=$token" || status=1
exit $status
