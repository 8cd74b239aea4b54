"""An update cut short by a SIGKILL of the controller during the watch, on the
real binary with the real engine, a local registry and a real PostgreSQL in the
stack: the next start rolls the update back before the stack is shown, logs it,
the old version runs and the rows are as before the update.

Needs scripts/test-env.sh (source $NORVAK_TEST_ENV_DIR/env). Skipped when
NORVAK_TEST_ENGINE is unset, a failure under CI=true.
"""

import os
import signal
import subprocess
import threading
import uuid

import pytest

import test_restore as tr

SLEEP = 'CMD ["/bin/sh", "-c", "trap \'exit 0\' TERM; sleep 300 & wait"]'
# v2 migrates the database forward, then keeps running (the watch is still on).
MIGRATE = ('CMD ["/bin/sh", "-c", "until psql -h /run/postgresql -U norvak -d shop -c \'SELECT 1\' >/dev/null 2>&1; '
           'do sleep 0.2; done; psql -h /run/postgresql -U norvak -d shop -c '
           '\\"INSERT INTO notes (body) VALUES (\'migrated\')\\"; trap \'exit 0\' TERM; sleep 300 & wait"]')


def docker(*args, check=True):
    r = subprocess.run(["docker"] + list(args), capture_output=True, text=True, timeout=180)
    if check:
        assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def service_container(name, service):
    return docker("ps", "-a", "-q", "--filter", "label=com.docker.compose.project=" + name,
                  "--filter", "label=com.docker.compose.service=" + service)


class UpdateStack:
    def __init__(self, workspace, tmp_path):
        self.name = "upd" + uuid.uuid4().hex[:10]
        registry = os.environ.get("NORVAK_TEST_REGISTRY", "127.0.0.1:5000")
        self.base = os.environ.get("NORVAK_TEST_PG_IMAGE", "norvak-test/postgres:15")
        self.pg = registry + "/test/postgres:15"
        self.app = "%s/test/%s-app:latest" % (registry, self.name)
        self.tmp = tmp_path
        docker("tag", self.base, self.pg)
        docker("push", self.pg)
        self.dir = workspace.add_stack(self.name, compose="""services:
  app:
    image: %s
    network_mode: none
    stop_grace_period: 1s
    volumes: ["/usr:/usr:ro", "sock:/run/postgresql"]
    depends_on: [db]
  db:
    image: %s
    network_mode: none
    stop_grace_period: 2s
    environment: [POSTGRES_USER=norvak, POSTGRES_DB=shop]
    volumes: ["/usr:/usr:ro", "sock:/run/postgresql"]
    tmpfs: ["/var/lib/postgresql"]
volumes:
  sock: {}
""" % (self.app, self.pg))
        with open(os.path.join(self.dir, "app.yaml"), "w") as f:
            f.write("deployed: true\n")
        self.builds = 0

    def build(self, lines):
        d = self.tmp / ("build%d" % self.builds)
        self.builds += 1
        d.mkdir()
        (d / "Dockerfile").write_text("FROM %s\n%s\n" % (self.base, lines))
        docker("build", "-q", "-t", self.app, str(d))
        return docker("image", "inspect", "--format", "{{.Id}}", self.app)

    def sql(self, query):
        return docker("exec", service_container(self.name, "db"), "psql", "-U", "norvak", "-d", "shop", "-At",
                      "-c", query)

    def db_ready(self):
        c = service_container(self.name, "db")
        return bool(c) and subprocess.run(["docker", "exec", c, "test", "-f", "/run/norvak-ready"],
                                          capture_output=True, timeout=30).returncode == 0

    def cleanup(self):
        subprocess.run(["docker-compose", "down", "-v", "-t", "1"], cwd=self.dir, capture_output=True, timeout=120)


@pytest.fixture
def update_stack(workspace, tmp_path):
    if os.environ.get("NORVAK_TEST_ENGINE") != "1":
        if os.environ.get("CI") == "true":
            pytest.fail("real engine not available")
        pytest.skip("real engine not available (run scripts/test-env.sh)")
    s = UpdateStack(workspace, tmp_path)
    yield s
    s.cleanup()


def test_sigkill_during_the_watch_is_rolled_back_at_the_next_start(update_stack, workspace, controller_factory):
    s = update_stack
    config = "stacks:\n  update_watch: 120s\n"
    v1 = s.build(SLEEP + "\nLABEL version=1")
    docker("push", s.app)
    c = controller_factory(extra_config=config, fakes=False)
    r = c.post("/api/stacks/%s/start" % s.name, timeout=180)
    assert r.status == 200, r.text
    assert tr.wait_until(s.db_ready, timeout=120)
    before = s.sql("SELECT id, body FROM notes ORDER BY id")

    v2 = s.build(MIGRATE + "\nLABEL version=2")
    assert v2 != v1
    docker("push", s.app)
    docker("tag", v1, s.app)  # the engine has v1 under the reference until the pull

    answer = {}
    t = threading.Thread(target=lambda: answer.update(r=tr._try(lambda: c.post(
        "/api/stacks/%s/update" % s.name, timeout=300))))
    t.start()
    c.wait_for_log("[UPDATE] Watching %s for 2m0s" % s.name, timeout=180)
    assert tr.wait_until(lambda: "migrated" in s.sql("SELECT body FROM notes"), timeout=60)
    c.send_signal(signal.SIGKILL)
    c.wait(timeout=60)
    t.join(timeout=60)
    assert os.path.exists(os.path.join(workspace.data_dir, "update-%s.state" % s.name))

    c2 = controller_factory(extra_config=config, fakes=False)
    out = c2.stdout()
    assert "[UPDATE] Interrupted update of %s found (step watch): rolled back to the previous version" % s.name \
        in out, out[-4000:]
    # Rolled back before the listener came up: the first answer already shows v1.
    assert out.index("[UPDATE] Interrupted update of %s" % s.name) < out.index("Web UI listening on")
    app = service_container(s.name, "app")
    assert docker("inspect", "--format", "{{.Image}}", app) == v1
    assert docker("inspect", "--format", "{{.State.Status}}", app) == "running"
    assert docker("image", "inspect", "--format", "{{.Id}}", s.app) == v1
    assert s.sql("SELECT id, body FROM notes ORDER BY id") == before
    assert tr.wait_until(lambda: c2.get("/api/stacks/" + s.name).json()["data"]["state"] == "running", timeout=60)
    # The app page tells of it.
    page = c2.get("/apps/" + s.name)
    assert page.status == 200, page.text
    assert "Utolsó frissítés" in page.text
    assert "visszaállítva az előző változatra" in page.text
    assert "interrupted by a restart of the controller" in page.text
