"""The binary with an engine that hangs (the fake docker sleeping in "ps"): the
stack list, one stack and the health answer come at once from the last known
states, and a stop request starts its compose command without waiting for the
listing."""

import os
import threading
import time


def ps_calls(fake_docker):
    return [c for c in fake_docker.calls() if c["argv"][1:2] == ["ps"]]


def test_readers_answer_at_once_while_the_engine_hangs(controller_factory, workspace, fake_docker):
    d = workspace.add_stack("web", metadata="display_name: Web\n")
    with open(os.path.join(d, "app.yaml"), "w") as f:
        f.write("deployed: true\ndeployed_at: \"2026-01-01T00:00:00Z\"\nenv: {}\n")
    workspace.add_stack("notes")
    running = {"containers": [{"name": "web-app-1", "image": "fake/app:latest", "state": "running",
                               "status": "Up 1 hour", "project": "web"}]}
    fake_docker.set_state(running)
    c = controller_factory()
    assert c.get("/api/stacks/web").json()["data"]["state"] == "running"

    hang = 6
    fake_docker.set_state(dict(running, sleep={"ps": hang}))
    before = len(ps_calls(fake_docker))
    rescan = {}
    t = threading.Thread(target=lambda: rescan.update(r=c.post("/api/stacks/rescan", timeout=60)))
    t.start()
    try:
        deadline = time.monotonic() + 10
        while len(ps_calls(fake_docker)) == before and time.monotonic() < deadline:
            time.sleep(0.02)
        assert len(ps_calls(fake_docker)) > before, "the rescan did not reach the engine"
        hung_at = time.monotonic()

        for path in ("/api/stacks", "/api/stacks/web", "/api/health", "/api/stacks/web/deploy-fields"):
            started = time.monotonic()
            r = c.get(path, timeout=hang - 1)
            took = time.monotonic() - started
            assert r.status == 200, (path, r)
            assert took < 1.0, "%s took %.2fs while the engine hung" % (path, took)
        data = c.get("/api/stacks").json()["data"]
        assert [s["state"] for s in data] == ["not_deployed", "running"]  # Notes, Web

        # A stop runs its compose command ("down") at once; only its closing refresh waits.
        stop = threading.Thread(target=lambda: c.post("/api/stacks/web/stop", timeout=60))
        stop.start()
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            if any(x["argv"][1:3] == ["compose", "down"] for x in fake_docker.calls()):
                break
            time.sleep(0.02)
        else:
            raise AssertionError("the stop waited for the engine listing")
        assert time.monotonic() - hung_at < hang - 1
        fake_docker.set_state(running)  # the stop's own refresh need not hang too
        stop.join(60)
    finally:
        t.join(60)
    assert rescan["r"].status == 200, rescan["r"]
