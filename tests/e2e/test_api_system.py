"""The catalog sync, system information and the backup and metrics endpoints of
the JSON API through the binary (backups disabled, no metrics store wired)."""

import datetime
import os
import re
import subprocess
import time

import pytest


def git(*args, cwd):
    subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t"] + list(args), cwd=cwd, check=True,
                   capture_output=True, timeout=60)


def make_catalog(root, apps):
    cat = os.path.join(root, "catalog")
    for app in apps:
        d = os.path.join(cat, "templates", app)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "docker-compose.yml"), "w") as f:
            f.write("services:\n  app:\n    image: fake/app:latest\n    network_mode: none\n")
        with open(os.path.join(d, ".norvak.yml"), "w") as f:
            f.write("display_name: %s\n" % app.title())
    git("init", "-q", "-b", "main", cwd=cat)
    git("add", "-A", cwd=cat)
    git("commit", "-q", "-m", "catalog", cwd=cat)
    return cat


def parse_time(text):
    # RFC 3339 with up to nine fraction digits; Python takes six.
    m = re.fullmatch(r"([^.]+)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)", text)
    assert m, text
    frac = "." + (m.group(2) + "000000")[:6] if m.group(2) else ""
    zone = "+00:00" if m.group(3) == "Z" else m.group(3)
    return datetime.datetime.fromisoformat(m.group(1) + frac + zone)


def test_sync_disabled(controller):
    r = controller.post("/api/sync")
    assert (r.status, r.json()) == (429, {"ok": False, "error": "Git sync is disabled (no repo_url configured)"})
    assert "[API] Manual catalog sync requested" in controller.stdout()
    status = controller.get("/api/system/info").json()["data"]["sync_status"]
    assert status == {"last_sync": "0001-01-01T00:00:00Z", "last_status": "disabled", "syncing": False}


def test_manual_sync_rate_limit_then_success(controller_factory, tmp_path):
    """Takes about 30 s: a manual sync is refused until 30 s after the initial one."""
    cat = make_catalog(str(tmp_path), ["alpha"])
    c = controller_factory(extra_config="git:\n  repo_url: file://%s\n  branch: main\n  sync_interval: 1h\n" % cat)

    deadline = time.monotonic() + 30
    while True:
        status = c.get("/api/system/info").json()["data"]["sync_status"]
        if status["last_status"] == "ok":
            break
        assert time.monotonic() < deadline, status
        time.sleep(0.1)
    assert status["syncing"] is False and "last_error" not in status
    assert c.get("/api/stacks/alpha").status == 200

    r = c.post("/api/sync")
    assert (r.status, r.json()) == (429, {"ok": False, "error": "Túl gyakori szinkronizálás — várj 30 másodpercet"})

    # A new template, then a manual sync once the 30 seconds have passed.
    make_catalog(str(tmp_path), ["alpha", "beta"])
    last = parse_time(status["last_sync"])
    wait = (last + datetime.timedelta(seconds=30.3) - datetime.datetime.now(datetime.timezone.utc)).total_seconds()
    if wait > 0:
        time.sleep(wait)
    r = c.post("/api/sync", timeout=120)
    assert r.status == 200, r.body
    body = r.json()
    assert body["message"] == "Sablonok frissítve — új: beta"
    assert body["data"] == {"ok": True, "new_apps": ["beta"], "message": "Sablonok frissítve — új: beta"}
    assert "[API] Catalog sync completed: Sablonok frissítve — új: beta" in c.stdout()
    assert c.get("/api/stacks/beta").json()["data"]["state"] == "not_deployed"


def test_system_info(controller_factory, tmp_path):
    hdd = os.path.join(str(tmp_path), "hdd")
    os.makedirs(hdd)
    c = controller_factory(env={"NORVAK_PATHS_HDD_PATH": hdd})
    r = c.get("/api/system/info")
    assert r.status == 200
    data = r.json()["data"]
    assert list(data) == ["system", "sync_status"]
    system = data["system"]
    assert system["total_mem_mb"] > 0 and system["used_mem_mb"] + system["avail_mem_mb"] == system["total_mem_mb"]
    assert system["disk_total_gb"] > 0
    assert system["hdd_configured"] is True and system["hdd_total_gb"] > 0
    assert 0 <= system["cpu_percent"] <= 100
    assert data["sync_status"]["last_status"] == "disabled"


@pytest.mark.parametrize("method,path,status,body", [
    ("GET", "/api/backup/status", 200, b'{"ok":true,"data":{"enabled":false}}\n'),
    ("POST", "/api/backup/run", 400, b'{"ok":false,"error":"Backup not configured"}\n'),
    ("GET", "/api/metrics/system?range=7d", 200,
     b'{"ok":true,"data":{"labels":[],"cpu":[],"memory":[],"temp":[],"load1":[]}}\n'),
    ("GET", "/api/metrics/containers/web-app-1?resolution=0", 200,
     b'{"ok":true,"data":{"labels":[],"cpu":[],"memory":[]}}\n'),
    ("GET", "/api/metrics/containers/summary", 200, b'{"ok":true,"data":[]}\n'),
    ("GET", "/api/backup/run", 404, b'{"ok":false,"error":"endpoint not found"}\n'),
    ("POST", "/api/metrics/system", 404, b'{"ok":false,"error":"endpoint not found"}\n'),
])
def test_absent_backup_manager_and_metrics_store(controller, method, path, status, body):
    r = controller.request(method, path)
    assert (r.status, r.body) == (status, body)
    assert r.headers["content-type"] == "application/json"


def test_static_host_facts(controller):
    r = controller.get("/api/metrics/sysinfo")
    assert r.status == 200
    data = r.json()["data"]
    assert list(data) == ["hostname", "os", "kernel", "architecture", "cpu_model", "cpu_cores",
                          "uptime_seconds", "boot_time"]
    import socket
    assert data["hostname"] == socket.gethostname()
    with open("/proc/sys/kernel/osrelease") as f:
        assert data["kernel"] == f.read().strip()
    assert data["cpu_cores"] >= 1 and data["uptime_seconds"] > 0
    boot = parse_time(data["boot_time"])
    age = (datetime.datetime.now(datetime.timezone.utc) - boot).total_seconds()
    assert abs(age - data["uptime_seconds"]) < 5


METRICS_DIR = "/opt/docker/norvak-controller/data"


@pytest.mark.skipif(os.path.isdir(METRICS_DIR), reason="this machine has a metrics directory")
def test_missing_metrics_directory_runs_without_metrics(controller):
    """The metrics database lives at a fixed path; without its directory the
    controller warns once and serves every metrics endpoint with empty shapes."""
    out = controller.wait_for_log("[INFO] Web UI listening on")
    assert ("[WARN] Failed to initialize metrics store: open sqlite: unable to open database file: "
            "no such file or directory — monitoring disabled") in out
    assert "Metrics collector started" not in out
    assert "metrics-prune" not in out
    r = controller.get("/api/metrics/system?range=1h")
    assert (r.status, r.json()) == (200, {"ok": True, "data": {"labels": [], "cpu": [], "memory": [], "temp": [],
                                                                  "load1": []}})
    assert controller.get("/api/stacks").status == 200


def test_a_template_leaving_the_catalog_orphans_its_stack_at_the_next_sync(controller_factory, tmp_path):
    """Removing a template changes no stack file, so the sync rescans nothing; the
    stack is shown orphaned after that sync all the same, not only at the next
    two-minute scan."""
    cat = make_catalog(str(tmp_path), ["alpha", "beta"])
    c = controller_factory(extra_config="git:\n  repo_url: file://%s\n  branch: main\n  sync_interval: 1s\n" % cat)

    def stack(name):
        r = c.get("/api/stacks/" + name)
        return r.json()["data"] if r.status == 200 else None

    deadline = time.monotonic() + 30
    while not stack("beta"):
        assert time.monotonic() < deadline, c.stdout()
        time.sleep(0.1)
    with open(os.path.join(c_stacks_dir(c), "beta", "app.yaml"), "w") as f:
        f.write("deployed: true\nenv: {}\n")
    assert c.post("/api/stacks/rescan").status == 200
    assert stack("beta")["deployed"] is True and stack("beta")["orphaned"] is False

    git("rm", "-q", "-r", "templates/beta", cwd=cat)
    git("commit", "-q", "-m", "beta leaves", cwd=cat)
    deadline = time.monotonic() + 15
    while not stack("beta")["orphaned"]:
        assert time.monotonic() < deadline, c.stdout()
        time.sleep(0.1)
    assert stack("alpha")["orphaned"] is False
    assert "[SYNC] Periodic sync: Sablonok naprakészek — nincs változás" in c.stdout()


def c_stacks_dir(c):
    """The controller's stacks directory (from its configuration file)."""
    config = c.args[c.args.index("-config") + 1]
    with open(config) as f:
        m = re.search(r'stacks_dir: "([^"]+)"', f.read())
    return m.group(1)
