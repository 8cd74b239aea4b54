"""The "status-refresh" job of the real binary against the real engine: a stack
started behind the controller's back shows as running within one interval."""

import os
import subprocess
import time
import uuid

import pytest


def require_engine():
    if os.environ.get("NORVAK_TEST_ENGINE") != "1":
        if os.environ.get("CI") == "true":
            pytest.fail("real engine not available")
        pytest.skip("real engine not available (run scripts/test-env.sh)")


def test_status_refresh_job_picks_up_a_started_stack(controller_factory, workspace):
    require_engine()
    image = os.environ.get("NORVAK_TEST_IMAGE", "norvak-test/busybox:1")
    name = "refresh" + uuid.uuid4().hex[:8]
    compose = (
        "version: \"3\"\n"
        "services:\n"
        "  app:\n"
        "    image: %s\n"
        "    command: [\"/bin/sleep\", \"600\"]\n"
        "    network_mode: none\n" % image
    )
    d = workspace.add_stack(name, compose=compose)
    with open(os.path.join(d, "app.yaml"), "w") as f:
        f.write("deployed: true\ndeployed_at: \"2026-01-01T00:00:00Z\"\nenv: {}\nlocked_fields: []\n")

    c = controller_factory(fakes=False)
    try:
        r = c.get("/api/stacks/" + name)
        assert r.status == 200, r
        assert r.json()["data"]["state"] == "stopped"

        # Started outside the controller: only the periodic refresh can notice.
        subprocess.run(["docker-compose", "up", "-d"], cwd=d, check=True, capture_output=True, timeout=120)
        started = time.monotonic()
        state = None
        while time.monotonic() - started < 45:
            data = c.get("/api/stacks/" + name).json()["data"]
            state = data["state"]
            if state == "running":
                break
            time.sleep(0.5)
        assert state == "running", c.stdout()
        assert time.monotonic() - started <= 35  # one 30 s interval, with slack
        containers = data["containers"]
        assert [x["name"] for x in containers] == ["%s_app_1" % name]
        assert containers[0]["state"] == "running"
    finally:
        subprocess.run(["docker-compose", "down", "-v"], cwd=d, capture_output=True, timeout=120)
