#!/usr/bin/env python3
"""A git smart-HTTP server for tests: git-http-backend behind a tiny CGI bridge.

Serves the repositories under --root on 127.0.0.1 (port chosen by the system and
written to --port-file). When GIT_HTTP_TEST_USER and GIT_HTTP_TEST_TOKEN are set in
the environment, every request needs HTTP basic authentication with them; they are
taken from the environment so that they never stand on a command line.
--delay makes every request wait that many seconds first (to keep git busy).
--cert and --key serve HTTPS with that certificate instead of plain HTTP.
--redirect-to answers every request with a redirect to that base URL plus the path.
--stall-file: while that file exists, a fetch response stops for a minute right
after its "packfile" section header, when git already holds its shallow lock.
"""
import argparse
import base64
import hmac
import os
import ssl
import subprocess
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BACKEND = "/usr/lib/git-core/git-http-backend"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--delay", type=float, default=0.0)
    ap.add_argument("--cert", default="")
    ap.add_argument("--key", default="")
    ap.add_argument("--redirect-to", default="")
    ap.add_argument("--stall-file", default="")
    opts = ap.parse_args()

    user = os.environ.get("GIT_HTTP_TEST_USER", "")
    token = os.environ.get("GIT_HTTP_TEST_TOKEN", "")
    expected = ""
    if user and token:
        expected = "Basic " + base64.b64encode(f"{user}:{token}".encode()).decode()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, fmt, *args):
            sys.stderr.write("git-http: " + (fmt % args) + "\n")

        def do_GET(self):
            self.serve()

        def do_POST(self):
            self.serve()

        def read_body(self):
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                chunks = []
                while True:
                    size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                    if size == 0:
                        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                            pass
                        return b"".join(chunks)
                    chunks.append(self.rfile.read(size))
                    self.rfile.readline()
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else b""

        def serve(self):
            if opts.delay:
                time.sleep(opts.delay)
            if opts.redirect_to:
                self.send_response(302)
                self.send_header("Location", opts.redirect_to + self.path)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if self.headers.get("Authorization"):
                sys.stderr.write("git-http: request with credentials\n")
            if expected:
                got = self.headers.get("Authorization", "")
                if not hmac.compare_digest(got.encode(), expected.encode()):
                    self.send_response(401)
                    self.send_header("WWW-Authenticate", 'Basic realm="catalog"')
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
            path, _, query = self.path.partition("?")
            body = self.read_body()
            env = {
                "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                "GATEWAY_INTERFACE": "CGI/1.1",
                "SERVER_PROTOCOL": "HTTP/1.0",
                "GIT_PROJECT_ROOT": opts.root,
                "GIT_HTTP_EXPORT_ALL": "1",
                "REQUEST_METHOD": self.command,
                "PATH_INFO": urllib.parse.unquote(path),
                "QUERY_STRING": query,
                "CONTENT_TYPE": self.headers.get("Content-Type", ""),
                "CONTENT_LENGTH": str(len(body)),
                "REMOTE_ADDR": self.client_address[0],
                "REMOTE_USER": user if expected else "",
            }
            if self.headers.get("Git-Protocol"):
                env["GIT_PROTOCOL"] = self.headers["Git-Protocol"]
            if self.headers.get("Content-Encoding"):
                env["HTTP_CONTENT_ENCODING"] = self.headers["Content-Encoding"]
            proc = subprocess.run([BACKEND], input=body, env=env, capture_output=True)
            out = proc.stdout
            sep = out.find(b"\r\n\r\n")
            skip = 4
            if sep < 0:
                sep, skip = out.find(b"\n\n"), 2
            head, payload = (out[:sep], out[sep + skip:]) if sep >= 0 else (b"", out)
            status = 200
            headers = []
            for line in head.replace(b"\r\n", b"\n").split(b"\n"):
                if b":" not in line:
                    continue
                name, value = line.split(b":", 1)
                name, value = name.decode().strip(), value.decode().strip()
                if name.lower() == "status":
                    status = int(value.split()[0])
                else:
                    headers.append((name, value))
            if proc.returncode != 0 and not head:
                status = 500
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            marker = payload.find(b"packfile\n")
            if self.command == "POST" and marker >= 0 and opts.stall_file and os.path.exists(opts.stall_file):
                cut = marker + len(b"packfile\n")
                self.wfile.write(payload[:cut])
                self.wfile.flush()
                time.sleep(60)
                payload = payload[cut:]
            self.wfile.write(payload)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if opts.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(opts.cert, opts.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    tmp = opts.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, opts.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
