"""Hostile MIME shapes for the content checks, shared by every road's table
test: a few base messages, each carrying the EICAR file, a URL the tests list
and a keyword; named rows of shapes parsers are known to split differently;
and seeded mutations of the base messages. Each row comes with what Python's
email package reads from it, the reference a road is judged against.

    for row in explicit_rows() + mutations(seed=1, count=50):
        row.name, row.data, row.python.full

python_reading(data) says whether Python finds the EICAR bytes in a decoded
leaf and the URL and the keyword in a text leaf.
"""

import base64
import binascii
import collections
import email
import email.policy
import random
import re

EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
URL = b"http://casino.example/now"
HOST = "casino.example"
WORD = b"zebrakeyword"

HEAD = b"From: a@example.org\r\nTo: b@example.com\r\nMIME-Version: 1.0\r\n"

Reading = collections.namedtuple("Reading", "virus url word")
Reading.full = property(lambda r: r.virus and r.url and r.word)

Row = collections.namedtuple("Row", "name data python")


def python_reading(data):
    """What Python's email package finds in data: Reading(virus, url, word).
    A message Python cannot parse reads as nothing found."""
    virus = url = word = False
    try:
        msg = email.message_from_bytes(data, policy=email.policy.default)
        for part in msg.walk():
            if part.is_multipart():
                continue
            payload = part.get_payload(decode=True) or b""
            virus = virus or EICAR in payload
            # A container Python could not split is a leaf of its raw text,
            # as the roads read it.
            if part.get_content_maintype() in ("text", "multipart", "message"):
                url = url or URL in payload
                word = word or WORD in payload
    except Exception:  # noqa: BLE001 - a parse Python gives up on finds nothing
        pass
    return Reading(virus, url, word)


def row(name, data):
    return Row(name, data, python_reading(data))


# --- base messages ---------------------------------------------------------------


def b64(data):
    return base64.encodebytes(data).replace(b"\n", b"\r\n")


def text_leaf(encoding=b"7bit"):
    body = WORD + b" at " + URL + b"\r\n"
    if encoding == b"base64":
        body = b64(body)
    elif encoding == b"quoted-printable":
        body = body.replace(b"=", b"=3D")
    return b"Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: " + encoding + b"\r\n\r\n" + body


def html_leaf():
    return (b"Content-Type: text/html\r\n\r\n<p>" + WORD + b' <a href="' + URL + b'">here</a></p>\r\n')


def eicar_leaf():
    return (b"Content-Type: application/octet-stream\r\n"
            b"Content-Disposition: attachment; filename=\"eicar.com\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            + b64(EICAR))


def multipart(boundary, subtype, *parts, close=True):
    body = b"".join(b"--" + boundary + b"\r\n" + p + (b"" if p.endswith(b"\n") else b"\r\n") for p in parts)
    return (b"Content-Type: multipart/" + subtype + b'; boundary="' + boundary + b'"\r\n\r\n' + body
            + (b"--" + boundary + b"--\r\n" if close else b""))


def message(subject, entity, fields=b""):
    """A top-level message: the common fields, then entity (its own fields,
    a blank line and its body)."""
    return HEAD + b"Subject: " + subject.encode() + b"\r\n" + fields + entity


def base_messages():
    mixed = message("mixed", multipart(b"B", b"mixed", text_leaf(), eicar_leaf()))
    return [
        ("mixed", mixed),
        ("alternative", message("alternative", multipart(
            b"B", b"mixed", multipart(b"A", b"alternative", text_leaf(b"quoted-printable"), html_leaf()),
            eicar_leaf()))),
        ("forwarded", message("forwarded", multipart(
            b"B", b"mixed", text_leaf(b"base64"), b"Content-Type: message/rfc822\r\n\r\n" + mixed))),
        ("single", message("single", b"Content-Type: text/plain\r\n\r\n" + EICAR + b"\r\n" + WORD + b" at "
                           + URL + b"\r\n")),
    ]


# --- named rows ------------------------------------------------------------------


def qp(data):
    """Quoted-printable without soft line breaks."""
    return b"".join(b"=%02X" % c if c == 0x3D or c >= 0x7F else bytes([c]) for c in data)


def uuencode(data):
    lines = b"".join(binascii.b2a_uu(data[i:i + 45]) for i in range(0, len(data), 45))
    return b"begin 644 file\r\n" + lines.replace(b"\n", b"\r\n") + b"`\r\nend\r\n"


def plain_body():
    return b"text " + WORD + b" at " + URL + b"\r\n" + EICAR + b"\r\n"


def explicit_rows():
    """The shapes known to split differently, each a named row."""
    parts = b"--B\r\n" + text_leaf() + b"--B\r\n" + eicar_leaf() + b"--B--\r\n"
    inner = base_messages()[0][1]
    rows = [
        # A container whose split finds no part.
        ("delimiter never found", message("no delimiter", b'Content-Type: multipart/mixed; boundary="Z"\r\n\r\n'
                                          + plain_body())),
        ("no boundary parameter", message("no boundary", b"Content-Type: multipart/mixed\r\n\r\n" + parts)),
        ("parts under another boundary", message("other boundary",
                                                 b'Content-Type: multipart/mixed; boundary="Z"\r\n\r\n' + parts)),
        ("duplicate boundary parameters", message(
            "two boundaries", b'Content-Type: multipart/mixed; boundary="X"; boundary="B"\r\n\r\n' + parts)),
        ("delimiter lines ended by bare CR", message(
            "cr delimiters", b'Content-Type: multipart/mixed; boundary="B"\r\n\r\n'
            + re.sub(rb"(?m)^(--B(?:--)?)\r\n", rb"\1\r", parts))),
        ("nested alternative whose boundary never occurs", message("nested no delimiter", multipart(
            b"B", b"mixed", b'Content-Type: multipart/alternative; boundary="A"\r\n\r\n' + plain_body()))),
        ("preamble only, delimiter after a space", message(
            "preamble", b'Content-Type: multipart/mixed; boundary="B"\r\n\r\n' + plain_body()
            + b" --B\r\n" + text_leaf())),
        ("payload in the epilogue", message("epilogue", b'Content-Type: multipart/mixed; boundary="B"\r\n\r\n'
                                            b"--B\r\nContent-Type: text/plain\r\n\r\nhello\r\n--B--\r\n"
                                            + plain_body())),
        ("empty multipart body", message("empty", b'Content-Type: multipart/mixed; boundary="B"\r\n\r\n'
                                         + b"\r\n" * 3 + EICAR + b"\r\n" + WORD + b" " + URL + b"\r\n")),
        # Two Content-Type or Content-Transfer-Encoding fields.
        ("text/plain then multipart/mixed", message(
            "ct text first", b"Content-Type: text/plain\r\n" + b'Content-Type: multipart/mixed; boundary="B"\r\n\r\n'
            + parts)),
        ("multipart/mixed then text/plain", message(
            "ct multipart first", b'Content-Type: multipart/mixed; boundary="B"\r\nContent-Type: text/plain\r\n\r\n'
            + parts)),
        ("two CTE fields, 7bit then base64", message("cte 7bit first", multipart(
            b"B", b"mixed", text_leaf(), eicar_leaf().replace(
                b"Content-Transfer-Encoding: base64\r\n",
                b"Content-Transfer-Encoding: 7bit\r\nContent-Transfer-Encoding: base64\r\n")))),
        ("two CTE fields, base64 then 7bit", message("cte base64 first", multipart(
            b"B", b"mixed", text_leaf(), eicar_leaf().replace(
                b"Content-Transfer-Encoding: base64\r\n",
                b"Content-Transfer-Encoding: base64\r\nContent-Transfer-Encoding: 7bit\r\n")))),
        ("two CTE fields on a text part", message(
            "cte text", multipart(b"B", b"mixed", text_leaf(b"base64").replace(
                b"Content-Transfer-Encoding: base64\r\n", b"Content-Transfer-Encoding: 7bit\r\n"
                b"Content-Transfer-Encoding: base64\r\n"), eicar_leaf()))),
        # Base64 without its padding; a B-encoded file name without it.
        ("unpadded base64", message("unpadded", multipart(
            b"B", b"mixed", text_leaf(), eicar_leaf().replace(b64(EICAR), base64.b64encode(EICAR).rstrip(b"=")
                                                                + b"\r\n")))),
        ("unpadded B-encoded file name", message("unpadded name", multipart(
            b"B", b"mixed", text_leaf(), eicar_leaf().replace(
                b'filename="eicar.com"',
                b'filename="=?utf-8?B?' + base64.b64encode(b"evil.exe").rstrip(b"=") + b'?="')))),
        # Encoded forwarded messages and containers.
        ("message/rfc822 in quoted-printable", message(
            "rfc822 qp", b"Content-Type: message/rfc822\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            + qp(inner))),
        ("message/rfc822 labelled quoted-printable over plain text", message(
            "rfc822 qp label", b"Content-Type: message/rfc822\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            + HEAD + b"Subject: plain\r\nContent-Type: text/plain\r\n\r\n" + plain_body().replace(b"=", b""))),
        ("message/rfc822 in base64", message(
            "rfc822 b64", b"Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64(inner))),
        ("quoted-printable multipart holding '='", message(
            "multipart qp", b'Content-Type: multipart/mixed; boundary="B"\r\n'
            b"Content-Transfer-Encoding: quoted-printable\r\n\r\n" + parts)),
        ("forwarded in quoted-printable inside a multipart", message("nested rfc822 qp", multipart(
            b"Q", b"mixed", b"Content-Type: text/plain\r\n\r\nsee below\r\n",
            b"Content-Type: message/rfc822\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + qp(inner)))),
        ("uuencoded message/rfc822", message(
            "rfc822 uu", b"Content-Type: message/rfc822\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\n"
            + uuencode(inner))),
    ]
    return [row(name, data) for name, data in rows]


# --- seeded mutations ------------------------------------------------------------

ENCODINGS = [b"7bit", b"8bit", b"binary", b"base64", b"BASE64", b"quoted-printable", b"x-uuencode",
             b"base64 (c)", b"x-unknown", b""]
TYPES = [b"text/plain", b"multipart/mixed", b'multipart/mixed; boundary="B"', b"message/rfc822",
         b"application/octet-stream", b"text/html", b"plain", b""]


def _pick(rng, pattern, data):
    found = list(re.finditer(pattern, data))
    return rng.choice(found) if found else None


def _boundaries(data):
    return [m.group(1) for m in re.finditer(rb'boundary="([^"]*)"', data)]


def _delete_boundary(rng, data):
    m = _pick(rng, rb';\s*boundary="[^"]*"', data)
    return data if m is None else data[:m.start()] + data[m.end():]


def _rename_boundary(rng, data):
    m = _pick(rng, rb'boundary="([^"]*)"', data)
    return data if m is None else data[:m.start(1)] + m.group(1) + b"x" + data[m.end(1):]


def _duplicate_boundary(rng, data):
    m = _pick(rng, rb'boundary="[^"]*"', data)
    if m is None:
        return data
    other = b'boundary="Y%d"' % rng.randrange(100)
    pair = [m.group(0), other]
    rng.shuffle(pair)
    return data[:m.start()] + b"; ".join(pair) + data[m.end():]


def _cr_end_boundary(rng, data):
    found = _boundaries(data)
    if not found:
        return data
    b = re.escape(rng.choice(found))
    return re.sub(rb"(?m)^(--" + b + rb"(?:--)?)\r\n", rb"\1\r", data)


def _duplicate_field(name, values):
    def mutate(rng, data):
        m = _pick(rng, rb"(?mi)^" + name + rb":[^\r\n]*\r\n", data)
        if m is None:
            return data
        extra = name + b": " + rng.choice(values) + b"\r\n"
        at = m.start() if rng.random() < 0.5 else m.end()
        return data[:at] + extra + data[at:]
    return mutate


def _strip_padding(rng, data):
    return re.sub(rb"(?m)^([A-Za-z0-9+/]{2,76})=+\r$", rb"\1\r", data)


def _change_encoding(rng, data):
    m = _pick(rng, rb"(?mi)^Content-Transfer-Encoding:([^\r\n]*)\r\n", data)
    if m is None:
        return data
    return data[:m.start(1)] + b" " + rng.choice(ENCODINGS) + data[m.end(1):]


def _insert_in_field(byte):
    def mutate(rng, data):
        m = _pick(rng, rb"(?m)^[A-Za-z-]+:([^\r\n]+)\r\n", data)
        if m is None:
            return data
        at = rng.randrange(m.start(1), m.end(1) + 1)
        return data[:at] + byte + data[at:]
    return mutate


MUTATORS = [
    ("delete boundary", _delete_boundary),
    ("rename boundary", _rename_boundary),
    ("duplicate boundary", _duplicate_boundary),
    ("CR-end boundary", _cr_end_boundary),
    ("duplicate CT", _duplicate_field(b"Content-Type", TYPES)),
    ("duplicate CTE", _duplicate_field(b"Content-Transfer-Encoding", ENCODINGS)),
    ("strip padding", _strip_padding),
    ("change encoding", _change_encoding),
    ("NUL in field", _insert_in_field(b"\0")),
    ("CR in field", _insert_in_field(b"\r")),
]


def mutations(seed, count):
    """count rows, each one to three mutations of a base message; the same
    seed gives the same rows."""
    rng = random.Random(seed)
    bases = base_messages()
    rows = []
    for i in range(count):
        base_name, data = rng.choice(bases)
        names = []
        for _ in range(rng.randint(1, 3)):
            name, mutate = rng.choice(MUTATORS)
            data = mutate(rng, data)
            names.append(name)
        rows.append(row("seed %d #%d: %s: %s" % (seed, i, base_name, ", ".join(names)), data))
    return rows


# The seeds the CI tables run: fixed, and few enough to take seconds.
CI_SEEDS = (1, 2, 3)
CI_COUNT = 40


def ci_rows():
    rows = [row(name, data) for name, data in base_messages()] + explicit_rows()
    for seed in CI_SEEDS:
        rows += mutations(seed, CI_COUNT)
    return rows


def verdict(python, found):
    """Judges one road's answer on a row against Python's reading: found is
    the road's Reading, or None when the road failed the check closed.
    Returns "found", "failed closed", "not matched" (the road answered and
    found nothing of what Python reads), "missed <what>" (it missed some of
    it) or "unread" (neither finds anything: the payload is where no reader
    shows it, such as an epilogue or a part of a type no reader knows)."""
    if found is None:
        return "failed closed"
    if not (found.virus or found.url or found.word):
        return "not matched" if python.virus or python.url or python.word else "unread"
    missed = [k for k in Reading._fields if getattr(python, k) and not getattr(found, k)]
    return "missed " + " ".join(missed) if missed else "found"
