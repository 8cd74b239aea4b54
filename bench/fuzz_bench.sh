#!/usr/bin/env bash
# Runs every fuzz target for a fixed time (default 600 s), several at once, each
# over a fresh copy of its seed corpus, and prints a table of executions, coverage
# (edges, libFuzzer's "cov") and features ("ft") at the end, corpus size and crashes.
#   bench/fuzz_bench.sh [seconds] [parallel]
#   bench/fuzz_bench.sh --report <dir>   (the table of an earlier run)
# Expects the targets built by scripts/fuzz.sh (build-fuzz/, or NORVAK_FUZZ_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--report" ]; then report_only=$2; fi
seconds=${1:-600}
parallel=${2:-8}
build=${NORVAK_FUZZ_BUILD_DIR:-build-fuzz}

if [ -n "${report_only:-}" ]; then
  out=$report_only
else
out=$(mktemp -d /tmp/norvak-fuzz-bench.XXXXXX)
mapfile -t targets < <(find "$build/src" -maxdepth 2 -type f -name 'norvak_*_fuzz' | sort)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $build (run scripts/fuzz.sh first)" >&2; exit 1; }

run() {
  local bin=$1 name
  name=$(basename "$bin" | sed 's/^norvak_//; s/_fuzz$//')
  local src
  src=$(find src -maxdepth 2 -type d -name "${name}_corpus" | head -1)
  mkdir -p "$out/$name/corpus" "$out/$name/artifacts"
  cp "$src"/* "$out/$name/corpus/" 2>/dev/null || true
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/$name/artifacts/" "$out/$name/corpus" >"$out/$name/log" 2>&1 || true
}
export -f run
export seconds out
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run {}'
fi

report() {
  printf '| target | executions | exec/s | cov at start | cov (edges) | ft | corpus | crashes | peak RSS (MB) |\n'
  printf '|---|---|---|---|---|---|---|---|---|\n'
  for dir in "$1"/*/; do
    local name log stat
    name=$(basename "$dir")
    log=$dir/log
    stat() { awk -v k="stat::$1:" '$1 == k {v = $2} END {print v}' "$log"; }
    local seed final
    seed=$(grep -m1 'INITED' "$log" | grep -o 'cov: [0-9]*' | awk '{print $2}')
    final=$(grep -E '^#[0-9]+' "$log" | tail -1)
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$name" "$(stat number_of_executed_units)" \
      "$(stat average_exec_per_sec)" "${seed:-?}" "$(grep -o 'cov: [0-9]*' <<<"$final" | awk '{print $2}')" \
      "$(grep -o 'ft: [0-9]*' <<<"$final" | awk '{print $2}')" "$(find "$dir/corpus" -type f | wc -l)" \
      "$(find "$dir/artifacts" -type f | wc -l)" "$(stat peak_rss_mb)"
  done
}
report "$out"
echo "logs and artifacts: $out"
