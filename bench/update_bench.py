#!/usr/bin/env python3
"""The update transaction's cost over a plain update, for a stack with a real
PostgreSQL database of about 100 MB, against the test engine, the local registry
and real restic (source $NORVAK_TEST_ENV_DIR/env first).

    bench/update_bench.py [build/src/norvak-controller]

Steps: a plain update (compose pull + up -d of a new app version, outside the
controller); an update through POST /api/stacks/<name>/update that holds (safety
point: the dump and the pre-update snapshot; the watch); one whose new version
exits, so that it is rolled back with the database loaded back; and the p99 of
GET /api/stacks while that update runs, beside the idle p99. Settings: ROWS
(default 100000 rows of 1 KB), WATCH (default "20s"), TIMEOUT (s, default 900).
Bounded in time; removes its containers, volumes and folders afterwards.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from conftest import Controller, Workspace, base_env, free_port  # noqa: E402

ROWS = int(os.environ.get("ROWS", "100000"))
WATCH = os.environ.get("WATCH", "20s")
TIMEOUT = float(os.environ.get("TIMEOUT", "900"))
SLEEP = 'CMD ["/bin/sh", "-c", "trap \'exit 0\' TERM; sleep 3000 & wait"]'


def docker(*args, cwd=None):
    r = subprocess.run(["docker"] + list(args), capture_output=True, text=True, timeout=600, cwd=cwd)
    if r.returncode != 0:
        raise SystemExit("docker %s: %s" % (" ".join(args), r.stderr))
    return r.stdout.strip()


def go_seconds(text):
    """Seconds of a Go duration ("1m2.5s", "250ms", "3s")."""
    total = 0.0
    for num, unit in re.findall(r"([0-9.]+)(h|ms|us|µs|ns|m|s)", text):
        total += float(num) * {"h": 3600, "m": 60, "s": 1, "ms": 1e-3, "us": 1e-6, "µs": 1e-6, "ns": 1e-9}[unit]
    return total


def p99(samples):
    s = sorted(samples)
    return s[min(len(s) - 1, int(len(s) * 0.99))] * 1000 if s else float("nan")


def list_latencies(port, stop, out):
    url = "http://127.0.0.1:%d/api/stacks" % port
    while not stop.is_set():
        t = time.monotonic()
        with urllib.request.urlopen(url, timeout=10) as r:
            r.read()
        out.append(time.monotonic() - t)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "src", "norvak-controller")
    if os.environ.get("NORVAK_TEST_ENGINE") != "1":
        raise SystemExit("source $NORVAK_TEST_ENV_DIR/env first")
    started = time.monotonic()
    root = tempfile.mkdtemp(prefix="norvak-update-bench-")
    name = "ubench" + uuid.uuid4().hex[:8]
    registry = os.environ.get("NORVAK_TEST_REGISTRY", "127.0.0.1:5000")
    base = os.environ.get("NORVAK_TEST_PG_IMAGE", "norvak-test/postgres:15")
    pg = registry + "/test/postgres:15"
    app = "%s/test/%s-app:latest" % (registry, name)
    docker("tag", base, pg)
    docker("push", pg)
    ws = Workspace(root)
    d = ws.add_stack(name, compose="""services:
  app:
    image: %s
    network_mode: none
    stop_grace_period: 1s
    volumes: ["/usr:/usr:ro"]
    depends_on: [db]
  db:
    image: %s
    network_mode: none
    stop_grace_period: 5s
    environment: [POSTGRES_USER=norvak, POSTGRES_DB=shop]
    volumes: ["/usr:/usr:ro", "pgdata:/var/lib/postgresql"]
volumes:
  pgdata: {}
""" % (app, pg))
    with open(os.path.join(d, "app.yaml"), "w") as f:
        f.write("deployed: true\n")
    builds = [0]

    def build(lines):
        ctx = os.path.join(root, "build%d" % builds[0])
        builds[0] += 1
        os.makedirs(ctx)
        with open(os.path.join(ctx, "Dockerfile"), "w") as f:
            f.write("FROM %s\n%s\nLABEL build=%d\n" % (base, lines, builds[0]))
        docker("build", "-q", "-t", app, ctx)
        return docker("image", "inspect", "--format", "{{.Id}}", app)

    def new_version(lines):
        old = docker("image", "inspect", "--format", "{{.Id}}", app)
        build(lines)
        docker("push", app)
        docker("tag", old, app)  # the engine keeps the running version until the pull

    def db():
        return docker("ps", "-q", "--filter", "label=com.docker.compose.project=" + name,
                      "--filter", "label=com.docker.compose.service=db")

    extra = ("backup:\n  enabled: true\n  restic_repo: %s\n  restic_password_file: %s\n"
             "  restore_drill_schedule: \"\"\nmonitoring:\n  enabled: false\nstacks:\n  update_watch: %s\n"
             % (os.path.join(root, "repo"), os.path.join(root, "secret", "pw"), WATCH))
    port = free_port()
    config = ws.write_config(port, extra=extra)
    c = Controller(binary, ["-config", config], base_env(None, fakes=False), root, port)
    try:
        build(SLEEP)
        docker("push", app)
        c.start()
        assert c.post("/api/stacks/%s/start" % name, timeout=300).status == 200
        deadline = time.monotonic() + 120
        while subprocess.run(["docker", "exec", db(), "test", "-f", "/run/norvak-ready"],
                             capture_output=True).returncode != 0:
            if time.monotonic() > deadline:
                raise SystemExit("the database did not come up")
            time.sleep(0.5)
        docker("exec", db(), "psql", "-U", "norvak", "-d", "shop", "-q", "-c",
               "CREATE TABLE big (id int PRIMARY KEY, body text); INSERT INTO big SELECT g, repeat(md5(g::text), 32) "
               "FROM generate_series(1, %d) g" % ROWS)
        size = docker("exec", db(), "psql", "-U", "norvak", "-d", "shop", "-At", "-c",
                      "SELECT pg_size_pretty(pg_database_size('shop'))")
        print("database: %d rows, %s" % (ROWS, size))

        # A plain update: pull and recreate, nothing else.
        new_version(SLEEP)
        t = time.monotonic()
        subprocess.run(["docker-compose", "pull"], cwd=d, capture_output=True, check=True, timeout=600)
        subprocess.run(["docker-compose", "up", "-d", "--remove-orphans"], cwd=d, capture_output=True, check=True,
                       timeout=600)
        plain = time.monotonic() - t
        print("plain update (pull + up -d): %.1fs" % plain)

        # Idle p99 of the list.
        stop, idle = threading.Event(), []
        th = threading.Thread(target=list_latencies, args=(port, stop, idle))
        th.start()
        time.sleep(5)
        stop.set()
        th.join()

        # An update that holds, with the list measured while it runs.
        new_version(SLEEP)
        stop, during = threading.Event(), []
        th = threading.Thread(target=list_latencies, args=(port, stop, during))
        th.start()
        t = time.monotonic()
        r = c.post("/api/stacks/%s/update" % name, timeout=TIMEOUT)
        total = time.monotonic() - t
        stop.set()
        th.join()
        assert r.status == 200, r.text
        out = c.stdout()
        safety = float(re.search(r"\[UPDATE\] Safety point of %s taken \(([0-9.]+)s\)" % name, out).group(1))
        watch = go_seconds(re.search(r"\[UPDATE\] Update of %s held through the watch \(([^)]+)\)" % name,
                                     out).group(1))
        print("transaction that holds: %.1fs in all; safety point (dump + snapshot) %.1fs, watch %.1fs, "
              "the rest %.1fs" % (total, safety, watch, total - safety - watch))

        # A version that exits: rolled back with the database loaded back.
        new_version('CMD ["/bin/sh", "-c", "exit 0"]')
        t = time.monotonic()
        r = c.post("/api/stacks/%s/update" % name, timeout=TIMEOUT)
        failed_total = time.monotonic() - t
        assert r.status == 500 and r.json()["data"]["failed_step"] == "watch", r.text
        out = c.stdout()
        rollback = go_seconds(re.findall(r"rolled back to the previous version \(([^)]+)\)", out)[-1])
        loaded = "loaded back from" in out
        count = docker("exec", db(), "psql", "-U", "norvak", "-d", "shop", "-At", "-c", "SELECT count(*) FROM big")
        assert int(count) == ROWS, count
        print("transaction rolled back: %.1fs in all; roll-back %.1fs (database loaded back: %s)"
              % (failed_total, rollback, "yes" if loaded else "no"))
        print("GET /api/stacks p99: idle %.1f ms (%d requests), during the update %.1f ms (%d requests)"
              % (p99(idle), len(idle), p99(during), len(during)))
        print("bench took %.0fs" % (time.monotonic() - started))
    finally:
        if c.running():
            c.stop(timeout=60)
        subprocess.run(["docker-compose", "down", "-v", "-t", "1"], cwd=d, capture_output=True, timeout=300)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
