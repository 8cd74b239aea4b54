"""Shared fixtures for black-box tests of the controller binary.

The binary comes from NORVAK_BINARY (else NORVAK_BUILD_DIR/src/norvak-controller);
the source tree from NORVAK_SOURCE_DIR (else two folders up from here). Every
controller runs on 127.0.0.1 with a free port, a temporary configuration and
stacks directory, and tests/fakes first on PATH (the fake `docker` and
`docker-compose`) unless a test asks for the real engine. Controllers are stopped
by their PID at the end of each test.

Fixtures:
  norvak_binary       path of the binary
  run_binary          run the binary to completion: run_binary(*args, env=None)
  workspace           a Workspace: temp dirs and write_config()
  fake_docker         a FakeDocker: its env, state file and call log
  controller_factory  make(**kw) -> Controller (started unless start=False)
  controller          one started Controller with the default configuration

Helpers for the forged-request defence: Controller.request sends the page's own
Origin with every state-changing request unless a test gives another (or None
to send none); login_form(c, password) is the login page's form with its token
and pre-session cookie; login(c, password) -> Session with the session's cookie
and CSRF token (Session.headers() for a state-changing request).
"""

import http.client
import json
import os
import re
import signal
import socket
import subprocess
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("NORVAK_SOURCE_DIR") or os.path.abspath(os.path.join(HERE, "..", ".."))
FAKES_DIR = os.path.join(SOURCE_DIR, "tests", "fakes")

# Overrides that the controller reads from its environment; a developer's shell
# must not leak them into the tests.
_OVERRIDES = (
    "NORVAK_CUSTOMER_ID",
    "NORVAK_CUSTOMER_DOMAIN",
    "NORVAK_WEB_LISTEN",
    "NORVAK_WEB_PASSWORD_HASH",
    "NORVAK_PATHS_STACKS_DIR",
    "NORVAK_PATHS_HDD_PATH",
    "NORVAK_LOGGING_LEVEL",
    "NORVAK_MONITORING_SYSTEM_HEALTH_INTERVAL",
)

# "2026/12/23 11:39:21 " at the start of every log line.
LOG_PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def binary_path():
    path = os.environ.get("NORVAK_BINARY")
    if not path:
        build = os.environ.get("NORVAK_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
        path = os.path.join(build, "src", "norvak-controller")
    return path


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def base_env(extra=None, fakes=True):
    """The environment for a controller: ours without the overrides, with
    tests/fakes first on PATH when fakes is true."""
    env = {k: v for k, v in os.environ.items() if k not in _OVERRIDES}
    if fakes:
        env["PATH"] = FAKES_DIR + os.pathsep + env.get("PATH", "/usr/bin:/bin")
    if extra:
        env.update(extra)
    return env


def yaml_quote(s):
    return json.dumps(str(s))  # a JSON string is a valid YAML scalar


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # {lower-case name: value}
        self.body = body  # bytes

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "Response(%d, %r)" % (self.status, self.body[:200])


class Workspace:
    """Temporary directories for one test and the configuration file."""

    def __init__(self, root):
        self.root = str(root)
        self.stacks_dir = os.path.join(self.root, "stacks")
        self.data_dir = os.path.join(self.root, "data")
        self.dump_dir = os.path.join(self.root, "dumps")
        for d in (self.stacks_dir, self.data_dir, self.dump_dir):
            os.makedirs(d, exist_ok=True)
        self.config_path = os.path.join(self.root, "controller.yaml")

    def write_config(self, port, extra="", customer_id="test-customer", domain="example.test",
                     level="info", customer_name="", web="", listen=None):
        """Writes a valid configuration listening on 127.0.0.1:port (or listen);
        web is more YAML lines of the web section ("  key: value\n"); extra is
        YAML appended at the end (whole top-level sections). Returns the path."""
        text = (
            "customer:\n"
            "  id: %s\n"
            "  domain: %s\n"
            "  name: %s\n"
            "paths:\n"
            "  stacks_dir: %s\n"
            "  data_dir: %s\n"
            "  db_dump_dir: %s\n"
            "  backup_dir: %s\n"
            "web:\n"
            "  listen: %s\n"
            + web +
            "logging:\n"
            "  level: %s\n"
        ) % (
            yaml_quote(customer_id),
            yaml_quote(domain),
            yaml_quote(customer_name),
            yaml_quote(self.stacks_dir),
            yaml_quote(self.data_dir),
            yaml_quote(self.dump_dir),
            yaml_quote(os.path.join(self.root, "backups")),
            yaml_quote(listen or "127.0.0.1:%d" % port),
            yaml_quote(level),
        )
        if extra:
            text += extra if extra.endswith("\n") else extra + "\n"
        with open(self.config_path, "w") as f:
            f.write(text)
        return self.config_path

    def add_stack(self, name, compose="services:\n  app:\n    image: fake/app:latest\n    network_mode: none\n",
                  metadata=None):
        """Creates a stack directory with a compose file and, optionally, .norvak.yml text."""
        d = os.path.join(self.stacks_dir, name)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "docker-compose.yml"), "w") as f:
            f.write(compose)
        if metadata is not None:
            with open(os.path.join(d, ".norvak.yml"), "w") as f:
                f.write(metadata)
        return d


class FakeDocker:
    """The fake docker's environment: FAKE_DOCKER_STATE and FAKE_DOCKER_LOG."""

    def __init__(self, root):
        self.state_path = os.path.join(str(root), "fake-docker-state.json")
        self.log_path = os.path.join(str(root), "fake-docker-calls.jsonl")

    @property
    def env(self):
        return {"FAKE_DOCKER_STATE": self.state_path, "FAKE_DOCKER_LOG": self.log_path}

    def set_state(self, state):
        with open(self.state_path, "w") as f:
            json.dump(state, f)

    def calls(self):
        """The logged calls, each {"argv": [...], "cwd": ..., "env": {...}}."""
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.strip()]


class Controller:
    """One running binary. Its standard output and error go to files (no pipe can
    fill up); stop() ends it by its PID."""

    def __init__(self, binary, args, env, workdir, port):
        self.binary = binary
        self.args = list(args)
        self.env = env
        self.port = port
        self.stdout_path = os.path.join(workdir, "controller.stdout")
        self.stderr_path = os.path.join(workdir, "controller.stderr")
        self.proc = None
        self.returncode = None

    # -- lifecycle ---------------------------------------------------------
    def start(self, wait=True, timeout=30):
        out = open(self.stdout_path, "wb")
        err = open(self.stderr_path, "wb")
        try:
            self.proc = subprocess.Popen([self.binary] + self.args, stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL, env=self.env)
        finally:
            out.close()
            err.close()
        if wait:
            self.wait_healthy(timeout)
        return self

    def wait_healthy(self, timeout=30):
        """Waits until /api/health answers 200; fails when the process ends first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("controller exited with %d before it was healthy\nstdout:\n%s\nstderr:\n%s"
                                     % (self.proc.returncode, self.stdout(), self.stderr()))
            try:
                if self.request("GET", "/api/health", timeout=2).status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise AssertionError("controller not healthy within %ss\nstdout:\n%s" % (timeout, self.stdout()))

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def send_signal(self, sig):
        if self.running():
            os.kill(self.proc.pid, sig)

    def wait(self, timeout=60):
        self.returncode = self.proc.wait(timeout=timeout)
        return self.returncode

    def stop(self, sig=signal.SIGTERM, timeout=60):
        """Sends sig and waits for the exit; returns the exit status. Kills the
        process (by PID) when it does not end in time."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            os.kill(self.proc.pid, sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
                raise AssertionError("controller did not stop within %ss" % timeout)
        self.returncode = self.proc.returncode
        return self.returncode

    # -- output ------------------------------------------------------------
    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for_log(self, needle, timeout=10):
        """Waits until standard output contains needle; returns the output."""
        deadline = time.monotonic() + timeout
        while True:
            out = self.stdout()
            if needle in out:
                return out
            if time.monotonic() >= deadline:
                raise AssertionError("%r not logged within %ss; stdout:\n%s" % (needle, timeout, out))
            time.sleep(0.05)

    # -- HTTP --------------------------------------------------------------
    @property
    def base_url(self):
        return "http://127.0.0.1:%d" % self.port

    def connection(self, timeout=10):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, timeout=30):
        """One request on a fresh connection. body may be bytes, str or a JSON
        value (dict/list: sent as JSON). Redirects are not followed."""
        hdrs = dict(headers or {})
        # A page of the controller's own origin, as a browser would say; a test
        # of forged requests gives its own Origin, or None for no header at all.
        if method not in ("GET", "HEAD", "OPTIONS"):
            hdrs.setdefault("Origin", self.base_url)
        hdrs = {k: v for k, v in hdrs.items() if v is not None}
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            hdrs.setdefault("Content-Type", "application/json")
        elif isinstance(body, str):
            body = body.encode()
        # API bodies are JSON, as the pages send them; a test of other types says so.
        if body is not None and path.startswith("/api/"):
            hdrs.setdefault("Content-Type", "application/json")
        conn = self.connection(timeout)
        try:
            conn.request(method, path, body=body, headers=hdrs)
            r = conn.getresponse()
            data = r.read()
            return Response(r.status, {k.lower(): v for k, v in r.getheaders()}, data)
        finally:
            conn.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body=None, **kw):
        return self.request("POST", path, body=body, **kw)

    def delete(self, path, body=None, **kw):
        return self.request("DELETE", path, body=body, **kw)


FORM_TYPE = "application/x-www-form-urlencoded"


def login_form(c, password):
    """(body, headers) of the login form as the login page posts it: the password,
    the form's token and the page's pre-session cookie."""
    from urllib.parse import urlencode
    page = c.get("/login")
    assert page.status == 200, page
    cookie = page.headers["set-cookie"].split(";")[0]
    assert cookie.startswith("norvak_login="), cookie
    token = re.search(r'name="csrf_token" value="([0-9a-f]+)"', page.text).group(1)
    body = urlencode({"password": password, "csrf_token": token})
    return body, {"Content-Type": FORM_TYPE, "Cookie": cookie}


class Session:
    """A logged-in browser: its session cookie and the CSRF token of its pages."""

    def __init__(self, token, csrf):
        self.token = token
        self.csrf = csrf

    def cookie(self):
        return {"Cookie": "norvak_session=" + self.token}

    def headers(self, extra=None):
        """Headers of a state-changing request of the session's own pages."""
        h = {"Cookie": "norvak_session=" + self.token, "X-CSRF-Token": self.csrf}
        h.update(extra or {})
        return h


def page_csrf_token(c, session_token):
    """The CSRF token that the pages of a session carry in their head."""
    page = c.get("/", headers={"Cookie": "norvak_session=" + session_token})
    m = re.search(r'<meta name="csrf-token" content="([0-9a-f]{64})">', page.text)
    assert m, page.text[:400]
    return m.group(1)


def login(c, password):
    """Logs in through the login form; returns the Session."""
    body, headers = login_form(c, password)
    r = c.post("/login", body, headers=headers)
    assert r.status == 302, r
    m = re.match(r"norvak_session=([0-9a-f]{64});", r.headers["set-cookie"])
    assert m, r.headers["set-cookie"]
    return Session(m.group(1), page_csrf_token(c, m.group(1)))


@pytest.fixture(scope="session")
def norvak_binary():
    path = binary_path()
    if not os.access(path, os.X_OK):
        pytest.fail("controller binary not found at %s (set NORVAK_BINARY)" % path)
    return path


@pytest.fixture
def run_binary(norvak_binary, tmp_path):
    """Runs the binary to completion with the fakes on PATH; returns the
    CompletedProcess (text output)."""

    def run(*args, env=None, timeout=30):
        return subprocess.run([norvak_binary] + [str(a) for a in args], capture_output=True, text=True,
                              timeout=timeout, env=base_env(env), cwd=str(tmp_path), stdin=subprocess.DEVNULL)

    return run


@pytest.fixture
def workspace(tmp_path):
    return Workspace(tmp_path)


@pytest.fixture
def fake_docker(tmp_path):
    return FakeDocker(tmp_path)


@pytest.fixture
def controller_factory(norvak_binary, workspace, fake_docker):
    """make(extra_config="", env=None, fakes=True, start=True, args=None, port=None,
    **write_config options) -> Controller. With fakes=False the real docker on
    PATH is used (source /tmp/norvak-test-env/env first). Every controller made
    here is stopped at the end of the test."""
    made = []

    def make(extra_config="", env=None, fakes=True, start=True, args=None, port=None, **config_kw):
        port = port or free_port()
        config = workspace.write_config(port, extra=extra_config, **config_kw)
        full_env = base_env(fake_docker.env if fakes else None, fakes=fakes)
        if env:
            full_env.update(env)
        c = Controller(norvak_binary, args if args is not None else ["-config", config], full_env,
                       workspace.root, port)
        made.append(c)
        if start:
            c.start()
        return c

    yield make
    for c in made:
        if c.running():
            try:
                c.stop(timeout=30)
            except AssertionError:
                pass


@pytest.fixture
def controller(controller_factory):
    return controller_factory()
