"""Restoring a stack from a snapshot against the real engine, real restic and a
real PostgreSQL in the stack: folder and rows come back as at backup time; a dump
that does not load leaves the stack as it was, running; a controller killed after
the folder was set aside puts it back at its next start.

Needs scripts/test-env.sh (source /tmp/norvak-test-env/env). Skipped when
NORVAK_TEST_ENGINE is unset, a failure under CI=true.
"""

import datetime
import json
import os
import re
import shutil
import signal
import subprocess
import time
import uuid
import zoneinfo

import pytest

PG_ENTRY = r"""#!/bin/sh
set -eu
bin=/usr/lib/postgresql/15/bin
data=/var/lib/postgresql/data
mkdir -p /var/lib/postgresql /run/postgresql
chown postgres:postgres /var/lib/postgresql /run/postgresql
as_pg() { setpriv --reuid=postgres --regid=postgres --clear-groups "$@"; }
opts="-c listen_addresses='' -k /run/postgresql"
if [ ! -s "$data/PG_VERSION" ]; then
  as_pg "$bin/initdb" -D "$data" -U app --auth=trust -E UTF8 --locale=C >/tmp/initdb.log 2>&1
  as_pg "$bin/pg_ctl" -D "$data" -o "$opts" -w start >/tmp/pg.log 2>&1
  as_pg "$bin/createdb" -h /run/postgresql -U app app
  as_pg "$bin/psql" -h /run/postgresql -U app -d app -q -c "CREATE TABLE items (id int PRIMARY KEY, name text)"
else
  as_pg "$bin/pg_ctl" -D "$data" -o "$opts" -w start >/tmp/pg.log 2>&1
fi
sleep "${START_DELAY:-0}"
touch /run/norvak-ready
trap 'as_pg "$bin/pg_ctl" -D "$data" -m fast stop >/dev/null 2>&1; exit 0' TERM INT
while :; do sleep 1 & wait $! || true; done
"""


def compose_text(name, delay=0, container_name=True):
    text = """services:
  db:
    image: %s
    container_name: %s-db
    network_mode: none
    command: ["/bin/sh", "/stack/pg-entry.sh"]
    environment:
      POSTGRES_USER: app
      POSTGRES_DB: app
      START_DELAY: "%d"
    volumes:
      - /usr:/usr:ro
      - ./pg-entry.sh:/stack/pg-entry.sh:ro
      - pgdata:/var/lib/postgresql
    healthcheck:
      test: ["CMD", "test", "-e", "/run/norvak-ready"]
      interval: 1s
      retries: 120
volumes:
  pgdata: {}
""" % (os.environ.get("NORVAK_TEST_PG_IMAGE", "norvak-test/postgres:15"), name, delay)
    if not container_name:
        # compose's default name: <project>_db_1 (or <project>-db-1).
        text = text.replace("    container_name: %s-db\n" % name, "")
    return text


# The database container of a stack whose container compose named itself.
CONTAINER = {}


def db_container(name):
    if name not in CONTAINER:
        return name + "-db"
    r = subprocess.run(["docker", "ps", "-q", "--filter", "label=com.docker.compose.project=" + name],
                       capture_output=True, text=True, timeout=30)
    return r.stdout.strip().splitlines()[0] if r.stdout.strip() else name + "_db_1"


def require_engine_and_restic():
    missing = []
    if os.environ.get("NORVAK_TEST_ENGINE") != "1":
        missing.append("real engine (run scripts/test-env.sh)")
    if shutil.which("restic") is None:
        missing.append("restic")
    if not missing:
        return
    if os.environ.get("CI") == "true":
        pytest.fail("not available: " + ", ".join(missing))
    pytest.skip("not available: " + ", ".join(missing))


def wait_until(pred, timeout=60, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(step)
    return False


def psql(name, sql):
    r = subprocess.run(["docker", "exec", db_container(name), "psql", "-U", "app", "-d", "app", "-At", "-c", sql],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def db_ready(name):
    r = subprocess.run(["docker", "exec", db_container(name), "test", "-e", "/run/norvak-ready"],
                       capture_output=True, timeout=30)
    return r.returncode == 0


def rows(name):
    return psql(name, "SELECT id || ':' || name FROM items ORDER BY id").splitlines()


class RestoreStack:
    """A stack with a PostgreSQL database on a named volume, backups on, and the
    engine objects removed at the end."""

    def __init__(self, workspace, controller_factory, delay=0, container_name=True):
        self.name = "rst" + uuid.uuid4().hex[:10]
        if not container_name:
            CONTAINER[self.name] = True
        self.workspace = workspace
        self.factory = controller_factory
        self.dir = workspace.add_stack(self.name, compose=compose_text(self.name, delay, container_name))
        with open(os.path.join(self.dir, "pg-entry.sh"), "w") as f:
            f.write(PG_ENTRY)
        self.write("notes.txt", "v1\n")
        self.repo = os.path.join(workspace.root, "repo")
        self.password = os.path.join(workspace.root, "secret", "restic-password")

    def config(self, extra=""):
        return (
            "backup:\n"
            "  enabled: true\n"
            "  restic_repo: %s\n"
            "  restic_password_file: %s\n"
            "  restore_drill_schedule: \"\"\n"
            "monitoring:\n"
            "  enabled: false\n"
        ) % (json.dumps(self.repo), json.dumps(self.password)) + extra

    def controller(self, extra=""):
        return self.factory(extra_config=self.config(extra), fakes=False)

    def write(self, rel, text):
        with open(os.path.join(self.dir, rel), "w") as f:
            f.write(text)

    def read(self, rel):
        with open(os.path.join(self.dir, rel)) as f:
            return f.read()

    def restic(self, *args, cwd=None):
        env = dict(os.environ, RESTIC_REPOSITORY=self.repo, RESTIC_PASSWORD_FILE=self.password,
                   RESTIC_CACHE_DIR=os.path.join(self.workspace.root, "restic-cache"))
        r = subprocess.run(["restic"] + list(args), capture_output=True, text=True, env=env, timeout=300, cwd=cwd)
        assert r.returncode == 0, r.stderr
        return r.stdout

    def start(self, c):
        r = c.post("/api/stacks/%s/start" % self.name, timeout=180)
        assert r.status == 200, r.text
        assert wait_until(lambda: db_ready(self.name), timeout=120)

    def backup(self, c):
        r = c.post("/api/backup/run")
        assert r.status == 200, r.text
        assert wait_until(lambda: not c.get("/api/backup/status").json()["data"]["running"], timeout=180)
        data = c.get("/api/backup/status").json()["data"]
        assert data["db_dump"]["success"] is True, c.stdout()
        assert data["backup"]["success"] is True, c.stdout()
        return data["backup"]["snapshot_id"]

    def leftovers(self):
        return sorted(n for n in os.listdir(self.workspace.stacks_dir) if n.startswith("."))

    def cleanup(self):
        subprocess.run(["docker", "rm", "-f", "-v", db_container(self.name)], capture_output=True, timeout=60)
        subprocess.run(["docker", "volume", "rm", "-f", self.name + "_pgdata"], capture_output=True, timeout=60)


@pytest.fixture
def stack(workspace, controller_factory):
    require_engine_and_restic()
    made = []

    def make(delay=0, container_name=True):
        s = RestoreStack(workspace, controller_factory, delay, container_name)
        made.append(s)
        return s

    yield make
    for s in made:
        s.cleanup()


def restore(c, name, snapshot, database=True):
    return c.post("/api/stacks/%s/restore" % name, {"snapshot_id": snapshot, "database": database}, timeout=400)


def test_restore_brings_back_the_folder_and_the_rows_and_refuses_what_it_cannot_do(stack, workspace):
    s = stack()
    workspace.add_stack("guarded")
    c = s.controller("stacks:\n  protected: [guarded]\n")
    s.start(c)
    psql(s.name, "INSERT INTO items VALUES (1, 'at-backup'), (2, 'kept')")
    snapshot = s.backup(c)

    # Changes after the backup: files and rows.
    s.write("notes.txt", "v2\n")
    s.write("extra.txt", "new\n")
    psql(s.name, "UPDATE items SET name = 'changed' WHERE id = 1; DELETE FROM items WHERE id = 2;"
                 "INSERT INTO items VALUES (3, 'after')")
    workspace.add_stack("latecomer")
    assert c.post("/api/stacks/rescan").status == 200

    listed = c.get("/api/backup/snapshots").json()["data"]
    assert [x["id"] for x in listed][0] == snapshot[:8]
    held = c.get("/api/backup/snapshots/%s/stacks" % snapshot[:8]).json()["data"]
    mine = [x for x in held if x["name"] == s.name]
    assert mine == [{"name": s.name, "has_dump": True, "dump_files": [s.name + "-postgres.sql"]}]
    assert all(not x["name"].startswith(".") for x in held)

    # Refusals change nothing.
    cases = [
        (s.name, {"database": True}, 400),
        (s.name, {"snapshot_id": "", "database": True}, 400),
        (s.name, {"snapshot_id": "--tag=x", "database": True}, 400),
        (s.name, {"snapshot_id": "deadbeef", "database": True}, 404),
        (s.name, {"snapshot_id": snapshot[:8], "database": "yes"}, 400),
        ("latecomer", {"snapshot_id": snapshot[:8]}, 404),
        ("missing", {"snapshot_id": snapshot[:8]}, 404),
        ("guarded", {"snapshot_id": snapshot[:8]}, 403),
    ]
    for name, body, status in cases:
        r = c.post("/api/stacks/%s/restore" % name, body)
        assert r.status == status, (name, body, r.text)
        assert r.json()["ok"] is False and r.json()["error"]
    assert s.read("notes.txt") == "v2\n"
    assert c.get("/api/backup/snapshots/zz/stacks").status == 400

    r = restore(c, s.name, snapshot[:8])
    assert r.status == 200, r.text + c.stdout()
    data = r.json()["data"]
    assert [x["step"] for x in data["steps"]] == ["stop", "files", "swap", "start", "database", "running",
                                                  "cleanup"]
    assert data["database_loaded"] is True
    progress = c.get("/api/stacks/%s/restore" % s.name).json()["data"]
    assert progress["running"] is False and progress["snapshot_id"] == snapshot[:8]
    assert [x["step"] for x in progress["steps"]] == [x["step"] for x in data["steps"]]
    assert c.get("/api/stacks/guarded/restore").json()["data"] == {"running": False}
    assert s.read("notes.txt") == "v1\n"
    assert not os.path.exists(os.path.join(s.dir, "extra.txt"))
    assert rows(s.name) == ["1:at-backup", "2:kept"]
    assert s.leftovers() == []
    assert c.get("/api/stacks/" + s.name).json()["data"]["state"] == "running"
    out = c.stdout()
    assert "[RESTORE] Stack %s restored from snapshot %s" % (s.name, snapshot[:8]) in out
    for step in ("stop", "files", "swap", "start", "database", "running"):
        assert "[RESTORE] Step %s" % step in out
    # The set-aside folder was never registered as a stack.
    names = [x["name"] for x in c.get("/api/stacks").json()["data"]]
    assert not any(n.startswith(".") for n in names)


def test_a_database_container_with_composes_default_name_is_restored_with_its_rows(stack, workspace):
    s = stack(container_name=False)
    c = s.controller()
    s.start(c)
    psql(s.name, "INSERT INTO items VALUES (1, 'at-backup')")
    snapshot = s.backup(c)
    with open(os.path.join(workspace.dump_dir, "manifest.json")) as f:
        manifest = [e for e in json.load(f) if e["stack"] == s.name]
    # The dump's check, made as it was written, is kept with the file it was made of.
    check = manifest[0].pop("check", None) if manifest else None
    assert manifest == [{"file": s.name + "-postgres.sql", "stack": s.name, "service": "db", "type": "postgres",
                         "database": "app", "tables": 1}]
    dump = os.stat(os.path.join(workspace.dump_dir, s.name + "-postgres.sql"))
    assert check == {"valid": True, "tables": 1, "error": "", "size": dump.st_size, "mtime_ns": dump.st_mtime_ns,
                     "ctime_ns": dump.st_ctime_ns, "inode": dump.st_ino}
    held = c.get("/api/backup/snapshots/%s/stacks" % snapshot[:8]).json()["data"]
    assert [x for x in held if x["name"] == s.name] == [
        {"name": s.name, "has_dump": True, "dump_files": [s.name + "-postgres.sql"]}]
    psql(s.name, "UPDATE items SET name = 'changed'; INSERT INTO items VALUES (2, 'after')")
    r = restore(c, s.name, snapshot[:8])
    assert r.status == 200, r.text
    assert r.json()["data"]["database_loaded"] is True
    assert rows(s.name) == ["1:at-backup"]

    # A stack of the snapshot without a dump: asked for its database, 404.
    workspace.add_stack("nodb")
    assert c.post("/api/stacks/rescan").status == 200
    later = s.backup(c)
    r = restore(c, "nodb", later[:8])
    assert r.status == 404 and r.json()["error"] == "no database dump of nodb in snapshot %s" % later[:8], r.text


def test_a_dump_that_does_not_load_leaves_the_stack_as_it_was_running(stack, workspace):
    s = stack()
    c = s.controller()
    s.start(c)
    psql(s.name, "INSERT INTO items VALUES (1, 'at-backup')")
    s.backup(c)
    # A snapshot whose dump passes the plausibility check but breaks off with an
    # error after its tables were dropped and created.
    dump = os.path.join(workspace.dump_dir, s.name + "-postgres.sql")
    with open(dump, "a") as f:
        f.write("\nINSERT INTO public.items VALUES (9, 'half');\nTHIS IS NOT SQL;\n")
    s.restic("backup", "-q", "--tag", "norvak", workspace.stacks_dir, workspace.dump_dir)
    broken = json.loads(s.restic("snapshots", "--json", "--latest", "1"))[-1]["short_id"]

    s.write("notes.txt", "v2\n")
    psql(s.name, "UPDATE items SET name = 'now' WHERE id = 1; INSERT INTO items VALUES (2, 'new')")
    r = restore(c, s.name, broken)
    assert r.status == 500, r.text
    body = r.json()
    assert body["ok"] is False and body["data"]["failed_step"] == "database", body
    assert s.read("notes.txt") == "v2\n"
    assert rows(s.name) == ["1:now", "2:new"]
    assert s.leftovers() == []
    assert wait_until(lambda: c.get("/api/stacks/" + s.name).json()["data"]["state"] == "running", timeout=60)
    out = c.stdout()
    assert "[RESTORE] Step database failed for %s" % s.name in out
    assert "[RESTORE] Previous folder of %s put back" % s.name in out
    assert "[RESTORE] Stack %s started as it was" % s.name in out


def test_sigkill_after_the_set_aside_puts_the_folder_back_at_the_next_start(stack, workspace):
    s = stack(delay=4)
    c = s.controller()
    s.start(c)
    psql(s.name, "INSERT INTO items VALUES (1, 'at-backup')")
    snapshot = s.backup(c)
    s.write("notes.txt", "v2\n")
    psql(s.name, "INSERT INTO items VALUES (2, 'after')")

    import threading
    answer = {}
    t = threading.Thread(target=lambda: answer.update(r=_try(lambda: restore(c, s.name, snapshot[:8]))))
    t.start()
    c.wait_for_log("[RESTORE] Step start:", timeout=120)
    c.send_signal(signal.SIGKILL)
    c.wait(timeout=30)
    t.join(timeout=60)
    aside = [n for n in s.leftovers() if n.startswith(".restore-") and not n.endswith(".state")]
    assert len(aside) == 1, s.leftovers()
    assert s.read("notes.txt") == "v1\n"  # the restored folder is in place

    c2 = s.controller()
    c2.wait_for_log("[RESTORE] Interrupted restore of %s found (step start): the previous folder was put back, "
                    "the stack was started as it was" % s.name, timeout=180)
    assert s.read("notes.txt") == "v2\n"
    assert s.leftovers() == []
    assert wait_until(lambda: db_ready(s.name), timeout=120)
    assert rows(s.name) == ["1:at-backup", "2:after"]
    names = [x["name"] for x in c2.get("/api/stacks").json()["data"]]
    assert s.name in names and not any(n.startswith(".") for n in names)


def loaders(name):
    """The database clients and dump tools of the stack's database container, and
    the "docker exec" processes that feed them."""
    r = subprocess.run(["docker", "inspect", "-f", "{{.Id}}", name + "-db"], capture_output=True, text=True,
                       timeout=30)
    cid = r.stdout.strip()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
            with open("/proc/%s/cgroup" % pid) as f:
                cgroup = f.read()
        except OSError:
            continue
        tool = os.path.basename(argv[0]) in (b"psql", b"pg_dump")
        if (tool and cid and cid in cgroup) or (argv[:2] == [b"docker", b"exec"] and (name + "-db").encode() in argv):
            found.append(pid)
    return found


def big_table(name, n=400000):
    psql(name, "INSERT INTO items SELECT g, repeat('x', 60) || g FROM generate_series(10, %d) g" % n)


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM])
def test_a_signal_during_the_database_load_ends_with_the_database_as_before(stack, workspace, sig):
    # The load of a large dump is under way when the controller gets the signal.
    # SIGKILL: its loader dies with it, and the next start puts the folder back,
    # reloads the safety dump and starts the stack. SIGTERM: the restore rolls
    # back within the shutdown's drain.
    s = stack()
    c = s.controller()
    s.start(c)
    psql(s.name, "INSERT INTO items VALUES (1, 'at-backup')")
    big_table(s.name)
    snapshot = s.backup(c)
    s.write("notes.txt", "v2\n")
    psql(s.name, "UPDATE items SET name = 'now' WHERE id = 1; INSERT INTO items VALUES (2, 'after')")
    before = psql(s.name, "SELECT count(*), sum(length(name)) FROM items")

    import threading
    answer = {}
    t = threading.Thread(target=lambda: answer.update(r=_try(lambda: restore(c, s.name, snapshot[:8]))))
    t.start()
    c.wait_for_log("[RESTORE] safety dump of %s-db before restore" % s.name, timeout=180)
    assert wait_until(lambda: loaders(s.name), timeout=30, step=0.02), "the load never showed"
    c.send_signal(sig)
    c.wait(timeout=60)
    t.join(timeout=60)
    assert wait_until(lambda: not loaders(s.name), timeout=30), "a loader outlived the controller: %s" % loaders(s.name)

    if sig == signal.SIGKILL:
        c2 = s.controller()
        c2.wait_for_log("[RESTORE] Interrupted restore of %s found (step database): the previous folder was put "
                        "back, the previous database was loaded back from the safety dump, the stack was started "
                        "as it was" % s.name, timeout=300)
        check = c2
    else:
        out = c.stdout()
        assert "[RESTORE] Restore of %s failed at step database" % s.name in out
        assert "[RESTORE] Previous database of %s loaded back from the safety dump" % s.name in out, out[-3000:]
        assert "[RESTORE] Stack %s started as it was" % s.name in out
        check = s.controller()
    assert s.read("notes.txt") == "v2\n"
    assert wait_until(lambda: db_ready(s.name), timeout=120)
    assert psql(s.name, "SELECT count(*), sum(length(name)) FROM items") == before
    assert psql(s.name, "SELECT name FROM items WHERE id IN (1, 2) ORDER BY id").splitlines() == ["now", "after"]
    assert s.leftovers() == []
    assert wait_until(lambda: check.get("/api/stacks/" + s.name).json()["data"]["state"] == "running", timeout=60)


def test_a_manual_start_or_a_backup_during_a_restore_is_refused(stack, workspace):
    s = stack(delay=3)
    c = s.controller()
    s.start(c)
    snapshot = s.backup(c)
    import threading
    answer = {}
    t = threading.Thread(target=lambda: answer.update(r=restore(c, s.name, snapshot[:8], database=False)))
    t.start()
    assert wait_until(lambda: c.get("/api/stacks/%s/restore" % s.name).json()["data"].get("running"), timeout=60)
    c.wait_for_log("[RESTORE] Step start:", timeout=120)
    r = c.post("/api/stacks/%s/start" % s.name)
    assert r.status == 409 and r.json()["error"] == "a restore of %s is in progress" % s.name, r.text
    r = c.post("/api/backup/run")
    assert r.status == 409 and r.json()["error"] == "a restore is in progress", r.text
    t.join(timeout=400)
    assert answer["r"].status == 200, answer["r"].text
    r = restore(c, s.name, snapshot[:8], database=True)
    assert r.status == 200, r.text


def _try(fn):
    try:
        return fn()
    except OSError as e:
        return e


def require_browser():
    """Debian's chromium, node and playwright-core: (chromium, node, source folder)."""
    chromium, node = shutil.which("chromium"), shutil.which("node")
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    for ok, what in ((chromium, "chromium"), (node, "node"),
                     (os.path.isdir(os.path.join(source, "node_modules", "playwright-core")), "playwright-core")):
        if not ok:
            if os.environ.get("CI") == "true":
                pytest.fail(what + " not available under CI")
            pytest.skip(what + " not available")
    return chromium, node, source


def app_page_stack(stack, display_name):
    """The stack as a deployed app (.norvak.yml and app.yaml), so that it has an app page."""
    s = stack()
    with open(os.path.join(s.dir, ".norvak.yml"), "w") as f:
        f.write("display_name: %s\nslug: %s\n" % (display_name, s.name))
    with open(os.path.join(s.dir, "app.yaml"), "w") as f:
        f.write("deployed: true\nenv: {}\n")
    return s


def budapest_time(c, snapshot):
    """The snapshot's time in Budapest, to the minute, as the pages write it."""
    entry = [x for x in c.get("/api/backup/snapshots").json()["data"] if x["id"].startswith(snapshot[:8])][0]
    when = datetime.datetime.fromisoformat(re.sub(r"(\.\d+)?(Z|[+-]\d\d:\d\d)$",
                                                  lambda m: "+00:00" if m.group(2) == "Z" else m.group(2), entry["time"]))
    return when.astimezone(zoneinfo.ZoneInfo("Europe/Budapest")).strftime("%Y-%m-%d %H:%M")


def restore_in_browser(browser, c, cfg):
    """Runs browser_restore.js with cfg: the restore card driven in chromium."""
    chromium, node, source = browser
    r = subprocess.run([node, os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser_restore.js"),
                        json.dumps(cfg)], capture_output=True, text=True, timeout=600, cwd=source,
                       env=dict(os.environ, CHROMIUM=chromium, NODE_PATH=os.path.join(source, "node_modules")))
    assert r.returncode == 0, "stdout:\n%s\nstderr:\n%s\ncontroller:\n%s" % (r.stdout, r.stderr, c.stdout()[-3000:])


def test_restore_from_the_app_page_in_chromium(stack, workspace, tmp_path):
    browser = require_browser()
    s = app_page_stack(stack, "Visszaállítás próba")
    c = s.controller()
    s.start(c)
    psql(s.name, "INSERT INTO items VALUES (1, 'at-backup')")
    snapshot = s.backup(c)
    s.write("notes.txt", "v2\n")
    psql(s.name, "INSERT INTO items VALUES (2, 'after')")

    # One clock: the snapshot's time in Budapest, on the backups page as the
    # server writes it and on the restore card as its script writes it, in a
    # browser whose own zone is another.
    budapest = budapest_time(c, snapshot)
    assert budapest in c.get("/backups").text, budapest

    shot = os.path.join(str(tmp_path), "restore-card.png")
    cfg = {"base": c.base_url, "slug": s.name, "stack": s.name, "snapshot": snapshot[:8], "screenshot": shot,
           "snapshot_time": budapest, "browser_zone": "America/New_York"}
    restore_in_browser(browser, c, cfg)
    assert s.read("notes.txt") == "v1\n"
    assert rows(s.name) == ["1:at-backup"]


def test_a_snapshot_taken_with_relative_paths_is_found_on_the_app_page_and_restored(stack, workspace, tmp_path):
    # An older version backed up the folders as its configuration named them,
    # relative to where it ran ("restic backup stacks dumps"): restic keeps them
    # below the snapshot's root (/stacks, /dumps) rather than at their full paths.
    browser = require_browser()
    s = app_page_stack(stack, "Relatív mentés")
    c = s.controller()
    s.start(c)
    psql(s.name, "INSERT INTO items VALUES (1, 'at-backup')")
    absolute = s.backup(c)  # the dump, and the repository
    out = s.restic("backup", "--json", "--tag", "norvak", "--tag", "test-customer", "--host", "test-customer",
                   "stacks", "dumps", cwd=workspace.root)
    relative = [json.loads(l) for l in out.splitlines() if l.startswith("{") and '"summary"' in l][-1]["snapshot_id"]
    s.restic("forget", absolute)
    tree = s.restic("ls", "--json", relative)
    assert '"path":"/stacks/%s"' % s.name in tree and '"path":"/dumps/%s-postgres.sql"' % s.name in tree
    s.write("notes.txt", "v2\n")
    psql(s.name, "INSERT INTO items VALUES (2, 'after')")

    held = c.get("/api/backup/snapshots/%s/stacks" % relative[:8]).json()
    mine = [x for x in held["data"] if x["name"] == s.name]
    assert mine and mine[0]["has_dump"] is True, held
    shot = os.path.join(str(tmp_path), "restore-card.png")
    budapest = budapest_time(c, relative)
    cfg = {"base": c.base_url, "slug": s.name, "stack": s.name, "snapshot": relative[:8], "screenshot": shot,
           "snapshot_time": budapest}
    restore_in_browser(browser, c, cfg)
    assert s.read("notes.txt") == "v1\n"
    assert rows(s.name) == ["1:at-backup"]
    assert s.leftovers() == []
