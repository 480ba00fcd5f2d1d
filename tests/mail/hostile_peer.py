#!/usr/bin/python3
"""Mail servers on 127.0.0.1 that misbehave, for the mail tests.

Usage: hostile_peer.py MODE RECORD_FILE [--lines N] [--count N] [--command SUBJECT]

MODE
  smtp-greeting  every connection is greeted with N "220-" lines (--lines, default
                 100000) that never end the greeting; then the peer waits for the client
                 to close.
  pop3-claims    a POP3 server that lets anyone in and claims N messages (--count,
                 default 1000000000) in its STAT reply. Each TOP gets a small ordinary
                 header, the newest message's subject is SUBJECT when --command is given.
                 DELE is answered +OK.

Prints "READY <port>" once it listens, then runs until stdin closes. RECORD_FILE gets one
JSON object a line: "connect" and "close" for every connection (with the lines sent), and
"command" for each line a POP3 client sends (the password masked).
"""
import argparse
import asyncio
import json
import os
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["smtp-greeting", "pop3-claims"])
    ap.add_argument("record")
    ap.add_argument("--lines", type=int, default=100000)
    ap.add_argument("--count", type=int, default=1000000000)
    ap.add_argument("--command", default="")
    args = ap.parse_args()

    out = open(args.record, "a", buffering=1)

    def record(event, **fields):
        fields["event"] = event
        fields["time"] = time.time()
        out.write(json.dumps(fields) + "\n")
        out.flush()

    async def greeting(reader, writer):
        record("connect")
        sent = 0
        try:
            while sent < args.lines:
                chunk = min(1000, args.lines - sent)
                writer.write(b"".join(b"220-peer.test greets you, line %d of a greeting that goes on\r\n" % (sent + i)
                                      for i in range(chunk)))
                await writer.drain()
                sent += chunk
            while await reader.read(4096):
                pass
        except (ConnectionError, OSError):
            pass
        record("close", sent=sent)
        writer.close()

    async def pop3(reader, writer):
        record("connect")

        def send(text):
            writer.write(text.encode() + b"\r\n")

        send("+OK peer.test POP3 ready")
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                text = line.decode(errors="replace").rstrip("\r\n")
                words = text.split()
                verb = words[0].upper() if words else ""
                record("command", line="PASS ****" if verb == "PASS" else text)
                if verb == "CAPA":
                    send("+OK\r\nUSER\r\nTOP\r\n.")
                elif verb in ("USER", "PASS", "NOOP", "DELE"):
                    send("+OK")
                elif verb == "STAT":
                    send("+OK %d %d" % (args.count, args.count * 300))
                elif verb == "TOP" and len(words) > 1 and words[1].isdigit():
                    n = int(words[1])
                    subject = args.command if args.command and n == args.count else "Note %d" % n
                    send("+OK\r\nFrom: Ann <ann@x.example>\r\nSubject: %s\r\n\r\n." % subject)
                elif verb == "QUIT":
                    send("+OK bye")
                    await writer.drain()
                    break
                else:
                    send("-ERR not here")
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        record("close")
        writer.close()

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    handler = greeting if args.mode == "smtp-greeting" else pop3
    server = loop.run_until_complete(asyncio.start_server(handler, "127.0.0.1", 0))
    print("READY", server.sockets[0].getsockname()[1], flush=True)

    # Runs until the test closes our stdin (or ends).
    done = asyncio.Event()
    loop.add_reader(sys.stdin.fileno(), lambda: done.set() if not os.read(sys.stdin.fileno(), 4096) else None)
    loop.run_until_complete(done.wait())
    server.close()


if __name__ == "__main__":
    main()
