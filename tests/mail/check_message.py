#!/usr/bin/python3
"""Reads one raw message (a file) with Python's email package and prints what it found
as JSON: the defects of every part, the headers the tests look at, the text body and
the attachments (file name and content in base64)."""
import base64
import email
import email.policy
import json
import sys

raw = open(sys.argv[1], "rb").read()
msg = email.message_from_bytes(raw, policy=email.policy.default)
defects = []
for part in msg.walk():
    defects += [type(d).__name__ for d in part.defects]
body = msg.get_body(preferencelist=("plain",))
addresses = msg["From"].addresses if msg["From"] is not None else ()
result = {
    "defects": defects,
    "from_address": addresses[0].addr_spec if addresses else "",
    "from_name": addresses[0].display_name if addresses else "",
    "to": [a.addr_spec for a in msg["To"].addresses] if msg["To"] is not None else [],
    "subject": str(msg["Subject"]),
    "date": msg["Date"] is not None and msg["Date"].datetime is not None,
    "message_id": msg["Message-ID"] is not None,
    "body": body.get_content().replace("\r\n", "\n") if body is not None else None,
    "attachments": [{"name": a.get_filename(), "data": base64.b64encode(a.get_payload(decode=True)).decode()}
                    for a in msg.iter_attachments()],
}
print(json.dumps(result))
