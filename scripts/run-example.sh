#!/usr/bin/env bash
# The demo: builds the controller and runs it with examples/controller.yaml and the
# example catalog of examples/catalog (two small apps on a busybox image), at
# http://127.0.0.1:8080/. Everything it writes lies under examples/run/.
#
#   scripts/run-example.sh                       a new demo password, printed
#   NORVAK_DEMO_PASSWORD=secret scripts/run-example.sh   that password
#   NORVAK_DEMO_PASSWORD=none scripts/run-example.sh     no login
#
# It uses the container engine that answers (DOCKER_HOST or the default socket);
# when none does, it starts the private engine of scripts/test-env.sh (needs root)
# and stops it again when the demo ends. Ctrl-C ends the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
run=examples/run

scripts/install-deps.sh
if [ -f package.json ]; then npm ci --no-audit --no-fund; fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target norvak-controller
binary=build/src/norvak-controller
mkdir -p "$run/stacks" "$run/data" "$run/db-dumps" "$run/backups"

# The catalog: a local git repository holding examples/catalog, brought up to date
# at every start (the controller syncs it every minute).
catalog=$run/catalog
if [ ! -d "$catalog/.git" ]; then
  git init -q -b main "$catalog"
  echo "Made the catalog repository $catalog from examples/catalog."
fi
rm -rf "$catalog/templates"
cp -R examples/catalog/templates "$catalog/templates"
git -C "$catalog" add -A
if ! git -C "$catalog" diff --cached --quiet; then
  git -C "$catalog" -c user.name="norvak demo" -c user.email=demo@localhost commit -q -m "Example catalog"
fi

# The container engine.
engine_dir=
controller=
finish() {
  if [ -n "$controller" ] && kill -0 "$controller" 2>/dev/null; then
    kill -TERM "$controller" 2>/dev/null || true
    wait "$controller" 2>/dev/null || true
  fi
  if [ -n "$engine_dir" ]; then
    echo "Stopping the private container engine ($engine_dir)."
    NORVAK_TEST_ENV_DIR=$engine_dir scripts/test-env.sh stop || true
  fi
}
trap finish EXIT

if timeout 20 docker info >/dev/null 2>&1; then
  echo "Using the container engine at ${DOCKER_HOST:-the default socket}."
  scripts/test-env.sh image
elif [ "$(id -u)" -ne 0 ]; then
  echo "No container engine answers, and starting the private one needs root:"
  echo "the demo runs without an engine (apps cannot be deployed). Start docker, or run this as root."
else
  # The engine's folder lies under examples/run/ too, so that deployed apps are
  # there again next time; its socket path must stay below the 108 bytes a Unix
  # socket name may have.
  engine_dir=$root/$run/engine
  if [ ${#engine_dir} -gt 90 ]; then
    echo "The checkout's path is too long for the engine's socket under $run/; move it to a shorter one." >&2
    exit 1
  fi
  echo "No container engine answers: starting a private one (scripts/test-env.sh, in $engine_dir);"
  echo "it stops when the demo ends."
  registry_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # Only the demo's apps: no database test containers.
  NORVAK_TEST_DBS=0 NORVAK_TEST_ENV_DIR=$engine_dir NORVAK_TEST_REGISTRY_PORT=$registry_port \
    scripts/test-env.sh start >/dev/null
  # shellcheck disable=SC1091
  source "$engine_dir/env"
fi

# The apps' image. An update pulls it, so it comes from a registry when there is
# one: the private engine's, or the shared test environment's.
if [ -n "${NORVAK_TEST_PULL_IMAGE-}" ]; then
  export NORVAK_DEMO_IMAGE=$NORVAK_TEST_PULL_IMAGE
else
  echo "The apps' image norvak-test/busybox:1 is in no registry: updating an app (which pulls) fails."
fi

# The login.
password=${NORVAK_DEMO_PASSWORD-}
if [ "$password" = none ]; then
  unset NORVAK_WEB_PASSWORD_HASH
  login="none: the demo has no login (NORVAK_DEMO_PASSWORD=none); anyone on this machine can use it"
else
  if [ -z "$password" ]; then
    password=demo-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')
  fi
  NORVAK_WEB_PASSWORD_HASH=$(printf '%s\n' "$password" | "$binary" --hash-password)
  export NORVAK_WEB_PASSWORD_HASH
  login=$password
fi

# The metrics database has a fixed path, /opt/docker/norvak-controller/data/metrics.db.
# As root, the demo's controller gets a private view of /opt (a mount namespace of
# its own) in which that folder is examples/run/metrics; this machine's /opt is not
# touched. Otherwise the controller runs without metrics.
launch=("$binary" --config examples/controller.yaml)
case "$root/" in /opt/*) under_opt=1 ;; *) under_opt= ;; esac
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && [ -z "$under_opt" ]; then
  mkdir -p "$run/metrics"
  chmod 0700 "$run/metrics"
  # shellcheck disable=SC2016  # expanded by the inner shell
  launch=(unshare --mount --propagation private -- sh -c \
    'mount -t tmpfs -o mode=0755 norvak-demo /opt && mkdir -p /opt/docker/norvak-controller/data &&
     mount --bind "$1" /opt/docker/norvak-controller/data && shift && exec "$@"' \
    sh "$root/$run/metrics" "${launch[@]}")
  metrics="$run/metrics/metrics.db (the controller sees it at /opt/docker/norvak-controller/data)"
else
  metrics="off: the database's fixed folder /opt/docker/norvak-controller/data is given to the demo only when it runs as root"
fi

listen=${NORVAK_WEB_LISTEN:-127.0.0.1:8080}
case $listen in :*) host=127.0.0.1$listen ;; *) host=$listen ;; esac
cat <<MSG

  norvak-controller demo
    URL:       http://$host/
    password:  $login
    catalog:   $catalog (from examples/catalog, synced every minute)
    backups:   restic repository $run/backups/restic-repo
    metrics:   $metrics
    Ctrl-C ends the demo.

MSG

"${launch[@]}" &
controller=$!
# Ctrl-C (or a TERM) reaches this script; the controller then gets SIGTERM in finish.
trap 'exit 130' INT TERM
wait "$controller"
