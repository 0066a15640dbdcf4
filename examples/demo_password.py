#!/usr/bin/python3
"""Password of a demo archive from the quarantine id that its notice shows.

    examples/demo_password.py ID [SECRET_KEY]

With repack_password of type HMAC each archive gets its own password: the
first 8 characters of the Base64 form of HMAC-SHA256, keyed with the
configuration's secret_key, over the six-digit id. SECRET_KEY defaults to
the one in examples/demo.conf.
"""
import base64
import hashlib
import hmac
import sys

DEMO_SECRET_KEY = "kestrad-demo-secret"


def password(quarantine_id, secret_key=DEMO_SECRET_KEY):
    digest = hmac.new(secret_key.encode(), quarantine_id.encode(), hashlib.sha256).digest()
    return base64.b64encode(digest).decode()[:8]


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3) or not (sys.argv[1].isdigit() and len(sys.argv[1]) == 6):
        sys.exit("usage: demo_password.py ID [SECRET_KEY]  (ID: the six digits of the notice)")
    print(password(*sys.argv[1:]))
