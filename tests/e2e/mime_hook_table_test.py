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
import smtplib
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mime_mutations as mm  # noqa: E402
from smtp_road_support import Road, Sink, wait_until  # noqa: E402

# What the hook found goes into a field; any failure on the way (the parse
# refused, a scan or a look-up that failed, a URL list past its bound)
# propagates as the hook's error and defers the message.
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

# Rows Python reads fully that the hook road fails closed on, and why.
MAY_FAIL_CLOSED = {
    # GMime builds one tree: a part whose two Content-Type or
    # Content-Transfer-Encoding fields differ cannot be shown both ways.
    "text/plain then multipart/mixed": "two differing Content-Type fields",
    "multipart/mixed then text/plain": "two differing Content-Type fields",
    "two CTE fields, 7bit then base64": "two differing Content-Transfer-Encoding fields",
    "two CTE fields, base64 then 7bit": "two differing Content-Transfer-Encoding fields",
    "two CTE fields on a text part": "two differing Content-Transfer-Encoding fields",
}


def may_fail_closed(row):
    if row.name in MAY_FAIL_CLOSED:
        return True
    # A mutation that gave one part two differing CT or CTE fields.
    return "duplicate CT" in row.name or "duplicate CTE" in row.name


def hook_reading(value):
    """The X-Hook field as a Reading."""
    got = dict(item.split("=") for item in value.split())
    return mm.Reading(got["virus"] == "1", got["url"] == "1", got["word"] == "1")


class MimeHookTable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sink = Sink()
        cls.road = Road(cls.sink.port, hook=HOOK, extra="scan_timeout: 60000\n",
                        kestrad=os.environ.get("KS_TABLE_KESTRAD"))

    @classmethod
    def tearDownClass(cls):
        cls.road.close()
        cls.sink.close()

    def send(self, sender, data):
        """Sends data; returns None when the server refused it."""
        with smtplib.SMTP("127.0.0.1", self.road.port, timeout=120) as s:
            try:
                s.sendmail(sender, ["rcpt@example.com"], data)
            except smtplib.SMTPException:
                return None
        return True

    def reading(self, serial, row):
        """What the hook road read from row: a Reading, or None when it
        failed closed (refused, or the hook's failure deferred it)."""
        sender = "row%d@example.org" % serial
        # A field of its own names the row in the relayed copy.
        tag = b"X-Row: %d\r\n" % serial
        data = tag + row.data
        mark = len(self.road.log())
        if self.send(sender, data) is None:
            return None

        def outcome():
            if "TEMPFAIL message from %s " % sender in self.road.log()[mark:]:
                return ["deferred"]
            return [d for d in self.sink.dumps() if tag in d.message]
        got = wait_until("%s: relayed or deferred" % row.name, outcome, 180, lambda: self.road.log()[-3000:])
        if got == ["deferred"]:
            return None
        lines = [line for line in got[0].message.split(b"\r\n") if line.startswith(b"X-Hook: ")]
        self.assertEqual(len(lines), 1, row.name)
        return hook_reading(lines[0][len(b"X-Hook: "):].decode())

    def test_every_row_is_found_or_fails_closed(self):
        counts = collections.Counter()
        wrong = []
        for serial, row in enumerate(mm.ci_rows(), 1):
            verdict = mm.verdict(row.python, self.reading(serial, row))
            counts[verdict] += 1
            if verdict == "found" or (verdict == "failed closed" and (not row.python.full or may_fail_closed(row))):
                continue
            wrong.append("%s: %s (Python %s)" % (row.name, verdict, row.python))
        print("hook road:", ", ".join("%s %d" % kv for kv in sorted(counts.items())), file=sys.stderr)
        self.assertEqual(wrong, [])


if __name__ == "__main__":
    unittest.main()
