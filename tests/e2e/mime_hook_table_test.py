"""The MIME table on the SMTP hook road: every shape of mime_mutations (the
base messages, the named rows and the CI seeds' mutations) goes through an
SMTP hook that reports what threats(), a part body's url and search found.
A row Python's email reads fully must be found, unless it is named below as
one the hook road may fail closed on; no row is relayed with what Python
reads unseen. The stand-ins give the EICAR detection and the URL category.

KS_TABLE_KESTRAD names another kestrad executable to judge (the counts of an
older build, for comparison); the counts per verdict are printed."""

import collections
import os
import re
import smtplib
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mime_mutations as mm  # noqa: E402
from kestrad_run import KESTRAD  # noqa: E402
from smtp_road_support import Dump, Road, Sink, wait_until  # noqa: E402
from standin_process import listener_owners  # noqa: E402

# The hook of the hostile shapes: it reports what threats(), a body's url
# and search found in a field, and any failure defers the message.
from hostile_mime_test import HOOK  # noqa: E402

# Why the hook road may fail closed on a row Python reads fully: GMime
# builds one tree, so a part cannot be shown as each of two differing
# Content-Type or Content-Transfer-Encoding fields would have it read, nor
# split both where GMime does (no line end at a bare CR) and where other
# readers do.
TWO_TYPES = "a part with two differing Content-Type fields cannot be looked into"
TWO_ENCODINGS = "a part with two differing Content-Transfer-Encoding fields cannot be looked into"
BARE_CR = "a multipart whose delimiter lines end in a bare CR cannot be looked into"
# GMime reads a Content-Type or Content-Transfer-Encoding field on past a
# bare CR and only up to a NUL, where other readers end it.
CT_CUT = "a Content-Type field holding a NUL or a bare CR cannot be looked into"
CTE_CUT = "a Content-Transfer-Encoding field holding a NUL or a bare CR cannot be looked into"
# Message types GMime keeps as one part that Python's email reads a message
# in: they fail closed rather than pass unseen.
ENCODED_MESSAGE = "a container read as one part cannot be looked into"
REASONS = {TWO_TYPES, TWO_ENCODINGS, BARE_CR, CT_CUT, CTE_CUT, ENCODED_MESSAGE}

# The named rows Python reads fully that the hook road fails closed on.
MAY_FAIL_CLOSED = {
    "text/plain then multipart/mixed": TWO_TYPES,
    "multipart/mixed then text/plain": TWO_TYPES,
    "two CTE fields, 7bit then base64": TWO_ENCODINGS,
    "two CTE fields, base64 then 7bit": TWO_ENCODINGS,
    "two CTE fields on a text part": TWO_ENCODINGS,
    "delimiter lines ended by bare CR": BARE_CR,
    "two boundaries, the used one's delimiter lines ended by bare CR": BARE_CR,
    "bare CR inside the boundary parameter": CT_CUT,
    "forwarded as message/partial": ENCODED_MESSAGE,
    "forwarded as message/external-body": ENCODED_MESSAGE,
}


# Named rows whose verdict is fixed: text after a closing delimiter is shown
# by no reader and read as it stands, never failed.
VERDICTS = {"payload in the epilogue": "unread"}


def may_fail_closed(row, reason):
    """A named row for its named reason; a mutation for any of them."""
    if row.name in MAY_FAIL_CLOSED:
        return reason == MAY_FAIL_CLOSED[row.name]
    return row.name.startswith("seed ") and reason in REASONS


def hook_reading(value):
    """The X-Hook field as a Reading."""
    got = dict(item.split("=") for item in value.split())
    return mm.Reading(got["virus"] == "1", got["url"] == "1", got["word"] == "1")


class MimeHookTable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sink = Sink()
        cls.seen = {}  # the sink's files read so far: their message lines
        cls.kestrad = os.environ.get("KS_TABLE_KESTRAD") or KESTRAD
        cls.road = Road(cls.sink.port, hook=HOOK, extra="scan_timeout: 60000\n", kestrad=cls.kestrad)

    @classmethod
    def tearDownClass(cls):
        cls.road.close()
        cls.sink.close()

    def send(self, sender, data):
        """Sends data; returns None when the server refused it, else what
        the server answered (for a report): its greeting and its reply to
        the message."""
        with smtplib.SMTP(timeout=120) as s:
            greeting = s.connect("127.0.0.1", self.road.port)
            try:
                s.ehlo()
                if s.mail(sender)[0] >= 400 or s.rcpt("rcpt@example.com")[0] >= 400:
                    return None
                reply = s.data(data)
            except smtplib.SMTPException:
                return None
            if reply[0] >= 400:
                return None
            return "greeting %r, reply %r, from %s:%d at %s" % (greeting, reply, *s.sock.getsockname(),
                                                               time.strftime("%H:%M:%S"))

    def reading(self, serial, row):
        """What the hook road read from row and why: (a Reading, None); (None,
        the hook's error) when it failed closed (refused, or the hook's
        failure deferred it); or (the text of a fault, None)."""
        sender = "row%d@example.org" % serial
        # A field of its own names the row in the relayed copy (which the
        # sink writes with LF line ends).
        tag = b"X-Row: %d" % serial
        data = tag + b"\r\n" + row.data
        mark = len(self.road.log())
        sent = self.send(sender, data)
        if sent is None:
            return None, "refused"

        def outcome():
            if "TEMPFAIL message from %s " % sender in self.road.log()[mark:]:
                return ["deferred"]
            for path in self.sink.files():
                if path not in self.seen:
                    with open(path, "rb") as f:
                        self.seen[path] = Dump(f.read()).message.split(b"\n")
                if tag in self.seen[path]:
                    return self.seen[path]
            return None
        got = wait_until("%s: relayed or deferred" % row.name, outcome, 180,
                         lambda: "Sent: %s; listening on %d now: %s; the daemon pid %d; the log since:\n%s" % (
                             sent, self.road.port, listener_owners(self.road.port), self.road.daemon.daemon_pid(),
                             self.road.log()[mark:][-3000:]))
        if got == ["deferred"]:
            log = self.road.log()[mark:]
            client = re.search(r"SMTP client (\S+): TEMPFAIL message from %s " % re.escape(sender), log).group(1)
            error = re.search(r"SMTP client %s: Error while executing smtp hook: ([^\n]*)" % re.escape(client), log)
            return None, error.group(1) if error else "deferred"
        lines = [line for line in got if line.startswith(b"X-Hook: ")]
        if len(lines) != 1:
            return "the hook's field did not arrive whole", None  # the rebuilt header is corrupt
        return hook_reading(lines[0][len(b"X-Hook: "):].decode().strip()), None

    def test_every_row_is_found_or_fails_closed(self):
        counts = collections.Counter()
        wrong = []
        for serial, row in enumerate(mm.ci_rows(), 1):
            got, reason = self.reading(serial, row)
            verdict = got if isinstance(got, str) else mm.verdict(row.python, got)
            counts[verdict] += 1
            if row.name in VERDICTS and verdict != VERDICTS[row.name]:
                wrong.append("%s: %s, want %s" % (row.name, verdict, VERDICTS[row.name]))
                continue
            # "unread": what neither Python nor the road shows (an epilogue).
            if verdict in ("found", "unread") or (verdict == "failed closed" and
                                      (not row.python.full or may_fail_closed(row, reason))):
                continue
            wrong.append("%s: %s%s (Python %s)" % (row.name, verdict, ": " + reason if reason else "", row.python))
        # Which executable: KS_TABLE_KESTRAD left set in a shell judges another build.
        print("hook road of %s:" % self.kestrad, ", ".join("%s %d" % kv for kv in sorted(counts.items())),
              file=sys.stderr)
        self.assertEqual(wrong, [], "\n".join(wrong))


if __name__ == "__main__":
    unittest.main()
