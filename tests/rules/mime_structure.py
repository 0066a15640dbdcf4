#!/usr/bin/python3
"""Prints the part tree of a message as Python's email package reads it:
one line per part, indented by depth, with the content type, the file name
and the length of the decoded payload of leaves. Any defect the parser
registers is printed too, so that the caller sees mail it would refuse."""
import email
import email.policy
import sys


def walk(part, depth, out):
    name = part.get_filename() or ""
    line = "  " * depth + part.get_content_type()
    if name:
        line += " name=" + name
    if not part.is_multipart():
        payload = part.get_payload(decode=True) or b""
        line += " bytes=%d" % len(payload)
    out.append(line)
    for defect in part.defects:
        out.append("  " * depth + "defect " + type(defect).__name__)
    if part.is_multipart():
        for sub in part.get_payload():
            walk(sub, depth + 1, out)


with open(sys.argv[1], "rb") as f:
    message = email.message_from_binary_file(f, policy=email.policy.compat32)
lines = []
walk(message, 0, lines)
print("\n".join(lines))
# With a second argument, the decoded payload of the last application/zip
# part is written there.
if len(sys.argv) > 2:
    for part in message.walk():
        if part.get_content_type() == "application/zip":
            with open(sys.argv[2], "wb") as out:
                out.write(part.get_payload(decode=True))
