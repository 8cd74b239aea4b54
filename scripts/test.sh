#!/usr/bin/env bash
# Installs what the build and the tests need, builds everything (and once more with
# clang's lock checks), starts the real components (Docker daemon, registry, test
# images) and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
if [ -f package.json ]; then npm ci --no-audit --no-fund; fi

build=${NORVAK_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"

# The libraries and the unit tests once more with clang's thread-safety analysis
# as errors (own build dir, nothing run).
scripts/thread-safety.sh

export NORVAK_TEST_ENV_DIR=${NORVAK_TEST_ENV_DIR:-$(mktemp -d /tmp/norvak-test-env.XXXXXX)}
trap 'scripts/test-env.sh stop || true' EXIT
scripts/test-env.sh start
# shellcheck disable=SC1091
source "$NORVAK_TEST_ENV_DIR/env"

ctest --test-dir "$build" --output-on-failure

# Every fuzz target for a few seconds over its seed corpus (own clang build dir).
scripts/fuzz.sh "${NORVAK_FUZZ_SECONDS:-5}"
