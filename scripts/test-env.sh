#!/usr/bin/env bash
# Starts (or stops) the real components the tests drive: a private Docker daemon
# without a bridge network, a registry on 127.0.0.1:5000 and the locally made
# test images. Writes the exports the tests read to $NORVAK_TEST_ENV_DIR/env.
#
#   scripts/test-env.sh start    start what is not running yet (idempotent)
#   scripts/test-env.sh stop     stop what start started, by PID
#   scripts/test-env.sh image    import the busybox test image into the engine that
#                                DOCKER_HOST (or the default socket) names, if missing
set -euo pipefail

caller_docker_host=${DOCKER_HOST-}

dir=${NORVAK_TEST_ENV_DIR:-/tmp/norvak-test-env}
registry_addr=127.0.0.1:${NORVAK_TEST_REGISTRY_PORT:-5000}
sock=$dir/docker.sock
export PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH
export DOCKER_HOST=unix://$sock

alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$1; shift
  for _ in $(seq 1 $((limit * 5))); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  return 1
}

# A tiny busybox image, imported from Debian's static busybox.
import_busybox() {
  if ! docker image inspect norvak-test/busybox:1 >/dev/null 2>&1; then
    local root
    root=$(mktemp -d "${TMPDIR:-/tmp}/norvak-busybox-root.XXXXXX")
    mkdir -p "$root/bin" "$root/tmp" "$root/etc" "$root/data"
    cp /bin/busybox "$root/bin/busybox"
    for tool in sh ash sleep cat echo env ls printf mkdir rm touch true false tail head wc grep sed id; do
      ln -sf busybox "$root/bin/$tool"
    done
    echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
    echo 'root:x:0:' >"$root/etc/group"
    tar -C "$root" -c . | docker import -c 'ENV PATH=/bin' - norvak-test/busybox:1 >/dev/null
    rm -rf "$root"
  fi
}

start() {
  mkdir -p "$dir"
  if ! alive "$dir/dockerd.pid"; then
    rm -f "$sock"
    dockerd --bridge=none --iptables=false --ip-masq=false --ip-forward=false \
      --host="$DOCKER_HOST" --data-root="$dir/docker-data" --exec-root="$dir/docker-exec" \
      --pidfile="$dir/dockerd.pid" </dev/null >"$dir/dockerd.log" 2>&1 &
    if ! wait_for 60 docker info; then
      echo "dockerd did not come up; its log:" >&2
      tail -n 30 "$dir/dockerd.log" >&2
      exit 1
    fi
  fi

  if ! alive "$dir/registry.pid"; then
    mkdir -p "$dir/registry-data"
    cat >"$dir/registry.yml" <<YML
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $dir/registry-data
http:
  addr: $registry_addr
YML
    docker-registry serve "$dir/registry.yml" </dev/null >"$dir/registry.log" 2>&1 &
    echo $! >"$dir/registry.pid"
    if ! wait_for 30 curl -fsS "http://$registry_addr/v2/"; then
      if ! wait_for 5 python3 -c "import urllib.request; urllib.request.urlopen('http://$registry_addr/v2/')"; then
        echo "registry did not come up; its log:" >&2
        tail -n 30 "$dir/registry.log" >&2
        exit 1
      fi
    fi
  fi

  import_busybox
  if ! docker image inspect "$registry_addr/test/busybox:1" >/dev/null 2>&1; then
    docker tag norvak-test/busybox:1 "$registry_addr/test/busybox:1"
  fi
  docker push "$registry_addr/test/busybox:1" >/dev/null

  cat >"$dir/env" <<ENV
export NORVAK_TEST_ENGINE=1
export DOCKER_HOST=$DOCKER_HOST
export NORVAK_TEST_IMAGE=norvak-test/busybox:1
export NORVAK_TEST_REGISTRY=$registry_addr
export NORVAK_TEST_PULL_IMAGE=$registry_addr/test/busybox:1
export PATH=/usr/sbin:/usr/bin:/sbin:/bin:\$PATH
ENV
  echo "test environment ready: source $dir/env"
}

stop() {
  for name in registry dockerd; do
    if alive "$dir/$name.pid"; then
      pid=$(cat "$dir/$name.pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$dir/$name.pid"
  done
  rm -f "$dir/env"
}

case "${1:-start}" in
  start) start ;;
  stop) stop ;;
  image)
    if [ -n "$caller_docker_host" ]; then export DOCKER_HOST=$caller_docker_host; else unset DOCKER_HOST; fi
    import_busybox ;;
  *) echo "usage: $0 start|stop|image" >&2; exit 2 ;;
esac
