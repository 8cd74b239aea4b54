#!/usr/bin/python3
"""A loopback mail server for the notification tests.

usage: smtp_server.py MODE CERT KEY OUTDIR USER PASSWORD_FILE
MODE: "starttls" (STARTTLS required before anything else), "tls" (TLS from the
start) or "plain" (no TLS offered). Logins need USER and the password in
PASSWORD_FILE. Each message received is written to OUTDIR as NNN.json (from, to,
subject, body, tls, authenticated); the port is written to OUTDIR/port once the
server listens. Runs until killed.
"""
import email
import email.policy
import json
import os
import socket
import ssl
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

mode, cert, key, outdir, user, password_file = sys.argv[1:7]
with open(password_file, encoding="utf-8") as f:
    password = f.read().strip()


class Handler:
    async def handle_DATA(self, server, session, envelope):
        msg = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
        record = {
            "from": envelope.mail_from,
            "to": envelope.rcpt_tos,
            "subject": str(msg["subject"]),
            "body": msg.get_content(),
            # STARTTLS sets session.ssl; TLS from the start shows on the transport.
            "tls": session.ssl is not None or server.transport.get_extra_info("ssl_object") is not None,
            "authenticated": bool(session.authenticated),
        }
        n = len([p for p in os.listdir(outdir) if p.endswith(".json")])
        tmp = os.path.join(outdir, "%03d.tmp" % n)
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(record, f)
        os.rename(tmp, os.path.join(outdir, "%03d.json" % n))
        return "250 OK"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user
          and auth_data.password.decode() == password)
    return AuthResult(success=ok, handled=False)


ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)
s = socket.socket()
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
s.close()

params = dict(hostname="127.0.0.1", port=port, authenticator=authenticator, auth_required=True)
if mode == "starttls":
    params.update(tls_context=ctx, require_starttls=True)
elif mode == "tls":
    # aiosmtpd counts only STARTTLS as TLS for its login rule; this connection is
    # TLS from its first byte.
    params.update(ssl_context=ctx, server_hostname="127.0.0.1", auth_require_tls=False)
else:
    params.update(auth_require_tls=False)
controller = Controller(Handler(), **params)
controller.start()
with open(os.path.join(outdir, "port.tmp"), "w") as f:
    f.write(str(port))
os.rename(os.path.join(outdir, "port.tmp"), os.path.join(outdir, "port"))
while True:
    time.sleep(3600)
