"""A scripted GSM modem for the tests, run by socat behind a pseudo-terminal.

It reads the commands on standard input and answers on standard output. Every byte it
receives is appended to the record file. The mode says how it answers:
  ok        echoes (ATE1), answers AT+CGMI with a maker line, takes messages
  noecho    as ok, without the echo
  error     echoes, and answers every command with ERROR
  prefix    as ok, but sends an unsolicited line before each echo
  cms       as ok, but refuses every message with +CMS ERROR after its text
  noprompt  as ok, but never sends the "> " prompt
  silent    never sends anything
  slow      as ok, the message confirmation comes after 0.4 s
  endless_N answers its first command with N bytes "Z" and no line end, then nothing
  chatty_N  answers its first command with N lines "+CREG: 1", then nothing
            (both make the file <record>.done once all is written)
"""
import os
import sys
import time

mode, _, count = sys.argv[1].partition("_")
record = sys.argv[2]
fin = sys.stdin.buffer
out = sys.stdout.buffer


def send(b):
    if mode == "silent":
        return
    out.write(b)
    out.flush()


def log(b):
    with open(record, "ab") as f:
        f.write(b)


line = b""
in_text = False
while True:
    c = os.read(fin.fileno(), 1)
    if not c:
        break
    log(c)
    if c == b"\x1b":  # Escape leaves a message's text unsent, or drops a half line
        if in_text:
            in_text = False
            send(b"\r\nOK\r\n")
        line = b""
        continue
    if in_text:
        if mode != "noecho":
            send(c)
        if c == b"\x1a":
            in_text = False
            if mode == "cms":
                send(b"\r\n+CMS ERROR: 500\r\n")
            else:
                if mode == "slow":
                    time.sleep(0.4)
                send(b"\r\n+CMGS: 12\r\n\r\nOK\r\n")
        continue
    if c == b"\n":
        continue
    if c != b"\r":
        line += c
        continue
    if not line:
        continue  # the CR after a message's Ctrl-Z
    if mode in ("endless", "chatty"):
        if mode == "endless":
            send(b"Z" * int(count))
        else:
            send(b"+CREG: 1\r\n" * int(count))
        open(record + ".done", "w").close()
        mode = "silent"
        continue
    if mode == "prefix":
        send(b"\r\n+CREG: 1\r\n")
    if mode not in ("noecho",):
        send(line + b"\r")
    cmd, line = line, b""
    if mode == "error":
        send(b"\r\nERROR\r\n")
    elif cmd == b"AT+CGMI":
        send(b"\r\nACME Wireless\r\n\r\nOK\r\n")
    elif cmd == b"AT+CMGF=1" or cmd == b"AT":
        send(b"\r\nOK\r\n")
    elif cmd.startswith(b"AT+CMGS="):
        if mode != "noprompt":
            send(b"\r\n> ")
            in_text = True
    else:
        send(b"\r\nERROR\r\n")
