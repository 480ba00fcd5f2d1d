"""An FTP server on 127.0.0.1 for the tests: one user whose home is the given folder.

With --tls the server offers TLS for the control connection (AUTH TLS) and refuses
protected data connections (PROT P). Every command line goes to the record file (the password masked), each line prefixed
with "T " when the control connection is inside TLS and "- " when not. While the refuse
file exists, every STOR is answered 553. While the flood file exists, every connection is
greeted with "220-" lines that never end (the peer sends them as fast as the client
reads). The chosen port is written to the port file.
"""
import argparse
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

ap = argparse.ArgumentParser()
ap.add_argument("--home", required=True)
ap.add_argument("--port-file", required=True)
ap.add_argument("--record", required=True)
ap.add_argument("--refuse-file", default="")
ap.add_argument("--flood-file", default="")
ap.add_argument("--tls", action="store_true")
ap.add_argument("--throttle", type=int, default=0)
args = ap.parse_args()

base = FTPHandler
if args.tls:
    from OpenSSL import crypto, SSL
    from pyftpdlib.handlers import TLS_FTPHandler

    key = crypto.PKey()
    key.generate_key(crypto.TYPE_RSA, 2048)
    cert = crypto.X509()
    cert.get_subject().CN = "localhost"
    cert.set_serial_number(1)
    cert.gmtime_adj_notBefore(0)
    cert.gmtime_adj_notAfter(3600)
    cert.set_issuer(cert.get_subject())
    cert.set_pubkey(key)
    cert.sign(key, "sha256")
    pem = os.path.join(os.path.dirname(args.record), "server.pem")
    with open(pem, "wb") as f:
        f.write(crypto.dump_privatekey(crypto.FILETYPE_PEM, key))
        f.write(crypto.dump_certificate(crypto.FILETYPE_PEM, cert))
    TLS_FTPHandler.certfile = pem
    base = TLS_FTPHandler


class EndlessGreeting:
    """A producer of greeting lines that never ends the greeting."""

    def __init__(self):
        self.sent = 0

    def more(self):
        chunk = b"".join(b"220-Welcome, line %d of a greeting that goes on\r\n" % (self.sent + i) for i in range(500))
        self.sent += 500
        return chunk


class Handler(base):
    def handle(self):
        if args.flood_file and os.path.exists(args.flood_file):
            with open(args.record, "a") as f:
                f.write("- (flooded greeting)\n")
            self.push_with_producer(EndlessGreeting())
            return
        return super().handle()

    def pre_process_command(self, line, cmd, arg):
        shown = "PASS ****" if cmd == "PASS" else line
        secure = False
        if args.tls:
            secure = isinstance(self.socket, SSL.Connection)
        with open(args.record, "a") as f:
            f.write(("T " if secure else "- ") + shown + "\n")
        return super().pre_process_command(line, cmd, arg)

    def ftp_PROT(self, line):
        # TLS on the control connection only: pyftpdlib's protected data connections do
        # not complete a handshake with libcurl here.
        self.respond("536 Data connections stay in the clear.")

    def ftp_STOR(self, file, mode="w"):
        if args.refuse_file and os.path.exists(args.refuse_file):
            self.respond("553 Not allowed to store here.")
            return
        return super().ftp_STOR(file, mode)


authorizer = DummyAuthorizer()
authorizer.add_user("cam", "s3cret", args.home, perm="elradfmwMT")
Handler.authorizer = authorizer
Handler.permit_foreign_addresses = False
if args.throttle:
    ThrottledDTPHandler.read_limit = args.throttle
    Handler.dtp_handler = ThrottledDTPHandler

server = FTPServer(("127.0.0.1", 0), Handler)
port = server.socket.getsockname()[1]
tmp = args.port_file + ".tmp"
with open(tmp, "w") as f:
    f.write(str(port))
os.rename(tmp, args.port_file)
sys.stdout.flush()
server.serve_forever()
