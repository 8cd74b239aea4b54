#!/usr/bin/env python3
"""Restore of a stack with a PostgreSQL database of about 100 MB, split by step,
and the restore drill of that database, against the test engine, real restic
and the norvak-test/postgres image (source /tmp/norvak-test-env/env first).

    bench/restore_bench.py [build/src/norvak-controller]

Settings: ROWS (default 100000 rows of 1 KB), TIMEOUT (s, default 900). Prints
one line per step and the drill's duration; bounded in time; removes its
container, volume and folders afterwards.
"""

import datetime
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import uuid
import zoneinfo

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from conftest import Controller, Workspace, base_env, free_port  # noqa: E402

ROWS = int(os.environ.get("ROWS", "100000"))
TIMEOUT = float(os.environ.get("TIMEOUT", "900"))


def docker(*args, **kw):
    return subprocess.run(["docker"] + list(args), capture_output=True, text=True, timeout=600, **kw)


def wait(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.5)
    raise SystemExit("timed out: " + what)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "src", "norvak-controller")
    if os.environ.get("NORVAK_TEST_ENGINE") != "1":
        raise SystemExit("source /tmp/norvak-test-env/env first")
    root = tempfile.mkdtemp(prefix="norvak-restore-bench-")
    name = "rbench" + uuid.uuid4().hex[:8]
    ws = Workspace(root)
    image = os.environ.get("NORVAK_TEST_PG_IMAGE", "norvak-test/postgres:15")
    ws.add_stack(name, compose="""services:
  db:
    image: %s
    container_name: %s-db
    network_mode: none
    environment:
      POSTGRES_USER: app
      POSTGRES_DB: app
    volumes:
      - /usr:/usr:ro
    healthcheck:
      test: ["CMD", "test", "-e", "/run/norvak-ready"]
      interval: 1s
      retries: 120
""" % (image, name))
    # The drill at the next full minute (the scheduler's zone).
    zone = zoneinfo.ZoneInfo("Europe/Budapest")
    now = datetime.datetime.now(zone)
    at = now + datetime.timedelta(minutes=2 if now.second > 40 else 1)
    extra = ("backup:\n  enabled: true\n  restic_repo: %s\n  restic_password_file: %s\n"
             "  restore_drill_schedule: \"%s\"\nmonitoring:\n  enabled: false\n"
             % (os.path.join(root, "repo"), os.path.join(root, "secret", "pw"), at.strftime("%H:%M")))
    port = free_port()
    config = ws.write_config(port, extra=extra)
    c = Controller(binary, ["-config", config], base_env(None, fakes=False), root, port)
    try:
        c.start()
        assert c.post("/api/stacks/%s/start" % name, timeout=300).status == 200
        wait(lambda: docker("exec", name + "-db", "test", "-e", "/run/norvak-ready").returncode == 0, 120,
             "database up")
        sql = ("CREATE TABLE items (id int PRIMARY KEY, body text); "
               "INSERT INTO items SELECT g, repeat(md5(g::text), 32) FROM generate_series(1, %d) g" % ROWS)
        r = docker("exec", name + "-db", "psql", "-U", "app", "-d", "app", "-q", "-c", sql)
        assert r.returncode == 0, r.stderr
        t0 = time.monotonic()
        assert c.post("/api/backup/run").status == 200
        wait(lambda: not c.get("/api/backup/status").json()["data"]["running"], TIMEOUT, "backup")
        backup_s = time.monotonic() - t0
        dump = os.path.join(ws.dump_dir, name + "-postgres.sql")
        size_mb = os.path.getsize(dump) / 1e6
        snap = c.get("/api/backup/snapshots").json()["data"][0]["id"]

        t0 = time.monotonic()
        r = c.post("/api/stacks/%s/restore" % name, {"snapshot_id": snap, "database": True}, timeout=TIMEOUT)
        total = time.monotonic() - t0
        assert r.status == 200, r.text
        rows = docker("exec", name + "-db", "psql", "-U", "app", "-d", "app", "-At", "-c",
                      "SELECT count(*) FROM items").stdout.strip()
        assert rows == str(ROWS), rows
        print("dump %.1f MB, backup run (dump + restic) %.1f s" % (size_mb, backup_s))
        print("restore of %s, %s rows:" % (name, rows))
        for step, secs in re.findall(r"\[RESTORE\] Step (\w+) done for %s \(([\d.]+)s\)" % name, c.stdout()):
            print("  %-9s %6s s" % (step, secs))
        print("  %-9s %6.1f s (the request)" % ("total", total))

        wait(lambda: "Restore drill passed" in c.stdout() or "Restore drill failed" in c.stdout(),
             TIMEOUT + 150, "drill")
        m = re.search(r"\[RESTORE\] Restore drill (?:passed|failed).*", c.stdout())
        print(m.group(0) if m else "")
        m = re.search(r"\[RESTORE\] Drill %s-postgres.sql: ((?:ok|failed).*)" % name, c.stdout())
        print("drill of the %.1f MB dump: %s" % (size_mb, m.group(1) if m else "?"))
    finally:
        if c.running():
            c.stop()
        docker("rm", "-f", "-v", name + "-db")
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
