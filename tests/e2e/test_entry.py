"""The binary's entry: options, configuration failures, the listener's health and
fallback answers, and the shutdown on a signal."""

import os
import re
import signal
import socket
import time

import pytest

from conftest import LOG_PREFIX, free_port

HEALTH_BODY = b'{"ok":true,"message":"norvak-controller is healthy"}\n'
API_NOT_FOUND = b'{"ok":false,"error":"endpoint not found"}\n'
USAGE_PARTS = (
    "-config string",
    "Path to configuration file",
    '(default "/opt/docker/norvak-controller/controller.yaml")',
    "-version",
    "Show version and exit",
)


@pytest.mark.parametrize("args", [["--version"], ["-version"], ["--version=true"], ["-config", "/nonexistent/x.yaml", "-version"]])
def test_version_needs_no_configuration(run_binary, args):
    r = run_binary(*args)
    assert r.returncode == 0, r.stderr
    assert re.fullmatch(r"norvak-controller \S+ \(built \S+, commit \S+\)\n", r.stdout), r.stdout
    assert r.stderr == ""


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["-help"], ["-config=/x", "--h"]])
def test_help_prints_usage_to_stderr(run_binary, args):
    r = run_binary(*args)
    assert r.returncode == 0
    assert r.stdout == ""
    for part in USAGE_PARTS:
        assert part in r.stderr, r.stderr


@pytest.mark.parametrize(
    "args,error",
    [
        (["--bogus"], "flag provided but not defined: -bogus"),
        (["-config"], "flag needs an argument: -config"),
        (["--version=maybe"], 'invalid boolean value "maybe" for -version'),
    ],
)
def test_bad_option_exits_2_with_error_and_usage(run_binary, args, error):
    r = run_binary(*args)
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr.startswith(error), r.stderr
    for part in USAGE_PARTS:
        assert part in r.stderr


def test_arguments_after_the_options_are_ignored(run_binary):
    r = run_binary("-version", "extra", "--bogus")
    assert r.returncode == 0
    assert r.stdout.startswith("norvak-controller ")


@pytest.mark.parametrize(
    "content,cause",
    [
        (None, "reading config file: open {path}: no such file or directory"),
        ("customer: [unclosed\n", "parsing config file: "),
        ("", "config validation: validation errors:\n  - customer.id is required\n  - customer.domain is required"),
        ("customer:\n  id: a\n  domain: b\nlogging:\n  level: LOUD\n",
         'config validation: validation errors:\n  - logging.level must be debug|info|warn|error, got "LOUD"'),
    ],
    ids=["missing", "not-yaml", "empty", "invalid-level"],
)
def test_configuration_failure_is_fatal_on_stderr(run_binary, tmp_path, content, cause):
    path = str(tmp_path / "controller.yaml")
    if content is not None:
        with open(path, "w") as f:
            f.write(content)
    r = run_binary("-config", path)
    assert r.returncode == 1
    assert r.stdout == ""
    want = "[FATAL] Failed to load config from %s: %s" % (path, cause.format(path=path))
    assert re.match(LOG_PREFIX + re.escape(want), r.stderr), r.stderr


def test_unreadable_configuration_is_fatal(run_binary, tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root reads every file")
    path = tmp_path / "controller.yaml"
    path.write_text("customer:\n  id: a\n  domain: b\n")
    path.chmod(0)
    r = run_binary("-config", str(path))
    assert r.returncode == 1 and r.stdout == ""
    assert "permission denied" in r.stderr


def test_startup_lines(controller):
    out = controller.stdout()
    lines = out.splitlines()
    assert all(re.match(LOG_PREFIX, l) for l in lines), out
    assert re.search(r"\[INFO\] norvak-controller \S+ starting \(customer: test-customer, domain: example\.test\)", out)
    assert "[INFO] Web UI listening on 127.0.0.1:%d" % controller.port in out
    assert out.index("starting") < out.index("Web UI listening")


@pytest.mark.parametrize("method", ["GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"])
def test_health_answers_any_method(controller, method):
    r = controller.request(method, "/api/health", body=b"ignored" if method in ("POST", "PUT") else None)
    assert r.status == 200
    assert r.headers["content-type"] == "application/json"
    assert r.body == HEALTH_BODY
    assert "date" in r.headers


def test_health_head_has_no_body(controller):
    conn = controller.connection()
    conn.request("HEAD", "/api/health")
    r = conn.getresponse()
    assert r.status == 200 and r.read() == b""
    assert r.getheader("Content-Length") == str(len(HEALTH_BODY))
    conn.close()


@pytest.mark.parametrize("path", ["/api/health/", "/api/healthz", "/api/nope", "/api/"])
def test_other_api_paths_go_to_the_router(controller, path):
    r = controller.get(path)
    assert r.status == 404
    assert r.headers["content-type"] == "application/json"
    assert r.body == API_NOT_FOUND


def test_unknown_page_is_a_404_page_in_the_layout(controller):
    r = controller.get("/no/such/page")
    assert r.status == 404
    assert r.headers["content-type"] == "text/html; charset=utf-8"
    assert "<h1>Az oldal nem található</h1>" in r.text and 'class="sidebar"' in r.text
    r = controller.get("/static/no-such-file.js")
    assert (r.status, r.body) == (404, b"404 page not found\n")


def test_unclean_path_redirects(controller):
    r = controller.get("/api/../api/health?x=1")
    assert r.status == 301
    assert r.headers["location"] == "/api/health?x=1"


def test_keep_alive_and_idle_connections_do_not_block_others(controller):
    # Many idle connections, some with a half-sent request, hold no worker.
    idle = []
    for i in range(30):
        s = socket.create_connection(("127.0.0.1", controller.port), timeout=5)
        if i % 2:
            s.sendall(b"GET /api/health HTTP/1.1\r\nHost: x\r\n")
        idle.append(s)
    try:
        conn = controller.connection()
        for _ in range(3):  # one connection, several requests
            conn.request("GET", "/api/health")
            r = conn.getresponse()
            assert r.status == 200 and r.read() == HEALTH_BODY
        conn.close()
    finally:
        for s in idle:
            s.close()


def test_oversized_body_gets_413(controller):
    r = controller.post("/api/stacks/x/deploy", body=b"x" * (11 << 20))
    assert r.status == 413


def test_sigterm_stops_with_status_0(controller):
    conn = controller.connection()
    conn.request("GET", "/api/health")
    conn.getresponse().read()  # an idle keep-alive connection stays open
    assert controller.stop(signal.SIGTERM, timeout=30) == 0
    conn.close()
    out = controller.stdout()
    assert "[INFO] Received signal terminated, shutting down..." in out
    assert "[INFO] norvak-controller stopped" in out
    assert out.index("Received signal") < out.index("norvak-controller stopped")
    assert "[ERROR]" not in out and "[FATAL]" not in out


def test_sigint_and_a_second_signal(controller):
    controller.send_signal(signal.SIGINT)
    controller.send_signal(signal.SIGINT)  # absorbed: does not end the process early
    assert controller.wait(timeout=30) == 0
    out = controller.stdout()
    assert out.count("Received signal interrupt, shutting down...") == 1
    assert "[INFO] norvak-controller stopped" in out


def test_address_in_use_is_fatal(controller_factory):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        port = s.getsockname()[1]
        c = controller_factory(port=port, start=False)
        c.start(wait=False)
        assert c.wait(timeout=30) == 1
        out = c.stdout()
        assert "[INFO] Web UI listening on 127.0.0.1:%d" % port in out
        assert re.search(LOG_PREFIX + re.escape("[FATAL] HTTP server error: listen tcp 127.0.0.1:%d: bind: address already in use" % port), out), out


def test_missing_compose_is_fatal(controller_factory, tmp_path):
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    c = controller_factory(fakes=False, env={"PATH": str(empty)}, start=False)
    c.start(wait=False)
    assert c.wait(timeout=30) == 1
    out = c.stdout()
    assert re.search(LOG_PREFIX + re.escape("[FATAL] Failed to initialize stack manager: docker compose not found"), out), out
    assert "Web UI listening" not in out


def test_failed_first_scan_only_warns(controller_factory, fake_docker):
    fake_docker.set_state({"fail": {"ps": {"exit": 1, "stderr": "Cannot connect to the Docker daemon"}}})
    c = controller_factory()
    out = c.stdout()
    assert "[WARN] Initial stack scan failed: " in out, out
    assert c.get("/api/health").status == 200


def test_jobs_are_registered_and_stop_after_the_stopped_line(controller):
    out = controller.stdout()
    assert "[SCHED] Registered periodic job: status-refresh (every 30s)" in out
    assert "[SCHED] Registered periodic job: stack-scan (every 2m0s)" in out
    assert out.index("status-refresh") < out.index("stack-scan") < out.index("Web UI listening")
    assert controller.stop() == 0
    out = controller.stdout()
    assert out.index("[INFO] norvak-controller stopped") < out.index("[SCHED] All jobs stopped")


def test_sigterm_lets_a_request_in_progress_finish(controller_factory, workspace, fake_docker):
    import threading

    workspace.add_stack("web")
    fake_docker.set_state({"sleep": {"compose logs": 2}, "stdout": {"compose logs": "web-1  | hello\n"}})
    c = controller_factory()
    result = {}

    def slow_request():
        conn = c.connection(timeout=30)
        conn.request("GET", "/api/stacks/web/logs")
        r = conn.getresponse()
        result["status"] = r.status
        result["connection"] = r.getheader("Connection")
        result["body"] = r.read()
        conn.close()

    t = threading.Thread(target=slow_request)
    t.start()
    deadline = time.monotonic() + 10
    while not any("logs" in call["argv"] for call in fake_docker.calls()):
        assert time.monotonic() < deadline, "compose logs was never called"
        time.sleep(0.05)
    c.send_signal(signal.SIGTERM)
    t.join(timeout=30)
    assert c.wait(timeout=30) == 0
    assert result.get("status") == 200, result
    assert result["connection"] == "close"
    assert b"hello" in result["body"]
    out = c.stdout()
    assert "[ERROR] HTTP server shutdown error" not in out
