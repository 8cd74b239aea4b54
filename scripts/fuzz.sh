#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) in their own build directory and runs each over its seed corpus.
#   scripts/fuzz.sh            smoke run: a few seconds per target (CI)
#   scripts/fuzz.sh 600 8      600 s per target, 8 targets at a time
# New inputs and any crash reproducers go under <build dir>/fuzz/<target>/, never
# into the seed corpora. Exits non-zero when a target finds a fault.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-${NORVAK_FUZZ_SECONDS:-5}}
jobs=${2:-$(nproc)}
build=${NORVAK_FUZZ_BUILD_DIR:-build-fuzz}
cxx=${NORVAK_FUZZ_CXX:-$(command -v clang++-14 || command -v clang++)}

# The configuration of the whole tree needs the npm packages the web interface embeds.
if [ -f package.json ] && [ ! -d node_modules ]; then npm ci --no-audit --no-fund; fi

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DNORVAK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNORVAK_FUZZ_SMOKE_SECONDS="$seconds" "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_targets
ctest --test-dir "$build" -L fuzz -j"$jobs" --output-on-failure
