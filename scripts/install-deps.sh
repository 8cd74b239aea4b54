#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: safe to run again on a machine that already has them.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config git curl ca-certificates openssl perl
  libexpected-dev libfmt-dev libabsl-dev libyaml-cpp-dev nlohmann-json3-dev
  libboost-dev libssl-dev libcurl4-openssl-dev libsqlite3-dev libcrypt-dev
  libctemplate-dev
  # tests
  libgtest-dev libgmock-dev python3 python3-pytest
  # fuzz targets (clang with libFuzzer and the sanitizer runtimes)
  clang-14 libclang-rt-14-dev
  docker.io docker-compose docker-registry busybox-static
  chromium apache2-utils python3-bcrypt
  # the notification tests' loopback mail server
  python3-aiosmtpd
  # the plain-HTTP LAN login test: its own network namespace (unshare, ip)
  iproute2 util-linux
  # database servers run inside test containers from the host's /usr, and the
  # backup program; their own host services are kept off (see below)
  postgresql-15 mariadb-server restic
  # off-site copy targets of the tests: a REST server and a loopback SFTP server
  # (the test runs its own sshd; the host's ssh service is kept off below)
  rclone openssh-server openssh-client
  # the Debian package and its test: dpkg-shlibdeps, dpkg-buildflags, systemd-analyze,
  # the manual page from --help, lintian
  dpkg-dev systemd help2man lintian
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

# npm installs the browser-side packages of package.json; a Node.js that brings
# its own npm is kept.
command -v npm >/dev/null || missing+=(nodejs npm)

if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update
  # The database packages would start their host services on installation: a
  # policy-rc.d that refuses every start keeps them off while apt runs (an
  # existing one, as in containers, is left as it is).
  policy=/usr/sbin/policy-rc.d
  own_policy=
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    own_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  if [ -n "$own_policy" ]; then $SUDO rm -f "$policy"; fi
fi

# The tests run the database servers in containers only, and their own sshd on a
# loopback port: make sure the host's own services are neither running nor
# started at boot.
for svc in mariadb postgresql ssh; do
  if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true
  elif [ -x "/etc/init.d/$svc" ]; then
    $SUDO "/etc/init.d/$svc" stop >/dev/null 2>&1 || true
    if command -v update-rc.d >/dev/null 2>&1; then $SUDO update-rc.d "$svc" disable >/dev/null 2>&1 || true; fi
  fi
done
