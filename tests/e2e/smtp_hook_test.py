"""End to end: smtp_hook decides every message of the SMTP entrance, under the
quorad stand-in with the mail queue stand-in, swaks in front and smtp-sink as
the next hop: relayed unchanged, discarded, deferred, hook errors, header edits
and recipient changes as the next hop sees them, the summary line and the
incident at quorad."""

import os
import re
import smtplib
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import base_config, start_ready  # noqa: E402
from smtp_server_test import free_port  # noqa: E402

from aiosmtpd.controller import Controller  # noqa: E402


class Sink:
    """aiosmtpd on loopback as the next hop: every transaction's envelope and
    exact bytes (line ends as sent, dot-stuffing removed)."""

    class Handler:
        def __init__(self):
            self.received = []

        async def handle_DATA(self, server, session, envelope):
            self.received.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content))
            return "250 OK"

    def __init__(self):
        self.handler = self.Handler()
        self.port = free_port()
        self.controller = Controller(self.handler, hostname="127.0.0.1", port=self.port)
        self.controller.start()

    def transactions(self):
        return list(self.handler.received)

    def close(self):
        self.controller.stop()

# One hook for the whole run: the Subject of each message picks the behaviour.
HOOK = r'''
local zarnex = require "zarnex"
function smtp_hook(ctx)
  local m = ctx.message
  local subject = m.subject or ""
  if subject == "discard me" then return { action = "discard" } end
  if subject == "defer me" then return { action = "tempfail", incident = "deferred by test" } end
  if subject == "raise" then error("hook raised") end
  if subject == "wrong value" then return 42 end
  if subject == "edit headers" then
    return { action = "accept", modifications = {
      added_fields = { { name = "X-Kestrad-Test", value = "added" } },
      changed_fields = { { index = 1, name = "Subject", value = "edited" } },
      inserted_fields = { { index = 1, name = "X-Top", value = "first" } } } }
  end
  if subject == "recipients" then
    return { action = "accept", added_recipients = { "added@example.org" },
             deleted_recipients = { "gone@example.org" } }
  end
  zarnex.info("accepting " .. subject)
  return { action = "accept" }
end
'''


def lua_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


class SmtpHook(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sink = Sink()
        cls.port = free_port()
        config = base_config(
            'hostname: "kestrad.test"\n'
            'smtp_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
            'smtp_sender_relay { ip { address: "127.0.0.1" port: %d } }\n'
            'smtp_retry_interval: 600000\n'
            'smtp_require_tls: NEVER\n'
            'smtp_hook { buffer: %s }\n' % (cls.port, cls.sink.port, lua_string(HOOK)))
        cls.daemon = start_ready(config, peers=[cls.sink])

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        cls.sink.close()

    def swaks(self, subject, to=("to@example.org",), body="hello"):
        start = len(self.daemon.lines)
        out = subprocess.run(["swaks", "--server", "127.0.0.1:%d" % self.port, "--from", "from@example.org",
                              "--to", ",".join(to), "--header", "Subject: " + subject, "--body", body,
                              "--suppress-data"], capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return start

    def relayed(self, marker, timeout=10):
        """The relayed transactions (sender, recipients, bytes) whose bytes hold marker."""
        deadline = time.monotonic() + timeout
        while True:
            got = [t for t in self.sink.transactions() if marker.encode() in t[2]]
            if got or time.monotonic() > deadline:
                return got
            time.sleep(0.05)

    def test_accept_relays_unchanged(self):
        start = self.swaks("plain accept", body="unchanged body")
        got = self.relayed("Subject: plain accept")
        self.assertEqual(len(got), 1, self.daemon.output()[-3000:])
        sender, recipients, data = got[0]
        self.assertEqual(sender, "from@example.org")
        self.assertEqual(recipients, ["to@example.org"])
        # swaks ends its body with empty lines of its own; they travel unchanged too.
        self.assertRegex(data, rb"(?s)\r\nSubject: plain accept\r\n.*\r\n\r\nunchanged body(\r\n)+$")
        self.assertNotIn(b"X-Kestrad-Test", data)
        self.daemon.wait_for(re.compile(r"SMTP client [a-z0-9-]{20}: Lua: accepting plain accept"), start)
        self.daemon.wait_for(re.compile(r"SMTP client [a-z0-9-]{20}: ACCEPT message ID <[^>]+> "
                                        r"from from@example.org to to@example.org; scanned 0/1 part$"), start)

    def test_message_without_header_fields_reaches_the_hook(self):
        start = len(self.daemon.lines)
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as client:
            client.sendmail("from@example.org", ["to@example.org"], b"no field here\r\nheadless body\r\n")
        got = self.relayed("headless body")
        self.assertEqual(len(got), 1, self.daemon.output()[-3000:])
        self.assertTrue(got[0][2].endswith(b"no field here\r\nheadless body\r\n"), got[0][2])
        self.daemon.wait_for(re.compile(r"SMTP client [a-z0-9-]{20}: Lua: accepting $"), start)

    def test_discard_and_tempfail(self):
        first = None
        for subject, verdict in (("discard me", "DISCARD"), ("defer me", "TEMPFAIL")):
            start = self.swaks(subject)
            self.daemon.wait_for(re.compile(r"SMTP client [a-z0-9-]{20}: %s message ID " % verdict), start)
            # The incident goes to quorad, with the action of the verdict.
            self.daemon.wait_for(re.compile(r"quorad: incident origin: APP_KESTRAD .* mail_from: \"from@example.org\" "
                                            r".* action: %s" % ("DISCARDED" if verdict == "DISCARD" else "REJECTED")),
                                 start)
            first = start if first is None else first
        self.daemon.wait_for(re.compile(r"quorad: stat .*smtp\[[^\]]*out\.rejected\.other=\d"), first)
        time.sleep(0.5)
        self.assertEqual(self.relayed("discard me", timeout=0.1), [])
        self.assertEqual(self.relayed("defer me", timeout=0.1), [])

    def test_hook_errors_defer(self):
        first = None
        for subject, line in (("raise", "Error while executing smtp hook for message ID"),
                              ("wrong value", "Invalid value returned from smtp hook  for message ID")):
            start = self.swaks(subject)
            self.daemon.wait_for(re.compile(r"SMTP client [a-z0-9-]{20}: " + re.escape(line)), start)
            first = start if first is None else first
        # The runs are counted in the statistics quorad receives.
        self.daemon.wait_for(re.compile(r"quorad: stat .*smtp\[[^\]]*out\.errors=\d"), first)
        time.sleep(0.5)
        self.assertEqual(self.relayed("Subject: raise", timeout=0.1), [])
        self.assertEqual(self.relayed("Subject: wrong value", timeout=0.1), [])

    def test_header_edits_reach_the_next_hop(self):
        self.swaks("edit headers", body="edited body")
        got = self.relayed("X-Kestrad-Test: added")
        self.assertEqual(len(got), 1, self.daemon.output()[-3000:])
        head, _, body = got[0][2].partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        self.assertEqual(lines[0], b"X-Top: first", head)
        self.assertIn(b"Subject: edited", lines)
        self.assertNotIn(b"Subject: edit headers", lines)
        self.assertEqual(lines[-1], b"X-Kestrad-Test: added")
        self.assertRegex(body, rb"^edited body(\r\n)+$")

    def test_recipient_changes_reach_the_next_hop(self):
        self.swaks("recipients", to=("kept@example.org", "gone@example.org"))
        got = self.relayed("Subject: recipients")
        self.assertEqual(len(got), 1, self.daemon.output()[-3000:])
        self.assertEqual(got[0][1], ["kept@example.org", "added@example.org"])


class WithoutMailQueue(unittest.TestCase):
    """No mail queue service: every message is answered 471, and its record
    (summary line, statistics) says so instead of what the hook decided."""

    def test_failed_save_is_recorded_as_told(self):
        port = free_port()
        config = base_config(
            'hostname: "kestrad.test"\n'
            'smtp_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
            'smtp_sender_relay { ip { address: "127.0.0.1" port: 9 } }\n'
            'smtp_retry_interval: 600000\n'
            'smtp_require_tls: NEVER\n'
            'smtp_hook { buffer: %s }\n' % (port, lua_string('function smtp_hook(ctx) return { action = "accept" } end')))
        daemon = start_ready(config, args=())
        self.addCleanup(daemon.close)
        start = len(daemon.lines)
        with smtplib.SMTP("127.0.0.1", port, timeout=30) as s:
            with self.assertRaises(smtplib.SMTPDataError) as refused:
                s.sendmail("unsaved@example.org", ["to@example.org"], b"Subject: unsaved\r\n\r\nbody\r\n")
        self.assertEqual(refused.exception.smtp_code, 471)
        daemon.wait_for(re.compile(r"SMTP client [a-z0-9-]{20}: TEMPFAIL message from unsaved@example.org "
                                   r"to to@example.org; scanned 0/1 part error=save: "), start, timeout=20)
        daemon.wait_for(re.compile(r"quorad: stat .*smtp\[[^\]]*out\.errors=1"), start, timeout=30)
        self.assertIsNone(daemon.find(": ACCEPT message from unsaved@example.org", start), daemon.output())


if __name__ == "__main__":
    unittest.main()
