"""Recovery of a whole server from the off-site copy alone, against real parts:
an app with PostgreSQL rows and an app with files run on the test engine, are
backed up and copied to a loopback SFTP server (the host's sshd with keys made
here); then a new machine (a second private Docker engine started here, new
stacks, data and dump folders, the local repository and the old configuration
deleted) runs `norvak-controller --recover` with the recovery key: every file and
row comes back as at backup time and both apps run. No secret stands in any
process's argument vector meanwhile.

Needs scripts/test-env.sh (source its env), restic, sshd and dockerd. Skipped when
they are missing, a failure under CI=true.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import uuid

import pytest

import test_restore as tr
from conftest import base_env, free_port


def require(ok, what):
    if ok:
        return
    if os.environ.get("CI") == "true":
        pytest.fail("not available: " + what)
    pytest.skip("not available: " + what)


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class SFTPServer:
    """The host's sshd on 127.0.0.1 and a free port, sftp only, with a host key and
    a client key made here; ended by its PID."""

    def __init__(self, root, read_only=False):
        self.dir = os.path.join(root, "ssh")
        os.makedirs(self.dir)
        self.port = free_port()
        for k in ("host", "client"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(self.dir, k)],
                           check=True, timeout=60)
        shutil.copy(os.path.join(self.dir, "client.pub"), os.path.join(self.dir, "authorized_keys"))
        with open(os.path.join(self.dir, "sshd_config"), "w") as f:
            f.write("Port %d\nListenAddress 127.0.0.1\nHostKey %s/host\nAuthorizedKeysFile %s/authorized_keys\n"
                    "PidFile %s/sshd.pid\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                    "PermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\n"
                    "ForceCommand internal-sftp%s\n" % (self.port, self.dir, self.dir, self.dir,
                                                         " -R" if read_only else ""))
        with open(os.path.join(self.dir, "host.pub")) as f:
            pub = " ".join(f.read().split()[:2])
        self.known_hosts = os.path.join(self.dir, "known_hosts")
        with open(self.known_hosts, "w") as f:
            f.write("[127.0.0.1]:%d %s\n" % (self.port, pub))
        self.key = os.path.join(self.dir, "client")
        os.makedirs("/run/sshd", exist_ok=True)
        self.log = open(os.path.join(self.dir, "sshd.log"), "w")
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", os.path.join(self.dir, "sshd_config")],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        assert tr.wait_until(lambda: accepts(self.port), timeout=60), self.read_log()

    def repo(self, path):
        return "sftp://root@127.0.0.1:%d/%s" % (self.port, path)

    def read_log(self):
        with open(os.path.join(self.dir, "sshd.log")) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=30)
        self.log.close()


class Engine:
    """A second private Docker engine: the new machine's. Started like the test
    environment's (no bridge, no iptables), stopped by its PID."""

    def __init__(self):
        # Short paths: the engine's sockets live below them.
        self.dir = "/tmp/nvk-%s" % uuid.uuid4().hex[:8]
        os.makedirs(self.dir)
        self.sock = os.path.join(self.dir, "d.sock")
        self.host = "unix://" + self.sock
        self.log = open(os.path.join(self.dir, "dockerd.log"), "w")
        self.proc = subprocess.Popen(
            ["dockerd", "--bridge=none", "--iptables=false", "--ip-masq=false", "--ip-forward=false",
             "--host=" + self.host, "--data-root=" + os.path.join(self.dir, "data"),
             "--exec-root=" + os.path.join(self.dir, "x"), "--pidfile=" + os.path.join(self.dir, "d.pid")],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        ok = tr.wait_until(lambda: self.docker("info", check=False).returncode == 0, timeout=90)
        if not ok:
            self.stop()
            with open(os.path.join(self.dir, "dockerd.log")) as f:
                pytest.fail("second dockerd did not come up: " + f.read()[-2000:])

    def env(self):
        return dict(os.environ, DOCKER_HOST=self.host)

    def docker(self, *args, check=True, timeout=120):
        r = subprocess.run(["docker"] + list(args), capture_output=True, text=True, env=self.env(), timeout=timeout)
        if check:
            assert r.returncode == 0, r.stderr
        return r

    def stop(self):
        if self.proc.poll() is None:
            ids = self.docker("ps", "-aq", check=False).stdout.split()
            if ids:
                self.docker("rm", "-f", "-v", *ids, check=False)
            self.proc.terminate()
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=30)
        self.log.close()
        # What the engine left mounted below its folder, the deepest first.
        mounts = subprocess.run(["findmnt", "-rn", "-o", "TARGET"], capture_output=True, text=True).stdout.split()
        for m in sorted((m for m in mounts if m.startswith(self.dir + "/")), reverse=True):
            subprocess.run(["umount", "-l", m], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


class ArgvSampler:
    """Reads every process's argument vector until stopped, keeping those that hold
    a secret, and counting the restic runs it saw."""

    def __init__(self, secrets):
        self.secrets = [s.encode() for s in secrets]
        self.leaks = []
        self.restic = set()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        me = os.getpid()
        while not self._stop.is_set():
            for pid in os.listdir("/proc"):
                if not pid.isdigit() or int(pid) == me:
                    continue
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        argv = f.read()
                except OSError:
                    continue
                if argv.startswith(b"restic\0"):
                    self.restic.add(argv.split(b"\0")[1 if b"-o\0" not in argv else 3])
                for s in self.secrets:
                    if s in argv:
                        self.leaks.append(argv)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=30)


FILES_COMPOSE = """services:
  app:
    image: %s
    container_name: %s-app
    network_mode: none
    command: ["sleep", "86400"]
    volumes:
      - ./site:/site:ro
"""

DEPLOYED = "deployed: true\n"


def tree(root):
    """Every file below root with its bytes and mode, and every folder."""
    out = {}
    for d, dirs, files in os.walk(root):
        for n in dirs:
            p = os.path.join(d, n)
            out[os.path.relpath(p, root) + "/"] = oct(os.lstat(p).st_mode)
        for n in files:
            p = os.path.join(d, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = (f.read(), oct(os.lstat(p).st_mode))
    return out


def pg_rows(engine, container):
    r = engine.docker("exec", container, "psql", "-U", "app", "-d", "app", "-At", "-c",
                      "SELECT id || ':' || name FROM items ORDER BY id")
    return r.stdout.split()


def test_a_new_machine_recovers_every_app_and_row_from_the_sftp_copy_alone(workspace, controller_factory,
                                                                           norvak_binary, tmp_path):
    tr.require_engine_and_restic()
    require(os.path.exists("/usr/sbin/sshd") and shutil.which("ssh-keygen"), "sshd (scripts/install-deps.sh)")
    require(shutil.which("dockerd"), "dockerd")
    registry = os.environ["NORVAK_TEST_REGISTRY"]
    # The new machine pulls every image from the registry.
    pg_image = registry + "/test/postgres:15"
    subprocess.run(["docker", "tag", os.environ.get("NORVAK_TEST_PG_IMAGE", "norvak-test/postgres:15"), pg_image],
                   check=True, timeout=60)
    subprocess.run(["docker", "push", pg_image], check=True, capture_output=True, timeout=300)

    sftp = SFTPServer(str(tmp_path))
    tag = uuid.uuid4().hex[:8]
    db_app, files_app = "shop" + tag, "site" + tag
    engines = []
    try:
        # ---- the old machine ----
        d = workspace.add_stack(db_app, compose=tr.compose_text(db_app).replace(
            os.environ.get("NORVAK_TEST_PG_IMAGE", "norvak-test/postgres:15"), pg_image))
        with open(os.path.join(d, "pg-entry.sh"), "w") as f:
            f.write(tr.PG_ENTRY)
        d = workspace.add_stack(files_app, compose=FILES_COMPOSE % (os.environ["NORVAK_TEST_PULL_IMAGE"], files_app))
        os.makedirs(os.path.join(d, "site", "img"))
        with open(os.path.join(d, "site", "index.html"), "w") as f:
            f.write("<h1>Üdvözlet</h1>\n")
        with open(os.path.join(d, "site", "img", "logo.bin"), "wb") as f:
            f.write(os.urandom(300_000))
        os.chmod(os.path.join(d, "site", "index.html"), 0o640)
        for app in (db_app, files_app):
            with open(os.path.join(workspace.stacks_dir, app, "app.yaml"), "w") as f:
                f.write(DEPLOYED)

        secret_dir = os.path.join(workspace.root, "secret")
        password_file = os.path.join(secret_dir, "restic-password")
        env_file = os.path.join(workspace.root, "remote.env")
        s3_secret = "s3-secret-%s-never-in-argv" % uuid.uuid4().hex[:12]
        with open(env_file, "w") as f:
            f.write("AWS_SECRET_ACCESS_KEY=%s\n" % s3_secret)
        offsite = os.path.join(str(tmp_path), "offsite")
        remote = sftp.repo(offsite)

        def backup_config(repo, password, stacks_key=""):
            return (
                "backup:\n"
                "  enabled: true\n"
                "  restic_repo: %s\n"
                "  restic_password_file: %s\n"
                "  restore_drill_schedule: \"\"\n"
                "  remote:\n"
                "    repo: %s\n"
                "    env_file: %s\n"
                "    ssh_key_file: %s\n"
                "    known_hosts_file: %s\n"
                "monitoring:\n"
                "  enabled: false\n"
            ) % tuple(json.dumps(x) for x in (repo, password, remote, env_file, sftp.key, sftp.known_hosts))

        repo = os.path.join(workspace.root, "repo")
        c = controller_factory(extra_config=backup_config(repo, password_file), fakes=False)
        for app in (db_app, files_app):
            r = c.post("/api/stacks/%s/start" % app, timeout=300)
            assert r.status == 200, r.text + c.stdout()
        assert tr.wait_until(lambda: tr.db_ready(db_app), timeout=120), c.stdout()
        tr.psql(db_app, "INSERT INTO items VALUES (1, 'első'), (2, 'második'), (3, 'harmadik')")
        # For the time-to-recover figure with more data (bench/README.md): that many
        # MB of incompressible files, and as many MB of rows.
        bench_mb = int(os.environ.get("NORVAK_RECOVER_BENCH_MB", "0"))
        if bench_mb:
            with open(os.path.join(workspace.stacks_dir, files_app, "site", "img", "bulk.bin"), "wb") as f:
                f.write(os.urandom(bench_mb << 20))
            tr.psql(db_app, "CREATE TABLE bulk AS SELECT g AS id, md5(g::text) || md5((g + 1)::text) AS v "
                            "FROM generate_series(1, %d) g" % (bench_mb * 12000))

        r = c.post("/api/backup/run")
        assert r.status == 200, r.text

        def copied():
            data = c.get("/api/backup/status").json()["data"]
            return not data["running"] and data.get("remote", {}).get("last_success", "0001").startswith("20")

        assert tr.wait_until(copied, timeout=400), c.stdout()
        data = c.get("/api/backup/status").json()["data"]
        assert data["db_dump"]["success"] is True and data["backup"]["success"] is True, c.stdout()
        assert data["remote"]["last_error"] == "" and data["remote"]["snapshot_count"] == 1, data["remote"]
        with open(password_file) as f:
            password = f.read()
        old_stacks = tree(workspace.stacks_dir)
        with open(workspace.config_path) as f:
            old_config = f.read()
        c.stop()
        # The old machine is gone: its apps, its repository and its configuration.
        for app in (db_app, files_app):
            subprocess.run(["docker", "rm", "-f", "-v", app + "-db", app + "-app"], capture_output=True, timeout=60)
        subprocess.run(["docker", "volume", "rm", "-f", db_app + "_pgdata"], capture_output=True, timeout=60)
        shutil.rmtree(repo)
        os.remove(workspace.config_path)

        # ---- the new machine ----
        engine = Engine()
        engines.append(engine)
        new = os.path.join(str(tmp_path), "new")
        key_dir = os.path.join(new, "key")
        os.makedirs(key_dir, mode=0o700)
        new_password = os.path.join(key_dir, "restic-password")
        with open(new_password, "w") as f:
            f.write(password)  # the recovery key, as written down
        os.chmod(new_password, 0o600)
        new_config = os.path.join(new, "controller.yaml")
        with open(new_config, "w") as f:
            f.write(
                "customer:\n  id: test-customer\n  domain: example.test\n"
                "paths:\n  stacks_dir: %s\n  data_dir: %s\n  db_dump_dir: %s\n  backup_dir: %s\n"
                "web:\n  listen: \"127.0.0.1:%d\"\n" % (
                    json.dumps(os.path.join(new, "stacks")), json.dumps(os.path.join(new, "data")),
                    json.dumps(os.path.join(new, "dumps")), json.dumps(os.path.join(new, "backups")), free_port())
                + backup_config(os.path.join(new, "repo"), new_password))

        sampler = ArgvSampler([password, s3_secret, open(sftp.key).read().splitlines()[1]])
        t0 = time.monotonic()
        r = subprocess.run([norvak_binary, "--recover", "--config", new_config], capture_output=True, text=True,
                           env=base_env({"DOCKER_HOST": engine.host}, fakes=False), timeout=900)
        took = time.monotonic() - t0
        sampler.stop()
        print("time to recover: %.1fs" % took)
        out = r.stdout + r.stderr
        assert r.returncode == 0, out

        # Each step had its line, and the summary says what came back.
        for n in range(1, 9):
            assert "[RECOVER] Step %d/8: " % n in out, out
        # (The off-site copy of a snapshot has an ID of its own.)
        assert re.search(r"\[RECOVER\] Summary: snapshot [0-9a-f]{8}, 2 app\(s\) restored, 2 running, "
                         r"1 database\(s\) loaded, 0 failure\(s\)", out), out
        assert "[RECOVER] Databases loaded: %s (postgres)" % db_app in out, out
        assert "[RECOVER] Recovery complete: every app came back" in out, out

        # Every file as at backup time, the configuration where it was, nothing else
        # left behind.
        assert tree(os.path.join(new, "stacks")) == old_stacks
        with open(workspace.config_path) as f:
            assert f.read() == old_config
        assert oct(os.stat(workspace.config_path).st_mode & 0o777) == "0o600"
        # (The dumps of the test engine's other databases came along.)
        assert {"manifest.json", db_app + "-postgres.sql"} <= set(os.listdir(os.path.join(new, "dumps")))
        assert not [n for n in os.listdir(os.path.join(new, "dumps")) if n.startswith(".")]

        # Both apps run on the new engine, the rows are those of the backup.
        running = engine.docker("ps", "--format", "{{.Names}}").stdout.split()
        assert sorted(running) == sorted([db_app + "-db", files_app + "-app"]), running
        assert pg_rows(engine, db_app + "-db") == ["1:első", "2:második", "3:harmadik"]
        if bench_mb:
            r = engine.docker("exec", db_app + "-db", "psql", "-U", "app", "-d", "app", "-At", "-c",
                              "SELECT count(*) FROM bulk")
            assert r.stdout.strip() == str(bench_mb * 12000)
        site = engine.docker("exec", files_app + "-app", "cat", "/site/index.html").stdout
        assert site == "<h1>Üdvözlet</h1>\n"

        # No password, key or S3 secret in any argument vector, nor in the output.
        assert b"restore" in sampler.restic, sampler.restic
        assert not sampler.leaks, sampler.leaks[:1]
        for s in (password, s3_secret):
            assert s not in out

        # A second run refuses: the stacks directory is no longer empty.
        again = subprocess.run([norvak_binary, "--recover", "--config", new_config], capture_output=True, text=True,
                               env=base_env({"DOCKER_HOST": engine.host}, fakes=False), timeout=300)
        assert again.returncode == 1
        assert "[RECOVER] Refused: stacks directory %s is not empty" % os.path.join(new, "stacks") in again.stdout
        assert tree(os.path.join(new, "stacks")) == old_stacks
    finally:
        for e in engines:
            e.stop()
        sftp.stop()
        for app in (db_app, files_app):
            subprocess.run(["docker", "rm", "-f", "-v", app + "-db", app + "-app"], capture_output=True, timeout=60)
        subprocess.run(["docker", "volume", "rm", "-f", db_app + "_pgdata"], capture_output=True, timeout=60)


class OldMachine:
    """A local repository with snapshots of an old machine's stacks, dumps and
    configuration, made with restic itself; and a new machine's configuration."""

    def __init__(self, root):
        self.root = root
        old = os.path.join(root, "old")
        self.stacks = os.path.join(old, "stacks")
        self.dumps = os.path.join(old, "dumps")
        self.config = os.path.join(old, "controller.yaml")
        os.makedirs(os.path.join(self.stacks, "web", "public"))
        os.makedirs(self.dumps)
        with open(os.path.join(self.stacks, "web", "docker-compose.yml"), "w") as f:
            f.write("services:\n  app:\n    image: fake/app:latest\n    network_mode: none\n")
        with open(os.path.join(self.dumps, "web-postgres.sql"), "w") as f:
            f.write("-- PostgreSQL database dump\nCREATE TABLE t (id int);\n-- PostgreSQL database dump complete\n")
        with open(self.config, "w") as f:
            f.write("customer:\n  id: old-box\n  domain: example.test\n"
                    "paths:\n  stacks_dir: %s\n  data_dir: %s\n  db_dump_dir: %s\n" % (
                        json.dumps(self.stacks), json.dumps(os.path.join(old, "data")), json.dumps(self.dumps)))
        self.repo = os.path.join(root, "repo")
        self.password = os.path.join(root, "restic-password")
        with open(self.password, "w") as f:
            f.write("a-recovery-key-password-%s" % uuid.uuid4().hex)
        self.restic("init")
        self.snapshots = [self.snapshot("night one\n"), self.snapshot("night two\n")]
        self.new = os.path.join(root, "new")
        os.makedirs(os.path.join(self.new, "stacks"))

    def restic(self, *args):
        env = dict(os.environ, RESTIC_REPOSITORY=self.repo, RESTIC_PASSWORD_FILE=self.password,
                   RESTIC_CACHE_DIR=os.path.join(self.root, "cache"))
        r = subprocess.run(["restic"] + list(args), capture_output=True, text=True, env=env, timeout=300)
        assert r.returncode == 0, r.stderr
        return r.stdout

    def snapshot(self, text):
        with open(os.path.join(self.stacks, "web", "public", "index.html"), "w") as f:
            f.write(text)
        out = self.restic("backup", "--json", "--tag", "norvak", self.stacks, self.dumps, self.config)
        return [json.loads(x) for x in out.splitlines() if '"summary"' in x][-1]["snapshot_id"]

    def new_config(self, password=None, remote=""):
        """remote: YAML lines of backup.remote."""
        path = os.path.join(self.new, "controller.yaml")
        with open(path, "w") as f:
            f.write("customer:\n  id: old-box\n  domain: example.test\n"
                    "paths:\n  stacks_dir: %s\n  data_dir: %s\n  db_dump_dir: %s\n"
                    "backup:\n  enabled: true\n  restic_repo: %s\n  restic_password_file: %s\n" % tuple(
                        json.dumps(x) for x in (os.path.join(self.new, "stacks"), os.path.join(self.new, "data"),
                                                os.path.join(self.new, "dumps"),
                                                os.path.join(self.new, "repo") if remote else self.repo,
                                                password or self.password))
                    + ("  remote:\n" + remote if remote else ""))
        return path


def test_recovery_refuses_what_would_overwrite_or_cannot_open_and_changes_nothing(run_binary, tmp_path):
    require(shutil.which("restic"), "restic")
    m = OldMachine(str(tmp_path))
    stacks = os.path.join(m.new, "stacks")
    cases = [
        # (what the new machine holds, arguments, the refusal)
        ({"keep.txt": "mine\n"}, [], "stacks directory %s is not empty: a recovery fills an empty one only" % stacks),
        ({".hidden": "mine\n"}, [], "stacks directory %s is not empty" % stacks),
        ({}, ["--snapshot", "deadbeef"], "snapshot not found: deadbeef"),
        ({}, ["--snapshot", "ZZZZZZZZ"], "invalid snapshot id"),
        ({}, ["--missing-password"], "password file %s is missing" % os.path.join(m.new, "gone")),
    ]
    for files, args, refusal in cases:
        for n in os.listdir(stacks):
            os.remove(os.path.join(stacks, n))
        for n, text in files.items():
            with open(os.path.join(stacks, n), "w") as f:
                f.write(text)
        missing = "--missing-password" in args
        config = m.new_config(os.path.join(m.new, "gone") if missing else None)
        args = [a for a in args if a != "--missing-password"]
        r = run_binary("--recover", "--config", config, *args, timeout=120)
        assert r.returncode == 1, (args, r.stdout, r.stderr)
        assert "[RECOVER] Refused: " + refusal in r.stdout, (args, r.stdout)
        assert sorted(os.listdir(stacks)) == sorted(files), args
        assert not os.path.exists(os.path.join(m.new, "dumps")), args
    with open(m.config) as f:
        assert "old-box" in f.read()


def test_recovery_writes_beside_existing_files_and_takes_the_snapshot_asked_for(run_binary, tmp_path):
    require(shutil.which("restic"), "restic")
    m = OldMachine(str(tmp_path))
    with open(m.config) as f:
        old_config = f.read()
    # The old configuration's place is taken (here: by the old file itself), and so
    # is a dump's name in the new dump folder.
    os.makedirs(os.path.join(m.new, "dumps"))
    mine = os.path.join(m.new, "dumps", "web-postgres.sql")
    with open(mine, "w") as f:
        f.write("-- mine\n")
    config = m.new_config()
    r = run_binary("--recover", "--config", config, "--snapshot", m.snapshots[0][:8], timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    with open(os.path.join(m.new, "stacks", "web", "public", "index.html")) as f:
        assert f.read() == "night one\n"
    with open(m.config + ".recovered") as f:
        assert f.read() == old_config
    with open(mine) as f:
        assert f.read() == "-- mine\n"
    assert "[RECOVER] web was not deployed: left stopped" in r.stdout
    assert "[RECOVER] Summary: snapshot %s, 1 app(s) restored, 0 running, 0 database(s) loaded, 0 failure(s)" % (
        m.snapshots[0][:8]) in r.stdout, r.stdout
    assert sorted(os.listdir(os.path.join(m.new, "stacks"))) == ["web"]
    assert sorted(os.listdir(os.path.join(m.new, "dumps"))) == ["web-postgres.sql"]

    # Once more into an emptied stacks folder: the newest snapshot, and with both
    # the configuration's places taken, the configuration is not written at all.
    shutil.rmtree(os.path.join(m.new, "stacks"))
    r = run_binary("--recover", "--config", config, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    with open(os.path.join(m.new, "stacks", "web", "public", "index.html")) as f:
        assert f.read() == "night two\n"
    assert "the snapshot's configuration is not written" in r.stdout
    with open(m.config + ".recovered") as f:
        assert f.read() == old_config


def test_recovery_reads_a_write_protected_remote(run_binary, tmp_path):
    require(shutil.which("restic"), "restic")
    require(os.path.exists("/usr/sbin/sshd") and shutil.which("ssh-keygen"), "sshd (scripts/install-deps.sh)")
    m = OldMachine(str(tmp_path))
    # The repository is served by an sftp server that refuses every write.
    sftp = SFTPServer(str(tmp_path), read_only=True)
    try:
        config = m.new_config(remote="    repo: %s\n    password_file: %s\n    ssh_key_file: %s\n"
                                     "    known_hosts_file: %s\n" % tuple(
                                         json.dumps(x) for x in (sftp.repo(m.repo), m.password, sftp.key,
                                                                 sftp.known_hosts)))
        r = run_binary("--recover", "--config", config, timeout=300)
    finally:
        sftp.stop()
    assert r.returncode == 0, r.stdout + r.stderr
    assert "[RECOVER] Step 2/8: listing the snapshots in " + sftp.repo(m.repo) in r.stdout
    with open(os.path.join(m.new, "stacks", "web", "public", "index.html")) as f:
        assert f.read() == "night two\n"
    assert not os.path.exists(os.path.join(m.new, "repo"))


def test_sigterm_stops_a_recovery_that_waits_for_a_database_and_leaves_no_scratch_folder(tmp_path, norvak_binary):
    tr.require_engine_and_restic()
    m = OldMachine(str(tmp_path))
    # A deployed app whose "database" never answers: a busybox container under a
    # postgres image name, so the recovery waits for it until stopped.
    image = "norvak-test/postgres:sleeper"
    subprocess.run(["docker", "tag", os.environ["NORVAK_TEST_IMAGE"], image], check=True, timeout=60)
    app = "mute" + uuid.uuid4().hex[:8]
    d = os.path.join(m.stacks, app)
    os.makedirs(d)
    with open(os.path.join(d, "docker-compose.yml"), "w") as f:
        f.write("services:\n  db:\n    image: %s\n    container_name: %s-db\n    network_mode: none\n"
                "    command: [\"sleep\", \"86400\"]\n" % (image, app))
    with open(os.path.join(d, "app.yaml"), "w") as f:
        f.write(DEPLOYED)
    with open(os.path.join(m.dumps, app + "-postgres.sql"), "w") as f:
        f.write("--\n-- PostgreSQL database dump\n--\n" + "-- padding\n" * 12 +
                "CREATE TABLE items (id int);\n-- PostgreSQL database dump complete\n")
    m.snapshot("night three\n")
    try:
        proc = subprocess.Popen([norvak_binary, "--recover", "--config", m.new_config()], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, env=base_env(fakes=False))
        lines = []
        waiting = threading.Event()

        def read():
            for line in proc.stdout:
                lines.append(line)
                if "[RECOVER] Loading %s-postgres.sql" % app in line:
                    waiting.set()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        assert waiting.wait(timeout=300), "".join(lines)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=120) == 1, "".join(lines)
        reader.join(timeout=30)
        out = "".join(lines)
        assert "[RECOVER] Failure: %s (postgres): cancelled" % app in out, out
        assert "[RECOVER] Recovery incomplete: see the failures above" in out, out
        # What was put in place stays; no scratch folder is left behind.
        assert sorted(os.listdir(os.path.join(m.new, "stacks"))) == sorted([app, "web"])
        for folder in ("stacks", "dumps"):
            assert not [n for n in os.listdir(os.path.join(m.new, folder)) if n.startswith(".")], folder
    finally:
        subprocess.run(["docker", "rm", "-f", app + "-db"], capture_output=True, timeout=60)
