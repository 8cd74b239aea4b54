"""Forged requests in chromium (playwright-core): while the user is logged in,
pages on another port of the same host, on a sibling subdomain and on another
site try to stop a stack, deploy a catalog application with WATCH_DIR=/, run a
restore, start a backup and change settings. Every attempt is refused and
nothing changes; the controller's own pages keep working."""

import json
import os
import re
import shutil
import subprocess

import pytest

from conftest import SOURCE_DIR
from test_backup import backup_config, require_restic
from test_web import PASSWORD, htpasswd_hash, need

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize("secured", [True, False], ids=["password", "open-access"])
def test_forged_requests_from_other_origins_are_refused_in_chromium(controller_factory, workspace, fake_docker,
                                                                    tmp_path, secured):
    require_restic()
    chromium, node = shutil.which("chromium"), shutil.which("node")
    need(chromium, "chromium")
    need(node, "node")
    need(os.path.isdir(os.path.join(SOURCE_DIR, "node_modules", "playwright-core")), "playwright-core (npm ci)")
    web = workspace.add_stack("web", metadata=(
        "display_name: Web\nslug: web-app\n"
        "optional_config:\n  - group: Levelezés\n    fields:\n      - {env_var: SMTP_HOST, label: SMTP, type: text}\n"))
    app_yaml = os.path.join(web, "app.yaml")
    with open(app_yaml, "w") as f:
        f.write("deployed: true\nenv:\n  SMTP_HOST: mail.example\n")
    workspace.add_stack("watch", metadata=(
        "display_name: Watch\nslug: watch-app\n"
        "deploy_fields:\n  - {env_var: WATCH_DIR, label: Mappa, type: text, default: /srv/watch}\n"))
    for name in ("web", "watch"):
        t = os.path.join(workspace.data_dir, "catalog-cache", "templates", name)
        os.makedirs(t)
        with open(os.path.join(t, "docker-compose.yml"), "w") as f:
            f.write("services: {}\n")
    fake_docker.set_state({"track": True, "containers": [
        {"name": "web-app-1", "image": "fake/app:latest", "state": "running", "status": "Up 5 minutes",
         "project": "web"}]})
    # The controller's name is a subdomain of the customer's domain: with open
    # access its Host passes as well.
    c = controller_factory(extra_config=backup_config(workspace), domain="home.test",
                           env={"NORVAK_WEB_PASSWORD_HASH": htpasswd_hash(PASSWORD)} if secured else None)
    result = os.path.join(str(tmp_path), "forgery.json")
    cfg = {"port": c.port, "password": PASSWORD if secured else None, "stack": "web", "app": "watch", "result": result}
    r = subprocess.run([node, os.path.join(HERE, "browser_forgery.js"), json.dumps(cfg)],
                       capture_output=True, text=True, timeout=300, cwd=SOURCE_DIR,
                       env=dict(os.environ, CHROMIUM=chromium, NODE_PATH=os.path.join(SOURCE_DIR, "node_modules")))
    assert r.returncode == 0, "stdout:\n%s\nstderr:\n%s\ncontroller:\n%s" % (r.stdout, r.stderr, c.stdout()[-4000:])

    with open(result) as f:
        aport = json.load(f)["attackerPort"]
    # Nothing of the attacks reached the engine, the deploy files or the backup:
    # the one stop is the page's own, the settings are the page's own.
    calls = [" ".join(x["argv"][1:]) for x in fake_docker.calls()]
    downs = [x for x in fake_docker.calls() if "down" in x["argv"]]
    assert [os.path.basename(x["cwd"]) for x in downs] == ["web"], calls
    # The page's settings change brings the stack up again; the catalog application never comes up.
    ups = [x for x in fake_docker.calls() if "up" in x["argv"]]
    assert [os.path.basename(x["cwd"]) for x in ups] == ["web"], calls
    assert not os.path.exists(os.path.join(workspace.stacks_dir, "watch", "app.yaml"))
    with open(app_yaml) as f:
        stored = f.read()
    assert "legit.example" in stored and "evil.example" not in stored, stored
    out = c.stdout()
    # Only the page's own settings change reached the handlers.
    for line in ("[API] Deploy requested", "[API] Restore requested", "[API] Manual backup",
                 "Restic backup completed"):
        assert line not in out, line
    assert out.count("[API] Optional config update requested for stack: web") == 1, out
    # Each same-site refusal is logged with its method, path and origin.
    for origin in ("http://127.0.0.1:%d" % aport, "http://evil.home.test:%d" % aport):
        for path in ("/api/stacks/web/stop", "/api/stacks/watch/deploy", "/api/stacks/web/restore",
                     "/api/backup/run", "/api/stacks/web/optional-config"):
            assert re.search(r"\[WARN\] Refused POST %s .*origin %s\)" % (re.escape(path), re.escape(origin)), out), (
                path, origin)
