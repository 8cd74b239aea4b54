#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: safe to run again on a machine that already has them.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config git curl ca-certificates openssl perl
  libexpected-dev libfmt-dev libabsl-dev libyaml-cpp-dev nlohmann-json3-dev
  libboost-dev libssl-dev libcurl4-openssl-dev libsqlite3-dev libcrypt-dev
  # tests
  libgtest-dev libgmock-dev python3 python3-pytest
  docker.io docker-compose docker-registry busybox-static
  # benchmarks
  libbenchmark-dev wrk sqlite3 nginx
)

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
