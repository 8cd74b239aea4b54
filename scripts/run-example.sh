#!/usr/bin/env bash
# Installs what the build needs, builds the controller and runs it with the example
# configuration in examples/controller.yaml (local folders, 127.0.0.1:8080, no root).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
if [ -f package.json ]; then npm ci --no-audit --no-fund; fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target norvak-controller
mkdir -p examples/run
exec build/src/norvak-controller --config examples/controller.yaml
