"""The system-health job of the running binary: its interval rule, the health
check over the fake engine and the pings it sends to a loopback monitoring
service."""

import http.server
import threading
import time

import pytest


class PingService:
    """A monitoring service on 127.0.0.1 recording every POST (path, body) and
    answering with a fixed status."""

    def __init__(self, status=200):
        self.status = status
        self.requests = []
        self.lock = threading.Lock()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n).decode("utf-8", "replace")
                with service.lock:
                    service.requests.append((self.path, body))
                self.send_response(service.status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def seen(self):
        with self.lock:
            return list(self.requests)

    def wait_for(self, n, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.seen()) >= n:
                return self.seen()
            time.sleep(0.05)
        raise AssertionError("expected %d pings, got %r" % (n, self.seen()))

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def ping_service():
    services = []

    def make(status=200):
        s = PingService(status)
        services.append(s)
        return s

    yield make
    for s in services:
        s.close()


def monitoring(base, interval="1s", enabled=True, uuid="hc-system-uuid", protected=None):
    # Thresholds no real host reaches, so the status depends on the engine alone.
    text = (
        "monitoring:\n"
        "  enabled: %s\n"
        "  healthchecks_base: \"%s\"\n"
        "  system_health_interval: \"%s\"\n"
        "  ping_uuids:\n"
        "    system_health: \"%s\"\n"
        "  thresholds:\n"
        "    disk_warn_percent: 200\n"
        "    disk_crit_percent: 201\n"
        "    memory_warn_percent: 200\n"
        "    cpu_warn_percent: 200\n"
        "    temperature_warn_celsius: 1000\n"
    ) % ("true" if enabled else "false", base, interval, uuid)
    if protected:
        text += "stacks:\n  protected:\n" + "".join("    - %s\n" % p for p in protected)
    return text


def test_health_report_is_pinged_as_success(controller_factory, fake_docker, ping_service):
    svc = ping_service()
    fake_docker.set_state({"containers": [{"name": "traefik", "image": "traefik:2", "state": "running",
                                           "status": "Up 1 hour", "project": "traefik"}]})
    # A base with trailing slashes gives no doubled slash before "ping".
    c = controller_factory(extra_config=monitoring(svc.base + "//", protected=["traefik"]))
    path, body = svc.wait_for(1)[0]
    assert path == "/ping/hc-system-uuid"
    assert body.startswith("Status: OK\nTime: ")
    lines = body.split("\n")
    assert lines[2] == "" and lines[3] == "INFO:", body
    assert "  - Docker: reachable\n" in body
    assert "ISSUES:" not in body and "WARNINGS:" not in body
    assert body.endswith("  - Docker: reachable\n"), body
    assert "[SCHED] Registered periodic job: system-health (every 1s)" in c.stdout()
    assert "failed" not in c.stdout()


def test_protected_container_down_is_pinged_as_failure(controller_factory, fake_docker, ping_service):
    svc = ping_service()
    fake_docker.set_state({"containers": [{"name": "traefik", "image": "traefik:2", "state": "exited",
                                           "status": "Exited (0)", "project": "traefik"}]})
    controller_factory(extra_config=monitoring(svc.base, protected=["traefik", "Portainer"]))
    path, body = svc.wait_for(1)[0]
    assert path == "/ping/hc-system-uuid/fail"
    assert body.startswith("Status: FAIL\n")
    assert ("ISSUES:\n"
            "  - Protected container not running: traefik\n"
            "  - Protected container not running: Portainer\n"
            "\n") in body


def test_unreachable_engine_is_pinged_as_failure(controller_factory, fake_docker, ping_service):
    svc = ping_service()
    # The first scan and the status refresh fail too; start-up only warns.
    fake_docker.set_state({"fail": {"info": {"exit": 1, "stderr": "Cannot connect to the Docker daemon"}}})
    controller_factory(extra_config=monitoring(svc.base))
    path, body = svc.wait_for(1)[0]
    assert path == "/ping/hc-system-uuid/fail"
    assert "  - Docker: docker not reachable: exit status 1\n" in body


def test_failing_service_is_retried_then_warned_and_the_job_succeeds(controller_factory, ping_service):
    svc = ping_service(status=500)
    c = controller_factory(extra_config=monitoring(svc.base))
    out = c.wait_for_log("[WARN] Health ping failed after 3 attempts (hc-system-uuid): HTTP 500", timeout=15)
    first = svc.seen()[:3]
    assert len(first) == 3 and all(p == "/ping/hc-system-uuid" for p, _ in first)
    assert "Job system-health failed" not in out
    # The controller goes on serving.
    assert c.get("/api/health").status == 200


@pytest.mark.parametrize("enabled,uuid", [(False, "hc-system-uuid"), (True, ""), (True, "CHANGEME-health")])
def test_disabled_or_unconfigured_pings_send_nothing(controller_factory, ping_service, enabled, uuid):
    svc = ping_service()
    c = controller_factory(extra_config=monitoring(svc.base, enabled=enabled, uuid=uuid))
    time.sleep(2)
    assert svc.seen() == []
    assert "Health ping" not in c.stdout()


@pytest.mark.parametrize("interval,shown,runs", [
    ("soon", "5m0s", False),   # not a duration: 300 s
    ("0s", "0s", False),       # valid: registered, never runs
    ("-1m", "-1m0s", False),
    ("1s", "1s", True),
])
def test_interval_rule(controller_factory, ping_service, interval, shown, runs):
    svc = ping_service()
    c = controller_factory(extra_config=monitoring(svc.base, interval=interval))
    out = c.stdout()
    assert "[SCHED] Registered periodic job: system-health (every %s)" % shown in out
    assert out.index("stack-scan") < out.index("system-health") < out.index("Web UI listening")
    time.sleep(2)
    assert bool(svc.seen()) == runs


def test_check_cut_short_by_shutdown_sends_no_false_alarm(controller_factory, fake_docker, ping_service):
    svc = ping_service()
    # The engine probe hangs; SIGTERM arrives while the check waits for it.
    fake_docker.set_state({"sleep": {"info": 20}})
    c = controller_factory(extra_config=monitoring(svc.base))
    deadline = time.monotonic() + 10
    while not any(call["argv"][1:2] == ["info"] for call in fake_docker.calls()):
        assert time.monotonic() < deadline, "health check never probed the engine"
        time.sleep(0.05)
    started = time.monotonic()
    assert c.stop() == 0
    assert time.monotonic() - started < 10
    assert svc.seen() == []
