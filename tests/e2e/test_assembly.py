"""How start-up puts the controller together, seen from outside: the jobs each
combination of metrics store and backups registers, the order of the lines when
the components stop, the open access without a password hash, and a scheduled
backup cut short by SIGTERM.

The metrics database has a fixed folder, /opt/docker/norvak-controller/data, which
this machine does not have (other tests rely on that). A controller "with a store"
runs in a mount namespace of its own, in which a tmpfs covers /opt and a folder of
the test is bound at the database's folder."""

import datetime
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import Controller, base_env

METRICS_DIR = "/opt/docker/norvak-controller/data"

# The namespace wrapper: $1 is the folder to show at METRICS_DIR, the rest the command.
_NS_SCRIPT = ('mount -t tmpfs -o mode=0755 norvak-test /opt && mkdir -p %s && '
              'mount --bind "$1" %s && shift && exec "$@"' % (METRICS_DIR, METRICS_DIR))


def _unshare_cmd():
    """The unshare prefix that gives a private mount namespace here, or None."""
    if shutil.which("unshare") is None:
        return None
    for cmd in (["unshare", "--mount", "--propagation", "private"],
                ["unshare", "--map-root-user", "--mount", "--propagation", "private"]):
        probe = subprocess.run(cmd + ["sh", "-c", "mount -t tmpfs x /opt"], capture_output=True)
        if probe.returncode == 0:
            return cmd
    return None


@pytest.fixture(scope="session")
def unshare_cmd():
    cmd = _unshare_cmd()
    if cmd is None:
        if os.environ.get("CI") == "true":
            pytest.fail("no private mount namespace available (unshare) under CI")
        pytest.skip("no private mount namespace available (unshare needs root or user namespaces)")
    return cmd


@pytest.fixture
def with_store(controller_factory, unshare_cmd, norvak_binary, workspace):
    """make(**controller_factory options) -> a Controller whose metrics database
    opens (at METRICS_DIR inside its namespace, workspace/metrics outside)."""
    for p in (norvak_binary, workspace.root):
        if os.path.realpath(p).startswith("/opt/"):
            pytest.skip("the namespace covers /opt, where %s lies" % p)
    metrics = os.path.join(workspace.root, "metrics")
    os.makedirs(metrics, exist_ok=True)

    def make(**kw):
        c = controller_factory(start=False, **kw)
        c.args = unshare_cmd + ["sh", "-c", _NS_SCRIPT, "sh", metrics, norvak_binary] + c.args
        c.binary = c.args.pop(0)
        return c.start()

    make.metrics_dir = metrics
    return make


def git_catalog(workspace):
    """A local catalog repository with one template; returns its path."""
    repo = os.path.join(workspace.root, "catalog")
    os.makedirs(os.path.join(repo, "templates", "hello"))
    with open(os.path.join(repo, "templates", "hello", "docker-compose.yml"), "w") as f:
        f.write("services:\n  app:\n    image: fake/hello:1\n    network_mode: none\n")
    git = ["git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@localhost"]
    subprocess.run(["git", "init", "-q", "-b", "main", repo], check=True)
    subprocess.run(git + ["add", "-A"], check=True)
    subprocess.run(git + ["commit", "-q", "-m", "catalog"], check=True)
    return repo


def backup_section(workspace, dump="02:30", backup="03:00", restic_repo=None):
    # Without the restore drill's schedule its job is left out: the backup jobs
    # are then db-dump, backup and backup-cache.
    return (
        "backup:\n"
        "  enabled: true\n"
        "  restore_drill_schedule: \"\"\n"
        "  restic_repo: %s\n"
        "  restic_password_file: %s\n"
        "  db_dump_schedule: \"%s\"\n"
        "  restic_schedule: \"%s\"\n"
    ) % (restic_repo or os.path.join(workspace.root, "repo"),
         os.path.join(workspace.root, "secret", "restic-password"), dump, backup)


def registered_jobs(out):
    return re.findall(r"\[SCHED\] (?:Registered periodic job: (\S+) \(every [^)]*\)|"
                      r"Daily job (\S+) scheduled for )", out)


@pytest.mark.parametrize("store,backups,jobs", [
    (False, False, ["status-refresh", "stack-scan", "system-health", "update-check"]),
    (True, False, ["status-refresh", "stack-scan", "system-health", "update-check", "metrics-prune"]),
    (False, True, ["status-refresh", "stack-scan", "system-health", "db-dump", "backup",
                   "recovery-key-reminder", "backup-cache", "update-check"]),
    (True, True, ["status-refresh", "stack-scan", "system-health", "db-dump", "backup",
                  "recovery-key-reminder", "backup-cache", "update-check", "metrics-prune"]),
], ids=["bare", "store", "backups", "store+backups"])
def test_jobs_registered_by_condition_in_table_order(request, controller_factory, workspace, store, backups, jobs):
    extra = backup_section(workspace) if backups else ""
    if store:
        c = request.getfixturevalue("with_store")(extra_config=extra)
    else:
        c = controller_factory(extra_config=extra)
    out = c.stdout()
    assert [a or b for a, b in registered_jobs(out)] == jobs, out
    assert "[SCHED] Scheduler started with %d jobs" % len(jobs) in out
    if store:
        assert "[INFO] Metrics store opened at %s/metrics.db" % METRICS_DIR in out
        assert out.index("Metrics store opened") < out.index("[INFO] Metrics collector started (60s interval)") \
            < out.index("Registered periodic job: status-refresh")
        assert "Failed to initialize metrics store" not in out
    else:
        assert re.search(r"\[WARN\] Failed to initialize metrics store: .+ — monitoring disabled\n", out), out
        assert "Metrics collector started" not in out
    # Start-up order: the store line before the jobs, the jobs before serving.
    assert out.index("etrics store") < out.index("Scheduler started") < out.index("[INFO] Web UI listening on")
    assert ("Daily job db-dump" in out) == backups


@pytest.mark.parametrize("store", [False, True], ids=["no store", "store"])
def test_stop_order_after_serving_returns(request, controller_factory, workspace, store):
    extra = "git:\n  repo_url: %s\n  branch: main\n  sync_interval: 1m\n" % git_catalog(workspace)
    if store:
        make = request.getfixturevalue("with_store")
        c = make(extra_config=extra)
        db = os.path.join(make.metrics_dir, "metrics.db")
        assert os.path.exists(db + "-wal"), "the store is open in write-ahead mode while running"
    else:
        c = controller_factory(extra_config=extra)
    c.wait_for_log("[SYNC] Initial sync:")
    assert c.stop() == 0
    out = c.stdout()
    lines = [re.sub(r"^\S+ \S+ ", "", l) for l in out.splitlines()]
    i = lines.index("[INFO] Received signal terminated, shutting down...")
    tail = [l for l in lines[i:] if l.startswith(("[INFO] norvak-controller stopped", "[SCHED] All jobs stopped",
                                                  "[SYNC] Sync loop stopped"))]
    assert tail == ["[INFO] norvak-controller stopped", "[SCHED] All jobs stopped", "[SYNC] Sync loop stopped"], out
    assert not [l for l in lines[i:] if l.startswith(("[WARN]", "[ERROR]"))], out
    if store:
        # The store was closed: SQLite folds the write-ahead log into the file on
        # the last close and removes it.
        assert os.path.exists(db) and not os.path.exists(db + "-wal")
        check = subprocess.run(["sqlite3", db, "PRAGMA integrity_check"], capture_output=True, text=True)
        assert check.stdout.strip() == "ok", check


@pytest.mark.parametrize("path", ["/api/stacks", "/", "/stacks", "/api/backup/status"])
def test_without_a_password_hash_everything_is_open(controller, path):
    r = controller.get(path)
    assert r.status == 200, r
    assert "set-cookie" not in r.headers


def test_with_a_password_hash_only_health_is_open(controller_factory, norvak_binary):
    hashed = subprocess.run([norvak_binary, "--hash-password"], input="geheim\n", capture_output=True,
                            text=True, check=True).stdout.strip()
    c = controller_factory(env={"NORVAK_WEB_PASSWORD_HASH": hashed})
    assert c.get("/api/health").status == 200
    assert c.get("/api/stacks").status == 401
    r = c.get("/")
    assert r.status == 302 and r.headers["location"] == "/login"


# A restic that blocks in "init" and "backup" until it is stopped and fails every
# other command at once (the history load at start-up).
BLOCKING_RESTIC = """#!/bin/sh
case " $* " in
  *" init "*|*" backup "*) echo "$$" >> "$RESTIC_STARTED"; exec sleep 60 ;;
  *) echo "not a repository" >&2; exit 1 ;;
esac
"""


def zone_with_minute_start_in(root, seconds):
    """A TZDIR whose Europe/Budapest (the scheduler's zone) is offset from UTC so
    that a local minute begins about `seconds` from now; returns (TZDIR, "HH:MM")
    of that minute."""
    now = time.time()
    offset = int(-(now + seconds)) % 60 + 60  # 1 to 2 minutes east of UTC
    src = os.path.join(root, "zone.src")
    with open(src, "w") as f:
        f.write("Zone Europe/Budapest 0:%02d:%02d - TEST\n" % (offset // 60, offset % 60))
    tzdir = os.path.join(root, "zoneinfo")
    subprocess.run(["zic", "-d", tzdir, src], check=True, capture_output=True)
    local = datetime.datetime.fromtimestamp(now + seconds + offset + 0.5, datetime.timezone.utc)
    return tzdir, local.strftime("%H:%M")


def test_sigterm_during_a_scheduled_backup_logs_stopped_before_the_jobs_end(controller_factory, workspace):
    if shutil.which("zic") is None:
        if os.environ.get("CI") == "true":
            pytest.fail("zic not installed under CI")
        pytest.skip("zic not installed")
    bindir = os.path.join(workspace.root, "bin")
    os.makedirs(bindir)
    with open(os.path.join(bindir, "restic"), "w") as f:
        f.write(BLOCKING_RESTIC)
    os.chmod(os.path.join(bindir, "restic"), 0o755)
    started = os.path.join(workspace.root, "restic-started")
    tzdir, at = zone_with_minute_start_in(workspace.root, 4)
    c = controller_factory(extra_config=backup_section(workspace, dump="23:59" if at != "23:59" else "23:58",
                                                       backup=at),
                           env={"TZDIR": tzdir, "RESTIC_STARTED": started,
                                "PATH": bindir + os.pathsep + base_env()["PATH"]})
    out = c.wait_for_log("[SCHED] Running job: backup", timeout=20)
    assert "[SCHED] Daily job backup scheduled for" in out
    deadline = time.monotonic() + 10
    while not os.path.exists(started) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert os.path.exists(started), "restic was not started by the backup job"
    pid = int(open(started).read().split()[0])
    t0 = time.monotonic()
    assert c.stop() == 0
    assert time.monotonic() - t0 < 15, "the job's context was not cancelled"
    out = c.stdout()
    assert out.index("[INFO] norvak-controller stopped") < out.index("[SCHED] All jobs stopped"), out
    # The job ended with its restic stopped, as a run cut short by the shutdown (not a
    # failure of the data), before the scheduler was done.
    assert out.index("backup run cancelled by shutdown") < out.index("[SCHED] All jobs stopped"), out
    assert "[ERROR] Restic init failed" not in out, out
    assert not os.path.exists("/proc/%d" % pid) or "sleep" not in open("/proc/%d/cmdline" % pid).read()
