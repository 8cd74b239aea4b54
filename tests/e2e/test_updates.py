"""Updates available, through the real binary, the real engine and the local
registry: a newer image pushed under the running stack's tag shows as
update_available (and on the pages) without a pull; an update takes it and the
flag goes."""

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


def docker(*args):
    return subprocess.run(["docker"] + list(args), check=True, capture_output=True, text=True,
                          timeout=120).stdout.strip()


def image_id(ref):
    return docker("image", "inspect", "--format", "{{.Id}}", ref)


def commit_variant(base, ref, label):
    """An image with base's content and another label: a new ID and digest."""
    cid = docker("create", "--network", "none", base, "true")
    try:
        docker("commit", "--change", "LABEL variant=" + label, cid, ref)
    finally:
        docker("rm", cid)
    return image_id(ref)


def wait_for(fn, timeout=60):
    deadline = time.monotonic() + timeout
    value = fn()
    while not value and time.monotonic() < deadline:
        time.sleep(0.3)
        value = fn()
    return value


def test_update_available_without_a_pull_then_taken_by_an_update(controller_factory, workspace):
    require_engine()
    base = os.environ.get("NORVAK_TEST_IMAGE", "norvak-test/busybox:1")
    registry = os.environ.get("NORVAK_TEST_REGISTRY", "127.0.0.1:5000")
    name = "upd" + uuid.uuid4().hex[:8]
    ref = "%s/test/%s:1" % (registry, name)
    compose = (
        "version: \"2.4\"\n"
        "services:\n"
        "  app:\n"
        "    image: %s\n"
        "    command: [\"/bin/sleep\", \"600\"]\n"
        "    network_mode: none\n"
        "    stop_grace_period: 1s\n" % ref
    )
    d = workspace.add_stack(name, compose=compose, metadata="display_name: Frissülő\nslug: %s\n" % name)
    with open(os.path.join(d, "app.yaml"), "w") as f:
        f.write("deployed: true\ndeployed_at: \"2026-01-01T00:00:00Z\"\nenv: {}\nlocked_fields: []\n")
    try:
        v1 = commit_variant(base, ref, "v1")
        docker("push", ref)
        subprocess.run(["docker-compose", "up", "-d"], cwd=d, check=True, capture_output=True, timeout=120)
        # v2 in the registry under the same tag; locally the tag stays on v1.
        v2 = commit_variant(base, ref, "v2")
        docker("push", ref)
        docker("tag", v2, ref + "-v2")
        docker("tag", v1, ref)

        c = controller_factory(fakes=False, extra_config="stacks:\n  auto_update: [%s]\n  update_watch: 2s\n" % name)
        stack = lambda: c.get("/api/stacks/" + name).json()["data"]
        # The check at start finds v2.
        assert wait_for(lambda: stack()["update_available"]), c.stdout()
        assert image_id(ref) == v1, "the check pulled"
        assert "[INFO] Update check: 1 of 1 stacks have updates" in c.stdout()
        assert "[SCHED] Registered periodic job: update-check (every 6h0m0s)" in c.stdout()
        assert "[SCHED] Registered periodic job: auto-update (every 30s)" in c.stdout()

        r = c.get("/api/stacks/updates")
        assert r.status == 200, r
        data = r.json()["data"]
        assert data["enabled"] is True and data["stacks"] == [name] and data["window"] == "03:00-05:00"
        assert data["last_run"] is None
        [avail] = data["available"]
        assert avail["stack"] == name
        [svc] = avail["services"]
        assert svc["service"] == "app" and svc["image"] == ref
        assert svc["current"] != svc["latest"] and svc["latest"].startswith("sha256:")

        assert "Frissítés elérhető" in c.get("/stacks").text
        assert "Frissítés elérhető" in c.get("/").text
        page = c.get("/apps/" + name).text
        assert "Frissítés: app %s" % svc["current"][:19] in page, page

        r = c.post("/api/stacks/%s/update" % name)
        assert r.status == 200, (r, c.stdout())
        assert stack()["update_available"] is False
        assert image_id(ref) == v2
        assert c.get("/api/stacks/updates").json()["data"]["available"] == []
    finally:
        subprocess.run(["docker-compose", "down", "-v", "-t", "1"], cwd=d, capture_output=True, timeout=120)
        subprocess.run(["docker", "image", "rm", "-f", ref, ref + "-v2"], capture_output=True, timeout=120)
