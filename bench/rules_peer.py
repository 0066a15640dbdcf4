#!/usr/bin/python3
"""The anchor of build/bench/rules: the same work done with Python's email
package and re, in the same run.

  rules_peer.py conditions SECONDS FIXTURE...  -> messages per second
  rules_peer.py add_header FILE              -> seconds for parse, add, write
"""
import email
import email.policy
import re
import sys
import time

HEADER = [re.compile(p, re.I) for p in (r"^subject:.*(win|offer|invoice)", r"^from:.*@example\.net",
                                         r"^x-spam-flag: yes", r"^received: .*unknown")]
BODY = [re.compile(p, re.I) for p in (r"viagra|casino", r"https?://[^ ]*\.ru/", r"wire transfer",
                                       r"password.{0,20}expire")]
NAMES = [re.compile(p, re.I) for p in (r"\.(exe|scr|pif|js|vbs)$", r"\.docm$", r"invoice.*\.zip$")]


def evaluate(raw):
    m = email.message_from_bytes(raw, policy=email.policy.compat32)
    hits = 0
    for name, value in m.items():
        line = name.lower() + ": " + str(value)
        if any(p.search(line) for p in HEADER):
            hits += 1
            break
    for part in m.walk():
        for name, value in part.items():
            line = name.lower() + ": " + str(value)
            if any(p.search(line) for p in HEADER):
                hits += 1
                break
        if part.get_content_maintype() == "text" and not part.is_multipart():
            payload = part.get_payload(decode=True) or b""
            try:
                text = payload.decode(part.get_content_charset() or "us-ascii", "replace")
            except LookupError:
                text = None  # the engine skips a part in an unknown charset too
            if text is not None and any(p.search(text) for p in BODY):
                hits += 1
        if part.get_content_disposition() in ("attachment", "inline"):
            if any(p.search(part.get_filename() or "") for p in NAMES):
                hits += 1
    return hits


def main():
    if sys.argv[1] == "conditions":
        seconds = float(sys.argv[2])
        raws = [open(f, "rb").read() for f in sys.argv[3:]]
        n = 0
        start = time.monotonic()
        while time.monotonic() - start < seconds:
            for raw in raws:
                evaluate(raw)
                n += 1
        print(n / (time.monotonic() - start))
    elif sys.argv[1] == "add_header":
        start = time.monotonic()
        with open(sys.argv[2], "rb") as f:
            m = email.message_from_binary_file(f, policy=email.policy.compat32)
        m["X-Kestrad-Checked"] = "yes"
        out = m.as_bytes()
        print(time.monotonic() - start, len(out))


main()
