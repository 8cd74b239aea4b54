"""Backups through the binary: the routes, a manual run with the real restic, the
shutdown during a dump, and restic missing from PATH. The engine is the fake
docker (its exec stands in for the dump tool); restic is Debian's."""

import json
import os
import shutil
import signal
import time

import pytest


def require_restic():
    if shutil.which("restic") is None:
        if os.environ.get("CI") == "true":
            pytest.fail("restic not installed")
        pytest.skip("restic not installed (scripts/install-deps.sh)")


def backup_config(workspace, extra=""):
    return (
        "backup:\n"
        "  enabled: true\n"
        "  restic_repo: %s\n"
        "  restic_password_file: %s\n"
        "  db_dump_schedule: \"02:30\"\n"
        "  restic_schedule: \"03:00\"\n"
        "monitoring:\n"
        "  enabled: false\n"
    ) % (json.dumps(os.path.join(workspace.root, "repo")),
         json.dumps(os.path.join(workspace.root, "secret", "restic-password"))) + extra


PG_DUMP = "--\n-- PostgreSQL database dump\n--\nCREATE TABLE public.items (id int);\n" + "-- pad\n" * 20


def wait_until(pred, timeout=60, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(step)
    return False


def test_backups_disabled_answer_fixed_shapes(controller):
    assert controller.get("/api/backup/status").json() == {"ok": True, "data": {"enabled": False}}
    r = controller.request("POST", "/api/backup/run")
    assert r.status == 400
    assert "db-dump" not in controller.stdout()


def test_manual_run_dumps_and_backs_up_with_real_restic(controller_factory, workspace, fake_docker):
    require_restic()
    workspace.add_stack("shop")
    fake_docker.set_state({"containers": [
        {"name": "shop-db", "image": "postgres:16", "state": "running", "status": "Up",
         "env": ["POSTGRES_DB=shop"], "exec_stdout": PG_DUMP}]})
    c = controller_factory(extra_config=backup_config(workspace))
    out = c.wait_for_log("[INFO] Backup status cache refreshed")
    assert "[SCHED] Daily job db-dump scheduled for " in out
    assert "[SCHED] Daily job backup scheduled for " in out
    assert "[SCHED] Registered periodic job: backup-cache (every 5m0s)" in out
    assert "[SCHED] Daily job restore-drill scheduled for " in out
    # status-refresh, stack-scan, system-health, the four backup jobs with the
    # recovery key's reminder, update-check, and metrics-prune when the metrics
    # store opened.
    assert "[SCHED] Daily job recovery-key-reminder scheduled for " in out
    jobs = 9 if "[WARN] Failed to initialize metrics store" in out else 10
    assert "Scheduler started with %d jobs" % jobs in out
    status = c.get("/api/backup/status").json()
    assert status == {"ok": True, "data": {"enabled": True, "running": False}}

    r = c.request("POST", "/api/backup/run")
    assert r.status == 200, r.text
    assert r.json() == {"ok": True, "message": "Mentés elindítva"}
    assert wait_until(lambda: not c.get("/api/backup/status").json()["data"]["running"], timeout=120)
    data = c.get("/api/backup/status").json()["data"]
    assert data["db_dump"]["success"] is True and data["db_dump"]["count"] == 1, data
    assert data["backup"]["success"] is True, c.stdout()
    assert data["backup"]["snapshot_id"]
    assert data["backup"]["snapshot_count"] == 1
    with open(os.path.join(workspace.dump_dir, "shop-postgres.sql")) as f:
        assert f.read() == PG_DUMP
    pw = os.path.join(workspace.root, "secret", "restic-password")
    assert os.stat(pw).st_mode & 0o777 == 0o600
    out = c.stdout()
    with open(pw) as f:
        assert f.read() not in out
    assert "[INFO] Restic backup completed: snapshot " in out
    # The refresh after the run saw the new snapshot.
    assert out.count("[INFO] Backup status cache refreshed") >= 2


def leftover_children(state_path):
    """Processes of this test's fake docker still alive (found by their environment)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = f.read()
        except OSError:
            continue
        if ("FAKE_DOCKER_STATE=" + state_path).encode() in env:
            found.append(int(pid))
    return found


def test_sigterm_during_a_dump_stops_it_and_keeps_the_previous_file(controller_factory, workspace, fake_docker):
    fake_docker.set_state({
        "containers": [{"name": "shop-db", "image": "postgres:16", "state": "running", "status": "Up",
                        "env": [], "exec_stdout": PG_DUMP}],
        "sleep": {"exec": 120}})
    final = os.path.join(workspace.dump_dir, "shop-postgres.sql")
    with open(final, "w") as f:
        f.write("-- last night's dump\n")
    c = controller_factory(extra_config=backup_config(workspace))
    assert c.request("POST", "/api/backup/run").status == 200
    assert wait_until(lambda: os.path.exists(final + ".tmp"), timeout=30)
    assert wait_until(lambda: any('"exec"' in json.dumps(x["argv"]) for x in fake_docker.calls()), timeout=30)
    time.sleep(0.3)
    t0 = time.monotonic()
    assert c.stop(timeout=40) == 0
    assert time.monotonic() - t0 < 30
    assert not os.path.exists(final + ".tmp")
    with open(final) as f:
        assert f.read() == "-- last night's dump\n"
    assert leftover_children(fake_docker.state_path) == []
    out = c.stdout()
    # A shutdown is not a failure of the data: no failure line, no failure ping.
    assert "[WARN] backup run cancelled by shutdown" in out, out
    assert "DB dump failed" not in out, out
    assert "Starting restic backup" not in out


def test_restic_missing_from_path_is_named_and_status_renders(controller_factory, workspace, fake_docker, tmp_path):
    # A PATH with the fake docker and python for it, and no restic.
    bindir = tmp_path / "bin"
    bindir.mkdir()
    for tool in ("python3", "env"):
        os.symlink(shutil.which(tool), str(bindir / tool))
    c = controller_factory(extra_config=backup_config(workspace),
                           env={"PATH": os.path.join(os.path.dirname(__file__), "..", "fakes") + os.pathsep + str(bindir)})
    assert c.request("POST", "/api/backup/run").status == 200
    out = c.wait_for_log("[ERROR] Restic init failed: ", timeout=30)
    assert 'restic init failed: exec: "restic": executable file not found in $PATH' in out, out
    r = c.get("/api/backup/status")
    assert r.status == 200
    data = r.json()["data"]
    assert data["enabled"] is True
    assert data["db_dump"]["success"] is True
    # The failed run is shown with its reason.
    assert data["backup"]["success"] is False
    assert 'restic init failed: exec: "restic": executable file not found in $PATH' in data["backup"]["error"]
    assert wait_until(lambda: not c.get("/api/backup/status").json()["data"]["running"], timeout=30)


def restic_processes(repo):
    """restic processes working on this test's repository."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = f.read()
        except OSError:
            continue
        if ("RESTIC_REPOSITORY=" + repo).encode() in env:
            found.append(int(pid))
    return found


def test_sigterm_during_restic_stops_it_and_the_next_run_succeeds(controller_factory, workspace, fake_docker):
    require_restic()
    # Enough new data that restic is still reading when the signal comes.
    d = workspace.add_stack("media")
    with open(os.path.join(d, "blob"), "wb") as f:
        for _ in range(48):
            f.write(os.urandom(8 << 20))
    repo = os.path.join(workspace.root, "repo")
    c = controller_factory(extra_config=backup_config(workspace))
    assert c.request("POST", "/api/backup/run").status == 200
    c.wait_for_log("[INFO] Starting restic backup", timeout=60)
    def restic_backup_running():
        for pid in restic_processes(repo):
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    if b"\0backup\0" in f.read():
                        return True
            except OSError:
                pass  # ended meanwhile
        return False

    assert wait_until(restic_backup_running, timeout=60, step=0.02)
    t0 = time.monotonic()
    assert c.stop(timeout=40) == 0
    assert time.monotonic() - t0 < 30
    assert restic_processes(repo) == [], "restic still running after the controller stopped"
    out = c.stdout()
    assert "[WARN] backup run cancelled by shutdown" in out, out
    assert "Restic backup failed" not in out, out

    # A new start shows the cancelled run as such, then backs up what it could not.
    c2 = controller_factory(extra_config=backup_config(workspace))
    before = c2.get("/api/backup/status").json()["data"]["backup"]
    assert before["success"] is False and before["cancelled"] is True, before
    assert c2.request("POST", "/api/backup/run").status == 200
    def finished():
        data = c2.get("/api/backup/status").json()["data"]
        return not data["running"] and data.get("backup", {}).get("last_run") != before["last_run"]
    assert wait_until(finished, timeout=120)
    data = c2.get("/api/backup/status").json()["data"]
    assert data["backup"]["success"] is True, c2.stdout()
    assert data["backup"]["files_new"] >= 2
