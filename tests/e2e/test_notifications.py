"""Notifications of the running binary: the test route over a loopback Telegram
API and webhook receiver, the run that did not stop cleanly, unknown event names
at load, and secrets that stay out of the log and the command line."""

import http.server
import json
import os
import signal
import threading
import time

TOKEN = "987654:e2e-bot-token"


class Receiver:
    """An HTTP receiver on 127.0.0.1 recording every POST (path, JSON body);
    answers 200 with the given body."""

    def __init__(self, answer=b"{}"):
        self.requests = []
        self.lock = threading.Lock()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n).decode("utf-8", "replace")
                with receiver.lock:
                    receiver.requests.append((self.path, json.loads(body)))
                self.send_response(200)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def base(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def config(workspace, telegram, hook):
    token_file = os.path.join(workspace.root, "bot-token")
    with open(token_file, "w") as f:
        f.write(TOKEN + "\n")
    os.chmod(token_file, 0o600)
    return (
        "notifications:\n"
        "  customer_events: [app_down, backup_failed]\n"
        "  operator_events: [controller_restarted, app_down]\n"
        "  operator_webhook_url: %s\n"
        "  telegram:\n"
        "    bot_token_file: %s\n"
        "    api_base: %s\n"
    ) % (json.dumps(hook.base + "/hook"), json.dumps(token_file), json.dumps(telegram.base))


def test_test_route_unclean_restart_and_secrets(controller_factory, workspace):
    telegram = Receiver(b'{"ok":true,"result":{}}')
    hook = Receiver()
    try:
        c = controller_factory(extra_config=config(workspace, telegram, hook), start=False)
        # The customer's chat id belongs in the customer section that write_config wrote.
        text = open(workspace.config_path).read().replace(
            "customer:\n", "customer:\n  telegram_chat_id: \"-1001\"\n", 1)
        with open(workspace.config_path, "w") as f:
            f.write(text)
        c.start()

        r = c.post("/api/notifications/test")
        assert r.status == 200, r.text
        results = r.json()["data"]["results"]
        assert [(x["channel"], x["audience"], x["ok"]) for x in results] == [
            ("telegram", "customer", True), ("webhook", "operator", True)]
        assert telegram.requests[0][0] == "/bot%s/sendMessage" % TOKEN
        assert telegram.requests[0][1]["chat_id"] == "-1001"
        assert hook.requests[0][1]["event"] == "test"
        assert hook.requests[0][1]["customer_id"] == "test-customer"

        state = c.get("/api/notifications").json()["data"]
        assert state["events"] == []
        configured = [(x["channel"], x["audience"]) for x in state["channels"] if x["configured"]]
        assert configured == [("telegram", "customer"), ("webhook", "operator")]

        # The token never stands on the command line or in the log.
        with open("/proc/%d/cmdline" % c.proc.pid, "rb") as f:
            assert TOKEN.encode() not in f.read()

        # Killed: the next start tells the operator.
        c.send_signal(signal.SIGKILL)
        c.wait(timeout=30)
        c.start()
        events = c.get("/api/notifications").json()["data"]["events"]
        assert [(e["event"], e["audiences"]) for e in events] == [("controller_restarted", ["operator"])]
        assert events[0]["delivery"] in ("pending", "sent")
        assert "[WARN] The previous run of the controller did not stop cleanly" in c.stdout()
        page = c.get("/").text
        assert "<h2>Értesítések</h2>" in page
        assert "A vezérlőpult váratlanul újraindult." in page

        # A clean stop leaves nothing to tell at the next start.
        c.stop()
        c.start()
        assert len(c.get("/api/notifications").json()["data"]["events"]) == 1
        c.stop()
        assert TOKEN not in c.stdout()
        assert TOKEN not in c.stderr()
    finally:
        telegram.close()
        hook.close()


def test_unknown_event_name_fails_the_load(controller_factory):
    c = controller_factory(extra_config="notifications:\n  customer_events: [app_down, app_crash]\n",
                           start=False)
    c.start(wait=False)
    assert c.wait(timeout=30) == 1
    err = c.stderr()
    assert 'notifications.customer_events: unknown event "app_crash" (known: app_down, app_recovered,' in err
    assert "controller_restarted)" in err
