"""The Debian package on this machine, for real: build it with CPack, install it
with dpkg, check its files, its service unit and its maintainer scripts through an
upgrade, a removal and a purge.

dpkg -i installs into the live system, so the test guards the machine it runs on:
it needs root and runs only when nothing of the package is there yet (no
installed package, no /opt/docker/norvak-controller, no /etc/default file, no
/var/lib/norvak-controller). Where those exist and were not made by an earlier,
interrupted run of this test (its note in /var/tmp), it refuses: a skip on a
developer's machine, a failure under CI=true, which runs on a fresh machine and
must run this test. It never overwrites or removes what it did not make; at the
end it purges the package and removes the folders it made.
NORVAK_SKIP_PACKAGE_TEST=1 skips it outside CI.
"""

import ctypes
import http.client
import json
import os
import pathlib
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("NORVAK_SOURCE_DIR") or os.path.abspath(os.path.join(HERE, "..", ".."))
CI = os.environ.get("CI") == "true"

PKG = "norvak-controller"
BASE = "/opt/docker/norvak-controller"
CONFIG = BASE + "/controller.yaml"
DATA = BASE + "/data"
ENVFILE = "/etc/default/norvak-controller"
STATE = "/var/lib/norvak-controller"
UNIT = "/lib/systemd/system/norvak-controller.service"
WANTS = "/etc/systemd/system/multi-user.target.wants/norvak-controller.service"
MASK = "/etc/systemd/system/norvak-controller.service"
NOTE = "/var/tmp/norvak-package-test.json"  # an interrupted run's leftovers
# The search path systemd gives a service.
SYSTEMD_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

V1, V2 = "1.0.0", "1.1.0"


def refuse(reason):
    if CI:
        pytest.fail(reason)
    pytest.skip(reason)


def run(args, check=True, **kw):
    r = subprocess.run(args, capture_output=True, text=True, **kw)
    if check and r.returncode != 0:
        raise AssertionError("%s: status %d\n%s\n%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
    return r


def dpkg(*args):
    """dpkg with the given arguments; waits while another dpkg or apt holds the lock."""
    deadline = time.time() + 120
    while True:
        r = run(["dpkg"] + list(args), check=False, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        if r.returncode == 0:
            return r.stdout + r.stderr
        if "lock" in r.stderr and time.time() < deadline:
            time.sleep(2)
            continue
        raise AssertionError("dpkg %s: status %d\n%s\n%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))


def package_status():
    r = run(["dpkg-query", "-W", "-f=${Status}", PKG], check=False)
    return r.stdout.strip() if r.returncode == 0 else ""


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def read(path, binary=False):
    with open(path, "rb" if binary else "r") as f:
        return f.read()


def write(path, text, perm=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(text, bytes) else "w") as f:
        f.write(text)
    os.chmod(path, perm)


# The metrics database has a fixed path, so any controller on this machine (a
# developer's other tests) opens it while the data folder exists; its content is
# therefore compared by presence only.
METRICS_FILES = {"metrics.db", "metrics.db-wal", "metrics.db-shm", "metrics.db-journal"}


def snapshot(top):
    """Every file under top (controller.yaml aside) with its content and mode."""
    files = {}
    for d, _, names in os.walk(top):
        for n in names:
            p = os.path.join(d, n)
            if p == CONFIG or (d == DATA and n in METRICS_FILES and n != "metrics.db"):
                continue
            content = None if p == DATA + "/metrics.db" else read(p, binary=True)
            files[p] = (content, mode(p))
    return files


def bcrypt_matches(password, hash_):
    lib = ctypes.CDLL("libcrypt.so.1")
    lib.crypt.restype = ctypes.c_char_p
    out = lib.crypt(password.encode(), hash_.encode())
    return out is not None and out.decode() == hash_


INITIAL_PASSWORD = BASE + "/initial-password"
TLS_DIR = BASE + "/tls"
MADE_AT_FIRST_INSTALL = (INITIAL_PASSWORD, TLS_DIR + "/cert.pem", TLS_DIR + "/key.pem")


def initial_password(dpkg_output):
    """The generated web password: in a root-only file whose path the installation
    names, never in its output (apt keeps that in /var/log/apt/term.log)."""
    assert "the password of the web interface is in\n%s" % INITIAL_PASSWORD in dpkg_output, dpkg_output
    assert "norvak-controller --hash-password" in dpkg_output
    st = os.stat(INITIAL_PASSWORD)
    assert stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == 0
    password = read(INITIAL_PASSWORD).strip()
    assert password and password not in dpkg_output
    return password


def check_certificate(dpkg_output):
    """The self-signed certificate of the first installation: key 0600, valid ten
    years, for localhost and the loopback addresses, its fingerprint printed."""
    cert, key = TLS_DIR + "/cert.pem", TLS_DIR + "/key.pem"
    assert mode(key) == 0o600 and mode(cert) == 0o644
    text = run(["openssl", "x509", "-noout", "-text", "-in", cert]).stdout
    assert "DNS:localhost" in text and "IP Address:127.0.0.1" in text, text
    assert run(["openssl", "x509", "-noout", "-checkend", str(9 * 365 * 86400), "-in", cert], check=False).returncode == 0
    fp = run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert]).stdout.strip().split("=", 1)[1]
    assert fp in dpkg_output, dpkg_output
    assert "#tls_cert_file: %s" % cert in read(CONFIG) and "#tls_key_file: %s" % key in read(CONFIG)


def read_env_file(path):
    """The variables of a systemd EnvironmentFile (the forms this package writes:
    NAME=value, NAME='literal', comments)."""
    env = {}
    for line in read(path).splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        name, _, value = line.partition("=")
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
            value = value[1:-1]
        env[name.strip()] = value
    return env


def unit_settings(path):
    settings = {}
    for line in read(path).splitlines():
        if "=" in line and not line.startswith("#"):
            key, _, value = line.partition("=")
            settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


# --- the machine guard ------------------------------------------------------


def leftovers():
    return [p for p in (BASE, ENVFILE, STATE, WANTS, MASK) if os.path.lexists(p)]


def clean_up(note):
    """Purges the package and removes what this test (per its note) made."""
    if package_status():
        dpkg("--purge", PKG)
    if os.path.lexists(BASE):
        shutil.rmtree(BASE)
    if not note.get("opt_docker_existed") and os.path.isdir("/opt/docker"):
        try:
            os.rmdir("/opt/docker")
        except OSError:
            pass  # someone else put something there meanwhile: not ours to remove
    for p in (ENVFILE, WANTS, MASK):
        if os.path.lexists(p):
            os.remove(p)
    if os.path.isdir(STATE):
        shutil.rmtree(STATE)
    if os.path.exists(NOTE):
        os.remove(NOTE)


@pytest.fixture
def machine():
    if os.environ.get("NORVAK_SKIP_PACKAGE_TEST") == "1" and not CI:
        pytest.skip("NORVAK_SKIP_PACKAGE_TEST=1")
    if os.geteuid() != 0:
        refuse("installing a package needs root")
    for tool in ("dpkg", "dpkg-deb", "cpack", "cmake", "systemd-analyze", "deb-systemd-helper"):
        if not shutil.which(tool):
            refuse("%s is not installed" % tool)
    if os.path.exists(NOTE):
        clean_up(json.loads(read(NOTE)))  # an earlier run of this test stopped half-way
    if package_status():
        refuse("%s is installed on this machine (%s); not touching it" % (PKG, package_status()))
    if leftovers():
        refuse("not made by this test, left alone: %s" % ", ".join(leftovers()))
    note = {"opt_docker_existed": os.path.isdir("/opt/docker")}
    write(NOTE, json.dumps(note))
    try:
        yield
    finally:
        clean_up(note)


# --- the packages -------------------------------------------------------------


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    """Builds the package twice, as V1 and V2, in one build folder: the second
    build recompiles only what the version changes. The folder lives in the build
    tree (NORVAK_BUILD_DIR) when there is one, so that a later run is incremental."""
    if os.environ.get("NORVAK_BUILD_DIR"):
        build = os.path.join(os.environ["NORVAK_BUILD_DIR"], "package-build")
    else:
        build = str(tmp_path_factory.mktemp("pkg-build"))
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    configure = ["cmake", "-S", SOURCE_DIR, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                 "-DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON"]
    if shutil.which("ccache"):
        configure.append("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache")
    env = dict(os.environ)
    env.setdefault("CCACHE_BASEDIR", os.path.dirname(SOURCE_DIR))
    debs = {}
    started = time.time() - 1
    for version in (V1, V2):
        run(configure + ["-DNORVAK_VERSION=" + version], env=env)
        run(["cmake", "--build", build, "-j%d" % (os.cpu_count() or 2), "--target", "norvak-controller"], env=env)
        run(["cpack", "-G", "DEB"], cwd=build, env=env)
        name = "%s_%s_%s.deb" % (PKG, version, arch)
        path = os.path.join(build, name)
        assert os.path.isfile(path), os.listdir(build)
        assert os.path.getmtime(path) >= started, "stale package " + path
        debs[version] = shutil.copy(path, str(tmp_path_factory.mktemp("deb-" + version)))
    return debs


def test_package_metadata(packages):
    fields = run(["dpkg-deb", "-f", packages[V1]]).stdout
    assert re.search(r"^Package: norvak-controller$", fields, re.M), fields
    assert re.search(r"^Version: 1\.0\.0$", fields, re.M), fields
    depends = re.search(r"^Depends: (.*)$", fields, re.M).group(1)
    # Found by dpkg-shlibdeps from the binary's shared libraries.
    for lib in ("libc6", "libstdc++6", "libssl3", "libcrypt1", "libyaml-cpp"):
        assert lib in depends, depends
    assert re.search(r"^Recommends: docker\.io, docker-compose, restic, git$", fields, re.M), fields

    listing = run(["dpkg-deb", "-c", packages[V1]]).stdout
    for path in ("./usr/bin/norvak-controller", "./usr/share/norvak/assets/",
                 "./usr/share/doc/norvak-controller/controller.yaml.example",
                 "./lib/systemd/system/norvak-controller.service"):
        assert re.search(r"\s%s$" % re.escape(path), listing, re.M), listing


def test_install_run_upgrade_remove_purge(machine, packages, tmp_path):
    # --- a first installation: the files, their modes, the password, the unit ---
    out = dpkg("-i", packages[V1])
    first_password = initial_password(out)
    assert len(first_password) >= 20
    check_certificate(out)
    assert "fill in customer.id and customer.domain" in out, out

    assert mode("/usr/bin/norvak-controller") == 0o755
    r = run(["/usr/bin/norvak-controller", "--version"])
    assert r.stdout.startswith("norvak-controller 1.0.0 "), r.stdout
    assert os.path.isdir("/usr/share/norvak/assets") and os.listdir("/usr/share/norvak/assets") == []
    assert PKG in run(["dpkg", "-S", "/usr/share/norvak/assets"]).stdout
    assert mode(UNIT) == 0o644

    # The example: commented, and complete but for the customer's own values.
    example = "/usr/share/doc/norvak-controller/controller.yaml.example"
    assert sum(1 for l in read(example).splitlines() if l.lstrip().startswith("#")) >= 10
    r = run(["/usr/bin/norvak-controller", "--config", example], check=False)
    assert r.returncode == 1
    assert r.stderr.rstrip().endswith(
        "config validation: validation errors:\n  - customer.id is required\n  - customer.domain is required"), r.stderr

    assert mode(BASE) == 0o755
    assert mode(DATA) == 0o700
    assert mode(CONFIG) == 0o600 and read(CONFIG) == read(example)
    assert mode(ENVFILE) == 0o600
    env_text = read(ENVFILE)
    assert first_password not in env_text
    hash_ = read_env_file(ENVFILE)["NORVAK_WEB_PASSWORD_HASH"]
    assert re.fullmatch(r"\$2b\$12\$[./A-Za-z0-9]{53}", hash_), env_text
    assert bcrypt_matches(first_password, hash_) and not bcrypt_matches(first_password + "x", hash_)
    assert os.path.islink(WANTS)  # enabled

    r = run(["systemd-analyze", "verify", UNIT], check=False)
    assert r.returncode == 0 and "norvak-controller" not in r.stdout + r.stderr, r.stdout + r.stderr
    unit = unit_settings(UNIT)
    exec_start = shlex.split(unit["ExecStart"][0])
    assert exec_start == ["/usr/bin/norvak-controller", "--config", CONFIG]
    assert unit["Restart"] == ["on-failure"]
    assert unit["KillMode"] == ["mixed"]
    stop_limit = unit["TimeoutStopSec"][0]
    assert stop_limit.endswith("s") and int(stop_limit[:-1]) >= 15 + 30, stop_limit
    assert "docker.service" in " ".join(unit["After"]).split()
    assert "docker.service" in " ".join(unit["Wants"]).split()
    assert unit["EnvironmentFile"] == ["-" + ENVFILE]
    assert unit["WantedBy"] == ["multi-user.target"]

    # Purged at once, with nothing of a customer's there: nothing stays behind.
    dpkg("--purge", PKG)
    assert package_status() == ""
    if os.path.lexists(BASE):
        # Kept only because another controller on this machine wrote its metrics
        # there meanwhile: a folder with a file in it is never the package's to remove.
        assert os.listdir(BASE) == ["data"] and set(os.listdir(DATA)) <= METRICS_FILES, os.listdir(DATA)
        shutil.rmtree(BASE)
    assert leftovers() == []

    # --- a customer's configuration and state already there (a move from another
    # installation): the package takes them as they are ---
    port = free_port()
    customer_config = (
        "customer:\n  id: pkg-test\n  domain: pkg.test\n"
        "paths:\n  stacks_dir: %s/stacks\n  data_dir: %s\n  db_dump_dir: %s/dumps\n"
        "web:\n  listen: \"127.0.0.1:%d\"\n"
        "backup:\n  enabled: false\n" % (BASE, DATA, BASE, port))
    write(CONFIG, customer_config, 0o640)
    state = {
        DATA + "/restic-password": (b"p" * 44, 0o600),
        BASE + "/stacks/notes/docker-compose.yml": (
            b"services:\n  app:\n    image: norvak-test/busybox:1\n    network_mode: none\n", 0o644),
        BASE + "/stacks/notes/app.yaml": (b"deployed: true\nenv:\n  NOTES_PASSWORD: s3cret\n", 0o600),
        BASE + "/dumps/notes_db_20261224.sql": (b"-- dump\n", 0o644),
    }
    for path, (content, perm) in state.items():
        write(path, content, perm)
    os.chmod(DATA, 0o700)

    out = dpkg("-i", packages[V1])
    password = initial_password(out)
    assert password != first_password
    assert "fill in customer.id" not in out, out
    assert read(CONFIG) == customer_config and mode(CONFIG) == 0o640
    for path, (content, perm) in state.items():
        assert read(path, binary=True) == content and mode(path) == perm, path
    assert bcrypt_matches(password, read_env_file(ENVFILE)["NORVAK_WEB_PASSWORD_HASH"])

    # --- the service's command line as the unit has it, with its environment ---
    env = {"PATH": SYSTEMD_PATH, "LANG": "C.UTF-8"}
    env.update(read_env_file(ENVFILE))
    log_path = str(tmp_path / "service.log")
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(exec_start, env=env, stdout=log, stderr=subprocess.STDOUT, cwd="/")
    try:
        deadline = time.time() + 30
        status = None
        while time.time() < deadline and proc.poll() is None:
            try:
                status, body = get(port, "/api/health")
                break
            except OSError:
                time.sleep(0.1)
        assert status == 200, read(log_path)
        assert body == b'{"ok":true,"message":"norvak-controller is healthy"}\n'
    finally:
        proc.send_signal(signal.SIGTERM)
        rc = proc.wait(timeout=60)
    log = read(log_path)
    assert rc == 0, log
    assert "[INFO] norvak-controller 1.0.0 starting (customer: pkg-test, domain: pkg.test)" in log
    assert "[INFO] Web UI listening on 127.0.0.1:%d" % port in log
    assert "[INFO] norvak-controller stopped" in log
    assert "password_hash is empty" not in log  # the hash came from the environment file
    assert "s3cret" not in log
    # The service made its own state: the metrics database at its fixed path.
    assert "[INFO] Metrics store opened at %s/metrics.db" % DATA in log, log
    kept = snapshot(BASE)
    assert DATA + "/metrics.db" in kept
    for path, (content, perm) in state.items():
        assert kept[path] == (content, perm), path

    # --- upgrade: the new binary, every file of the customer as it was ---
    env_before = read(ENVFILE)
    out = dpkg("-i", packages[V2])
    assert "password of the web interface" not in out, out
    assert run(["/usr/bin/norvak-controller", "--version"]).stdout.startswith("norvak-controller 1.1.0 ")
    assert read(CONFIG) == customer_config and mode(CONFIG) == 0o640
    assert read(ENVFILE) == env_before
    assert snapshot(BASE) == kept
    assert mode(DATA) == 0o700
    assert os.path.islink(WANTS)

    # --- removal: the program goes, the configuration and the state stay ---
    dpkg("--remove", PKG)
    assert package_status().endswith("config-files")
    for gone in ("/usr/bin/norvak-controller", UNIT, "/usr/share/norvak"):
        assert not os.path.lexists(gone), gone
    assert read(CONFIG) == customer_config
    assert read(ENVFILE) == env_before
    assert snapshot(BASE) == kept

    # --- installed again after the removal: the unit is enabled again (removal
    # masked it), the password stays ---
    out = dpkg("-i", packages[V2])
    assert "password of the web interface" not in out, out
    assert read(ENVFILE) == env_before
    assert os.path.islink(WANTS) and not os.path.lexists(MASK)
    dpkg("--remove", PKG)

    # --- purge: what the package made goes, the customer's data stays ---
    out = dpkg("--purge", PKG)
    assert package_status() == ""
    assert "keeping %s (not as the package installed it)" % CONFIG in out, out
    for gone in (ENVFILE, STATE, WANTS, MASK) + MADE_AT_FIRST_INSTALL:
        assert not os.path.lexists(gone), gone
    assert read(CONFIG) == customer_config
    assert snapshot(BASE) == {p: v for p, v in kept.items() if p not in MADE_AT_FIRST_INSTALL}
    assert mode(DATA) == 0o700


# --- lint and the unit's sandbox ------------------------------------------------


def test_lintian_finds_no_error_and_no_warning(packages):
    if not shutil.which("lintian"):
        refuse("lintian is not installed (scripts/install-deps.sh installs it)")
    r = run(["lintian", "--tag-display-limit", "0", packages[V1]], check=False)
    tags = [l for l in (r.stdout + r.stderr).splitlines() if re.match(r"^[EW]: ", l)]
    assert tags == [], "\n".join(tags)
    # The hardening flags reached the binary (lintian's hardening tags are among
    # the warnings above; this names the cause when they are not).
    listing = run(["dpkg-deb", "-c", packages[V1]]).stdout
    for path in ("./usr/share/doc/norvak-controller/copyright", "./usr/share/doc/norvak-controller/changelog.gz",
                 "./usr/share/man/man8/norvak-controller.8.gz"):
        assert re.search(r"\s%s$" % re.escape(path), listing, re.M), listing


UNIT_SOURCE = os.path.join(SOURCE_DIR, "packaging", "debian", "norvak-controller.service")
# The unit's settings that make up the sandbox.
SANDBOX_KEYS = ("ProtectSystem", "ReadWritePaths", "ProtectHome", "PrivateTmp", "PrivateDevices",
                "ProtectKernelTunables", "ProtectKernelModules", "ProtectKernelLogs", "ProtectControlGroups",
                "ProtectClock", "ProtectHostname", "ProtectProc", "NoNewPrivileges", "RestrictSUIDSGID",
                "RestrictRealtime", "RestrictNamespaces", "LockPersonality", "RemoveIPC",
                "SystemCallArchitectures", "CapabilityBoundingSet", "RestrictAddressFamilies", "UMask")


def test_unit_exposure_and_start_limit():
    unit = unit_settings(UNIT_SOURCE)
    r = run(["systemd-analyze", "security", "--offline=true", UNIT_SOURCE], check=False)
    m = re.search(r"Overall exposure level for \S+: ([0-9.]+)", r.stdout + r.stderr)
    assert m, r.stdout + r.stderr
    assert float(m.group(1)) < 5, r.stdout
    # The folders the controller writes below by default, all writable.
    rw = " ".join(unit["ReadWritePaths"]).split()
    for folder in ("/opt/docker", "-/srv/backups"):
        assert folder in rw, rw
    # A configuration error (exit 1 at once, every RestartSec) uses up the start
    # limit within a few minutes instead of restarting forever.
    interval = unit["StartLimitIntervalSec"][0]
    burst = int(unit["StartLimitBurst"][0])
    assert interval == "10min" and burst == 5, (interval, burst)
    restart_sec = int(unit["RestartSec"][0].rstrip("s"))
    assert burst * restart_sec < 10 * 60


def sandbox_command(unit, rw_paths, argv, env, socket_dir):
    """The controller under the unit's sandbox: systemd-run with the unit's own
    properties where systemd runs (ReadWritePaths replaced by the test's folders,
    the test engine's socket folder bound in); elsewhere the parts that can be
    rebuilt without it: the whole file system read-only but the writable folders
    (ProtectSystem=strict, ProtectHome=read-only), a private /tmp (PrivateTmp=,
    with the engine's socket bound into it), no new privileges and the unit's
    capability bounding set."""
    if os.path.isdir("/run/systemd/system") and shutil.which("systemd-run"):
        props = ["--property=BindPaths=" + socket_dir]
        for key in SANDBOX_KEYS:
            if key == "ReadWritePaths":
                props.append("--property=ReadWritePaths=" + " ".join(rw_paths))
                continue
            for value in unit.get(key, []):
                props.append("--property=%s=%s" % (key, value))
        name = "norvak-sandbox-test-%d" % os.getpid()
        setenv = ["--setenv=%s=%s" % kv for kv in env.items()]
        return ["systemd-run", "--quiet", "--unit=" + name, "--collect", "--wait"] + props + setenv + argv, "systemd"
    caps = ",".join("+" + c.lower().replace("cap_", "") for c in " ".join(unit["CapabilityBoundingSet"]).split())
    script = r"""
set -e
# PrivateTmp: a /tmp of its own; the engine's socket folder, when it lies there,
# is bound into it through a staging folder.
stage=$1/.sandbox-socket
mkdir -p "$stage"
mount --bind "$SOCKET_DIR" "$stage"
mount -t tmpfs -o mode=1777 sandbox-tmp /tmp
mkdir -p "$SOCKET_DIR"
mount --bind "$stage" "$SOCKET_DIR"
umount "$stage"
rmdir "$stage"
for p in "$@"; do [ "$p" = -- ] && break; mount --bind "$p" "$p"; done
findmnt -rn -o TARGET | sort -u | while IFS= read -r m; do
  case $m in /proc|/proc/*|/sys|/sys/*|/dev|/dev/*|/tmp|/tmp/*) continue ;; esac
  keep=
  for p in "$@"; do [ "$p" = -- ] && break; [ "$m" = "$p" ] && keep=1; done
  [ -n "$keep" ] || mount -o remount,bind,ro "$m" 2>/dev/null || true
done
while [ "$1" != -- ]; do shift; done
shift
exec setpriv --no-new-privs --bounding-set "-all,$CAPS" -- "$@"
"""
    env["CAPS"] = caps
    env["SOCKET_DIR"] = socket_dir
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh"] + rw_paths + ["--"] + argv, "emulated"


# A systemd of the test's own, booted as PID 1 where none runs (a container or CI):
# fresh PID, mount, UTS and cgroup namespaces, the machine's file system read-only
# but the test's folder, a private /tmp (with the engine's socket folder bound in),
# /run and unit folder, /proc/sys read-only, and every unit of the machine's boot
# masked. Without that its boot would run the machine's own boot units against the
# shared file system (systemd-tmpfiles empties /tmp, the unit's Wants= starts
# docker.service).
BOOT_SCRIPT = r"""
set -eu
ws=$1 sockdir=$2
mount --make-rprivate /
mount --bind "$ws" "$ws"
stage=$ws/.socket
mkdir -p "$stage"
mount --bind "$sockdir" "$stage"
mount -t tmpfs -o mode=1777 sandbox-tmp /tmp
mkdir -p "$sockdir"
mount --bind "$stage" "$sockdir"
umount "$stage"
rmdir "$stage"
mount -t tmpfs -o mode=0755 sandbox-run /run
mount -t tmpfs -o mode=0755 sandbox-units /etc/systemd/system
mount -t tmpfs -o mode=0755 sandbox-cgroup /sys/fs/cgroup
mount -t cgroup2 sandbox-cgroup2 /sys/fs/cgroup
mount --bind /proc/sys /proc/sys
mount -o remount,bind,ro /proc/sys
findmnt -rn -o TARGET | sort -u | while IFS= read -r m; do
  case $m in /proc|/proc/*|/sys|/sys/*|/dev|/dev/*|/tmp|/tmp/*|/run|/run/*|/etc/systemd/system) continue ;; esac
  [ "$m" = "$ws" ] && continue
  mount -o remount,bind,ro "$m" 2>/dev/null || true
done
printf '[Unit]\nDescription=The sandbox test\nDefaultDependencies=no\n' >/etc/systemd/system/norvak-sandbox-test.target
for u in sysinit.target basic.target sockets.target timers.target paths.target local-fs.target swap.target \
         multi-user.target graphical.target network.target network-online.target docker.service docker.socket \
         containerd.service systemd-journald.service systemd-journald.socket systemd-journald-dev-log.socket \
         systemd-tmpfiles-setup.service systemd-sysctl.service systemd-udevd.service; do
  ln -s /dev/null "/etc/systemd/system/$u"
done
exec env container=norvak-sandbox-test /lib/systemd/systemd --unit=norvak-sandbox-test.target --log-target=kmsg
"""


def cgroup2_mount():
    """Where this machine's cgroup2 hierarchy is mounted (None: nowhere)."""
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[fields.index("-") + 1] == "cgroup2":
                return fields[4]
    return None


def can_boot_systemd():
    return (os.access("/lib/systemd/systemd", os.X_OK) and cgroup2_mount() is not None
            and all(shutil.which(t) for t in ("unshare", "nsenter", "systemctl", "findmnt")))


# The drop-in that points the package's own unit at the test's folders, as an
# administrator's "systemctl edit" would: only its own dependencies, no
# environment file of this machine, no restarts, the output in a file.
DROPIN = """[Unit]
DefaultDependencies=no
[Service]
EnvironmentFile=
Environment=%(env)s
ExecStart=
ExecStart=%(binary)s --config %(config)s
Restart=no
ReadWritePaths=
ReadWritePaths=%(rw)s
BindPaths=%(socket_dir)s
StandardOutput=append:%(log)s
StandardError=append:%(log)s
"""


class BootedSystemd:
    """systemd as PID 1 of namespaces of the test's own (BOOT_SCRIPT), in a cgroup
    below the machine's; systemctl reaches it through nsenter."""

    def __init__(self, ws, socket_dir, log_path):
        self.cgroup = os.path.join(cgroup2_mount(), "norvak-sandbox-test-%d" % os.getpid())
        os.mkdir(self.cgroup)
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(
            ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec unshare --pid --fork --mount --uts --cgroup '
             '--propagation private --mount-proc sh -c "$1" sh "$2" "$3"', self.cgroup, BOOT_SCRIPT, ws, socket_dir],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.pid = None

        def booted():
            if self.pid is None:
                with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                    kids = f.read().split()
                if not kids:
                    return False
                self.pid = int(kids[0])
            r = self.systemctl("is-system-running", check=False)
            return r.stdout.strip() in ("running", "degraded")

        if not wait_until(booted, 60):
            self.stop()
            pytest.fail("the test's own systemd did not come up: %s" % read(log_path))

    def systemctl(self, *args, check=True):
        return run(["nsenter", "-t", str(self.pid), "-m", "-p", "systemctl"] + list(args), check=check)

    def unit_dir(self):
        return "/proc/%d/root/etc/systemd/system" % self.pid

    def stop(self):
        """Ends the namespaces (their PID 1 and with it every process in them)."""
        if self.proc.poll() is None:
            if self.pid:
                os.kill(self.pid, signal.SIGKILL)
            self.proc.wait(timeout=60)
        self.log.close()
        for d, _, _ in sorted(os.walk(self.cgroup), key=lambda w: -w[0].count("/")):
            try:
                os.rmdir(d)
            except OSError:
                pass


def api(port, method, path, body=None, timeout=300):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        data = json.dumps(body) if body is not None else None
        headers = {"Content-Type": "application/json"} if data else {}
        if method != "GET":
            headers["Origin"] = "http://127.0.0.1:%d" % port  # as the controller's own pages send it
        conn.request(method, path, body=data, headers=headers)
        r = conn.getresponse()
        return r.status, json.loads(r.read() or b"null")
    finally:
        conn.close()


def wait_until(pred, timeout=120):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            if pred():
                return True
        except OSError:
            pass
        time.sleep(0.2)
    return False


def test_deploy_backup_and_restore_inside_the_units_sandbox(packages, tmp_path):
    """The controller from the package, in the unit's sandbox, against the real
    engine and restic: the sandbox leaves it every write it needs. Under systemd:
    the machine's own where one runs (systemd-run with the unit's properties), else
    one booted for the test running the package's unit itself; where neither can
    be had, the parts of the sandbox that can be rebuilt without it."""
    if os.geteuid() != 0:
        refuse("the sandbox needs root")
    if not os.environ.get("NORVAK_TEST_ENGINE"):
        refuse("no test engine (source the env file of scripts/test-env.sh)")
    for tool in ("restic", "unshare", "setpriv", "findmnt"):
        if not shutil.which(tool):
            refuse("%s is not installed" % tool)
    unit = unit_settings(UNIT_SOURCE)
    # Outside /tmp and /var/tmp, which PrivateTmp= replaces with private ones.
    ws = pathlib.Path(tempfile.mkdtemp(prefix="norvak-sandbox-test-", dir="/var/lib"))
    root = ws / "pkg"
    run(["dpkg-deb", "-x", packages[V1], str(root)])
    binary = str(root / "usr/bin/norvak-controller")
    dirs = {k: ws / k for k in ("stacks", "data", "dumps", "backups")}
    for d in dirs.values():
        d.mkdir(parents=True)
    name = "sbx-%d" % os.getpid()
    stack = dirs["stacks"] / name
    stack.mkdir()
    (stack / "docker-compose.yml").write_text(
        "services:\n  app:\n    image: %s\n    network_mode: none\n    command: [\"sleep\", \"3600\"]\n"
        % os.environ.get("NORVAK_TEST_IMAGE", "norvak-test/busybox:1"))
    (stack / ".norvak.yml").write_text("display_name: Sandbox\n")
    (stack / "marker").write_text("before the backup\n")
    port = free_port()
    config = ws / "controller.yaml"
    config.write_text(
        "customer:\n  id: sandbox-test\n  domain: sandbox.test\n"
        "paths:\n  stacks_dir: stacks\n  data_dir: data\n  db_dump_dir: dumps\n  backup_dir: backups\n"
        "web:\n  listen: \"127.0.0.1:%d\"\n"
        "backup:\n  enabled: true\n  restic_repo: backups/repo\n  restic_password_file: data/restic-password\n"
        % port)
    env = {"PATH": SYSTEMD_PATH, "LANG": "C.UTF-8", "DOCKER_HOST": os.environ.get("DOCKER_HOST", ""),
           "HOME": "/root"}
    host = os.environ.get("DOCKER_HOST", "unix:///run/docker.sock")
    assert host.startswith("unix://"), host
    socket_dir = os.path.dirname(host[len("unix://"):])
    rw_paths = [str(d) for d in dirs.values()]
    argv = [binary, "--config", str(config)]
    log_path = ws / "controller.log"
    proc = booted = None
    if os.path.isdir("/run/systemd/system") or not can_boot_systemd():
        argv, how = sandbox_command(unit, rw_paths, argv, env, socket_dir)
        log = open(log_path, "wb")
        proc = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT, cwd="/")
        log.close()
    else:
        how = "booted"
        booted = BootedSystemd(str(ws), socket_dir, str(tmp_path / "systemd.log"))
        units = booted.unit_dir()
        write(os.path.join(units, "norvak-controller.service"),
              read(str(root / "lib/systemd/system/norvak-controller.service")))
        write(os.path.join(units, "norvak-controller.service.d", "test.conf"), DROPIN % {
            "env": " ".join(shlex.quote("%s=%s" % kv) for kv in env.items()), "binary": binary,
            "config": config, "rw": " ".join(rw_paths), "socket_dir": socket_dir, "log": log_path})
        booted.systemctl("daemon-reload")
        booted.systemctl("start", "norvak-controller.service")
    print("sandbox:", how)
    try:
        assert wait_until(lambda: api(port, "GET", "/api/health")[0] == 200, 60), read(str(log_path))
        if booted:
            # The unit's sandbox is in force around the controller: no new privileges,
            # a system call filter, and of the test's folder only the writable paths
            # writable (the boot left all of it writable).
            with open(os.path.join(booted.cgroup, "system.slice", "norvak-controller.service", "cgroup.procs")) as f:
                main = [p for p in f.read().split() if "--config" in read("/proc/%s/cmdline" % p)][0]
            status = read("/proc/%s/status" % main)
            assert re.search(r"^NoNewPrivs:\s+1$", status, re.M) and re.search(r"^Seccomp:\s+2$", status, re.M), status
            options = {}
            for line in read("/proc/%s/mountinfo" % main).splitlines():
                fields = line.split()
                options[fields[4]] = fields[5].split(",")
            assert "ro" in options[str(ws)] and "rw" in options[str(dirs["stacks"])], options
        status, body = api(port, "POST", "/api/stacks/%s/deploy" % name, {"values": {}})
        assert status == 200, (body, read(str(log_path)))
        assert wait_until(lambda: api(port, "GET", "/api/stacks/" + name)[1]["data"]["state"] == "running")

        status, body = api(port, "POST", "/api/backup/run")
        assert status in (200, 202), body
        assert wait_until(lambda: not api(port, "GET", "/api/backup/status")[1]["data"]["running"], 300)
        snaps = api(port, "GET", "/api/backup/snapshots")[1]["data"]
        assert snaps, read(str(log_path))
        (stack / "marker").write_text("changed after it\n")

        status, body = api(port, "POST", "/api/stacks/%s/restore" % name,
                           {"snapshot_id": snaps[0]["id"], "database": False}, timeout=600)
        assert status == 200, (body, read(str(log_path)))
        assert (stack / "marker").read_text() == "before the backup\n"
        assert api(port, "GET", "/api/stacks/" + name)[1]["data"]["state"] == "running"
        if booted:
            # A clean stop: systemd's SIGTERM ends the controller with status 0.
            booted.systemctl("stop", "norvak-controller.service")
            shown = booted.systemctl("show", "-p", "Result", "-p", "ExecMainStatus", "norvak-controller.service").stdout
            assert "Result=success" in shown and "ExecMainStatus=0" in shown, (shown, read(str(log_path)))
    finally:
        if how == "systemd":
            run(["systemctl", "stop", "norvak-sandbox-test-%d" % os.getpid()], check=False)
        if proc:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=90)
        if booted:
            booted.stop()
        subprocess.run(["docker-compose", "-f", str(stack / "docker-compose.yml"), "down"], capture_output=True,
                       env=dict(os.environ))
        log = read(str(log_path)) if log_path.exists() else ""
        shutil.rmtree(str(ws), ignore_errors=True)
    assert "Read-only file system" not in log, log
