#!/usr/bin/env python3
"""Logs in to a controller through its login form, as a browser does: the login
page's pre-session cookie and form token, then the password. Prints the session
token and, on a second line, the CSRF token of the session's pages.

Usage: bench/login.py BASE_URL PASSWORD   (BASE_URL like http://127.0.0.1:8080)
"""
import http.client
import re
import sys
import urllib.parse


def login(base, password):
    u = urllib.parse.urlsplit(base)

    def req(method, path, body=None, headers=None):
        c = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read().decode("utf-8", "replace")
        finally:
            c.close()

    _, h, page = req("GET", "/login")
    cookie = h.get("set-cookie", "").split(";")[0]
    token = re.search(r'name="csrf_token" value="([0-9a-f]+)"', page).group(1)
    body = urllib.parse.urlencode({"password": password, "csrf_token": token})
    status, h, _ = req("POST", "/login", body, {"Content-Type": "application/x-www-form-urlencoded",
                                                 "Cookie": cookie, "Origin": base})
    m = re.match(r"norvak_session=([0-9a-f]{64});", h.get("set-cookie", ""))
    if status != 302 or not m:
        raise SystemExit("login failed: %s" % status)
    session = m.group(1)
    _, _, home = req("GET", "/", headers={"Cookie": "norvak_session=" + session})
    csrf = re.search(r'<meta name="csrf-token" content="([0-9a-f]{64})">', home).group(1)
    return session, csrf


if __name__ == "__main__":
    s, t = login(sys.argv[1], sys.argv[2])
    print(s)
    print(t)
