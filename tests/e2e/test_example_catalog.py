"""The demo's example catalog (examples/catalog) on the real engine, through the
API: each app deploys from its form, does what its page says, keeps its generated
secret out of the log and stops at once."""

import base64
import http.client
import os
import re
import shutil
import socket
import subprocess
import time
import uuid

import pytest

from conftest import SOURCE_DIR

TEMPLATES = os.path.join(SOURCE_DIR, "examples", "catalog", "templates")


def require_engine():
    if os.environ.get("NORVAK_TEST_ENGINE") != "1":
        if os.environ.get("CI") == "true":
            pytest.fail("real engine not available")
        pytest.skip("real engine not available (run scripts/test-env.sh)")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def page(port, auth=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    headers = {}
    if auth:
        headers["Authorization"] = "Basic " + base64.b64encode(auth.encode()).decode()
    try:
        conn.request("GET", "/", headers=headers)
        r = conn.getresponse()
        return r.status, r.read().decode("utf-8", "replace")
    finally:
        conn.close()


def eventually(fn, timeout=30, what="condition"):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = fn()
            if last:
                return last
        except OSError as e:
            last = e
        time.sleep(0.3)
    raise AssertionError("%s not met within %ss (last: %r)" % (what, timeout, last))


@pytest.fixture
def catalog_stacks(workspace):
    """The example templates as stacks with unique names (the engine is shared)."""
    suffix = uuid.uuid4().hex[:8]
    names = {}
    for app in ("hello-page", "ticker"):
        name = app.replace("-", "") + suffix
        shutil.copytree(os.path.join(TEMPLATES, app), os.path.join(workspace.stacks_dir, name))
        names[app] = name
    yield names
    env = dict(os.environ, NORVAK_DEMO_IMAGE=os.environ.get("NORVAK_TEST_PULL_IMAGE", ""))
    for name in names.values():
        subprocess.run(["docker-compose", "down", "-v", "-t", "1"], cwd=os.path.join(workspace.stacks_dir, name),
                       env=env, capture_output=True, timeout=120)


def test_example_apps_deploy_and_work(controller_factory, workspace, catalog_stacks, tmp_path):
    require_engine()
    c = controller_factory(fakes=False, extra_config="stacks:\n  update_watch: 3s\n",
                           env={"NORVAK_DEMO_IMAGE": os.environ["NORVAK_TEST_PULL_IMAGE"]})
    hello, ticker = catalog_stacks["hello-page"], catalog_stacks["ticker"]

    # The forms: several kinds of field each.
    fields = c.get("/api/stacks/%s/deploy-fields" % ticker).json()["data"]["metadata"]["deploy_fields"]
    assert [(f["env_var"], f["type"]) for f in fields] == [
        ("TICK_INTERVAL", "select"), ("TICK_MESSAGE", "text"), ("WATCH_DIR", "path"), ("TICK_TOKEN", "secret")]
    fields = c.get("/api/stacks/%s/deploy-fields" % hello).json()["data"]["metadata"]["deploy_fields"]
    assert [f["type"] for f in fields] == ["domain", "text", "select", "password", "boolean"]

    # --- the worker: a log line every interval, about a folder of this machine ---
    watched = tmp_path / "watched"
    watched.mkdir()
    for n in range(3):
        (watched / ("f%d" % n)).write_text("x")
    r = c.post("/api/stacks/%s/deploy" % ticker, {"values": {"WATCH_DIR": str(tmp_path / "missing")}})
    assert r.status == 400 and "does not exist" in r.json()["error"], r
    r = c.post("/api/stacks/%s/deploy" % ticker,
               {"values": {"TICK_INTERVAL": "2", "TICK_MESSAGE": "hello from the test", "WATCH_DIR": str(watched)}})
    assert r.status == 200, r

    def logs():
        r = c.get("/api/stacks/%s/logs" % ticker)
        return r.json()["data"]["logs"] if r.status == 200 else ""

    out = eventually(lambda: "tick 2:" in logs() and logs(), what="two ticks")
    assert "tick 1: hello from the test (3 entries in the watched folder)" in out, out
    with open(os.path.join(workspace.stacks_dir, ticker, "app.yaml")) as f:
        token = re.search(r"TICK_TOKEN: \"?([0-9a-f]+)", f.read()).group(1)
    assert len(token) == 32
    assert "token of 32 characters" in out and token not in out and token not in c.stdout()

    # --- the page: on 127.0.0.1 only, behind its password, the title escaped ---
    port = free_port()
    r = c.post("/api/stacks/%s/deploy" % hello, {"values": {
        "PAGE_TITLE": 'Helló <b>&"', "PAGE_PORT": str(port), "PAGE_PASSWORD": "pw-of-the-page",
        "PAGE_SHOW_DATE": "false"}})
    assert r.status == 200, r
    status, _ = eventually(lambda: page(port), what="the page answering")
    assert status == 401
    status, body = page(port, "admin:wrong")
    assert status == 401
    status, body = page(port, "admin:pw-of-the-page")
    assert status == 200
    assert "<h1>Helló &lt;b&gt;&amp;&quot;</h1>" in body, body
    assert "hello.example.test" in body and "Elindult" not in body

    # The app's link on the applications page leads to the port chosen at deploy,
    # where the page answers.
    r = c.get("/stacks")
    assert r.status == 200, r
    links = re.findall(r'<a href="([^"]+)" class="stack-link"', r.text)
    assert "http://127.0.0.1:%d/" % port in links, links
    assert "http://127.0.0.1:8081/" not in links, links
    assert page(port)[0] == 401

    # An update pulls the image (from the local registry) and recreates the page.
    r = c.post("/api/stacks/%s/update" % hello)
    assert r.status == 200, r
    assert eventually(lambda: page(port, "admin:pw-of-the-page")[0] == 200, what="the page after the update")

    # Stopping ends the worker by its own TERM handler, well before the engine's
    # 10 s limit after which it would kill a shell that ignores TERM.
    r = c.post("/api/stacks/%s/stop" % ticker)
    assert r.status == 200, r
    took = re.search(r"Stack %s stopped successfully \(took ([0-9.]+)s\)" % ticker, c.stdout())
    assert took and float(took.group(1)) < 8, c.stdout()
    assert c.get("/api/stacks/" + ticker).json()["data"]["state"] == "stopped"
