"""The JSON API end to end against the real container engine, real git and a
temporary catalog: sync, list, deploy, logs, stop/start, leave the catalog,
rescan, orphaned, delete with HDD data. Every step is checked through the API and
against the engine.

Needs scripts/test-env.sh (source /tmp/norvak-test-env/env). Skipped when
NORVAK_TEST_ENGINE is unset, a failure under CI=true.
"""

import json
import os
import re
import subprocess
import time
import uuid

import pytest


def _require_engine():
    if os.environ.get("NORVAK_TEST_ENGINE") == "1":
        return
    if os.environ.get("CI") == "true":
        pytest.fail("real engine not available (NORVAK_TEST_ENGINE unset under CI)")
    pytest.skip("real engine not available (run scripts/test-env.sh)")


def _run(*args, cwd=None, check=True):
    return subprocess.run(list(args), cwd=cwd, check=check, capture_output=True, text=True, timeout=120)


def _call(ctl, method, path, body=None):
    r = ctl.request(method, path, body=body, timeout=180)
    return r.status, r.json()


def _engine_containers(project):
    out = _run("docker", "ps", "-a", "--filter", "label=com.docker.compose.project=" + project,
               "--format", "{{.Names}}\t{{.State}}").stdout
    return [tuple(line.split("\t")) for line in out.splitlines() if line.strip()]


def _wait_for(pred, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


def _write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


@pytest.fixture
def world(controller_factory, workspace, tmp_path):
    _require_engine()
    tag = uuid.uuid4().hex[:8]
    root = str(tmp_path)
    app = "e2eapp" + tag
    keep = "e2ekeep" + tag
    w = {"root": root, "app": app, "keep": keep, "hdd": os.path.join(root, "hdd"),
         "catalog": os.path.join(root, "catalog"), "stacks": workspace.stacks_dir}
    os.makedirs(w["hdd"])
    image = os.environ.get("NORVAK_TEST_IMAGE", "norvak-test/busybox:1")

    # The catalog: two templates, one of which will leave it later.
    cat = w["catalog"]
    for name in (app, keep):
        _write(os.path.join(cat, "templates", name, "docker-compose.yml"),
               "services:\n"
               "  main:\n"
               "    image: %s\n"
               "    network_mode: none\n"
               "    command: [\"sh\", \"-c\", \"echo hello-$$GREETING; sleep 3600\"]\n"
               "    environment:\n"
               "      - GREETING=${GREETING}\n"
               "      - API_KEY=${API_KEY}\n"
               "    volumes:\n"
               "      - ${HDD_PATH}/%s:/data\n" % (image, name))
        _write(os.path.join(cat, "templates", name, ".norvak.yml"),
               "display_name: E2E %s\n"
               "slug: %s\n"
               "resources:\n  mem_request: 1M\n"
               "deploy_fields:\n"
               "  - env_var: GREETING\n    label: Greeting\n    type: text\n    default: nobody\n"
               "  - env_var: API_KEY\n    label: API key\n    type: secret\n    generate: hex:16\n"
               % (name, name))
    _run("git", "init", "-q", "-b", "main", cwd=cat)
    _run("git", "add", "-A", cwd=cat)
    _run("git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "catalog", cwd=cat)

    extra = "git:\n  repo_url: file://%s\n  branch: main\n  sync_interval: 1h\n" % cat
    # The controller gives compose HDD_PATH from paths.hdd_path itself.
    env = {"NORVAK_PATHS_HDD_PATH": w["hdd"]}
    w["make"] = lambda port=None: controller_factory(extra_config=extra, env=env, fakes=False, port=port)
    yield w

    for name in (app, keep):
        d = os.path.join(w["stacks"], name)
        if os.path.isdir(d):
            _run("docker-compose", "-p", name, "down", "-v", cwd=d, check=False)
        for cname, _ in _engine_containers(name):
            _run("docker", "rm", "-f", "-v", cname, check=False)


def _stack(ctl, name):
    status, body = _call(ctl, "GET", "/api/stacks/" + name)
    assert status == 200, body
    return body["data"]


def test_catalog_to_orphan_deletion(world):
    app, keep = world["app"], world["keep"]
    ctl = world["make"]()

    # 1. The initial sync copies the catalog; the new stacks are listed.
    def synced():
        _, info = _call(ctl, "GET", "/api/system/info")
        return info["data"]["sync_status"]["last_status"] == "ok"
    _wait_for(synced, 30, "the initial catalog sync")
    status, body = _call(ctl, "GET", "/api/stacks")
    assert status == 200
    names = [s["name"] for s in body["data"]]
    assert app in names and keep in names
    assert _stack(ctl, app)["state"] == "not_deployed"
    # A manual sync right after the initial one is rate-limited.
    status, body = _call(ctl, "POST", "/api/sync")
    assert status == 429 and body["error"] == "Túl gyakori szinkronizálás — várj 30 másodpercet"

    # 2. Deploy with a user value and a generated secret.
    status, body = _call(ctl, "POST", "/api/stacks/%s/deploy" % app, {"values": {"GREETING": "e2e"}})
    assert status == 200, body
    assert body["message"] == "Stack %s deployed" % app
    st = _stack(ctl, app)
    assert st["deployed"] is True
    env = st["app_config"]["env"]
    assert env["GREETING"] == "e2e"
    assert re.fullmatch(r"[0-9a-f]{32}", env["API_KEY"])
    containers = _engine_containers(app)
    assert len(containers) == 1 and containers[0][1] == "running", containers
    inspect = json.loads(_run("docker", "inspect", containers[0][0]).stdout)[0]
    assert "API_KEY=" + env["API_KEY"] in inspect["Config"]["Env"]
    assert "GREETING=e2e" in inspect["Config"]["Env"]
    status, body = _call(ctl, "POST", "/api/stacks/%s/deploy" % app, {"values": {}})
    assert status == 409, body

    # 3. Its logs through the API.
    def logs_ready():
        status, body = _call(ctl, "GET", "/api/stacks/%s/logs?lines=20" % app)
        assert status == 200, body
        return "hello-e2e" in body["data"]["logs"]
    _wait_for(logs_ready, 15, "the container's log line")

    # 4. Stop and start.
    status, body = _call(ctl, "POST", "/api/stacks/%s/stop" % app)
    assert status == 200 and body["message"] == "Stack %s stop completed" % app, body
    assert _engine_containers(app) == []
    st = _stack(ctl, app)
    assert st["state"] == "stopped" and st["deployed"] is True
    status, body = _call(ctl, "POST", "/api/stacks/%s/start" % app)
    assert status == 200 and body["message"] == "Stack %s start completed" % app, body
    assert [c[1] for c in _engine_containers(app)] == ["running"]
    assert _stack(ctl, app)["state"] in ("running", "starting")

    # Still in the catalog: not deletable.
    status, body = _call(ctl, "DELETE", "/api/stacks/" + app)
    assert status == 409 and "not orphaned" in body["error"], body

    # 5. The template leaves the catalog; a sync (at the next start) pulls that.
    assert ctl.stop() == 0
    cat = world["catalog"]
    _run("git", "rm", "-q", "-r", "templates/" + app, cwd=cat)
    _run("git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "drop", cwd=cat)
    ctl = world["make"]()
    _wait_for(synced, 30, "the catalog sync after the removal")

    # 6. Rescan: the deployed stack without a template is orphaned; the other is not.
    status, body = _call(ctl, "POST", "/api/stacks/rescan")
    assert status == 200 and body["message"].startswith("Rescan completed: "), body
    st = _stack(ctl, app)
    assert st["orphaned"] is True
    assert _stack(ctl, keep)["orphaned"] is False

    # A running orphan must be stopped first.
    status, body = _call(ctl, "DELETE", "/api/stacks/" + app)
    assert status == 409 and "still running" in body["error"], body
    status, _ = _call(ctl, "POST", "/api/stacks/%s/stop" % app)
    assert status == 200

    # 7. HDD data, then delete with it.
    hdd_dir = os.path.join(world["hdd"], app)
    status, body = _call(ctl, "GET", "/api/stacks/%s/hdd-data" % app)
    assert status == 200, body
    assert body["data"]["has_hdd_data"] is True
    assert [p["path"] for p in body["data"]["hdd_paths"]] == [hdd_dir]
    assert body["data"]["hdd_paths"][0]["exists"] is True

    status, body = _call(ctl, "DELETE", "/api/stacks/" + app, {"remove_hdd_data": True})
    assert status == 200, body
    assert body["message"] == "Stack %s deleted" % app
    assert body["data"]["deleted"] == app
    assert len(body["data"]["hdd_paths_removed"]) == 1
    assert body["data"]["hdd_paths_removed"][0].startswith(hdd_dir + " (")
    assert not os.path.exists(hdd_dir)
    assert not os.path.exists(os.path.join(world["stacks"], app))
    assert _engine_containers(app) == []
    status, body = _call(ctl, "GET", "/api/stacks/" + app)
    assert status == 404 and body["error"] == "stack not found: " + app
    # The other stack is untouched.
    assert _stack(ctl, keep)["state"] == "not_deployed"
