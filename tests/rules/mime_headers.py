#!/usr/bin/python3
"""Prints the top-level header of a message as Python's email package reads
it, one "name=value" line per field with the value's repr, then the length
of what it takes for the body and any defect it registers."""
import email
import email.policy
import sys

with open(sys.argv[1], "rb") as f:
    message = email.message_from_binary_file(f, policy=email.policy.compat32)
for name, value in message.items():
    print("%s=%r" % (name, value))
if not message.is_multipart():
    print("body=%d" % len(message.get_payload(decode=True) or b""))
else:
    print("parts=%d" % len(message.get_payload()))
for defect in message.defects:
    print("defect " + type(defect).__name__)
