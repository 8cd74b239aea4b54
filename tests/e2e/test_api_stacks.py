"""The stack endpoints of the JSON API through the binary, with the fake docker:
list, read, rescan, deploy fields, deploy, actions, optional settings, logs, HDD
data and delete, each with its success and failure statuses and texts."""

import os

import pytest

NOT_FOUND = b'{"ok":false,"error":"endpoint not found"}\n'
INVALID_BODY = b'{"ok":false,"error":"invalid request body"}\n'

WEB_META = """display_name: Web Site
slug: website
resources:
  mem_request: 1M
deploy_fields:
  - env_var: ADMIN_USER
    label: Admin
    type: text
    default: admin
  - env_var: ADMIN_PASSWORD
    label: Jelszó
    type: password
  - env_var: API_KEY
    label: Key
    type: secret
    generate: hex:16
optional_config:
  - group: Mail
    fields:
      - env_var: SMTP_HOST
        label: SMTP
        type: text
"""


def compose_with_hdd(hdd, name):
    return ("services:\n  app:\n    image: fake/app:latest\n    network_mode: none\n"
            "    volumes:\n      - ${HDD_PATH}/%s:/data\n      - %s/media:/media\n" % (name, hdd))


@pytest.fixture
def api(controller_factory, workspace, fake_docker, tmp_path):
    """A controller over four stacks: web (deployable, optional settings),
    alpha (no settings), traefik (protected), old (deployed, left the catalog,
    with HDD data)."""
    hdd = os.path.join(str(tmp_path), "hdd")
    os.makedirs(os.path.join(hdd, "old"))
    with open(os.path.join(hdd, "old", "photo.jpg"), "w") as f:
        f.write("x" * 5000)
    workspace.add_stack("web", metadata=WEB_META)
    workspace.add_stack("alpha", metadata="display_name: Alpha\n")
    workspace.add_stack("traefik", metadata="display_name: Traefik\n")
    d = workspace.add_stack("old", compose=compose_with_hdd(hdd, "old"), metadata="display_name: Old\n")
    with open(os.path.join(d, "app.yaml"), "w") as f:
        f.write("deployed: true\nenv:\n  A: b\n")
    for t in ("web", "alpha", "traefik"):
        p = os.path.join(workspace.data_dir, "catalog-cache", "templates", t)
        os.makedirs(p)
        with open(os.path.join(p, "docker-compose.yml"), "w") as f:
            f.write("services: {}\n")
    fake_docker.set_state({"track": True, "stdout": {"compose logs": "app-1  | hello <world>\n"}})
    c = controller_factory(extra_config="stacks:\n  protected: [Traefik]\n  update_watch: 1s\n",
                           env={"NORVAK_PATHS_HDD_PATH": hdd})
    c.hdd = hdd
    c.workspace = workspace
    c.fake = fake_docker
    return c


def compose_calls(fake, sub):
    out = []
    for call in fake.calls():
        argv = call["argv"]
        if os.path.basename(argv[0]) == "docker" and argv[1:2] == ["compose"] and sub in argv:
            out.append(call)
        elif os.path.basename(argv[0]) == "docker-compose" and sub in argv:
            out.append(call)
    return out


def test_routing_and_envelope(api):
    r = api.get("/api/stacks")
    assert r.status == 200
    assert r.headers["content-type"] == "application/json"
    body = r.json()
    assert set(body) == {"ok", "data"}
    assert [s["name"] for s in body["data"]] == ["alpha", "old", "traefik", "web"]
    assert api.get("/api/stacks/").json() == body

    for method, path in [("GET", "/api/nope"), ("PUT", "/api/stacks"), ("DELETE", "/api/stacks/web/logs"),
                         ("GET", "/api/sync"), ("GET", "/api/stacks/web/start")]:
        r = api.request(method, path)
        assert (r.status, r.body) == (404, NOT_FOUND), (method, path)

    # GET /api/stacks/rescan reads a stack named rescan; POST rescans.
    r = api.get("/api/stacks/rescan")
    assert (r.status, r.body) == (404, b'{"ok":false,"error":"stack not found: rescan"}\n')
    # The name arrives decoded, and "<" is escaped inside the JSON string.
    r = api.get("/api/stacks/%3Cb%3E")
    assert (r.status, r.body) == (404, b'{"ok":false,"error":"stack not found: \\u003cb\\u003e"}\n')
    # GET /api/stacks/logs is the stack named logs, not a log read.
    assert api.get("/api/stacks/logs").json()["error"] == "stack not found: logs"


def test_get_stack_and_deploy_fields(api):
    r = api.get("/api/stacks/old")
    assert r.status == 200
    s = r.json()["data"]
    assert (s["name"], s["deployed"], s["orphaned"], s["state"]) == ("old", True, True, "stopped")
    assert s["app_config"]["env"] == {"A": "b"}
    assert s["containers"] is None

    r = api.get("/api/stacks/web/deploy-fields")
    assert r.status == 200
    d = r.json()["data"]
    assert list(d) == ["metadata", "app_config", "domain", "logo_url"]
    assert d["metadata"]["display_name"] == "Web Site"
    assert [f["env_var"] for f in d["metadata"]["deploy_fields"]] == ["ADMIN_USER", "ADMIN_PASSWORD", "API_KEY"]
    assert d["app_config"] is None
    assert d["domain"] == "example.test"
    assert d["logo_url"] == "/static/assets/website-logo.svg"

    r = api.get("/api/stacks/ghost/deploy-fields")
    assert (r.status, r.json()) == (404, {"ok": False, "error": 'stack "ghost" not found'})


def test_rescan(api):
    api.workspace.add_stack("beta")
    r = api.post("/api/stacks/rescan")
    assert (r.status, r.body) == (200, b'{"ok":true,"message":"Rescan completed: 5 stacks found"}\n')
    assert api.get("/api/stacks/beta").status == 200
    out = api.stdout()
    assert "[API] Manual stack rescan requested" in out
    assert "[API] Stack rescan completed: 5 stacks found" in out

    api.fake.set_state({"fail": {"ps": {"stderr": "engine down"}}})
    r = api.post("/api/stacks/rescan")
    assert r.status == 500
    assert r.json()["error"].startswith("docker ps: ")
    assert "[API] Stack rescan failed: docker ps: " in api.stdout()


@pytest.mark.parametrize("body", ["", "not json", '{"values":{"ADMIN_PASSWORD":5}}', '{"values":"x"}', "[]"])
def test_deploy_rejects_bodies_that_do_not_decode(api, body):
    r = api.post("/api/stacks/web/deploy", body=body)
    assert (r.status, r.body) == (400, INVALID_BODY)
    assert compose_calls(api.fake, "up") == []


def test_deploy_success_conflict_and_failures(api):
    # The password field is required: the Hungarian refusal is a 400.
    r = api.post("/api/stacks/web/deploy", body={})
    assert r.status == 400
    assert "kötelező" in r.json()["error"] and "Jelszó" in r.json()["error"]

    r = api.post("/api/stacks/web/deploy", body={"values": {"ADMIN_PASSWORD": "pw<1>", "API_KEY": "ignored"}})
    assert (r.status, r.body) == (200, b'{"ok":true,"message":"Stack web deployed"}\n')
    ups = compose_calls(api.fake, "up")
    assert len(ups) == 1
    env = ups[0]["env"]
    assert env["ADMIN_USER"] == "admin" and env["ADMIN_PASSWORD"] == "pw<1>"
    assert len(env["API_KEY"]) == 32 and env["API_KEY"] != "ignored"
    assert "[API] Deploy requested for stack: web" in api.stdout()
    s = api.get("/api/stacks/web").json()["data"]
    assert s["deployed"] is True and s["state"] == "running"

    r = api.post("/api/stacks/web/deploy", body={"values": {}})
    assert r.status == 409
    assert "already deployed" in r.json()["error"]
    assert "[API] Deploy failed for web: " in api.stdout()

    r = api.post("/api/stacks/ghost/deploy", body={})
    assert (r.status, r.json()["error"]) == (500, 'stack "ghost" not found')

    api.fake.set_state({"fail": {"compose up": {"stderr": "pull access denied"}}})
    r = api.post("/api/stacks/alpha/deploy", body="null")
    assert r.status == 500
    err = r.json()["error"]
    assert err.startswith("docker compose up failed: ") and "pull access denied" in err


def test_deploy_memory_refusal_and_peak_warning(api):
    api.workspace.add_stack("huge", metadata="resources:\n  mem_request: 100000G\n")
    api.workspace.add_stack("peaky", metadata="resources:\n  mem_request: 1M\n  mem_limit: 100000G\n")
    assert api.post("/api/stacks/rescan").status == 200

    r = api.post("/api/stacks/huge/deploy", body={})
    assert r.status == 400
    assert r.json()["error"].startswith("Nincs elég memória az alkalmazás telepítéséhez. Szükséges: 102400000 MB")

    r = api.post("/api/stacks/peaky/deploy", body={})
    assert r.status == 200, r.body
    body = r.json()
    assert body["message"] == "Stack peaky deployed"
    assert body["data"]["warning"].startswith("Az alkalmazások csúcsterhelése meghaladhatja")


def test_actions_and_protection(api):
    for action in ("start", "stop", "update"):
        r = api.post("/api/stacks/TRAEFIK/" + action)
        assert (r.status, r.json()) == (403, {"ok": False, "error": "cannot %s protected stack TRAEFIK" % action})
    assert compose_calls(api.fake, "up") == [] and compose_calls(api.fake, "down") == []
    assert "[API] stop requested for stack: TRAEFIK" in api.stdout()

    r = api.post("/api/stacks/traefik/restart")
    assert (r.status, r.body) == (200, b'{"ok":true,"message":"Stack traefik restart completed"}\n')

    for action, sub in (("start", "up"), ("stop", "down"), ("restart", "restart"), ("update", "pull")):
        r = api.post("/api/stacks/alpha/" + action)
        assert (r.status, r.json()) == (200, {"ok": True, "message": "Stack alpha %s completed" % action})
        assert compose_calls(api.fake, sub), action
        r = api.post("/api/stacks/ghost/" + action)
        assert (r.status, r.json()["error"]) == (404, 'stack "ghost" not found')

    # A suffix row without "/stacks/": the name is "/x".
    r = api.post("/api/x/start")
    assert (r.status, r.json()["error"]) == (404, 'stack "/x" not found')

    api.fake.set_state({"fail": {"compose restart": {"stderr": "boom"}}})
    r = api.post("/api/stacks/alpha/restart")
    assert r.status == 500
    assert r.json()["error"].startswith("restarting stack alpha: ")

    # Words of the compose output do not choose the status: a missing image is a
    # failed start (500), not a missing stack (404).
    api.fake.set_state({"fail": {"compose up": {"stderr": "Error: image fake/app:latest not found"}}})
    r = api.post("/api/stacks/alpha/start")
    assert r.status == 500, r.body
    assert r.json()["error"] == "starting stack alpha: exit code 1\nstderr: Error: image fake/app:latest not found"


def test_hostile_bodies_are_refused_like_bodies_that_do_not_decode(api):
    for body in ("[" * 1000000, '{"values":{"A":"1"},"x":' + "[" * 100 + "]" * 100 + "}", "[]", "5"):
        r = api.post("/api/stacks/web/deploy", body=body)
        assert (r.status, r.body) == (400, INVALID_BODY), body[:40]
    assert compose_calls(api.fake, "up") == []


def test_optional_config(api):
    r = api.post("/api/stacks/web/optional-config", body="")
    assert (r.status, r.body) == (400, INVALID_BODY)
    r = api.post("/api/stacks/web/optional-config", body={"values": {"SMTP_HOST": "mail.test", "OTHER": "x"}})
    assert (r.status, r.json()["message"], r.json()["data"]["restarted"]) == (200, "Beállítások frissítve", False)
    with open(os.path.join(api.workspace.stacks_dir, "web", "app.yaml")) as f:
        text = f.read()
    assert "mail.test" in text and "OTHER" not in text
    out = api.stdout()
    assert "[API] Optional config update requested for stack: web" in out
    assert "[WARN] Ignoring non-optional env var: OTHER" in out

    r = api.post("/api/stacks/alpha/optional-config", body={"values": {"A": "1"}})
    assert (r.status, r.json()["error"]) == (500, "no optional config fields defined for alpha")
    assert "[API] Optional config update failed for alpha: no optional config fields defined for alpha" in api.stdout()
    r = api.post("/api/stacks/ghost/optional-config", body={"values": {}})
    assert (r.status, r.json()["error"]) == (500, 'stack "ghost" not found')


def test_logs(api):
    for query, tail in (("", "100"), ("?lines=abc", "100"), ("?lines=0", "100"), ("?lines=-5", "100"),
                        ("?lines=250", "250"), ("?lines=5000", "1000"), ("?lines=9999999999", "1000"),
                        ("?lines=99999999999999999999", "1000")):
        before = len(compose_calls(api.fake, "logs"))
        r = api.get("/api/stacks/web/logs" + query)
        assert (r.status, r.body) == (200, b'{"ok":true,"data":{"logs":"app-1  | hello \\u003cworld\\u003e\\n"}}\n')
        calls = compose_calls(api.fake, "logs")
        assert len(calls) == before + 1
        argv = calls[-1]["argv"]
        assert argv[argv.index("--tail") + 1] == tail, query

    r = api.get("/api/stacks/ghost/logs")
    assert (r.status, r.json()["error"]) == (500, 'stack "ghost" not found')
    api.fake.set_state({"fail": {"compose logs": {"stderr": "no such service"}}})
    r = api.get("/api/stacks/web/logs")
    assert r.status == 500 and r.json()["error"].startswith("getting logs for web: ")


def test_hdd_data(api):
    r = api.get("/api/stacks/old/hdd-data")
    assert r.status == 200
    d = r.json()["data"]
    assert d["stack"] == "old" and d["has_hdd_data"] is True
    # The HDD root's "media" is protected and not listed.
    assert [p["path"] for p in d["hdd_paths"]] == [os.path.join(api.hdd, "old")]
    p = d["hdd_paths"][0]
    assert p["exists"] is True and p["size_bytes"] >= 5000 and p["size_human"]

    assert api.get("/api/stacks/web/hdd-data").json()["data"] == {"stack": "web", "hdd_paths": None,
                                                                 "has_hdd_data": False}
    r = api.get("/api/stacks/ghost/hdd-data")
    assert (r.status, r.json()["error"]) == (404, 'stack "ghost" not found')


def test_delete_refusals(api):
    cases = [("ghost", 404, 'stack "ghost" not found'),
             ("TRAEFIK", 403, 'stack "TRAEFIK" is protected and cannot be deleted'),
             ("alpha", 409, 'stack "alpha" is not orphaned')]
    for name, status, start in cases:
        r = api.delete("/api/stacks/" + name, body={"remove_hdd_data": True})
        assert r.status == status, r.body
        assert r.json()["error"].startswith(start)
        assert ("[API] Delete failed for %s: " % name) in api.stdout()

    api.fake.set_state({"containers": [{"name": "old-app-1", "image": "fake/app:latest", "state": "running",
                                        "status": "Up 1 minute", "project": "old"}]})
    assert api.post("/api/stacks/rescan").status == 200
    r = api.delete("/api/stacks/old")
    assert r.status == 409 and "still running" in r.json()["error"]
    assert compose_calls(api.fake, "down") == []
    assert os.path.isdir(os.path.join(api.hdd, "old"))


def test_delete_keeps_or_removes_hdd_data(api, workspace):
    # Without a body the HDD data is kept and listed as preserved.
    d = workspace.add_stack("old2", compose=compose_with_hdd(api.hdd, "old2"), metadata="display_name: Old 2\n")
    with open(os.path.join(d, "app.yaml"), "w") as f:
        f.write("deployed: true\n")
    os.makedirs(os.path.join(api.hdd, "old2"))
    assert api.post("/api/stacks/rescan").status == 200

    r = api.delete("/api/stacks/old2")
    assert r.status == 200, r.body
    body = r.json()
    assert body["message"] == "Stack old2 deleted"
    assert body["data"]["deleted"] == "old2"
    assert body["data"]["hdd_paths_removed"] is None
    assert body["data"]["hdd_paths_preserved"][0].startswith(os.path.join(api.hdd, "old2") + " (")
    assert os.path.isdir(os.path.join(api.hdd, "old2"))
    assert "[API] Delete requested for stack: old2" in api.stdout()

    r = api.delete("/api/stacks/old", body={"remove_hdd_data": True})
    assert r.status == 200, r.body
    data = r.json()["data"]
    assert data["hdd_paths_removed"][0].startswith(os.path.join(api.hdd, "old") + " (")
    assert not os.path.exists(os.path.join(api.hdd, "old"))
    assert not os.path.exists(os.path.join(workspace.stacks_dir, "old"))
    downs = compose_calls(api.fake, "down")
    assert downs and "--volumes" in downs[-1]["argv"]
    assert api.get("/api/stacks/old").status == 404
    assert [s["name"] for s in api.get("/api/stacks").json()["data"]] == ["alpha", "traefik", "web"]
