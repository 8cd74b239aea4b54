#!/usr/bin/env bash
# Starts (or stops) the real components the tests drive: a private Docker daemon
# without a bridge network, a registry on 127.0.0.1:5000 and the locally made
# test images. Writes the exports the tests read to $NORVAK_TEST_ENV_DIR/env.
#
#   scripts/test-env.sh start    start what is not running yet (idempotent)
#   scripts/test-env.sh stop     stop what start started, by PID
#   scripts/test-env.sh image    import the busybox test image into the engine that
#                                DOCKER_HOST (or the default socket) names, if missing
#
# NORVAK_TEST_DBS=0 leaves out the database test images and containers (the demo's
# engine runs only the demo's apps).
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

# Database test images: an almost empty root whose /usr is the host's, bind-mounted
# read-only when a container runs (the servers are Debian's postgresql-15 and
# mariadb-server, installed by scripts/install-deps.sh). The entrypoints set up a
# data directory on a tmpfs, start the server without networking, create the
# database from the official images' variables (POSTGRES_USER, POSTGRES_DB,
# MARIADB_ROOT_PASSWORD, MARIADB_DATABASE) with a few tables, and touch
# /run/norvak-ready. The image names show the type, as discovery expects.
pg_image=norvak-test/postgres:15
maria_image=norvak-test/mariadb:10
pg_container=norvak-test-shared-postgres
maria_container=norvak-test-shared-mariadb

db_root() {  # db_root DIR
  local root=$1
  rm -rf "$root"
  mkdir -p "$root/usr" "$root/etc" "$root/tmp" "$root/run" "$root/var/lib/postgresql" "$root/var/lib/mysql"
  chmod 1777 "$root/tmp"
  for d in bin lib lib64 sbin; do ln -s "usr/$d" "$root/$d"; done
  ln -s ../run "$root/var/run"
  printf 'root:x:0:0:root:/root:/bin/sh\npostgres:x:999:999:postgres:/var/lib/postgresql:/bin/sh\nmysql:x:998:998:mysql:/var/lib/mysql:/bin/false\n' >"$root/etc/passwd"
  printf 'root:x:0:\npostgres:x:999:\nmysql:x:998:\n' >"$root/etc/group"

  cat >"$root/norvak-pg-entry" <<'SH'
#!/bin/sh
set -eu
user=${POSTGRES_USER:-postgres}
db=${POSTGRES_DB:-$user}
bin=/usr/lib/postgresql/15/bin
data=/var/lib/postgresql/data
mkdir -p "$data" /run/postgresql
chown -R postgres:postgres /var/lib/postgresql /run/postgresql
as_pg() { setpriv --reuid=postgres --regid=postgres --clear-groups "$@"; }
as_pg "$bin/initdb" -D "$data" -U "$user" --auth=trust -E UTF8 --locale=C >/tmp/initdb.log 2>&1
as_pg "$bin/pg_ctl" -D "$data" -o "-c listen_addresses='' -k /run/postgresql" -w start >/tmp/pg.log 2>&1
if [ "$db" != postgres ]; then as_pg "$bin/createdb" -h /run/postgresql -U "$user" "$db"; fi
as_pg "$bin/psql" -h /run/postgresql -U "$user" -d "$db" -v ON_ERROR_STOP=1 -q <<'SQL'
CREATE TABLE customers (id serial PRIMARY KEY, name text NOT NULL, email text);
CREATE TABLE orders (id serial PRIMARY KEY, customer_id int REFERENCES customers(id), total numeric(10,2));
CREATE TABLE notes (id serial PRIMARY KEY, body text);
INSERT INTO customers (name, email) VALUES ('Kovács Anna', 'anna@example.test'), ('Nagy Béla', 'bela@example.test');
INSERT INTO orders (customer_id, total) VALUES (1, 12.50), (2, 99.90);
INSERT INTO notes (body) VALUES ('első'), ('második');
SQL
touch /run/norvak-ready
trap 'as_pg "$bin/pg_ctl" -D "$data" -m fast stop >/dev/null 2>&1; exit 0' TERM INT
while :; do sleep 1 & wait $! || true; done
SH

  cat >"$root/norvak-mariadb-entry" <<'SH'
#!/bin/sh
set -eu
db=${MARIADB_DATABASE:-${MYSQL_DATABASE:-}}
pw=${MARIADB_ROOT_PASSWORD:-${MYSQL_ROOT_PASSWORD:-}}
sock=/run/mysqld/mysqld.sock
mkdir -p /var/lib/mysql /run/mysqld
chown -R mysql:mysql /var/lib/mysql /run/mysqld
mariadb-install-db --user=mysql --datadir=/var/lib/mysql --skip-test-db \
  --auth-root-authentication-method=normal >/tmp/install.log 2>&1
mariadbd --user=mysql --datadir=/var/lib/mysql --skip-networking --socket=$sock \
  --pid-file=/run/mysqld/mysqld.pid >/tmp/mariadbd.log 2>&1 &
for _ in $(seq 1 150); do
  mariadb-admin --socket=$sock -uroot ping >/dev/null 2>&1 && break
  sleep 0.2
done
if [ -n "$db" ]; then
  mariadb --socket=$sock -uroot -e "CREATE DATABASE \`$db\`"
  mariadb --socket=$sock -uroot "$db" <<'SQL'
CREATE TABLE pages (id INT AUTO_INCREMENT PRIMARY KEY, title VARCHAR(200) NOT NULL, body TEXT);
CREATE TABLE revisions (id INT AUTO_INCREMENT PRIMARY KEY, page_id INT, created DATETIME);
CREATE TABLE users (id INT AUTO_INCREMENT PRIMARY KEY, login VARCHAR(64));
CREATE TABLE settings (name VARCHAR(64) PRIMARY KEY, value TEXT);
INSERT INTO pages (title, body) VALUES ('Főoldal', 'Üdvözlet'), ('Súgó', 'Segítség');
INSERT INTO users (login) VALUES ('admin');
INSERT INTO settings VALUES ('theme', 'dark');
SQL
fi
# The password is set last, through the client's standard input (never an argument).
if [ -n "$pw" ]; then
  quoted=$(printf %s "$pw" | sed "s/'/''/g")
  mariadb --socket=$sock -uroot <<SQL
ALTER USER 'root'@'localhost' IDENTIFIED BY '$quoted';
SQL
fi
touch /run/norvak-ready
trap 'MYSQL_PWD=$pw mariadb-admin --socket=$sock -uroot shutdown >/dev/null 2>&1; exit 0' TERM INT
while :; do sleep 1 & wait $! || true; done
SH
  chmod 755 "$root/norvak-pg-entry" "$root/norvak-mariadb-entry"
}

db_images() {
  local root=$dir/db-root rev
  db_root "$root"
  rev=$(cd "$root" && cat norvak-pg-entry norvak-mariadb-entry etc/passwd | sha256sum | cut -c1-16)
  local path='PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin'
  if [ "$(docker image inspect -f '{{index .Config.Labels "norvak.rev"}}' "$pg_image" 2>/dev/null)" != "$rev" ]; then
    tar -C "$root" -c . | docker import -c "ENV $path" -c "LABEL norvak.rev=$rev" \
      -c 'CMD ["/norvak-pg-entry"]' - "$pg_image" >/dev/null
  fi
  if [ "$(docker image inspect -f '{{index .Config.Labels "norvak.rev"}}' "$maria_image" 2>/dev/null)" != "$rev" ]; then
    tar -C "$root" -c . | docker import -c "ENV $path" -c "LABEL norvak.rev=$rev" \
      -c 'CMD ["/norvak-mariadb-entry"]' - "$maria_image" >/dev/null
  fi
  rm -rf "$root"
}

# run_db NAME IMAGE ENV... : a database container on the shared engine without
# networking, its data on a tmpfs; waits until its entrypoint is done.
run_db() {
  local name=$1 image=$2; shift 2
  local running
  running=$(docker inspect -f '{{.State.Running}} {{.Image}}' "$name" 2>/dev/null || true)
  if [ "${running%% *}" = true ] && [ "${running#* }" = "$(docker image inspect -f '{{.Id}}' "$image")" ]; then
    return 0
  fi
  docker rm -f "$name" >/dev/null 2>&1 || true
  local envs=()
  for e in "$@"; do envs+=(-e "$e"); done
  docker run -d --name "$name" --network none -v /usr:/usr:ro \
    --tmpfs /var/lib/postgresql --tmpfs /var/lib/mysql --tmpfs /run:exec \
    "${envs[@]}" "$image" >/dev/null
  if ! wait_for 90 docker exec "$name" test -e /run/norvak-ready; then
    echo "database container $name did not come up; its log:" >&2
    docker logs --tail 30 "$name" >&2 || true
    exit 1
  fi
}

db_containers() {
  run_db "$pg_container" "$pg_image" POSTGRES_USER=norvak POSTGRES_DB=shop
  run_db "$maria_container" "$maria_image" \
    "MARIADB_ROOT_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr '+/' 'xy')" MARIADB_DATABASE=wiki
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

  if [ "${NORVAK_TEST_DBS:-1}" != 0 ]; then
    db_images
    db_containers
  else
    pg_container= maria_container=
  fi

  cat >"$dir/env" <<ENV
export NORVAK_TEST_ENGINE=1
export DOCKER_HOST=$DOCKER_HOST
export NORVAK_TEST_IMAGE=norvak-test/busybox:1
export NORVAK_TEST_REGISTRY=$registry_addr
export NORVAK_TEST_PULL_IMAGE=$registry_addr/test/busybox:1
export NORVAK_TEST_PG_IMAGE=$pg_image
export NORVAK_TEST_MARIADB_IMAGE=$maria_image
export NORVAK_TEST_PG_CONTAINER=$pg_container
export NORVAK_TEST_MARIADB_CONTAINER=$maria_container
export PATH=/usr/sbin:/usr/bin:/sbin:/bin:\$PATH
ENV
  echo "test environment ready: source $dir/env"
}

stop() {
  if alive "$dir/dockerd.pid"; then
    docker rm -f "$pg_container" "$maria_container" >/dev/null 2>&1 || true
  fi
  for name in registry dockerd; do
    if alive "$dir/$name.pid"; then
      pid=$(cat "$dir/$name.pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$dir/$name.pid"
  done
  # What the engine left mounted below its folders (the network namespace file,
  # overlays of containers it did not stop in time), the deepest first.
  if command -v findmnt >/dev/null; then
    findmnt -rn -o TARGET | awk -v d="$dir/" 'index($0, d) == 1' | sort -r | while IFS= read -r m; do
      umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
    done
  fi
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
