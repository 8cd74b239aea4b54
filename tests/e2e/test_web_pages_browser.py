"""The pages in chromium (playwright-core) against the binary with the real
engine, real git and a real metrics database: from login through deploying a
catalog application, its logs, stop and start, to the monitoring charts and the
backups page, and Lighthouse's accessibility and best-practices scores of the
dashboard and the app page. Screenshots of every page at 1280 and 375 px go to the folder
printed by the test (NORVAK_SCREENSHOTS, else a folder under the system's
temporary directory); they are not part of the tree.

Needs scripts/test-env.sh (source /tmp/norvak-test-env/env), chromium, node and
`npm ci`. Skipped without them, a failure under CI=true."""

import json
import os
import shutil
import sqlite3
import subprocess
import tempfile
import time
import uuid

import conftest
from conftest import SOURCE_DIR
from test_backup import backup_config
from test_api_e2e import _engine_containers, _require_engine, _run, _write
from test_web import PASSWORD, htpasswd_hash, need

HERE = os.path.dirname(os.path.abspath(__file__))
# The metrics database's fixed place; the test mounts a folder of its own there,
# in a mount namespace of the controller alone.
METRICS_DIR = "/opt/docker/norvak-controller/data"

METRICS_SCHEMA = """
CREATE TABLE IF NOT EXISTS system_metrics (ts INTEGER NOT NULL, cpu_percent REAL NOT NULL,
  mem_used_mb INTEGER NOT NULL, mem_total_mb INTEGER NOT NULL, temp_celsius REAL, load_avg_1 REAL,
  load_avg_5 REAL, load_avg_15 REAL, disk_used_gb REAL, disk_total_gb REAL, hdd_used_gb REAL, hdd_total_gb REAL);
CREATE INDEX IF NOT EXISTS idx_system_ts ON system_metrics(ts);
CREATE TABLE IF NOT EXISTS container_metrics (ts INTEGER NOT NULL, container_name TEXT NOT NULL,
  cpu_percent REAL NOT NULL, mem_usage_mb REAL NOT NULL, mem_limit_mb REAL, net_rx_bytes INTEGER,
  net_tx_bytes INTEGER, block_read_bytes INTEGER, block_write_bytes INTEGER);
CREATE INDEX IF NOT EXISTS idx_container_ts ON container_metrics(ts);
CREATE INDEX IF NOT EXISTS idx_container_name ON container_metrics(container_name, ts);
"""


def seed_metrics(path, container):
    """Six hours of minute samples for the host and two containers."""
    db = sqlite3.connect(path)
    db.executescript(METRICS_SCHEMA)
    now = int(time.time())
    for i in range(360):
        ts = now - i * 60
        db.execute("INSERT INTO system_metrics VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                   (ts, 10 + (i % 30), 2048 + i, 8192, 45 + (i % 10), 0.5, 0.4, 0.3, 20.0, 100.0, None, None))
        for name, cpu in ((container, 3.5), ("other-db-1", 1.25)):
            db.execute("INSERT INTO container_metrics VALUES (?,?,?,?,?,?,?,?,?)",
                       (ts, name, cpu + (i % 5), 64 + (i % 7), 512, 0, 0, 0, 0))
    db.commit()
    db.close()


def namespaced(binary, metrics_dir):
    """The command that runs binary with metrics_dir mounted at the fixed place."""
    script = ('mount -t tmpfs norvak-test /opt && mkdir -p %s && mount --bind "$0" %s && exec "$@"'
              % (METRICS_DIR, METRICS_DIR))
    return "unshare", ["--mount", "--propagation", "private", "sh", "-c", script, metrics_dir, binary]


def test_pages_in_chromium_with_the_real_engine(workspace, tmp_path):
    _require_engine()
    chromium, node = shutil.which("chromium"), shutil.which("node")
    need(chromium, "chromium")
    need(node, "node")
    need(os.path.isdir(os.path.join(SOURCE_DIR, "node_modules", "playwright-core")), "playwright-core (npm ci)")
    need(os.path.isdir(os.path.join(SOURCE_DIR, "node_modules", "lighthouse")), "lighthouse (npm ci)")
    need(shutil.which("unshare") and os.geteuid() == 0, "unshare as root (the metrics database mount)")

    tag = uuid.uuid4().hex[:8]
    stack = "webui" + tag
    image = os.environ.get("NORVAK_TEST_IMAGE", "norvak-test/busybox:1")
    cat = os.path.join(str(tmp_path), "catalog")
    _write(os.path.join(cat, "templates", stack, "docker-compose.yml"),
           "services:\n"
           "  main:\n"
           "    image: %s\n"
           "    network_mode: none\n"
           "    command: [\"sh\", \"-c\", \"echo started; while true; do sleep 1; done\"]\n"
           "    environment:\n"
           "      - ADMIN_PASSWORD=${ADMIN_PASSWORD}\n"
           "      - GREETING=${GREETING}\n" % image)
    _write(os.path.join(cat, "templates", stack, ".norvak.yml"),
           "display_name: Böngésző Próba\n"
           "description: Egy kis alkalmazás a böngészős teszthez\n"
           "category: Teszt\n"
           "subdomain: proba\n"
           "slug: %s\n"
           "resources:\n  mem_request: 1M\n  pi_compatible: true\n"
           "app_info:\n  tagline: Próba alkalmazás\n  use_cases: [Tesztelés, Képernyőképek]\n"
           "  first_steps: [Telepítsd, Nyisd meg]\n"
           "deploy_fields:\n"
           "  - {env_var: GREETING, label: Üdvözlés, type: text, default: szia, required: true}\n"
           "  - {env_var: ADMIN_PASSWORD, label: Jelszó, type: password}\n"
           "  - {env_var: API_KEY, label: API kulcs, type: secret, generate: 'hex:16'}\n"
           "optional_config:\n"
           "  - group: Levelezés\n"
           "    fields:\n"
           "      - {env_var: SMTP_PASS, label: SMTP jelszó, type: secret_input}\n" % stack)
    _run("git", "init", "-q", "-b", "main", cwd=cat)
    _run("git", "add", "-A", cwd=cat)
    _run("git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "catalog", cwd=cat)

    metrics_dir = os.path.join(str(tmp_path), "metrics")
    os.makedirs(metrics_dir)
    container_metric = stack + "-main-1"
    seed_metrics(os.path.join(metrics_dir, "metrics.db"), container_metric)

    shots = os.environ.get("NORVAK_SCREENSHOTS") or os.path.join(tempfile.gettempdir(), "norvak-web-screenshots")
    print("screenshots in", shots)
    port = conftest.free_port()
    backups = shutil.which("restic") is not None
    need(backups, "restic")
    config = workspace.write_config(port, extra="git:\n  repo_url: file://%s\n  branch: main\n  sync_interval: 1h\n"
                                    % cat + backup_config(workspace))
    env = conftest.base_env({"NORVAK_WEB_PASSWORD_HASH": htpasswd_hash(PASSWORD)}, fakes=False)
    binary, args = namespaced(conftest.binary_path(), metrics_dir)
    ctl = conftest.Controller(binary, args + ["-config", config], env, workspace.root, port)
    ctl.start()
    try:
        ctl.wait_for_log("[INFO] Metrics store opened at", timeout=10)
        deadline = time.time() + 30
        while not os.path.isdir(os.path.join(workspace.stacks_dir, stack)) and time.time() < deadline:
            time.sleep(0.2)
        ctl.wait_for_log("[SYNC]", timeout=30)
        time.sleep(1)  # the rescan after the copy
        result_path = os.path.join(str(tmp_path), "browser-result.json")
        browser_cfg = {"base": ctl.base_url, "password": PASSWORD, "stack": stack, "slug": stack,
                       "display": "Böngésző Próba", "container_metric": container_metric,
                       "screenshots": shots, "result": result_path, "backups": backups}
        r = subprocess.run([node, os.path.join(HERE, "browser_pages.js"), json.dumps(browser_cfg)],
                           capture_output=True, text=True, timeout=600, cwd=SOURCE_DIR,
                           env=dict(os.environ, CHROMIUM=chromium, NODE_PATH=os.path.join(SOURCE_DIR, "node_modules")))
        assert r.returncode == 0, "stdout:\n%s\nstderr:\n%s\ncontroller:\n%s" % (r.stdout, r.stderr, ctl.stdout()[-3000:])
        # The password the page generated is the one the container got.
        with open(result_path) as f:
            result = json.load(f)
        generated = result["password"]
        # axe-core looked at every page state at both widths (and found nothing).
        assert result["axe"] >= 20, result
        names = [n for n, _ in _engine_containers(stack)]
        env_out = _run("docker", "inspect", "--format", "{{range .Config.Env}}{{println .}}{{end}}", names[0]).stdout
        assert "ADMIN_PASSWORD=" + generated in env_out.splitlines()
        # Nothing of the password reached the log.
        assert generated not in ctl.stdout()

        # Lighthouse on the dashboard and the app page of the running app, logged in:
        # accessibility and best practices both 100.
        session = conftest.login(ctl, PASSWORD)
        lh_cfg = {"base": ctl.base_url, "cookie": "norvak_session=" + session.token,
                  "pages": ["/", "/apps/" + stack], "reports": os.path.join(shots, "lighthouse")}
        r = subprocess.run([node, os.path.join(HERE, "browser_lighthouse.mjs"), json.dumps(lh_cfg)],
                           capture_output=True, text=True, timeout=300, cwd=SOURCE_DIR,
                           env=dict(os.environ, CHROMIUM=chromium))
        assert r.returncode == 0, "stdout:\n%s\nstderr:\n%s" % (r.stdout, r.stderr[-3000:])
        scores = [l.split() for l in r.stdout.splitlines() if l.startswith("/")]
        assert sorted((p, c) for p, c, _ in scores) == sorted(
            (p, c) for p in lh_cfg["pages"] for c in ("accessibility", "best-practices")), r.stdout
    finally:
        ctl.stop()
        d = os.path.join(workspace.stacks_dir, stack)
        if os.path.isdir(d):
            _run("docker-compose", "-p", stack, "down", "-v", cwd=d, check=False)
        for cname, _ in _engine_containers(stack):
            _run("docker", "rm", "-f", "-v", cname, check=False)


def test_page_scripts_in_chromium(controller_factory, workspace, fake_docker):
    """The pages' scripts with scripted API answers and a driven clock: the deploy
    page's progress in each state the poll can meet, the 120-second limit, a
    refusal and the form's checks; the logs page's scrolling and pause; saving the
    optional settings."""
    chromium, node = shutil.which("chromium"), shutil.which("node")
    need(chromium, "chromium")
    need(node, "node")
    need(os.path.isdir(os.path.join(SOURCE_DIR, "node_modules", "playwright-core")), "playwright-core (npm ci)")
    workspace.add_stack("web", metadata=(
        "display_name: Web\nslug: web\nresources:\n  mem_request: 1M\n"
        "deploy_fields:\n"
        "  - {env_var: GREETING, label: Üdvözlés, type: text, default: szia, required: true}\n"
        "  - {env_var: ADMIN_PASSWORD, label: Jelszó, type: password}\n"
        "  - {env_var: SIZE, label: Méret, type: select, options: [{value: a, label: A}, {value: b, label: B}]}\n"
        "  - {env_var: FLAG, label: Kapcsoló, type: boolean}\n"
        "  - {env_var: KEY, label: Kulcs, type: secret, generate: 'hex:8'}\n"
        "optional_config:\n"
        "  - group: Levelezés\n"
        "    fields:\n"
        "      - {env_var: SMTP_HOST, label: SMTP, type: text}\n"
        "      - {env_var: SMTP_PASS, label: SMTP jelszó, type: secret_input}\n"))
    with open(os.path.join(workspace.stacks_dir, "web", "app.yaml"), "w") as f:
        # Not deployed (the deploy page stays usable), with stored settings.
        f.write("deployed: false\nenv:\n  SMTP_HOST: mail.example\n  SMTP_PASS: tárolt-titok\n")
    # The page opens with 300 lines, as the script's first answers have them.
    fake_docker.set_state({"stdout": {"compose logs": "".join("app-1  | line %d <b>x</b>\n" % i for i in range(300))}})
    c = controller_factory()
    r = subprocess.run([node, os.path.join(HERE, "browser_page_scripts.js"), c.base_url, "web"],
                       capture_output=True, text=True, timeout=300, cwd=SOURCE_DIR,
                       env=dict(os.environ, CHROMIUM=chromium, NODE_PATH=os.path.join(SOURCE_DIR, "node_modules")))
    assert r.returncode == 0, "stdout:\n%s\nstderr:\n%s" % (r.stdout, r.stderr)


def test_every_button_under_the_policy_in_chromium(controller_factory, workspace, fake_docker):
    """Every control of the pages in chromium under their Content-Security-Policy,
    against the fake engine and real restic, with a login: no violation on any
    page, and each button sends the page's CSRF token and does its work."""
    from test_backup import backup_config, require_restic
    require_restic()
    chromium, node = shutil.which("chromium"), shutil.which("node")
    need(chromium, "chromium")
    need(node, "node")
    need(os.path.isdir(os.path.join(SOURCE_DIR, "node_modules", "playwright-core")), "playwright-core (npm ci)")
    for name in ("web", "gone", "fresh"):
        d = workspace.add_stack(name, metadata="display_name: %s app\nslug: %s-app\n" % (name.capitalize(), name))
        if name != "fresh":
            with open(os.path.join(d, "app.yaml"), "w") as f:
                f.write("deployed: true\n")
        if name != "gone":  # "gone" left the catalog: an orphan
            t = os.path.join(workspace.data_dir, "catalog-cache", "templates", name)
            os.makedirs(t)
            with open(os.path.join(t, "docker-compose.yml"), "w") as f:
                f.write("services: {}\n")
    fake_docker.set_state({"track": True, "containers": [
        {"name": "web-app-1", "image": "fake/app:latest", "state": "running", "status": "Up 5 minutes", "project": "web"},
        # Stopped: an orphan is deleted only when it no longer runs.
        {"name": "gone-app-1", "image": "fake/app:latest", "state": "exited", "status": "Exited (0) 1 hour ago",
         "project": "gone"}]})
    c = controller_factory(extra_config=backup_config(workspace), env={"NORVAK_WEB_PASSWORD_HASH": htpasswd_hash(PASSWORD)})
    cfg = {"base": c.base_url, "password": PASSWORD, "stack": "web", "orphan": "gone", "fresh": "fresh"}
    r = subprocess.run([node, os.path.join(HERE, "browser_page_actions.js"), json.dumps(cfg)],
                       capture_output=True, text=True, timeout=400, cwd=SOURCE_DIR,
                       env=dict(os.environ, CHROMIUM=chromium, NODE_PATH=os.path.join(SOURCE_DIR, "node_modules")))
    assert r.returncode == 0, "stdout:\n%s\nstderr:\n%s\ncontroller:\n%s" % (r.stdout, r.stderr, c.stdout()[-3000:])
    # The engine saw the stop, the start and the orphan's removal.
    calls = [" ".join(x["argv"][1:]) for x in fake_docker.calls()]
    assert any("down" in a for a in calls) and any("up -d" in a for a in calls), calls
    assert not os.path.isdir(os.path.join(workspace.stacks_dir, "gone"))
