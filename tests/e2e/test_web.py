"""The web interface over HTTP against the binary: the login check, the login and
logout, the session cookie, the page and API headers, the static files and the
asset traversal attempts."""

import os
import re
import shutil
import subprocess

import pytest

import conftest
from conftest import SOURCE_DIR

PASSWORD = "Titkos jelszó 7"
AUTH_BODY = b'{"ok":false,"error":"authentication required"}'
COOKIE_RE = r"norvak_session=([0-9a-f]{64}); Path=/; Max-Age=86400; HttpOnly; Secure; SameSite=Strict"
# The policy of every page: scripts only from the controller's own files.
PAGE_CSP = ("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "font-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'")


def need(ok, what):
    """Skips without what, except under CI, where a missing tool is a failure."""
    if ok:
        return
    if os.environ.get("CI") == "true":
        pytest.fail("%s not available under CI" % what)
    pytest.skip("%s not available" % what)


def htpasswd_hash(password):
    """A "$2y$" hash made by htpasswd."""
    need(shutil.which("htpasswd"), "htpasswd (apache2-utils)")
    out = subprocess.run(["htpasswd", "-bnBC", "4", "", password], capture_output=True, text=True, check=True)
    return out.stdout.strip().lstrip(":")


def pybcrypt_hash(password, prefix):
    """A "$2b$" or "$2a$" hash made by python3-bcrypt."""
    try:
        import bcrypt
    except ImportError:
        need(False, "python3-bcrypt")
    return bcrypt.hashpw(password.encode(), bcrypt.gensalt(rounds=4, prefix=prefix.encode())).decode()


def start(controller_factory, password_hash, **kw):
    return controller_factory(env={"NORVAK_WEB_PASSWORD_HASH": password_hash}, **kw)


def post_login(c, password):
    """The login page's form with password, as a browser posts it."""
    body, headers = conftest.login_form(c, password)
    return c.post("/login", body, headers=headers)


def login(c, password=PASSWORD):
    r = post_login(c, password)
    assert r.status == 302, r
    m = re.fullmatch(COOKIE_RE, r.headers["set-cookie"])
    assert m, r.headers["set-cookie"]
    return m.group(1)


def cookie(token):
    return {"Cookie": "norvak_session=" + token}


@pytest.fixture
def secured(controller_factory):
    return start(controller_factory, htpasswd_hash(PASSWORD))


def test_without_a_cookie_pages_redirect_and_the_api_refuses(secured):
    c = secured
    for path in ("/", "/stacks", "/monitoring", "/static/chart.min.js", "/static/assets/x-logo.svg", "/nope"):
        r = c.get(path)
        assert (r.status, r.headers.get("location")) == (302, "/login"), path
        assert r.headers["x-frame-options"] == "DENY"
    for method, path in (("GET", "/api/stacks"), ("POST", "/api/sync"), ("GET", "/api/health/")):
        r = c.request(method, path)
        assert r.status == 401, path
        assert r.headers["content-type"] == "application/json"
        assert r.body == AUTH_BODY
    assert c.get("/api/health").status == 200
    assert c.get("/static/style.css").status == 200
    assert c.get("/static/norvak-logo.svg").status == 200


def test_login_messages_cookie_pages_api_and_logout(secured):
    c = secured
    page = c.get("/login")
    assert page.status == 200
    assert page.headers["content-type"] == "text/html; charset=utf-8"
    assert "<title>Bejelentkezés — Norvak</title>" in page.text
    assert "alert-error" not in page.text

    empty = post_login(c, "")
    assert empty.status == 200 and "set-cookie" not in empty.headers
    assert '<div class="alert alert-error">Kérjük adja meg a jelszót</div>' in empty.text
    assert "Failed login" not in c.stdout()

    wrong = post_login(c, PASSWORD + "x")
    assert wrong.status == 200 and "set-cookie" not in wrong.headers
    assert '<div class="alert alert-error">Hibás jelszó</div>' in wrong.text
    assert re.search(r"\[WARN\] Failed login from 127\.0\.0\.1:\d+\n", c.stdout())

    ok = post_login(c, PASSWORD)
    assert ok.status == 302 and ok.headers["location"] == "/"
    m = re.fullmatch(COOKIE_RE, ok.headers["set-cookie"])
    assert m, ok.headers["set-cookie"]
    token = m.group(1)
    assert re.search(r"\[INFO\] Login from 127\.0\.0\.1:\d+\n", c.stdout())

    home = c.get("/", headers=cookie(token))
    assert home.status == 200
    assert "<title>Vezérlőpult — Norvak</title>" in home.text
    assert '<a href="/" class="active">Vezérlőpult</a>' in home.text
    assert c.get("/dashboard", headers=cookie(token)).status == 200
    api = c.get("/api/stacks", headers=cookie(token))
    assert api.status == 200 and api.json()["ok"] is True
    assert c.get("/static/chart.min.js", headers=cookie(token)).status == 200
    # The login page still shows to a logged-in browser.
    assert "Bejelentkezés" in c.get("/login", headers=cookie(token)).text

    # Logout only by POST, with the token of the session's pages.
    assert c.get("/logout", headers=cookie(token)).status == 405
    out = c.post("/logout", headers=dict(cookie(token), **{"X-CSRF-Token": conftest.page_csrf_token(c, token)}))
    assert out.status == 302 and out.headers["location"] == "/login"
    assert out.headers["set-cookie"] == "norvak_session=; Path=/; Max-Age=0"
    assert c.get("/", headers=cookie(token)).status == 302
    assert c.get("/api/stacks", headers=cookie(token)).status == 401
    # Without a cookie the logout still expires it.
    bare = c.post("/logout")
    assert bare.status == 302 and bare.headers["set-cookie"] == "norvak_session=; Path=/; Max-Age=0"


def test_a_login_body_over_8_kb_is_refused_before_it_is_read(secured):
    import socket
    c = secured
    # 10 MB announced, nothing of it sent: the answer comes at once.
    with socket.create_connection(("127.0.0.1", c.port), timeout=10) as s:
        s.sendall(b"POST /login HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  b"Content-Length: 10000000\r\n\r\n")
        head = s.recv(4096)
    assert head.startswith(b"HTTP/1.1 413 "), head
    # At the limit the form is read; one byte more is refused.
    body, headers = conftest.login_form(c, PASSWORD)
    padding = "a=" + "x" * (8192 - len(body) - 3) + "&"
    assert len(padding + body) == 8192
    assert c.post("/login", padding + body, headers=headers).status == 302
    body, headers = conftest.login_form(c, PASSWORD)
    assert c.post("/login", "a" + padding + body, headers=headers).status == 413


def test_a_restart_logs_every_browser_out(controller_factory, workspace):
    h = htpasswd_hash(PASSWORD)
    first = start(controller_factory, h)
    token = login(first)
    assert first.get("/", headers=cookie(token)).status == 200
    port = first.port
    first.stop()
    second = start(controller_factory, h, port=port)
    assert second.get("/", headers=cookie(token)).status == 302


@pytest.mark.parametrize("prefix", ["2y", "2b", "2a"])
def test_each_accepted_hash_prefix_logs_in(controller_factory, prefix):
    h = htpasswd_hash(PASSWORD) if prefix == "2y" else pybcrypt_hash(PASSWORD, prefix)
    assert h.startswith("$%s$" % prefix) and len(h) == 60
    c = start(controller_factory, h)
    assert post_login(c, PASSWORD + "!").status == 200
    token = login(c)
    assert c.get("/stacks", headers=cookie(token)).status == 200


def test_other_hashes_and_garbage_fail_closed(controller_factory):
    good = htpasswd_hash(PASSWORD)
    for bad in (
        PASSWORD,  # the password itself in the configuration
        "ab",  # read by the system's crypt as an old DES salt
        subprocess.run(["openssl", "passwd", "-6", PASSWORD], capture_output=True, text=True).stdout.strip(),
        subprocess.run(["openssl", "passwd", "-1", PASSWORD], capture_output=True, text=True).stdout.strip(),
        good[:59],
        "$2x$" + good[4:],
        "\u00e1rv\u00edzt\u0171r\u0151 $2b$ \x01\x02",
    ):
        c = start(controller_factory, bad)
        for pw in (PASSWORD, bad, "ab"):
            r = post_login(c, pw)
            assert r.status == 200 and "set-cookie" not in r.headers, (bad, pw)
            assert "Hibás jelszó" in r.text
        assert "[WARN] Failed login from 127.0.0.1:" in c.stdout()
        assert c.running()
        c.stop()


def test_security_headers_of_pages_and_api(secured):
    c = secured
    token = login(c)
    for path in ("/login", "/", "/stacks", "/no/such/page", "/static/style.css"):
        r = c.get(path, headers=cookie(token))
        assert "charset=utf-8" in r.headers["content-type"], path
        assert r.headers["x-content-type-options"] == "nosniff", path
        assert r.headers["referrer-policy"] == "same-origin", path
        assert r.headers["x-frame-options"] == "DENY", path
        assert r.headers["content-security-policy"] == PAGE_CSP, path
    for path in ("/api/stacks", "/api/health", "/api/nope"):
        r = c.get(path, headers=cookie(token))
        assert r.headers["content-type"] == "application/json", path
        assert r.headers["x-content-type-options"] == "nosniff", path
        assert r.headers["cache-control"] == "no-store", path


def test_static_files_bytes_types_and_lifetimes(controller):
    chart = os.path.join(SOURCE_DIR, "node_modules", "chart.js", "dist", "chart.umd.js")
    with open(chart, "rb") as f:
        chart_bytes = f.read()
    cases = [
        ("/static/style.css", "text/css; charset=utf-8", "public, max-age=3600"),
        ("/static/chart.min.js", "application/javascript; charset=utf-8", "public, max-age=86400"),
        ("/static/norvak-logo.svg", "image/svg+xml", "public, max-age=86400"),
        ("/static/norvak.js", "application/javascript; charset=utf-8", "no-cache"),
    ]
    for path, ctype, cache in cases:
        r = controller.get(path)
        assert r.status == 200, path
        assert r.headers["content-type"] == ctype, path
        assert r.headers["cache-control"] == cache, path
    assert controller.get("/static/chart.min.js").body == chart_bytes
    css = controller.get("/static/style.css").text
    assert css.count("url(data:font/woff2;base64,") == 4
    assert "http:" not in css and "https:" not in css
    with open(os.path.join(SOURCE_DIR, "src", "web", "static", "norvak-logo.svg"), "rb") as f:
        assert controller.get("/static/norvak-logo.svg").body == f.read()


def follow(c, path, limit=5):
    for _ in range(limit):
        r = c.get(path)
        if r.status not in (301, 302):
            return r
        path = r.headers["location"]
    raise AssertionError("redirect loop at " + path)


@pytest.mark.parametrize("path", [
    "/static/assets/../../../etc/passwd",
    "/static/assets/..%2f..%2f..%2fetc%2fpasswd",
    "/static/assets/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
    "/static/assets/%2e%2e",
    "/static/assets/.",
    "/static/assets/",
])
def test_asset_traversal_is_not_found(controller, path):
    r = follow(controller, path)
    assert r.status == 404, r
    # A path that still names a static file gets the plain answer; one that the
    # clean-up folded elsewhere ("/etc/passwd") gets the layout's not-found page.
    assert r.body == b"404 page not found\n" or "<h1>Az oldal nem található</h1>" in r.body.decode(), r.body
    assert b"root:" not in r.body


@pytest.mark.parametrize("path", [
    "/static/assets/web-logo.png%00.html",
    "/static/assets/web%0a-logo.png",
    "/static/assets/%01/web-logo.png",
    "/static/assets/web-logo.png%7f",
])
def test_asset_names_with_control_characters_are_refused(controller, path):
    # Decoded by the server: the NUL or control character reaches the handler.
    r = controller.get(path)
    assert (r.status, r.body) == (400, b"400 bad request\n"), r


def test_stack_pages_route_by_name(controller_factory, workspace):
    workspace.add_stack("web", metadata="display_name: Web Oldal\nslug: weboldal\n")
    c = controller_factory()
    assert "<title>Web Oldal — Naplók — Norvak</title>" in c.get("/stacks/web/logs").text
    assert "<title>Web Oldal — Telepítés — Norvak</title>" in c.get("/stacks/web/deploy").text
    assert "<title>Web Oldal — Norvak</title>" in c.get("/apps/weboldal").text
    for path in ("/stacks/web", "/stacks/nope/logs", "/apps/web"):
        r = c.get(path)
        assert r.status == 404 and "<h1>Az oldal nem található</h1>" in r.text, path
