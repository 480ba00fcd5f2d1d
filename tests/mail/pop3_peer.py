#!/usr/bin/python3
"""A POP3 server on 127.0.0.1 for the mail tests: dovecot with a configuration of its
own in DIR, behind a small relay that records what crosses it.

Usage: pop3_peer.py DIR USER PASSWORD RECORD_FILE

DIR (keep its path short: dovecot's socket names must fit in 107 bytes) gets the
configuration, the state and the logs; DIR/home/Maildir is the mailbox, which the test
fills before it starts the peer. Prints "READY <relay port>" once dovecot answers, then
runs until stdin closes. RECORD_FILE gets one JSON object a line for each line the
client sends ("C") and each line dovecot answers ("S"), with the time.

Dovecot's mail processes refuse to run as root: started as root, the peer hands DIR to
nobody and runs dovecot as nobody.
"""
import asyncio
import json
import os
import pwd
import grp
import signal
import socket
import subprocess
import sys
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    folder, user, password, record_path = sys.argv[1:5]
    folder = os.path.abspath(folder)
    as_root = os.geteuid() == 0
    if as_root:
        runner = pwd.getpwnam("nobody")
        uid, gid = runner.pw_uid, grp.getgrnam("nogroup").gr_gid
    else:
        uid, gid = os.getuid(), os.getgid()
    run_user = pwd.getpwuid(uid).pw_name
    run_group = grp.getgrgid(gid).gr_name

    for sub in ("run", "state", "home/Maildir/new", "home/Maildir/cur", "home/Maildir/tmp"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    with open(os.path.join(folder, "passwd"), "w") as f:
        f.write("{}:{{PLAIN}}{}::::::\n".format(user, password))
    port = free_port()
    conf = os.path.join(folder, "dovecot.conf")
    with open(conf, "w") as f:
        f.write("""
base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
info_log_path = {d}/dovecot.log
protocols = pop3
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
default_login_user = {u}
default_internal_user = {u}
default_internal_group = {g}
mail_location = maildir:{d}/home/Maildir
first_valid_uid = 0
first_valid_gid = 0
pop3_uidl_format = %08Xu%08Xv
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {d}/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={d}/home
}}
service pop3-login {{
  chroot =
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {p}
  }}
}}
service anvil {{
  chroot =
}}
service auth-worker {{
  user = {u}
}}
""".format(d=folder, u=run_user, uid=uid, gid=gid, g=run_group, p=port))
    command = ["/usr/sbin/dovecot", "-F", "-c", conf]
    if as_root:
        for root, dirs, files in os.walk(folder):
            for name in dirs + files:
                os.lchown(os.path.join(root, name), uid, gid)
        os.chown(folder, uid, gid)
        command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + command
    dovecot = subprocess.Popen(command, stdin=subprocess.DEVNULL)

    # Wait until dovecot answers.
    deadline = time.time() + 20
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                if s.recv(100).startswith(b"+OK"):
                    break
        except OSError:
            pass
        if time.time() > deadline or dovecot.poll() is not None:
            sys.stderr.write("dovecot did not start\n")
            dovecot.kill()
            sys.exit(1)
        time.sleep(0.05)

    out = open(record_path, "a", buffering=1)

    def record(side, line):
        out.write(json.dumps({"side": side, "line": line.decode(errors="replace"), "time": time.time()}) + "\n")
        out.flush()

    async def pipe(reader, writer, side):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                record(side, line.rstrip(b"\r\n"))
                writer.write(line)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    async def relay(client_reader, client_writer):
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", port)
        await asyncio.gather(pipe(client_reader, server_writer, "C"), pipe(server_reader, client_writer, "S"))

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(asyncio.start_server(relay, "127.0.0.1", 0))
    print("READY", server.sockets[0].getsockname()[1], flush=True)
    done = asyncio.Event()
    loop.add_reader(sys.stdin.fileno(), lambda: done.set() if not os.read(sys.stdin.fileno(), 4096) else None)
    try:
        loop.run_until_complete(done.wait())
    finally:
        server.close()
        dovecot.send_signal(signal.SIGTERM)
        try:
            dovecot.wait(10)
        except subprocess.TimeoutExpired:
            dovecot.kill()


if __name__ == "__main__":
    main()
