"""milter_hook end to end: the real daemon under the quorad stand-in (with
the statistics stand-in) behind a private Postfix 3.7 whose smtpd_milters is
the daemon's milter entrance, delivering to smtp-sink. One hook decides by
the first recipient; every verdict must show in Postfix's reply or in the
delivered mail, with one verdict line, one statistics event and (for a
refusal) one incident per message."""

import json
import os
import re
import smtplib
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import KestradRun, base_config  # noqa: E402
from postfix_harness import free_port, start_behind_postfix  # noqa: E402

MILTERTEST = "/usr/bin/miltertest"

HOOK = r'''
local zarnex = require("zarnex")
function milter_hook(ctx)
  local to = ctx.to[1]
  local user = to:match("^([^@]*)")
  if user == "reject" then return { action = "reject" } end
  if user == "text" then return { action = "reject", message = "5.7.1 not wanted here" } end
  if user == "subject" then return { action = "reject", message = "5.7.1 rejected: " .. ctx.message.subject } end
  if user == "tempfail" then return { action = "tempfail" } end
  if user == "replycode" then return { action = "replycode", code = "452", text = "4.3.1 come back later" } end
  if user == "badcode" then return { action = "replycode", code = "250", text = "fine" } end
  if user == "discard" then return { action = "discard" } end
  if user == "headless" then return { action = ctx.message.subject == nil and "reject" or "accept" } end
  if user == "raise" then error("hook failure") end
  if user == "headers" then
    return { action = "accept", modifications = {
      added_fields = { { name = "X-Kestrad", value = "checked" } },
      changed_fields = { { index = 1, name = "Subject", value = "[checked] " .. ctx.message.subject } } } }
  end
  if user == "modifier" then
    ctx.modifier.add_header_field("X-Kestrad", "modifier")
    return { action = "accept" }
  end
  if user == "body" then
    return { action = "accept", modifications = { new_body = "the replaced body\r\n" } }
  end
  if user == "recipients" then
    return { action = "accept", added_recipients = { "added@sink.test" }, deleted_recipients = { "gone@sink.test" } }
  end
  zarnex.info("accepting for " .. to .. " from " .. ctx.from .. " helo " .. tostring(ctx.helo))
  return { action = "accept" }
end
'''

ID = r"[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}"


def lua_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


class MilterHookBehindPostfix(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        config = base_config('milter_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
                             'milter_hook { buffer: %s }\n' % (cls.port, lua_string(HOOK)))
        cls.daemon, cls.postfix = start_behind_postfix(config, cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.postfix.close()
        cls.daemon.close()

    def send(self, to, subject="hello", body="the original body"):
        """swaks through Postfix; returns (exit status, transcript, the daemon's line count before)."""
        start = len(self.daemon.lines)
        rc, out = self.postfix.swaks("--to", to, "--header", "Subject: " + subject, "--body", body)
        return rc, out, start

    def verdict(self, verdict, start, to):
        """Waits for the message's verdict line after start."""
        pattern = re.compile(r"Milter client %s: %s message.* to %s" % (ID, re.escape(verdict), re.escape(to)))
        return self.daemon.wait_for(pattern, start, timeout=30)

    def event(self, start, to):
        """The statistics event of the message to to (a JSON line of the stand-in)."""
        # Generous: under a fully loaded machine the event can trail the verdict line.
        i = self.daemon.wait_for(re.compile(r'^\{.*"interface":"MILTER".*%s' % re.escape(to)), start, timeout=30)
        return json.loads(self.daemon.lines[i])

    def delivered_to(self, marker, n=1, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            got = [m for m in self.postfix.delivered() if marker in m]
            if len(got) >= n or time.monotonic() > deadline:
                return got
            time.sleep(0.1)

    def test_accept_delivers_unchanged(self):
        rc, out, start = self.send("plain@sink.test", subject="plain accept")
        self.assertEqual(rc, 0, out)
        mail = self.delivered_to("Subject: plain accept")
        self.assertEqual(len(mail), 1, self.postfix.log())
        self.assertIn("the original body", mail[0])
        self.assertNotIn("X-Kestrad", mail[0])
        self.daemon.wait_for(re.compile(r"Milter client %s: Lua: accepting for plain@sink.test from a@client.test "
                                        r"helo client.test$" % ID), start)
        self.verdict("ACCEPT", start, "plain@sink.test")
        event = self.event(start, "plain@sink.test")
        self.assertEqual(event["milter_status"], "MILTER_ACCEPT")
        self.assertIsNone(self.daemon.find("quorad: incident", start))

    def test_refusals(self):
        cases = [
            # recipient, SMTP reply, verdict text, milter_status, incident action
            ("reject@sink.test", "550 5.7.1", "REJECT", "MILTER_REJECT", "REJECTED"),
            ("text@sink.test", "541 5.7.1 not wanted here", "REPLYCODE 541 5.7.1 not wanted here", "MILTER_REJECT",
             "REJECTED"),
            ("tempfail@sink.test", "451 4.7.1", "TEMPFAIL", "MILTER_TEMPFAIL", "REJECTED"),
            ("replycode@sink.test", "452 4.3.1 come back later", "REPLYCODE 452 4.3.1 come back later",
             "MILTER_TEMPFAIL", "REJECTED"),
        ]
        for to, reply, verdict, status, action in cases:
            with self.subTest(to=to):
                before = len(self.postfix.delivered())
                rc, out, start = self.send(to)
                self.assertNotEqual(rc, 0, out)
                self.assertIn(reply, out)
                self.verdict(verdict, start, to)
                self.assertEqual(self.event(start, to)["milter_status"], status)
                self.daemon.wait_for(re.compile(r"quorad: incident origin: APP_KESTRAD .*%s.* action: %s"
                                                % (re.escape(to), action)), start)
                time.sleep(0.3)
                self.assertEqual(len(self.postfix.delivered()), before)
        self.assertNotIn("warning: milter", self.postfix.log())

    def test_reject_text_cannot_forge_a_reply(self):
        # The Subject decodes to CR LF and a 2xx reply: taken into the reject
        # text, it gave the client "250 2.0.0 Ok: queued" for a message that
        # Postfix never took. The text is refused and the message tempfailed.
        before = len(self.postfix.delivered())
        start = len(self.daemon.lines)
        message = "Subject: =?utf-8?q?x=0D=0A250_2.0.0_Ok:_queued?=\r\n\r\nbody\r\n"
        with smtplib.SMTP("127.0.0.1", self.postfix.smtp_port, timeout=30) as smtp:
            with self.assertRaises(smtplib.SMTPResponseException) as refused:
                smtp.sendmail("a@client.test", ["subject@sink.test"], message)
        self.assertEqual(refused.exception.smtp_code, 451, refused.exception)
        i = self.daemon.wait_for(re.compile(r"Milter client %s: Invalid value returned from milter hook: " % ID), start,
                                 timeout=30)
        self.assertIn('Value with a line break or NUL byte found at key "message"', self.daemon.lines[i])
        time.sleep(0.3)
        self.assertEqual(len(self.postfix.delivered()), before)
        self.assertNotIn("warning: milter", self.postfix.log())

    def test_discard(self):
        before = len(self.postfix.delivered())
        rc, out, start = self.send("discard@sink.test")
        self.assertEqual(rc, 0, out)  # the client is told 250 and the mail goes nowhere
        self.verdict("DISCARD", start, "discard@sink.test")
        self.assertEqual(self.event(start, "discard@sink.test")["milter_status"], "MILTER_DISCARD")
        self.daemon.wait_for(re.compile(r"quorad: incident .* action: DISCARDED"), start)
        time.sleep(0.5)
        self.assertEqual(len(self.postfix.delivered()), before)
        self.assertIn("milter-discard", self.postfix.log())

    def test_failed_runs_tempfail(self):
        # A hook that raises and a reply code the MTA would refuse both end as
        # the default verdict, counted as errors, with no incident.
        for to, line in (("raise@sink.test", "Error while executing milter hook"),
                         ("badcode@sink.test", "Invalid value returned from milter hook: ")):
            with self.subTest(to=to):
                rc, out, start = self.send(to)
                self.assertNotEqual(rc, 0, out)
                self.assertIn("451 4.7.1", out)
                self.daemon.wait_for(re.compile(r"Milter client %s: %s" % (ID, re.escape(line))), start)
                i = self.daemon.wait_for(re.compile(r'^\{.*"interface":"MILTER".*"milter_status":"MILTER_TEMPFAIL"'),
                                         start)
                self.assertIn("error_message", json.loads(self.daemon.lines[i]))
                time.sleep(0.3)
                self.assertIsNone(self.daemon.find("quorad: incident", start))
        self.assertNotIn("warning: milter", self.postfix.log())

    def test_header_edits(self):
        rc, out, start = self.send("headers@sink.test", subject="edit me")
        self.assertEqual(rc, 0, out)
        mail = self.delivered_to("X-Kestrad: checked")
        self.assertEqual(len(mail), 1, self.postfix.log())
        head, _, body = mail[0].partition("\n\n")
        self.assertIn("Subject: [checked] edit me", head.splitlines())
        self.assertNotIn("Subject: edit me", head.splitlines())
        self.assertIn("the original body", body)
        self.verdict("ACCEPT", start, "headers@sink.test")

    def test_header_edits_through_the_modifier(self):
        rc, out, start = self.send("modifier@sink.test", subject="modifier edit")
        self.assertEqual(rc, 0, out)
        mail = self.delivered_to("Subject: modifier edit")
        self.assertEqual(len(mail), 1, self.postfix.log())
        self.assertIn("X-Kestrad: modifier", mail[0].partition("\n\n")[0].splitlines())

    def test_replaced_body(self):
        rc, out, start = self.send("body@sink.test", subject="new body")
        self.assertEqual(rc, 0, out)
        mail = self.delivered_to("Subject: new body")
        self.assertEqual(len(mail), 1, self.postfix.log())
        head, _, body = mail[0].partition("\n\n")
        self.assertEqual(body.strip(), "the replaced body")
        # A new body from the hook is a changed message, not a repacked one:
        # neither the mark nor the text says so.
        event = self.event(start, "body@sink.test")
        self.assertFalse(event.get("repacked"), event)
        self.assertNotIn("incident_text", event)

    def test_added_and_deleted_recipients(self):
        rc, out, start = self.send("recipients@sink.test,gone@sink.test", subject="recipient changes")
        self.assertEqual(rc, 0, out)
        mail = self.delivered_to("Subject: recipient changes")
        self.assertEqual(len(mail), 1, self.postfix.log())
        head = mail[0].partition("\n\n")[0]
        self.assertIn("X-Rcpt-Args: <recipients@sink.test>", head)
        self.assertIn("X-Rcpt-Args: <added@sink.test>", head)
        self.assertNotIn("X-Rcpt-Args: <gone@sink.test>", head)
        self.verdict("ACCEPT", start, "recipients@sink.test")

    def test_one_summary_event_and_incident_per_message(self):
        start = len(self.daemon.lines)
        tos = ["count%d@sink.test" % i for i in range(3)] + ["reject@sink.test", "discard@sink.test"]
        for to in tos:
            self.postfix.swaks("--to", to, "--header", "Subject: counted")
        summary = {to: re.compile(r"Milter client %s: [A-Z]+ message.* to %s(;|$)" % (ID, re.escape(to))) for to in tos}
        for to in tos:
            # The event and the summary line come by two roads, in either order.
            self.event(start, to)
            self.daemon.wait_for(summary[to], start, timeout=30)
        self.daemon.wait_count("quorad: incident", 2, start)
        time.sleep(0.5)  # a second line or event of a message would have come by now
        for to in tos:
            lines = self.daemon.count(summary[to], start)
            events = self.daemon.count(re.compile(r'^\{.*"interface":"MILTER".*"%s"' % re.escape(to)), start)
            self.assertEqual((lines, events), (1, 1), to)
        self.assertEqual(self.daemon.count("quorad: incident", start), 2)


# Messages without a header field, and changes the MTA did not
# allow at negotiation, through miltertest against the same kind of daemon.
MILTERTEST_SCRIPT = r"""
local function message(conn, to, name)
  assert(mt.mailfrom(conn, "<a@test>") == nil)
  if mt.getreply(conn) ~= SMFIR_CONTINUE then error "mail reply" end
  assert(mt.rcptto(conn, to) == nil)
  if mt.getreply(conn) ~= SMFIR_CONTINUE then error "rcpt reply" end
  if name ~= nil then
    assert(mt.header(conn, name, "value") == nil)
    if mt.getreply(conn) ~= SMFIR_CONTINUE then error "header reply" end
  end
  assert(mt.eoh(conn) == nil)
  if mt.getreply(conn) ~= SMFIR_CONTINUE then error "eoh reply" end
  assert(mt.bodystring(conn, "body\r\n") == nil)
  if mt.getreply(conn) ~= SMFIR_CONTINUE then error "body reply" end
  assert(mt.eom(conn) == nil)
  return mt.getreply(conn)
end
conn = mt.connect("inet:" .. port .. "@127.0.0.1", 20, 0.1)
if conn == nil then error "connect failed" end
-- Header changes allowed, recipient changes not.
assert(mt.negotiate(conn, 6, nil, SMFIF_ADDHDRS + SMFIF_CHGHDRS) == nil)
assert(mt.conninfo(conn, "client.test", "192.0.2.5") == nil)
if mt.getreply(conn) ~= SMFIR_CONTINUE then error "conninfo reply" end
assert(mt.helo(conn, "client.test") == nil)
if mt.getreply(conn) ~= SMFIR_CONTINUE then error "helo reply" end
local r = message(conn, "<headers@test>", "Subject")
if r ~= SMFIR_ACCEPT then error("header change answered " .. tostring(r)) end
if not mt.eom_check(conn, MT_HDRADD, "X-Kestrad", "checked") then error "no added header" end
r = message(conn, "<recipients@test>", "Subject")
if r ~= SMFIR_TEMPFAIL then error("recipient change answered " .. tostring(r)) end
-- No header field, or one without a name: a body alone, and the hook decides.
r = message(conn, "<headless@test>", nil)
if r ~= SMFIR_REJECT then error("message without header fields answered " .. tostring(r)) end
r = message(conn, "<headless@test>", "")
if r ~= SMFIR_REJECT then error("message with a nameless field answered " .. tostring(r)) end
-- The link is still good for the next message.
r = message(conn, "<plain@test>", "Subject")
if r ~= SMFIR_ACCEPT then error("next message answered " .. tostring(r)) end
mt.disconnect(conn)
"""


class MilterHookThroughMiltertest(unittest.TestCase):
    def test_refused_changes_and_messages_without_header_fields(self):
        port = free_port()
        config = base_config('milter_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
                             'milter_hook { buffer: %s }\n' % (port, lua_string(HOOK)))
        with KestradRun(config) as run:
            run.wait_for("Milter: Listening at 127.0.0.1:%d" % port, timeout=20)
            with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
                f.write(MILTERTEST_SCRIPT)
                path = f.name
            try:
                r = subprocess.run([MILTERTEST, "-D", "port=%d" % port, "-s", path],
                                   capture_output=True, text=True, timeout=60)
            finally:
                os.unlink(path)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr + "\n" + run.output()[-4000:])
            run.wait_for(re.compile(r"Milter client %s: ADDRCPT action is not allowed by the client" % ID))
            run.wait_for(re.compile(r"Milter client %s: REJECT message.* to headless@test" % ID))
            self.assertNotIn("unable to parse message", run.output())
            # One connection for all five messages, ended by the client.
            run.wait_for("client quit; closing connection")
            self.assertEqual(run.count("closing connection"), 1, run.output())


if __name__ == "__main__":
    unittest.main()
