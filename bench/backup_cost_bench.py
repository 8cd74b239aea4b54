#!/usr/bin/env python3
"""What a backup and a restore cost through the controller against the same
commands run by hand: the commands the controller must run, its checks included
(the dump's check, the repository check after every backup, the statistics, the
snapshot list and listing before a restore, the safety dump before the load).

    source $NORVAK_TEST_ENV_DIR/env        # scripts/test-env.sh start
    bench/backup_cost_bench.py [build/src/norvak-controller]

A stack with one real PostgreSQL container (data on a named volume) holds ROWS
(1,000,000) rows, about 100 MB of dump, and a 4 MB file in its folder. Each run
takes a first backup into an empty repository, a second one with nothing
changed, and a restore of the stack with its database, once through the
controller and once by hand, interleaved, both pinned to the same two cores
(CPUS, default "6,7"; the engine's daemon serves both alike). RUNS (3) runs
each, first with the repository in a folder, then behind a REST server (rclone
serve restic on 127.0.0.1). Prints the medians and their ratios; exits 1 when a
goal is missed (first backup <= 1.10x, unchanged backup <= 1.15x, restore <=
1.15x). Other database containers of the engine are stopped meanwhile (the
controller would dump them too) and started again at the end. Bounded in time;
removes its container, volume and folders afterwards.
"""

import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from conftest import Controller, Workspace, base_env, free_port  # noqa: E402

ROWS = int(os.environ.get("ROWS", "1000000"))
FOLDER_MB = int(os.environ.get("FOLDER_MB", "4"))
RUNS = int(os.environ.get("RUNS", "3"))
CPUS = os.environ.get("CPUS", "6,7")
TIMEOUT = float(os.environ.get("TIMEOUT", "900"))
MODES = os.environ.get("MODES", "local,rest").split(",")
GOALS = {"first backup": 1.10, "unchanged backup": 1.15, "restore with database": 1.15}
CUSTOMER = "test-customer"


def run(args, check=True, **kw):
    kw.setdefault("timeout", TIMEOUT)
    r = subprocess.run(args, capture_output=True, text=True, **kw)
    if check and r.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (" ".join(args[:6]), r.returncode, r.stderr[-2000:]))
    return r


def pinned(args, **kw):
    return run(["taskset", "-c", CPUS] + list(args), **kw)


def docker(*args, **kw):
    return run(["docker"] + list(args), **kw)


def wait(pred, timeout, what, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(step)
    raise SystemExit("timed out: " + what)


def compose_words():
    if run(["docker", "compose", "version"], check=False).returncode == 0:
        return ["docker", "compose"]
    return ["docker-compose"]


class Bench:
    def __init__(self, binary):
        self.binary = binary
        self.root = tempfile.mkdtemp(prefix="norvak-cost-bench-")
        self.name = "cost" + uuid.uuid4().hex[:8]
        self.ws = Workspace(self.root)
        self.password = os.path.join(self.root, "secret", "restic-password")
        os.makedirs(os.path.dirname(self.password), mode=0o700)
        with open(self.password, "w") as f:
            f.write("bench-password-" + uuid.uuid4().hex)
        os.chmod(self.password, 0o600)
        self.compose = compose_words()
        self.rest = None
        self.stopped = []
        sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
        # the database stack of the restore tests: data kept on the volume
        from test_restore import PG_ENTRY, compose_text
        self.dir = self.ws.add_stack(self.name, compose=compose_text(self.name))
        with open(os.path.join(self.dir, "pg-entry.sh"), "w") as f:
            f.write(PG_ENTRY)
        with open(os.path.join(self.dir, "blob.bin"), "wb") as f:
            f.write(os.urandom(FOLDER_MB << 20))
        self.db = self.name + "-db"
        self.dump = os.path.join(self.ws.dump_dir, self.name + "-postgres.sql")

    # ---- set-up ----
    def start(self):
        # Other database containers would be dumped by the controller's run too.
        for line in docker("ps", "--format", "{{.Names}}\t{{.Image}}").stdout.splitlines():
            n, _, img = line.partition("\t")
            if any(k in img.lower() for k in ("postgres", "mariadb", "mysql")):
                docker("stop", n)
                self.stopped.append(n)
        run(self.compose + ["up", "-d"], cwd=self.dir)
        wait(lambda: docker("exec", self.db, "test", "-e", "/run/norvak-ready", check=False).returncode == 0, 120,
             "database up")
        sql = ("CREATE TABLE big (id int PRIMARY KEY, body text); "
               "INSERT INTO big SELECT g, repeat(md5(g::text), 3) FROM generate_series(1, %d) g" % ROWS)
        docker("exec", self.db, "psql", "-U", "app", "-d", "app", "-q", "-c", sql)

    def start_rest(self):
        port = free_port()
        log = open(os.path.join(self.root, "rclone.log"), "wb")
        self.rest = subprocess.Popen(["rclone", "serve", "restic", "--addr", "127.0.0.1:%d" % port,
                                      os.path.join(self.root, "rest")], stdout=log, stderr=log)
        log.close()

        def up():
            import socket
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", port)) == 0
        wait(up, 30, "rclone serve restic")
        self.rest_base = "rest:http://127.0.0.1:%d/" % port

    def repo(self, mode, tag):
        if mode == "rest":
            return self.rest_base + tag
        return os.path.join(self.root, "repos", tag)

    def cleanup(self):
        run(self.compose + ["down", "-v"], cwd=self.dir, check=False)
        docker("rm", "-f", "-v", self.db, check=False)
        docker("volume", "rm", "-f", self.name + "_pgdata", check=False)
        if self.rest:
            self.rest.terminate()
            self.rest.wait(timeout=30)
        for n in self.stopped:
            docker("start", n, check=False)
        shutil.rmtree(self.root, ignore_errors=True)

    # ---- the controller ----
    def controller_run(self, mode, tag):
        repo = self.repo(mode, tag)
        extra = ("backup:\n  enabled: true\n  restic_repo: %s\n  restic_password_file: %s\n"
                 "  restore_drill_schedule: \"\"\nmonitoring:\n  enabled: false\n"
                 % (json.dumps(repo), json.dumps(self.password)))
        port = free_port()
        config = self.ws.write_config(port, extra=extra, customer_id=CUSTOMER)
        c = Controller("taskset", ["-c", CPUS, self.binary, "-config", config], base_env(None, fakes=False),
                       self.root, port)
        c.start()
        out = {}
        try:
            # The start's own work (snapshot history, first status) is not measured.
            wait(lambda: "Backup status cache refreshed" in c.stdout(), 120, "first status")

            def backup():
                t0 = time.monotonic()
                r = c.post("/api/backup/run")
                assert r.status == 200, r.text
                wait(lambda: not c.get("/api/backup/status").json()["data"]["running"], TIMEOUT, "backup",
                     step=0.05)
                t = time.monotonic() - t0
                data = c.get("/api/backup/status").json()["data"]
                assert data["backup"]["success"] is True and data["db_dump"]["success"] is True, c.stdout()[-3000:]
                return t, data["backup"]["snapshot_id"]

            out["first backup"], _ = backup()
            out["unchanged backup"], snap = backup()
            t0 = time.monotonic()
            r = c.post("/api/stacks/%s/restore" % self.name, {"snapshot_id": snap[:8], "database": True},
                       timeout=TIMEOUT)
            out["restore with database"] = time.monotonic() - t0
            assert r.status == 200, r.text + c.stdout()[-3000:]
            steps = {"before stop": 0.0}
            for step, secs in re.findall(r"\[RESTORE\] Step (\w+) done for %s \(([\d.]+)s\)" % self.name, c.stdout()):
                steps[step] = float(secs)
            steps["before stop"] = out["restore with database"] - sum(steps.values())
            out["steps"] = steps
        finally:
            c.stop()
        return out

    # ---- by hand ----
    def restic(self, repo, *args, **kw):
        env = dict(os.environ, RESTIC_REPOSITORY=repo, RESTIC_PASSWORD_FILE=self.password,
                   RESTIC_CACHE_DIR=os.path.join(self.root, "hand-cache"))
        return pinned(["restic"] + list(args), env=env, **kw)

    def hand_backup(self, repo, first):
        # The dump run: the databases, each dumped into a .tmp file, checked,
        # synced and renamed.
        ps = pinned(["docker", "ps", "--format", "{{.ID}}\t{{.Names}}\t{{.Image}}\t"
                     "{{.Label \"com.docker.compose.project\"}}\t{{.Label \"com.docker.compose.service\"}}",
                     "--filter", "status=running"]).stdout
        for line in ps.splitlines():
            cid, _, rest = line.partition("\t")
            if "postgres" not in rest.lower():
                continue
            pinned(["docker", "inspect", cid, "--format", "{{range .Config.Env}}{{println .}}{{end}}"])
            pinned(["docker", "inspect", "--format", "{{.State.Running}}", cid])
            tmp = self.dump + ".tmp"
            with open(tmp, "wb") as f:
                r = subprocess.run(["taskset", "-c", CPUS, "docker", "exec", cid, "pg_dump", "-U", "app", "-d", "app",
                                    "--clean", "--if-exists", "--no-owner", "--no-privileges"], stdout=f,
                                   stderr=subprocess.PIPE, timeout=TIMEOUT)
            assert r.returncode == 0, r.stderr
            pinned(["sh", "-c", "head -n 10 \"$1\" | grep -q '^-- PostgreSQL database dump' && "
                    "grep -c -i '^[[:space:]]*create table' \"$1\" >/dev/null", "-", tmp])
            pinned(["sync", tmp])
            os.rename(tmp, self.dump)
        if first:
            if repo.startswith("rest:"):
                self.restic(repo, "--no-lock", "cat", "config", check=False)
            self.restic(repo, "init")
        self.restic(repo, "unlock")
        self.restic(repo, "backup", "--json", "--tag", "norvak", "--tag", CUSTOMER, "--host", CUSTOMER,
                    self.ws.stacks_dir, self.ws.dump_dir, self.ws.config_path)
        self.restic(repo, "check")
        self.restic(repo, "stats", "--no-lock", "--json")
        self.restic(repo, "stats", "--no-lock", "--json", "--mode", "raw-data")

    def hand_restore(self, repo):
        steps = {}
        mark = [time.monotonic()]

        def done(step):
            now = time.monotonic()
            steps[step] = now - mark[0]
            mark[0] = now
        snaps = json.loads(self.restic(repo, "snapshots", "--no-lock", "--json").stdout)
        snap = snaps[-1]["short_id"]
        self.restic(repo, "ls", "--no-lock", "--json", snap, self.ws.stacks_dir, self.ws.dump_dir)
        self.restic(repo, "dump", "--no-lock", snap, self.ws.dump_dir + "/manifest.json", check=False)
        done("before stop")
        pinned(self.compose + ["down"], cwd=self.dir)
        done("stop")
        target = os.path.join(self.ws.stacks_dir, ".restoring-hand")
        os.makedirs(target)
        self.restic(repo, "restore", "--no-lock", snap, "--target", target, "--include", self.dir,
                    "--include", self.dump)
        restored_dump = target + self.dump
        pinned(["sh", "-c", "head -n 10 \"$1\" | grep -q '^-- PostgreSQL database dump' && "
                "grep -c -i '^[[:space:]]*create table' \"$1\" >/dev/null && "
                "tail -c 4096 \"$1\" | grep -q 'PostgreSQL database dump complete'", "-", restored_dump])
        done("files")
        aside = os.path.join(self.ws.stacks_dir, ".restore-hand")
        os.rename(self.dir, aside)
        os.rename(target + self.dir, self.dir)
        done("swap")
        pinned(self.compose + ["up", "-d"], cwd=self.dir)
        done("start")
        wait(lambda: pinned(["docker", "exec", self.db, "pg_isready", "-q", "-U", "app", "-d", "app"],
                            check=False).returncode == 0, 120, "database answers")
        safety = os.path.join(target, "safety.sql")
        with open(safety, "wb") as f:
            r = subprocess.run(["taskset", "-c", CPUS, "docker", "exec", self.db, "pg_dump", "-U", "app", "-d", "app",
                                "--clean", "--if-exists", "--no-owner", "--no-privileges"], stdout=f,
                               stderr=subprocess.PIPE, timeout=TIMEOUT)
        assert r.returncode == 0, r.stderr
        load = restored_dump + ".load"
        pinned(["sh", "-c", "{ printf 'BEGIN;\\n'; cat \"$1\"; printf '\\nCOMMIT;\\n'; } > \"$2\" && sync \"$2\"",
                "-", restored_dump, load])
        with open(load, "rb") as f:
            r = subprocess.run(["taskset", "-c", CPUS, "docker", "exec", "-i", self.db, "psql", "-X", "-U", "app",
                                "-d", "app", "-v", "ON_ERROR_STOP=1", "-q", "-o", "/dev/null"], stdin=f,
                               capture_output=True, timeout=TIMEOUT)
        assert r.returncode == 0, r.stderr
        done("database")
        wait(lambda: pinned(["docker", "inspect", "--format", "{{.State.Health.Status}}", self.db],
                            check=False).stdout.strip() == "healthy", 120, "stack running", step=0.2)
        done("running")
        shutil.rmtree(aside)
        shutil.rmtree(target)
        done("cleanup")
        return steps

    def hand_run(self, mode, tag):
        repo = self.repo(mode, tag)
        out = {}
        t0 = time.monotonic()
        self.hand_backup(repo, True)
        out["first backup"] = time.monotonic() - t0
        t0 = time.monotonic()
        self.hand_backup(repo, False)
        out["unchanged backup"] = time.monotonic() - t0
        t0 = time.monotonic()
        out["steps"] = self.hand_restore(repo)
        out["restore with database"] = time.monotonic() - t0
        return out


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                             os.path.join(HERE, "..", "build", "src", "norvak-controller"))
    if os.environ.get("NORVAK_TEST_ENGINE") != "1":
        raise SystemExit("source $NORVAK_TEST_ENV_DIR/env first (scripts/test-env.sh start)")
    for prog in ("taskset", "restic", "rclone"):
        if shutil.which(prog) is None:
            raise SystemExit(prog + " not installed (scripts/install-deps.sh)")
    b = Bench(binary)
    missed = []
    try:
        b.start()
        if "rest" in MODES:
            b.start_rest()
        dump_mb = None
        for mode in MODES:
            times = {"controller": [], "by hand": []}
            for i in range(RUNS):
                # Interleaved: the controller, then the same work by hand, each
                # into an empty repository of its own.
                times["controller"].append(b.controller_run(mode, "c%d" % i))
                times["by hand"].append(b.hand_run(mode, "h%d" % i))
                dump_mb = os.path.getsize(b.dump) / 1e6
                print("  %s run %d: controller %s | by hand %s" % (mode, i + 1, fmt(times["controller"][-1]),
                                                                  fmt(times["by hand"][-1])), flush=True)
            print("repository %s (%d rows, dump %.1f MB, folder %d MB, cores %s, %d runs, medians):"
                  % ("in a folder" if mode == "local" else "behind a REST server", ROWS, dump_mb, FOLDER_MB, CPUS,
                     RUNS))
            print("| run | controller | by hand | ratio | goal | result |")
            print("|---|---|---|---|---|---|")
            for op, goal in GOALS.items():
                c = statistics.median(t[op] for t in times["controller"])
                h = statistics.median(t[op] for t in times["by hand"])
                ok = c / h <= goal
                if not ok:
                    missed.append("%s %s" % (mode, op))
                print("| %s | %.2f s | %.2f s | %.2f | <= %.2f | %s |" % (op, c, h, c / h, goal,
                                                                         "pass" if ok else "fail"))
            print("restore by step (medians, s): " + ", ".join(
                "%s %.2f / %.2f" % (st, statistics.median(t["steps"].get(st, 0) for t in times["controller"]),
                                    statistics.median(t["steps"].get(st, 0) for t in times["by hand"]))
                for st in ("before stop", "stop", "files", "swap", "start", "database", "running", "cleanup")))
            sys.stdout.flush()
    finally:
        b.cleanup()
    if missed:
        print("missed: " + ", ".join(missed))
        sys.exit(1)


def fmt(t):
    return ", ".join("%s %.2f s" % (k.split()[0], v) for k, v in t.items() if k != "steps")


if __name__ == "__main__":
    main()
