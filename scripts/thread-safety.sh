#!/usr/bin/env bash
# Builds the libraries and the unit tests with clang's thread-safety analysis as
# errors (-Wthread-safety -Werror=thread-safety) in their own build directory:
# a guarded member used without its lock, or a ...Locked function called without
# it, fails the build. Nothing is run; g++ builds stay as they are.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${NORVAK_TSA_BUILD_DIR:-build-tsa}
cxx=${NORVAK_TSA_CXX:-$(command -v clang++-14 || command -v clang++)}

# The configuration of the whole tree needs the npm packages the web interface embeds.
if [ -f package.json ] && [ ! -d node_modules ]; then npm ci --no-audit --no-fund; fi

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# No optimisation and no debug information: only the analysis matters here.
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_FLAGS="-O0 -Wthread-safety -Werror=thread-safety" "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target norvak_tests
