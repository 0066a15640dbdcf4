"""Hostile MIME shapes on every road that looks into content: each shape
holds the EICAR file, a gambling URL and a body keyword, and both the native
rules (with block_unchecked) and an SMTP hook (threats(), url, search) must
find all three or fail the check; never "not matched". Python's email
package is the reference for what a plain shape holds. The stand-ins give
the EICAR detection and the URL category."""

import base64
import binascii
import collections
import re
import subprocess
import tempfile
import email
import email.policy
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from native_client import NativeClient  # noqa: E402
import mime_mutations as mm  # noqa: E402
from mime_native import native_reading, rules as native_rules  # noqa: E402
from smtp_road_support import Road, Sink, wait_until  # noqa: E402

from google.protobuf import text_format  # noqa: E402
import rules_pb2  # noqa: E402

EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
URL = b"http://casino.example/now"
WORD = b"zebrakeyword"

RULES = ('rule { condition { threat_category_in_list { item: SE_KNOWN_VIRUS } } '
         'action { add_header { name: "X-Threat" value: "yes" } } } '
         'rule { condition { url_category_in_list { item: LX_GAMBLING } } '
         'action { add_header { name: "X-Url" value: "yes" } } } '
         'rule { condition { body_match { item: "%s" } } '
         'action { add_header { name: "X-Body" value: "yes" } } }' % WORD.decode())

# The hook reports what it found in a field; any failure on the way (a parse
# refused, a scan or look-up that failed) propagates as the hook's error.
HOOK = r'''
function smtp_hook(ctx)
  local m = ctx.message
  local virus, url, word = 0, 0, 0
  for _ in m.threats() do virus = 1 end
  for part in m.leaf_parts() do
    local body = part.body
    if body then
      for _, u in ipairs(body.url) do
        if u.in_categories("gambling") then url = 1 end
      end
    end
    if part.search("zebrakeyword") then word = 1 end
  end
  ctx.modifier.add_header_field("X-Hook", "virus=" .. virus .. " url=" .. url .. " word=" .. word)
  return { action = "accept" }
end
'''

HEAD = b"From: a@example.org\r\nTo: b@example.com\r\nMIME-Version: 1.0\r\n"

# Shapes Python reads fully that the hook road fails closed on: reading a
# 27 MB text and its million URL occurrences takes the hook past its run
# limit (1 s without waiting).
HOOK_MAY_FAIL_CLOSED = {"one URL repeated a million times"}


def text_part(charset=None):
    ct = b"Content-Type: text/plain" + (b'; charset="' + charset + b'"' if charset is not None else b"")
    return ct + b"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n\xff " + WORD + b" at " + URL + b" \xc3\r\n"


def mixed_body(charset=None, text=None):
    # The attachment's base64 ends in "=": read as quoted-printable, that
    # line would swallow the delimiter after it.
    return (b"--B\r\n" + (text or text_part(charset)) + b"--B\r\nContent-Type: application/octet-stream\r\n"
            b"Content-Disposition: attachment; filename=\"eicar.com\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            + base64.b64encode(EICAR) + b"\r\n--B--\r\n")


def message(subject, fields=b"", body=None, content_type=b'multipart/mixed; boundary="B"'):
    return (HEAD + b"Subject: " + subject.encode() + b"\r\nContent-Type: " + content_type + b"\r\n" + fields
            + b"\r\n" + (body if body is not None else mixed_body()))


def inner_message():
    return message("inner")


def deep(levels):
    text = inner_message()
    for i in range(levels):
        text = (b"Content-Type: multipart/mixed; boundary=\"d%d\"\r\n\r\n--d%d\r\n" % (i, i)) + text
    return HEAD + b"Subject: deep\r\n" + text


def qp(data):
    """Quoted-printable without soft line breaks: "=" and 8-bit bytes escaped,
    so that each level grows by a few bytes only (soft breaks would make 60
    levels grow geometrically)."""
    return b"".join(b"=%02X" % c if c == 0x3D or c >= 0x7F else bytes([c]) for c in data)


def nested_qp(levels):
    text = inner_message()
    for _ in range(levels):
        text = b"Content-Type: message/rfc822\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + qp(text)
    return HEAD + b"Subject: nested qp\r\n" + text


def uuencoded(data):
    lines = b"".join(binascii.b2a_uu(data[i:i + 45]) for i in range(0, len(data), 45))
    return b"begin 644 file\r\n" + lines.replace(b"\n", b"\r\n") + b"`\r\nend\r\n"


def uuencoded_body():
    text = (b"Content-Type: text/plain\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\n"
            + uuencoded(WORD + b" at " + URL + b"\r\n"))
    return (b"--B\r\n" + text + b"--B\r\nContent-Type: application/octet-stream\r\n"
            b"Content-Disposition: attachment; filename=\"eicar.com\"\r\nContent-Transfer-Encoding: uuencode\r\n\r\n"
            + uuencoded(EICAR) + b"--B--\r\n")


def repeated_url(times):
    text = b"Content-Type: text/plain\r\n\r\n" + WORD + b"\r\n" + (URL + b"\r\n") * times
    return message("repeated", body=mixed_body(text=text))


def shapes():
    """(name, bytes, whether Python's email reads all three from the bytes)"""
    rows = [
        ("claimed base64 over plain", message("b64 claim", b"Content-Transfer-Encoding: base64\r\n"), True),
        ("claimed quoted-printable over plain",
         message("qp claim", b"Content-Transfer-Encoding: quoted-printable\r\n"), True),
        ("comment after the mechanism",
         message("comment", body=base64.encodebytes(inner_message()).replace(b"\n", b"\r\n"),
                 content_type=b"message/rfc822", fields=b"Content-Transfer-Encoding: base64 (forwarded)\r\n"), False),
        ("header ending in CR", message("tail cr", b"X-Tail: y\r\r\n"), True),
        ("nesting past the parser's depth", deep(1100), False),
        ("60 nested quoted-printable levels", nested_qp(60), False),
        ("one URL repeated a million times", repeated_url(1000000), True),
        ("uuencoded parts", message("uuencoded", body=uuencoded_body()), True),
        # Forwarded messages under the other message types readers split.
        ("forwarded as message/global", message("global", body=inner_message(), content_type=b"message/global"), True),
        ("forwarded as message/news", message("news", body=inner_message(), content_type=b"message/news"), True),
        ("message/global in base64",
         message("global b64", body=base64.encodebytes(inner_message()).replace(b"\n", b"\r\n"),
                 content_type=b"message/global", fields=b"Content-Transfer-Encoding: base64\r\n"), False),
        # GMime skips the comment and finds the boundary; Python's email does not.
        ("comment before the boundary", message("boundary comment", content_type=b'multipart/mixed; (c) boundary="B"'),
         False),
    ]
    # A Content-Type that is no type/subtype reads as text/plain.
    for ct in (b"plain", b"", b"text/", b"text/plain/x"):
        text = b"Content-Type: " + ct + b"\r\n\r\n" + WORD + b" at " + URL + b"\r\n"
        rows.append(("text part typed '%s'" % ct.decode(), message("typed " + ct.decode(), body=mixed_body(text=text)),
                     True))
    for charset in (b"x-unknown", b"unknown-8bit", b"x-user-defined", b"default", b"", b"utf-7", b"iso-2022-jp"):
        rows.append(("charset '%s'" % charset.decode(), message("charset " + charset.decode(),
                                                                body=mixed_body(charset)), True))
    return rows


# Rows Python reads fully that the native rules may still fail closed on.
NATIVE_MAY_FAIL_CLOSED = {
    # Past the URL scanner's bound on occurrences per message.
    "one URL repeated a million times",
}


def swaks(port, data, sender="sender@example.org"):
    """Sends data; returns swaks's status and output (bytes: the shapes hold
    8-bit text that swaks echoes)."""
    with tempfile.NamedTemporaryFile(suffix=".eml") as f:
        f.write(data)
        f.flush()
        r = subprocess.run(["swaks", "--server", "127.0.0.1:%d" % port, "--from", sender,
                            "--to", "rcpt@example.com", "--data", "@" + f.name, "--timeout", "120",
                            "--suppress-data"], capture_output=True, timeout=300)
    return r.returncode, (r.stdout + r.stderr).decode("latin-1")


def python_finds(data):
    """What Python's email package finds: (virus, url, word)."""
    msg = email.message_from_bytes(data, policy=email.policy.compat32)
    virus = url = word = False
    for part in msg.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True) or b""
        virus = virus or EICAR in payload
        if part.get_content_maintype() == "text":
            url = url or URL in payload
            word = word or WORD in payload
    return virus, url, word


class HostileMime(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sink = Sink()
        cls.road = Road(cls.sink.port, hook=HOOK, extra='actual_socket: "@DIR@/native.sock"\nscan_timeout: 60000\n')
        cls.native = os.path.join(cls.road.dir, "native.sock")
        cls.road.daemon.wait_for("Starting native server at: " + cls.native)

    @classmethod
    def tearDownClass(cls):
        cls.road.close()
        cls.sink.close()

    def test_python_reads_the_plain_shapes(self):
        for name, data, plain in shapes():
            if plain:
                with self.subTest(name):
                    self.assertEqual(python_finds(data), (True, True, True))

    def test_native_rules_find_all_three_or_fail(self):
        rs = text_format.Parse(RULES, rules_pb2.RuleSet())
        with NativeClient(self.native, timeout=300) as c:
            for serial, (name, data, plain) in enumerate(shapes(), 1):
                with self.subTest(name):
                    a = c.check(serial, data, rs, block_unchecked=True)
                    if a.tag == "ALARM":
                        # Failed closed: only where Python does not read
                        # all three either, or the row is named.
                        self.assertTrue(not plain or name in NATIVE_MAY_FAIL_CLOSED, "failed closed: %s" % a.error)
                        continue
                    self.assertEqual(a.tag, "READY", a.error)
                    self.assertTrue(a.data, "not matched: %s %s" % (a.rule_set, a.report))
                    got = email.message_from_bytes(a.data, policy=email.policy.compat32)
                    self.assertEqual((got["X-Threat"], got["X-Url"], got["X-Body"]), ("yes", "yes", "yes"),
                                     "%s\n%s" % (a.report, a.data[:600]))

    def test_native_table(self):
        """Every generated row through the native rules, judged against
        Python's reading: what Python reads fully is found, or fails closed
        on a named row; no row is answered "not matched". Where the rules
        only added their fields, the body goes out as it came in."""
        rs = native_rules()
        counts = collections.Counter()
        wrong = []
        with NativeClient(self.native, timeout=300) as c:
            for serial, row in enumerate(mm.ci_rows(), 1000):
                a = c.check(serial, row.data, rs, block_unchecked=True)
                v = mm.verdict(row.python, native_reading(a))
                counts[v] += 1
                allowed = v in ("found", "unread") or (v == "failed closed" and
                                           (not row.python.full or row.name in NATIVE_MAY_FAIL_CLOSED))
                if not allowed:
                    wrong.append("%s: %s (Python %s) %s" % (row.name, v, row.python, str(a.report or a.error)[:300]))
                elif a.data and a.data.split(b"\r\n\r\n", 1)[1:] != row.data.split(b"\r\n\r\n", 1)[1:]:
                    wrong.append("%s: body rewritten" % row.name)
        print("native table: %d rows, %s" % (sum(counts.values()), dict(sorted(counts.items()))), file=sys.stderr)
        self.assertEqual(wrong, [], "\n".join(wrong))

    def test_hook_finds_all_three_or_fails(self):
        for row, (name, data, plain) in enumerate(shapes()):
            with self.subTest(name):
                subject = re.search(rb"^Subject: ([^\r]*)\r\n", data, re.M).group(1).decode()
                # A sender of the row's own: a retry of an earlier row logs
                # a deferral too.
                sender = "row%d@example.org" % row
                mark = len(self.road.log())
                status, output = swaks(self.road.port, data, sender)
                if status != 0:
                    # Refused at the end of DATA: failed closed.
                    self.assertRegex(output, r"<\*\* +[45]\d\d", name)
                    self.assertFalse(plain and name not in HOOK_MAY_FAIL_CLOSED, "%s: refused" % name)
                    continue
                # Accepted: relayed with what the hook found, or deferred by
                # the hook's failure (failed closed, the entry stays queued).
                def outcome():
                    if "TEMPFAIL message from %s " % sender in self.road.log()[mark:]:
                        return ["deferred"]
                    got = [email.message_from_bytes(d.message, policy=email.policy.compat32)
                           for d in self.sink.dumps()]
                    return [m["X-Hook"] for m in got if m["Subject"] == subject]
                found = wait_until("%s: relayed or deferred" % name, outcome, 180,
                                   lambda: self.road.log()[-3000:])
                if found != ["deferred"]:
                    self.assertEqual(found, ["virus=1 url=1 word=1"], name)
                else:
                    # A shape Python reads fully is read by the hook too.
                    self.assertFalse(plain and name not in HOOK_MAY_FAIL_CLOSED, "%s: deferred" % name)


if __name__ == "__main__":
    unittest.main()
