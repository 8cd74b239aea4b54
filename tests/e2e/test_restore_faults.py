"""The restore fault table: a signal to the controller at each step of a restore,
for a PostgreSQL and a MariaDB stack, each ending with the folder and the rows
either as before or as restored (never a mix), the stack running, and a
"[RESTORE]" line that says what happened.

Signals: SIGKILL of the controller, SIGKILL of the controller and all its
descendants at once, SIGTERM. The full table (36 runs, about 25 minutes) runs with
NORVAK_RESTORE_FAULT_TABLE=<file>, which receives the table's rows; without it only
the MariaDB cases the suite keeps run (PostgreSQL's are in test_restore.py).
"""

import os
import signal
import threading
import time

import pytest

import test_restore as tr
from test_restore import stack  # noqa: F401  (the fixture)

MARIA_ENTRY = r"""#!/bin/sh
set -eu
sock=/run/mysqld/mysqld.sock
mkdir -p /var/lib/mysql/data /run/mysqld
chown -R mysql:mysql /var/lib/mysql /run/mysqld
fresh=0
if [ ! -d /var/lib/mysql/data/mysql ]; then
  mariadb-install-db --user=mysql --datadir=/var/lib/mysql/data --skip-test-db \
    --auth-root-authentication-method=normal >/tmp/install.log 2>&1
  fresh=1
fi
mariadbd --user=mysql --datadir=/var/lib/mysql/data --skip-networking --socket=$sock \
  --pid-file=/run/mysqld/mysqld.pid >/tmp/mariadbd.log 2>&1 &
for _ in $(seq 1 300); do
  mariadb-admin --socket=$sock -uroot ping >/dev/null 2>&1 && break
  MYSQL_PWD=$MARIADB_ROOT_PASSWORD mariadb-admin --socket=$sock -uroot ping >/dev/null 2>&1 && break
  sleep 0.2
done
if [ $fresh = 1 ]; then
  mariadb --socket=$sock -uroot -e "CREATE DATABASE app; CREATE TABLE app.items (id INT PRIMARY KEY, name TEXT)"
  quoted=$(printf %s "$MARIADB_ROOT_PASSWORD" | sed "s/'/''/g")
  mariadb --socket=$sock -uroot <<SQL
ALTER USER 'root'@'localhost' IDENTIFIED BY '$quoted';
SQL
fi
sleep "${START_DELAY:-0}"
touch /run/norvak-ready
trap 'MYSQL_PWD=$MARIADB_ROOT_PASSWORD mariadb-admin --socket=$sock -uroot shutdown >/dev/null 2>&1; exit 0' TERM INT
while :; do sleep 1 & wait $! || true; done
"""


def maria_compose(name, delay):
    return """services:
  db:
    image: %s
    container_name: %s-db
    network_mode: none
    command: ["/bin/sh", "/stack/maria-entry.sh"]
    environment:
      MARIADB_ROOT_PASSWORD: "pw-%s"
      MARIADB_DATABASE: app
      START_DELAY: "%d"
    volumes:
      - /usr:/usr:ro
      - ./maria-entry.sh:/stack/maria-entry.sh:ro
      - mariadata:/var/lib/mysql
    healthcheck:
      test: ["CMD", "test", "-e", "/run/norvak-ready"]
      interval: 1s
      retries: 120
volumes:
  mariadata: {}
""" % (os.environ.get("NORVAK_TEST_MARIADB_IMAGE", "norvak-test/mariadb:10"), name, name, delay)


def sql(kind, name, text):
    if kind == "postgres":
        return tr.psql(name, text)
    r = tr.subprocess.run(["docker", "exec", "-e", "MYSQL_PWD", name + "-db", "mariadb", "-uroot", "-N", "-B", "app",
                           "-e", text], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, MYSQL_PWD="pw-" + name))
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def fingerprint(kind, name):
    return sql(kind, name, "SELECT COUNT(*), SUM(LENGTH(name)), MIN(name) FROM items WHERE id < 3") + "|" + \
        sql(kind, name, "SELECT COUNT(*) FROM items")


def descendants(pid):
    children = {}
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % p) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(p))
    out, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


# The line each step's signal waits for.
TRIGGER = {
    "stop": "[RESTORE] Step stop:",
    "files": "[RESTORE] Step files:",
    "swap": "[RESTORE] Step swap:",
    "start": "[RESTORE] Step start:",
    "database": "[RESTORE] safety dump of",
    "running": "[RESTORE] Step running:",
}
SIGNALS = {"SIGKILL": "controller", "SIGKILL+children": "controller and children", "SIGTERM": "controller"}


def run_case(stack, workspace, kind, step, sig):
    s = stack(delay=3)
    if kind == "mariadb":
        with open(os.path.join(s.dir, "docker-compose.yml"), "w") as f:
            f.write(maria_compose(s.name, 3))
        with open(os.path.join(s.dir, "maria-entry.sh"), "w") as f:
            f.write(MARIA_ENTRY)
    c = s.controller()
    s.start(c)
    sql(kind, s.name, "INSERT INTO items VALUES (1, 'at-backup')")
    if kind == "postgres":
        sql(kind, s.name, "INSERT INTO items SELECT g, repeat('x', 60) || g FROM generate_series(10, 300000) g")
    else:
        sql(kind, s.name, "INSERT INTO items SELECT seq, CONCAT(REPEAT('x', 60), seq) FROM seq_10_to_300000")
    snapshot = s.backup(c)
    restored = ("v1\n", fingerprint(kind, s.name))
    s.write("notes.txt", "v2\n")
    sql(kind, s.name, "UPDATE items SET name = 'now' WHERE id = 1")
    sql(kind, s.name, "INSERT INTO items VALUES (2, 'after')")
    before = ("v2\n", fingerprint(kind, s.name))

    answer = {}
    t = threading.Thread(target=lambda: answer.update(r=tr._try(lambda: tr.restore(c, s.name, snapshot[:8]))))
    t.start()
    c.wait_for_log(TRIGGER[step], timeout=300)
    if sig == "SIGKILL+children":
        victims = [c.proc.pid] + descendants(c.proc.pid)
        for p in victims:
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass
    else:
        c.send_signal(signal.SIGKILL if sig == "SIGKILL" else signal.SIGTERM)
    c.wait(timeout=90)
    t.join(timeout=90)
    first = c.stdout()
    c2 = s.controller()
    deadline = time.monotonic() + 300
    line = ""
    while time.monotonic() < deadline:
        out = c2.stdout()
        found = [l for l in out.splitlines() if "[RESTORE] Interrupted restore of %s" % s.name in l
                 or "[RESTORE] The restore of %s had completed" % s.name in l]
        if found:
            line = found[-1].split("[RESTORE] ", 1)[1]
            break
        if "[RESTORE]" not in out and s.leftovers() == [] and time.monotonic() > deadline - 290:
            break  # nothing was left to undo
        time.sleep(0.5)
    if not line:
        ends = [l.split("[RESTORE] ", 1)[1] for l in first.splitlines()
                if "[RESTORE] Restore of %s failed" % s.name in l or "[RESTORE] Stack %s restored" % s.name in l
                or "[RESTORE] Stack %s started as it was" % s.name in l
                or "[RESTORE] Step cleanup done for %s" % s.name in l]
        line = " / ".join(ends) or "(no line)"
    assert tr.wait_until(lambda: tr.db_ready(s.name), timeout=180)
    assert tr.wait_until(lambda: c2.get("/api/stacks/" + s.name).json()["data"]["state"] == "running", timeout=120)
    assert tr.wait_until(lambda: s.leftovers() == [], timeout=60), s.leftovers()
    now = (s.read("notes.txt"), fingerprint(kind, s.name))
    assert now in (before, restored), (now, before, restored, first[-4000:], c2.stdout()[-3000:])
    ending = "as before" if now == before else "as restored"
    return ending, line.replace(s.name, "X")


CASES = [(k, st, sg) for k in ("postgres", "mariadb") for sg in SIGNALS for st in TRIGGER]
# The suite keeps MariaDB's strongest cases (PostgreSQL's are in test_restore.py).
SUITE = {("mariadb", "database", "SIGKILL+children"), ("mariadb", "database", "SIGTERM")}


@pytest.mark.parametrize("kind,step,sig", CASES)
def test_restore_fault(stack, workspace, kind, step, sig):
    table = os.environ.get("NORVAK_RESTORE_FAULT_TABLE")
    if not table and (kind, step, sig) not in SUITE:
        pytest.skip("in the full fault table only (NORVAK_RESTORE_FAULT_TABLE)")
    ending, line = run_case(stack, workspace, kind, step, sig)
    if table:
        with open(table, "a") as f:
            f.write("| %s | %s | %s | %s | %s |\n" % (kind, sig, step, ending, line))
