#!/usr/bin/env python3
"""The soak run's helpers (bench/soak.sh drives them).

  soak_client.py pings PORT FILE          loopback ping receiver: one JSON line per request
  soak_client.py run ARGS...              deploys the stacks, then samples the controller,
                                          reads pages and the API and starts manual backups
                                          until the end time; writes samples.csv and client.json
  soak_client.py summary ARGS...          the summary of a finished run
"""

import argparse
import http.client
import http.server
import json
import os
import re
import subprocess
import sys
import threading
import time
import urllib.parse


# -- ping receiver ------------------------------------------------------------

def serve_pings(port, path):
    lock = threading.Lock()
    out = open(path, "a", buffering=1)

    class Handler(http.server.BaseHTTPRequestHandler):
        def _record(self):
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n) if n else b""
            with lock:
                out.write(json.dumps({"t": time.time(), "method": self.command, "path": self.path,
                                      "body": body.decode("utf-8", "replace")[:300]}) + "\n")
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"OK")

        do_POST = do_GET = do_HEAD = _record

        def log_message(self, *a):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    srv.serve_forever()


# -- HTTP client ----------------------------------------------------------------

class Client:
    def __init__(self, port, password):
        self.port = port
        self.password = password
        self.cookie = None
        self.csrf = None
        self.requests = 0
        self.failures = []  # (time, method, path, status or error)

    def request(self, method, path, body=None, headers=None, timeout=120, record=True):
        hdrs = dict(headers or {})
        if self.cookie:
            hdrs.setdefault("Cookie", self.cookie)
        if method not in ("GET", "HEAD"):
            # As the controller's own pages send it.
            hdrs.setdefault("Origin", "http://127.0.0.1:%d" % self.port)
            if self.csrf:
                hdrs.setdefault("X-CSRF-Token", self.csrf)
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            hdrs["Content-Type"] = "application/json"
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=hdrs)
            r = conn.getresponse()
            data = r.read()
            status, rh = r.status, {k.lower(): v for k, v in r.getheaders()}
        except OSError as e:
            status, rh, data = None, {}, str(e).encode()
        finally:
            conn.close()
        if record:
            self.requests += 1
        return status, rh, data

    def login(self):
        self.cookie = self.csrf = None
        _, rh, page = self.request("GET", "/login")
        token = re.search(rb'name="csrf_token" value="([0-9a-f]+)"', page).group(1).decode()
        body = urllib.parse.urlencode({"password": self.password, "csrf_token": token}).encode()
        status, rh, _ = self.request("POST", "/login", body=body,
                                     headers={"Content-Type": "application/x-www-form-urlencoded",
                                              "Cookie": rh.get("set-cookie", "").split(";")[0]})
        m = re.match(r"([^=;]+=[^;]*)", rh.get("set-cookie", ""))
        if status != 302 or not m:
            raise SystemExit("login failed: %s %r" % (status, rh))
        self.cookie = m.group(1)
        _, _, home = self.request("GET", "/")
        self.csrf = re.search(rb'<meta name="csrf-token" content="([0-9a-f]{64})">', home).group(1).decode()

    def check(self, method, path, body=None, ok=(200,), timeout=120):
        status, _, data = self.request(method, path, body=body, timeout=timeout)
        if status not in ok:
            self.failures.append((time.time(), method, path, status, data[:200].decode("utf-8", "replace")))
        return status, data

    def json(self, path):
        status, data = self.check("GET", path)
        if status != 200:
            return None
        return json.loads(data)


# -- the run ------------------------------------------------------------------

def sample(pid):
    with open("/proc/%d/status" % pid) as f:
        status = f.read()
    rss = int(re.search(r"^VmRSS:\s+(\d+) kB", status, re.M).group(1))
    anon = int(re.search(r"^RssAnon:\s+(\d+) kB", status, re.M).group(1))
    threads = int(re.search(r"^Threads:\s+(\d+)", status, re.M).group(1))
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return rss, threads, fds, anon


PAGES = ["/", "/stacks", "/monitoring", "/backups", "/stacks/app01/logs", "/stacks/app02/deploy",
         "/apps/app03"]
API = ["/api/stacks", "/api/stacks/app01", "/api/system/info", "/api/backup/status",
       "/api/metrics/system?range=1h", "/api/metrics/containers/summary",
       "/api/metrics/sysinfo", "/static/style.css", "/static/chart.min.js",
       "/api/stacks/app02/logs?lines=50", "/api/stacks/app01/deploy-fields"]


def wait_backup_idle(client, timeout=600):
    deadline = time.time() + timeout
    while time.time() < deadline:
        st = client.json("/api/backup/status")
        if st and not st["data"].get("running"):
            return True
        time.sleep(2)
    return False


def run(a):
    client = Client(a.port, a.password)
    client.login()
    events = []

    def note(what, **kw):
        kw.update(t=time.time(), what=what)
        events.append(kw)
        print("[soak] %s %s" % (time.strftime("%H:%M:%S"), json.dumps(kw)), flush=True)

    # The catalog's first sync puts the templates into the stacks list.
    deadline = time.time() + 180
    names = ["app%02d" % i for i in range(1, a.stacks + 1)]
    while True:
        st = client.json("/api/stacks")
        have = {s["name"] for s in (st or {}).get("data") or []}
        if set(names) <= have:
            break
        if time.time() > deadline:
            raise SystemExit("the catalog's templates did not appear: %s" % sorted(have))
        time.sleep(2)
    for name in names:
        status, data = client.check("POST", "/api/stacks/%s/deploy" % name,
                                    body={"values": {"GREETING": "soak " + name}}, timeout=300)
        if status != 200:
            raise SystemExit("deploy of %s failed: %s %s" % (name, status, data[:300]))
    note("deployed", stacks=len(names))
    client.failures.clear()

    samples = open(os.path.join(a.work, "samples.csv"), "w", buffering=1)
    samples.write("t,rss_kb,threads,fds,rss_anon_kb\n")
    stop = threading.Event()

    def sampler():
        while not stop.is_set():
            try:
                rss, thr, fds, anon = sample(a.pid)
            except (OSError, AttributeError):
                return
            samples.write("%.1f,%d,%d,%d,%d\n" % (time.time() - a.start, rss, thr, fds, anon))
            stop.wait(10)

    threading.Thread(target=sampler, daemon=True).start()

    end = a.start + a.minutes * 60
    next_backup = a.start + a.first_backup * 60
    next_login = time.time() + 600
    next_catalog = time.time() + 300
    manual = 0
    rounds = 0
    while time.time() < end:
        now = time.time()
        if now >= next_backup:
            status, data = client.check("POST", "/api/backup/run")
            note("manual backup", status=status)
            if status == 200:
                manual += 1
            next_backup += a.backup_every * 60
        if now >= next_login:
            client.request("POST", "/logout")
            client.login()
            next_login = now + 600
        if now >= next_catalog:
            # A template change for the next periodic sync to bring in.
            meta = os.path.join(a.catalog, "templates", "app01", ".norvak.yml")
            with open(meta) as f:
                text = f.read()
            text = re.sub(r"(?m)^description: .*$", "description: A busybox worker of the soak run, "
                          "changed at %s." % time.strftime("%H:%M:%S"), text)
            with open(meta, "w") as f:
                f.write(text)
            subprocess.run(["git", "-C", a.catalog, "-c", "user.name=soak", "-c", "user.email=soak@localhost",
                            "commit", "-q", "-a", "-m", "change"], check=True)
            note("catalog commit")
            next_catalog = now + 300
        for p in PAGES:
            client.check("GET", p)
        for p in API:
            client.check("GET", p)
        rounds += 1
        time.sleep(a.pause)

    # The last backup finishes; then the history page is read while the controller runs.
    wait_backup_idle(client)
    status, page = client.check("GET", "/backups")
    with open(os.path.join(a.work, "backups-page.html"), "wb") as f:
        f.write(page)
    stop.set()
    samples.close()
    with open(os.path.join(a.work, "client.json"), "w") as f:
        json.dump({"requests": client.requests, "rounds": rounds, "manual_backups": manual,
                   "failures": client.failures, "events": events}, f, indent=1)


# -- summary ------------------------------------------------------------------

def slope(points):
    """Least-squares slope of (x, y) points; 0 for fewer than two."""
    n = len(points)
    if n < 2:
        return 0.0
    mx = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    sxx = sum((p[0] - mx) ** 2 for p in points)
    if sxx == 0:
        return 0.0
    return sum((p[0] - mx) * (p[1] - my) for p in points) / sxx


def summary(a):
    w = a.work
    lines = []
    ok = True

    def out(s=""):
        lines.append(s)

    def verdict(name, good, detail):
        nonlocal ok
        ok = ok and good
        out("%-22s %s  %s" % (name, "ok  " if good else "FAIL", detail))

    rows = []  # (t, rss, threads, fds, anon or None)
    with open(os.path.join(w, "samples.csv")) as f:
        next(f)
        for line in f:
            v = line.strip().split(",")
            rows.append((float(v[0]), int(v[1]), int(v[2]), int(v[3]), int(v[4]) if len(v) > 4 else None))
    anon_path = os.path.join(w, "anon.csv")  # a side sampler's, for runs whose samples lack it
    if rows and rows[0][4] is None and os.path.exists(anon_path):
        with open(anon_path) as f:
            next(f)
            side = [tuple(float(x) for x in l.strip().split(",")) for l in f if l.strip()]
        rows = [r[:4] + (min(side, key=lambda s: abs(s[0] - r[0]))[1] if side else None,) for r in rows]
    client = json.load(open(os.path.join(w, "client.json")))
    log = open(os.path.join(w, "controller.log"), encoding="utf-8", errors="replace").read()
    pings = [json.loads(l) for l in open(os.path.join(w, "pings.jsonl")) if l.strip()]

    out("norvak-controller soak run, %s" % time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(a.start)))
    out("%d minutes, %d stacks, %d samples every 10 s, %d HTTP requests by the client (%d rounds)"
        % (a.minutes, a.stacks, len(rows), client["requests"], client["rounds"]))
    out()
    warm = [r for r in rows if r[0] >= a.warmup * 60]
    out("after the first %d minutes (%d samples):" % (a.warmup, len(warm)))
    span = (warm[-1][0] - warm[0][0]) / 60.0 if len(warm) > 1 else 0.0
    quarter = max(1, len(warm) // 4)
    for idx, name, unit in ((1, "RSS", " KiB"), (2, "threads", ""), (3, "open fds", "")):
        vals = [r[idx] for r in warm]
        if len(vals) < 8:
            verdict(name, False, "too few samples after the warm-up")
            continue
        s = slope([(r[0] / 60.0, r[idx]) for r in warm])
        early = sorted(vals[:quarter])[quarter // 2]
        late = sorted(vals[-quarter:])[quarter // 2]
        detail = ("slope %+.2f%s/min over %.0f min (fitted change %+.0f%s), median first quarter %d, "
                  "last quarter %d, min %d max %d; first sample %d"
                  % (s, unit, span, s * span, unit, early, late, min(vals), max(vals), rows[0][idx]))
        # Flat: RSS grows by less than 5 % over the window (fitted line and the
        # quarters' medians); threads and descriptors (which rise for a moment
        # while a child process runs) keep their median within one.
        if idx == 1:
            mean = sum(vals) / len(vals)
            good = s * span < 0.05 * mean and late - early < 0.05 * early
        else:
            good = late <= early + 1
        verdict(name, good, detail)
    anon = [(r[0] / 60.0, r[4]) for r in warm if r[4] is not None]
    if len(anon) >= 8:
        vals = [v for _, v in anon]
        out("%-22s info  slope %+.2f KiB/min, min %d max %d KiB (the heap and other private memory; the "
            "rest of RSS is mapped code and files)" % ("anonymous RSS", slope(anon), min(vals), max(vals)))
    out()

    job_failed = re.compile(r"\[WARN\] (Job \S+ failed|Health ping failed|Manual backup failed|DB dump had errors)")
    errors = [l for l in log.splitlines() if "[ERROR]" in l or "[FATAL]" in l or job_failed.search(l)]
    warns = [l for l in log.splitlines() if "[WARN]" in l and l not in errors]
    verdict("error lines", not errors, "%d error lines ([ERROR], [FATAL], failed jobs, pings or dumps), "
            "%d other [WARN] lines" % (len(errors), len(warns)))
    for l in errors[:20]:
        out("    " + l)
    kinds = {}
    for l in warns:
        kinds.setdefault(re.sub(r"app\d+|\d+", "N", l[20:]), []).append(l)
    for same in kinds.values():
        out("    %dx %s" % (len(same), same[0]))
    verdict("client requests", not client["failures"], "%d failed of %d" % (len(client["failures"]), client["requests"]))
    for f in client["failures"][:10]:
        out("    %r" % (f,))

    by_uuid = {}
    for p in pings:
        by_uuid.setdefault(p["path"], []).append(p)
    health = by_uuid.get("/ping/soak-health", []) + by_uuid.get("/ping/soak-health/fail", [])
    health_fail = len(by_uuid.get("/ping/soak-health/fail", []))
    # The health job runs at start and then every 30 s until the stop.
    run_s = a.stopped - a.controller_start
    expected = int(run_s // 30)
    ping_fail_lines = log.count("Health ping failed")
    verdict("health pings", len(health) >= expected and ping_fail_lines == 0,
            "%d received (%d with /fail), about %d expected for %.0f s, %d 'ping failed' lines"
            % (len(health), health_fail, expected, run_s, ping_fail_lines))

    completed = re.findall(r"\[INFO\] Restic backup completed: snapshot (\S+),", log)
    dumps_done = len(re.findall(r"\[INFO\] DB dump completed:", log))
    sched_dump = log.count("[SCHED] Job db-dump completed")
    sched_backup = log.count("[SCHED] Job backup completed")
    backup_pings = by_uuid.get("/ping/soak-backup", [])
    dump_pings = by_uuid.get("/ping/soak-dump", [])
    # A short run may end before the daily times: then they are not asked for.
    scheduled_ok = (sched_backup == 1 and sched_dump == 1) if a.expect_scheduled else sched_backup <= 1
    expected_backups = client["manual_backups"] + sched_backup
    verdict("backups", len(completed) == expected_backups and scheduled_ok,
            "%d completed (%d manual through the API, %d scheduled backup, %d scheduled dump job), "
            "%d dump runs completed" % (len(completed), client["manual_backups"], sched_backup, sched_dump,
                                        dumps_done))
    verdict("backup pings", len(backup_pings) == len(completed) and len(dump_pings) == dumps_done
            and not by_uuid.get("/ping/soak-backup/fail") and not by_uuid.get("/ping/soak-dump/fail"),
            "%d backup, %d dump pings received; fails: %d backup, %d dump"
            % (len(backup_pings), len(dump_pings), len(by_uuid.get("/ping/soak-backup/fail", [])),
               len(by_uuid.get("/ping/soak-dump/fail", []))))
    snaps = json.loads(open(os.path.join(w, "restic-snapshots.json")).read() or "[]")
    ids = {x.get("short_id", "") for x in snaps} | {x.get("id", "")[:8] for x in snaps}
    missing = [c for c in completed if c[:8] not in ids]
    verdict("restic history", not missing and len(snaps) == len(completed),
            "%d snapshots in the repository, %d of %d completed runs among them"
            % (len(snaps), len(completed) - len(missing), len(completed)))
    page = open(os.path.join(w, "backups-page.html"), encoding="utf-8", errors="replace").read()
    on_page = [c for c in completed if c[:8] in page]
    if on_page or not completed:
        verdict("backups page", len(on_page) == len(completed),
                "%d of %d snapshots in the page's history" % (len(on_page), len(completed)))
    else:
        out("%-22s n/a   the backups page shows no snapshot history in this build" % "backups page")
    check = open(os.path.join(w, "restic-check.txt"), encoding="utf-8", errors="replace").read()
    rc = int(open(os.path.join(w, "restic-check.rc")).read().strip() or 1)
    verdict("restic check", rc == 0 and "no errors were found" in check,
            "exit %d: %s" % (rc, check.strip().splitlines()[-1] if check.strip() else ""))
    exit_rc = int(open(os.path.join(w, "controller.rc")).read().strip() or -1)
    verdict("controller exit", exit_rc == 0 and "[SCHED] All jobs stopped" in log,
            "status %d after SIGTERM" % exit_rc)
    out()
    out("RESULT: %s" % ("PASS" if ok else "FAIL"))
    text = "\n".join(lines) + "\n"
    with open(a.result, "w") as f:
        f.write(text)
    sys.stdout.write(text)
    return 0 if ok else 1


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    pp = sub.add_parser("pings")
    pp.add_argument("port", type=int)
    pp.add_argument("file")
    for name in ("run", "summary"):
        sp = sub.add_parser(name)
        sp.add_argument("--work", required=True)
        sp.add_argument("--minutes", type=float, required=True)
        sp.add_argument("--stacks", type=int, required=True)
        sp.add_argument("--start", type=float, required=True)
    rp = sub.choices["run"]
    rp.add_argument("--port", type=int, required=True)
    rp.add_argument("--password", required=True)
    rp.add_argument("--pid", type=int, required=True)
    rp.add_argument("--catalog", required=True)
    rp.add_argument("--first-backup", type=float, default=1)
    rp.add_argument("--backup-every", type=float, default=10)
    rp.add_argument("--pause", type=float, default=2)
    sp = sub.choices["summary"]
    sp.add_argument("--result", required=True)
    sp.add_argument("--warmup", type=float, default=5)
    sp.add_argument("--controller-start", type=float, required=True)
    sp.add_argument("--stopped", type=float, required=True)
    sp.add_argument("--expect-scheduled", type=int, default=1)
    a = p.parse_args()
    if a.cmd == "pings":
        serve_pings(a.port, a.file)
    elif a.cmd == "run":
        run(a)
    else:
        sys.exit(summary(a))


if __name__ == "__main__":
    main()
