#!/usr/bin/python3
"""Prints a message's top-level header fields and the decoded payload of
each leaf as Python's email package reads them, one repr per line:
"field NAME VALUE", then "leaf TYPE PAYLOAD". SMTP lines end at LF, so a
lone CR (a byte of its line there) is masked before Python, which would end
a line at it."""
import email
import email.policy
import re
import sys

with open(sys.argv[1], "rb") as f:
    data = re.sub(rb"\r(?!\n)", b"\x00", f.read())
message = email.message_from_bytes(data, policy=email.policy.compat32)
for name, value in message.items():
    print("field %r %r" % (name, value.strip()))
for part in message.walk():
    if not part.is_multipart():
        print("leaf %s %r" % (part.get_content_type(), part.get_payload(decode=True) or b""))
