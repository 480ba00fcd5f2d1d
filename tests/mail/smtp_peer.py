#!/usr/bin/python3
"""An SMTP server on 127.0.0.1 for the mail tests (aiosmtpd).

Usage: smtp_peer.py RECORD_FILE [--tls DIR] [--reject-rcpt] [--silent] [--password PW]

Prints "READY <port>" once it listens, then runs until stdin closes. Every event goes
to RECORD_FILE as one JSON object a line: the greeting, each AUTH (login, password,
whether TLS was on), each RCPT, and each accepted message (envelope, raw bytes in
base64, TLS and authentication state).
  --tls DIR       offer STARTTLS with a self-signed certificate made in DIR
  --reject-rcpt   refuse every recipient with 550
  --silent        accept connections and never answer
  --password PW   AUTH succeeds only with this password (any password otherwise)
"""
import argparse
import asyncio
import base64
import json
import logging
import os
import ssl
import subprocess
import sys
import time

from aiosmtpd.smtp import SMTP, AuthResult


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("record")
    ap.add_argument("--tls")
    ap.add_argument("--reject-rcpt", action="store_true")
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--password")
    args = ap.parse_args()
    logging.getLogger("mail.log").setLevel(logging.ERROR)

    out = open(args.record, "a", buffering=1)

    def record(event, **fields):
        fields["event"] = event
        fields["time"] = time.time()
        out.write(json.dumps(fields) + "\n")
        out.flush()

    class Recorder:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            session.host_name = hostname
            record("ehlo", name=hostname, tls=session.ssl is not None)
            return responses

        async def handle_HELO(self, server, session, envelope, hostname):
            session.host_name = hostname
            record("helo", name=hostname)
            return "250 {}".format(server.hostname)

        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            record("rcpt", address=address)
            if args.reject_rcpt:
                return "550 5.1.1 No such mailbox here"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            record("data", mail_from=envelope.mail_from, rcpt=envelope.rcpt_tos,
                   raw=base64.b64encode(envelope.original_content).decode(),
                   tls=session.ssl is not None, authenticated=bool(session.authenticated))
            return "250 Message accepted for delivery"

    def authenticator(server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode(errors="replace")
        password = auth_data.password.decode(errors="replace")
        ok = args.password is None or password == args.password
        record("auth", mechanism=mechanism, login=login, password=password,
               tls=session.ssl is not None, success=ok)
        return AuthResult(success=ok)

    context = None
    if args.tls:
        cert, key = os.path.join(args.tls, "cert.pem"), os.path.join(args.tls, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert, key)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    held = []

    if args.silent:
        async def hold(reader, writer):
            record("connect")
            held.append(writer)
            await asyncio.sleep(3600)
        server = loop.run_until_complete(asyncio.start_server(hold, "127.0.0.1", 0))
    else:
        def factory():
            return SMTP(Recorder(), hostname="peer.test", authenticator=authenticator,
                        auth_require_tls=False, tls_context=context, loop=loop)
        server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", 0))

    port = server.sockets[0].getsockname()[1]
    print("READY", port, flush=True)

    # Runs until the test closes our stdin (or ends).
    done = asyncio.Event()
    loop.add_reader(sys.stdin.fileno(), lambda: done.set() if not os.read(sys.stdin.fileno(), 4096) else None)
    loop.run_until_complete(done.wait())
    server.close()


if __name__ == "__main__":
    main()
