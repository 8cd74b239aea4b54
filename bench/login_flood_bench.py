#!/usr/bin/env python3
"""Login flood against the binary on 127.0.0.1, while a logged-in browser works.

The flood: CONNECTIONS (1000) keep-alive connections, each from a source address
of its own in 127.0.0.0/8 (so the per-address slow-down does not end the flood
at once: every address gets its five bcrypt checks before it must wait), post
wrong passwords with a valid login token as fast as they are answered, for
DURATION seconds. The password hash has cost 10, as the package makes it.

Meanwhile one logged-in client asks in turn for the dashboard (GET /), the stack
list (GET /api/stacks), a state-changing API call with its CSRF token
(POST /api/stacks/rescan) and the health answer (GET /api/health), one at a time,
and the latency of each is recorded. Printed: the flood's answers by status and
the logged-in client's p50/p99/max per request kind.

Usage: bench/login_flood_bench.py [path/to/norvak-controller]
Environment: CONNECTIONS (1000), DURATION (20 seconds). Stops by itself.
"""

import asyncio
import collections
import http.client
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import login as login_helper  # noqa: E402

PASSWORD = "bench-password"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def bcrypt_hash(password):
    out = subprocess.run(["htpasswd", "-bnBC", "10", "", password], capture_output=True, text=True, check=True)
    return out.stdout.strip().lstrip(":")


async def flooder(i, port, deadline, counts, login_cookie, login_token):
    src = "127.%d.%d.%d" % (1 + i // 62500, (i // 250) % 250, 2 + i % 250)
    body = urllib.parse.urlencode({"password": "wrong-%d" % i, "csrf_token": login_token}).encode()
    head = ("POST /login HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: http://127.0.0.1:%d\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nCookie: %s\r\nContent-Length: %d\r\n\r\n"
            % (port, port, login_cookie, len(body))).encode() + body
    while time.monotonic() < deadline:
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port, local_addr=(src, 0)), 10)
        except (OSError, asyncio.TimeoutError):
            counts["connect error"] += 1
            await asyncio.sleep(0.1)
            continue
        try:
            while time.monotonic() < deadline:
                writer.write(head)
                await writer.drain()
                status_line = await asyncio.wait_for(reader.readline(), max(0.1, deadline - time.monotonic()))
                if not status_line:
                    break
                status = status_line.split()[1].decode()
                length, close = 0, False
                while True:
                    line = await reader.readline()
                    if line in (b"\r\n", b""):
                        break
                    k, _, v = line.decode("latin-1").partition(":")
                    if k.lower() == "content-length":
                        length = int(v.strip())
                    if k.lower() == "connection" and v.strip().lower() == "close":
                        close = True
                await reader.readexactly(length)
                counts[status] += 1
                if close:
                    break
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, IndexError):
            pass
        finally:
            writer.close()


def browser(port, session, csrf, stop, lat):
    cases = [
        ("page GET /", "GET", "/", None),
        ("API GET /api/stacks", "GET", "/api/stacks", None),
        ("API POST /api/stacks/rescan", "POST", "/api/stacks/rescan", b""),
        ("health GET /api/health", "GET", "/api/health", None),
    ]
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    while not stop.is_set():
        for name, method, path, body in cases:
            h = {"Cookie": "norvak_session=" + session}
            if method == "POST":
                h.update({"Origin": "http://127.0.0.1:%d" % port, "X-CSRF-Token": csrf})
            t0 = time.monotonic()
            try:
                conn.request(method, path, body=body, headers=h)
                r = conn.getresponse()
                r.read()
                status = r.status
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                status = "error"
            lat[name].append((time.monotonic() - t0, status))


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.environ.get(
        "NORVAK_BINARY", os.path.join(HERE, "..", "build", "src", "norvak-controller"))
    conns = int(os.environ.get("CONNECTIONS", "1000"))
    duration = float(os.environ.get("DURATION", "20"))
    work = tempfile.mkdtemp(prefix="norvak-flood-bench.")
    port = free_port()
    for d in ("stacks", "data"):
        os.makedirs(os.path.join(work, d))
    with open(os.path.join(work, "controller.yaml"), "w") as f:
        f.write("customer:\n  id: bench\n  domain: bench.example\npaths:\n  stacks_dir: %s/stacks\n"
                "  data_dir: %s/data\nweb:\n  listen: \"127.0.0.1:%d\"\n" % (work, work, port))
    # The fake docker of the tests answers the rescan's engine listing.
    fakes = os.path.join(HERE, "..", "tests", "fakes")
    env = dict(os.environ, NORVAK_WEB_PASSWORD_HASH=bcrypt_hash(PASSWORD),
               PATH=fakes + os.pathsep + os.environ.get("PATH", ""))
    log = open(os.path.join(work, "server.log"), "wb")
    proc = subprocess.Popen([binary, "-config", os.path.join(work, "controller.yaml")], stdout=log,
                            stderr=subprocess.STDOUT, env=env)
    try:
        base = "http://127.0.0.1:%d" % port
        for _ in range(300):
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
                c.request("GET", "/api/health")
                if c.getresponse().status == 200:
                    break
            except OSError:
                time.sleep(0.1)
        session, csrf = login_helper.login(base, PASSWORD)
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        c.request("GET", "/login")
        r = c.getresponse()
        page = r.read().decode()
        login_cookie = r.getheader("set-cookie").split(";")[0]
        login_token = re.search(r'name="csrf_token" value="([0-9a-f]+)"', page).group(1)

        lat = collections.defaultdict(list)
        stop = threading.Event()
        # Before the flood, for comparison.
        t = threading.Thread(target=browser, args=(port, session, csrf, stop, lat))
        t.start()
        time.sleep(3)
        stop.set()
        t.join()
        quiet = {k: [d for d, _ in v] for k, v in lat.items()}

        lat = collections.defaultdict(list)
        stop = threading.Event()
        t = threading.Thread(target=browser, args=(port, session, csrf, stop, lat))
        counts = collections.Counter()

        async def flood():
            deadline = time.monotonic() + duration
            await asyncio.gather(*(flooder(i, port, deadline, counts, login_cookie, login_token)
                                   for i in range(conns)))

        t.start()
        asyncio.run(flood())
        stop.set()
        t.join()
        cpu = open("/proc/%d/stat" % proc.pid).read().split()
        print("login flood: %d connections for %.0f s; answers: %s" % (
            conns, duration, ", ".join("%s %d" % kv for kv in sorted(counts.items()))))
        print("%-30s %8s %8s %8s %8s %8s %s" % ("logged-in client", "n", "p50 ms", "p99 ms", "max ms",
                                               "quiet p99", "statuses"))
        for name in sorted(lat):
            d = [x for x, _ in lat[name]]
            statuses = collections.Counter(s for _, s in lat[name])
            print("%-30s %8d %8.1f %8.1f %8.1f %8.1f %s" % (
                name, len(d), 1000 * statistics.median(d), 1000 * pct(d, 0.99), 1000 * max(d),
                1000 * pct(quiet.get(name, [0]), 0.99), dict(statuses)))
        out = open(os.path.join(work, "server.log")).read()
        print("server: %d 'Failed login' lines, %d flood warnings, utime+stime %.1f s" % (
            out.count("Failed login"), out.count("Login flood from"),
            (int(cpu[13]) + int(cpu[14])) / os.sysconf("SC_CLK_TCK")))
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
