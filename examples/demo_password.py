#!/usr/bin/python3
"""Password of a demo archive, from the quarantine id that its notice shows.

    examples/demo_password.py ID [SECRET_KEY]
    examples/demo_password.py [--extract] RELAYED_MESSAGE.eml [SECRET_KEY]

With repack_password of type HMAC each archive gets its own password: the
first 8 characters of the Base64 form of HMAC-SHA256, keyed with the
configuration's secret_key, over the six-digit id. Given a relayed message,
the id is read from its notice. SECRET_KEY defaults to the one in
examples/demo.conf. --extract also writes the message's zip attachments
beside the message, as NNNN-NAME.zip for NNNN.eml (never over an existing
file), and prints the path of each.
"""
import base64
import email
import email.policy
import hashlib
import hmac
import os
import re
import sys

DEMO_SECRET_KEY = "kestrad-demo-secret"
NOTICE_ID = re.compile(r"quarantine ID when you ask for it: (\d{6})")


def password(quarantine_id, secret_key=DEMO_SECRET_KEY):
    digest = hmac.new(secret_key.encode(), quarantine_id.encode(), hashlib.sha256).digest()
    return base64.b64encode(digest).decode()[:8]


def quarantine_id_of(path):
    """The id in the plain-text notice of a relayed message, or None."""
    with open(path, "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.default)
    for part in message.walk():
        if part.get_content_type() == "text/plain":
            found = NOTICE_ID.search(part.get_content())
            if found:
                return found.group(1)
    return None


def extract_archives(path):
    """Writes the application/zip parts of the message beside it; returns their paths."""
    with open(path, "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.default)
    # Beside the message, not in the working directory (often a checkout).
    where = os.path.dirname(os.path.abspath(path))
    stem = os.path.splitext(os.path.basename(path))[0]
    names = []
    for part in message.walk():
        if part.get_content_type() != "application/zip":
            continue
        name = os.path.basename(part.get_filename() or "") or "quarantine.zip"
        if name in (".", ".."):
            name = "quarantine.zip"
        target = os.path.join(where, "%s-%s" % (stem, name))
        if os.path.exists(target):
            sys.exit("not overwriting %s" % target)
        with open(target, "xb") as out:
            out.write(part.get_content())
        names.append(target)
    return names


def main(argv):
    args = argv[1:]
    extract = bool(args) and args[0] == "--extract"
    if extract:
        args = args[1:]
    if len(args) not in (1, 2):
        sys.exit("usage:\n" + "\n".join(line.strip() for line in __doc__.strip().splitlines()[2:4]))
    what, key = args[0], (args[1] if len(args) == 2 else DEMO_SECRET_KEY)
    if os.path.isfile(what):
        quarantine_id = quarantine_id_of(what)
        if quarantine_id is None:
            sys.exit("%s has no repack notice with a quarantine id" % what)
        names = extract_archives(what) if extract else ["quarantine.zip"]
        for name in names:
            print("quarantine id %s: unzip -P %s %s" % (quarantine_id, password(quarantine_id, key), name))
    elif what.isdigit() and len(what) == 6:
        print(password(what, key))
    else:
        sys.exit("expected the six digits of the notice or a relayed message file, got %r" % what)


if __name__ == "__main__":
    main(sys.argv)
