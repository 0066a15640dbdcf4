"""Reads a message a hook example relayed, with Python's email package, and
prints the value of a check over it: `got` and `sent` are the relayed and the
original message (email.message.EmailMessage), `rcpts` the relayed recipients; `fields(m)` gives a header's (name, value)
pairs, `same(a, b)` compares two messages part by part.

    hook_effect.py SENT GOT RECIPIENTS CHECK_FILE
"""

import email
import email.policy
import sys


def read(path):
    with open(path, "rb") as f:
        return email.message_from_bytes(f.read(), policy=email.policy.default)


def fields(m):
    return [(k, str(v)) for k, v in m.items()]


def same(a, b):
    """The same fields and content, part by part (line ends aside)."""
    if fields(a) != fields(b) or a.is_multipart() != b.is_multipart():
        return False
    if not a.is_multipart():
        return a.get_content() == b.get_content()
    strip = lambda text: (text or "").strip()  # noqa: E731
    parts_a, parts_b = list(a.iter_parts()), list(b.iter_parts())
    return (strip(a.preamble) == strip(b.preamble) and len(parts_a) == len(parts_b)
            and all(same(x, y) for x, y in zip(parts_a, parts_b)))


def main(sent_path, got_path, recipients, check_path):
    with open(check_path) as f:
        check = f.read()
    names = {"sent": read(sent_path), "got": read(got_path),
             "rcpts": [r for r in recipients.split(",") if r]}
    names["fields"] = fields
    names["same"] = same
    value = eval(check, {}, names)
    print("ok" if value is True else "got %r" % (value,))


if __name__ == "__main__":
    main(*sys.argv[1:])
