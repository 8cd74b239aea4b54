"""The web server's defences against the binary: HTTPS with the files re-read on
SIGHUP, plain-HTTP logins from another machine (a peer address that is not
loopback, in a network namespace of the test's own), the rebinding host, forged
requests of the customer's other sites and a planted session cookie."""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import time

import pytest

import conftest

PASSWORD = "Titkos jelszó 7"
FORBIDDEN = b'{"ok":false,"error":"request refused: missing or wrong CSRF token"}'
PLAIN_LAN = ("Ez a kapcsolat nem titkosított, ezért a böngésző nem tudja megőrizni a bejelentkezést. "
             "Nyisd meg a vezérlőt HTTPS-en.")


def bcrypt_hash(password):
    import bcrypt
    return bcrypt.hashpw(password.encode(), bcrypt.gensalt(rounds=4)).decode()


def make_cert(directory, name, cn="ctl.example.test"):
    cert, key = os.path.join(directory, name + ".pem"), os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=" + cn,
                    "-addext", "subjectAltName=DNS:%s,IP:127.0.0.1,IP:169.254.77.1" % cn],
                   check=True, capture_output=True)
    return cert, key


def served_cert(port, host="127.0.0.1", **ctx_kw):
    """The DER certificate the listener presents."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    for k, v in ctx_kw.items():
        setattr(ctx, k, v)
    with socket.create_connection((host, port), timeout=10) as raw:
        with ctx.wrap_socket(raw) as tls:
            return tls.getpeercert(binary_form=True)


def https(port, cafile, method, path, body=None, headers=None):
    ctx = ssl.create_default_context(cafile=cafile)
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return conftest.Response(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
    finally:
        conn.close()


def wait_https(c, cafile, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert c.running(), c.stdout() + c.stderr()
        try:
            if https(c.port, cafile, "GET", "/api/health").status == 200:
                return
        except (OSError, ssl.SSLError):
            time.sleep(0.05)
    raise AssertionError("no HTTPS answer\n" + c.stdout())


def pem_der(path):
    with open(path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def test_https_only_tls12_and_a_renewed_certificate_on_sighup(controller_factory, workspace):
    cert, key = make_cert(workspace.root, "first")
    c = controller_factory(start=False, web="  tls_cert_file: %s\n  tls_key_file: %s\n"
                           % (json.dumps(cert), json.dumps(key)))
    c.start(wait=False)
    wait_https(c, cert)
    assert "(HTTPS)" in c.stdout()
    assert served_cert(c.port) == pem_der(cert)

    # Plain HTTP on the port gets no answer of the controller.
    with pytest.raises((OSError, http.client.HTTPException)):
        r = c.request("GET", "/api/health", timeout=5)
        assert r.status != 200
        raise OSError("answered " + str(r.status))
    # TLS 1.1 and older are refused.
    with pytest.raises(ssl.SSLError):
        served_cert(c.port, minimum_version=ssl.TLSVersion.TLSv1, maximum_version=ssl.TLSVersion.TLSv1_1)

    # A renewed certificate needs no restart: SIGHUP reads the files again.
    new_cert, new_key = make_cert(workspace.root, "second")
    shutil.copy(new_cert, cert)
    shutil.copy(new_key, key)
    c.send_signal(signal.SIGHUP)
    c.wait_for_log("[INFO] TLS certificate reloaded from " + cert)
    assert served_cert(c.port) == pem_der(new_cert)
    # A broken file keeps the previous certificate in force.
    with open(cert, "w") as f:
        f.write("not a certificate\n")
    c.send_signal(signal.SIGHUP)
    c.wait_for_log("[ERROR] Reloading TLS certificate failed, keeping the previous one")
    assert served_cert(c.port) == pem_der(new_cert)
    assert c.running()


# Run inside a network namespace of its own (unshare --net): the controller
# listens on a link-local address of that namespace's loopback device, and the
# client connects from that address, which is not a loopback address.
LAN_SCRIPT = r'''
import http.client, json, re, socket, ssl, subprocess, sys, time
from urllib.parse import urlencode
binary, config, addr, port, cafile = sys.argv[1:6]
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
subprocess.run(["ip", "addr", "add", addr + "/32", "dev", "lo"], check=True)
out = open(config + ".stdout", "wb")
proc = subprocess.Popen([binary, "-config", config], stdout=out, stderr=subprocess.STDOUT)
def conn():
    if cafile == "-":
        return http.client.HTTPConnection(addr, int(port), timeout=10, source_address=(addr, 0))
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.check_hostname = False
    return http.client.HTTPSConnection(addr, int(port), timeout=10, source_address=(addr, 0), context=ctx)
def req(method, path, body=None, headers=None):
    c = conn()
    h = {"Host": "ctl.example.test:" + port}
    h.update(headers or {})
    c.request(method, path, body=body, headers=h)
    r = c.getresponse()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read().decode()
try:
    for _ in range(600):
        try:
            if req("GET", "/api/health")[0] == 200: break
        except OSError:
            time.sleep(0.05)
    st, h, body = req("GET", "/login")
    cookie = h.get("set-cookie", "").split(";")[0]
    token = re.search(r'name="csrf_token" value="([0-9a-f]+)"', body).group(1)
    scheme = "http" if cafile == "-" else "https"
    st, h, body = req("POST", "/login", urlencode({"password": sys.argv[6], "csrf_token": token}),
                      {"Content-Type": "application/x-www-form-urlencoded", "Cookie": cookie,
                       "Origin": "%s://ctl.example.test:%s" % (scheme, port)})
    print(json.dumps({"status": st, "set_cookie": h.get("set-cookie", ""), "body": body}))
finally:
    proc.terminate()
    proc.wait(timeout=30)
'''


def can_unshare():
    return shutil.which("unshare") and shutil.which("ip") and subprocess.run(
        ["unshare", "--net", "true"], capture_output=True).returncode == 0


@pytest.mark.parametrize("tls", [False, True])
def test_a_plain_http_login_from_the_lan_makes_no_session(norvak_binary, workspace, tls, tmp_path):
    if not can_unshare():
        if os.environ.get("CI") == "true":
            pytest.fail("unshare --net not available under CI")
        pytest.skip("unshare --net not available")
    addr, port = "169.254.77.1", conftest.free_port()
    web = ""
    cafile = "-"
    if tls:
        cert, key = make_cert(str(tmp_path), "lan")
        web += "  tls_cert_file: %s\n  tls_key_file: %s\n" % (json.dumps(cert), json.dumps(key))
        cafile = cert
    config = workspace.write_config(port, listen="%s:%d" % (addr, port), web=web)
    script = os.path.join(str(tmp_path), "lan.py")
    with open(script, "w") as f:
        f.write(LAN_SCRIPT)
    env = conftest.base_env()
    env["NORVAK_WEB_PASSWORD_HASH"] = bcrypt_hash(PASSWORD)  # "$2b$..." would be expanded in the file
    r = subprocess.run(["unshare", "--net", sys.executable, script, norvak_binary, config, addr, str(port), cafile,
                        PASSWORD], capture_output=True, text=True, timeout=120, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    got = json.loads(r.stdout.strip().splitlines()[-1])
    log = open(config + ".stdout").read()
    if tls:
        assert got["status"] == 302, re.findall(r'alert-error">([^<]*)', got["body"])
        assert got["set_cookie"].startswith("norvak_session=")
        assert "[INFO] Login from 169.254.77.1:" in log
    else:
        assert got["status"] == 200, got
        assert PLAIN_LAN in got["body"]
        assert "set-cookie" not in got and not got["set_cookie"].startswith("norvak_session")
        assert "[WARN] Login over plain HTTP from 169.254.77.1:" in log
        assert "Login from" not in log.replace("Login over plain HTTP from", "")


def test_open_access_refuses_a_rebinding_host_and_other_origins(controller):
    c = controller
    # DNS rebinding: an attacker's name pointed at this host.
    r = c.get("/api/stacks", headers={"Host": "rebind.attacker.example"})
    assert r.status == 421 and b"stack" not in r.body
    assert c.get("/stacks", headers={"Host": "rebind.attacker.example"}).status == 421
    for host in ("127.0.0.1:%d" % c.port, "localhost", "example.test", "ctl.example.test"):
        assert c.get("/api/stacks", headers={"Host": host}).status == 200, host
    # A page on another port of the same host, and a sibling subdomain.
    for origin in ("http://127.0.0.1:3000", "http://notes.example.test", None):
        r = c.post("/api/sync", headers={"Origin": origin})
        assert (r.status, r.body) == (403, FORBIDDEN), origin
    assert re.search(r"\[WARN\] Refused POST /api/sync from 127\.0\.0\.1:\d+: missing or wrong CSRF token "
                     r"\(origin http://127\.0\.0\.1:3000\)", c.stdout())
    # A JSON body sent as text/plain (a form can send that) is not JSON.
    r = c.post("/api/stacks/web/deploy", '{"values":{"WATCH_DIR":"/"}}', headers={"Content-Type": "text/plain"})
    assert r.status == 415


def test_forged_requests_and_a_planted_cookie_with_a_password(controller_factory):
    c = controller_factory(env={"NORVAK_WEB_PASSWORD_HASH": bcrypt_hash(PASSWORD)})
    s = conftest.login(c, PASSWORD)
    # The session's own page passes; the same request without the token, or from
    # another port with it, is refused.
    assert c.post("/api/sync", headers=s.headers()).status != 403
    assert c.post("/api/sync", headers=s.cookie()).body == FORBIDDEN
    assert c.post("/api/sync", headers=s.headers({"Origin": "http://127.0.0.1:1"})).body == FORBIDDEN
    # A cookie planted for /api by a sibling site comes first, in a Cookie field
    # of its own: the real session still counts.
    conn = c.connection()
    try:
        conn.putrequest("GET", "/api/stacks")
        conn.putheader("Cookie", "norvak_session=" + "0" * 64)
        conn.putheader("Cookie", "norvak_session=" + s.token)
        conn.endheaders()
        assert conn.getresponse().status == 200
    finally:
        conn.close()
    # Logout only by POST, and not from another origin.
    assert c.get("/logout", headers=s.cookie()).status == 405
    assert c.post("/logout", headers=s.headers({"Origin": "http://notes.example.test"})).status == 403
    out = c.post("/logout", headers=s.headers())
    assert out.status == 302
    assert c.get("/api/stacks", headers=s.cookie()).status == 401
