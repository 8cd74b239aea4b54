"""SIGTERM while a deploy waits for a slow registry, against the real engine: the
compose child is stopped within the HTTP drain, the deploy takes its failure path
(app.yaml says deployed: false, the failure is logged), the request gets its
answer and the process ends with status 0 leaving no compose process behind.

Needs scripts/test-env.sh (source /tmp/norvak-test-env/env). Skipped when
NORVAK_TEST_ENGINE is unset, a failure under CI=true.
"""

import http.server
import os
import signal
import socketserver
import subprocess
import threading
import time
import uuid

import pytest

from conftest import free_port


def _require_engine():
    if os.environ.get("NORVAK_TEST_ENGINE") == "1":
        return
    if os.environ.get("CI") == "true":
        pytest.fail("real engine not available (NORVAK_TEST_ENGINE unset under CI)")
    pytest.skip("real engine not available (run scripts/test-env.sh)")


class StallingRegistry:
    """A registry on 127.0.0.1 that answers the version check and then stalls every
    other request (manifests, blobs) until it is closed: a pull that never ends."""

    def __init__(self):
        self.port = free_port()
        self.stalled = threading.Event()
        self.closing = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self):
                if self.path in ("/v2/", "/v2"):
                    body = b"{}"
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Docker-Distribution-API-Version", "registry/2.0")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    if self.command != "HEAD":
                        self.wfile.write(body)
                    return
                outer.stalled.set()
                outer.closing.wait(120)

            do_GET = _answer
            do_HEAD = _answer

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", self.port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()


def _processes_in(directory):
    """PIDs of the processes whose working directory is directory."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/cwd" % pid) == directory:
                found.append(int(pid))
        except OSError:
            pass
    return found


@pytest.fixture
def registry():
    _require_engine()
    r = StallingRegistry()
    yield r
    r.close()


def test_sigterm_during_a_slow_pull_fails_the_deploy_cleanly(registry, controller_factory, workspace):
    name = "nslow" + uuid.uuid4().hex[:8]
    image = "127.0.0.1:%d/test/slow-%s:1" % (registry.port, name)
    stack_dir = workspace.add_stack(
        name,
        compose="version: \"2.4\"\nservices:\n  app:\n    image: %s\n    network_mode: none\n" % image,
        metadata="display_name: Slow\n")
    ctl = controller_factory(fakes=False)

    answer = {}

    def deploy():
        try:
            answer["response"] = ctl.post("/api/stacks/%s/deploy" % name, body={"values": {}}, timeout=60)
        except Exception as e:  # no answer at all
            answer["error"] = e

    t = threading.Thread(target=deploy)
    t.start()
    try:
        assert registry.stalled.wait(30), "compose never reached the registry\n" + ctl.stdout()
        with open(os.path.join(stack_dir, "app.yaml")) as f:
            assert "deployed: true" in f.read()
        pulling = _processes_in(os.path.realpath(stack_dir))
        assert pulling, "no compose process runs in the stack directory"

        started = time.monotonic()
        ctl.send_signal(signal.SIGTERM)
        assert ctl.wait(timeout=40) == 0
        took = time.monotonic() - started
    finally:
        t.join(60)

    out = ctl.stdout()
    assert took < 16, "exit took %.1fs\n%s" % (took, out)
    assert "[INFO] Received signal terminated, shutting down..." in out
    assert "[ERROR] Stack %s deploy failed after " % name in out, out
    assert "[INFO] norvak-controller stopped" in out
    # The request was answered with the failure.
    assert "error" not in answer, answer
    r = answer["response"]
    assert r.status == 500, r
    assert r.json()["error"].startswith("docker compose up failed: "), r.json()
    # The stack is not left marked as deployed, so a later deploy is not refused.
    with open(os.path.join(stack_dir, "app.yaml")) as f:
        assert "deployed: false" in f.read()
    # No compose process goes on without the controller.
    deadline = time.monotonic() + 5
    while _processes_in(os.path.realpath(stack_dir)) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert _processes_in(os.path.realpath(stack_dir)) == []
    subprocess.run(["docker-compose", "-p", name, "down"], cwd=stack_dir, capture_output=True, timeout=60)
