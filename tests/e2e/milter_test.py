"""Exact protocol checks of the milter session with miltertest (a scripted
MTA): negotiation, macros, every command, the modification replies seen by
mt.eom_check, the action flags the MTA allows, stage replies, abort."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from milter_server import MilterServer  # noqa: E402

MILTERTEST = "/usr/bin/miltertest"

# Connects, negotiates with what the script offers and walks to the given
# stage; `expect(call, reply)` fails the script on another reply.
PRELUDE = r"""
function expect(what, err, want)
  if err ~= nil then error(what .. " failed: " .. err) end
  local got = mt.getreply(conn)
  if got ~= want then error(what .. ": reply " .. tostring(got) .. ", want " .. tostring(want)) end
end
conn = mt.connect("inet:" .. port .. "@127.0.0.1")
if conn == nil then error "connect failed" end
"""

ENVELOPE = r"""
mt.macro(conn, SMFIC_CONNECT, "j", "mx.test", "v", "Postfix 3.7.11")
expect("conninfo", mt.conninfo(conn, "client.test", "192.0.2.5"), SMFIR_CONTINUE)
mt.macro(conn, SMFIC_HELO, "{tls_version}", "TLSv1.3")
expect("helo", mt.helo(conn, "client.test"), SMFIR_CONTINUE)
mt.macro(conn, SMFIC_MAIL, "i", "Q1")
expect("mail", mt.mailfrom(conn, "<a@test>", "SIZE=100"), SMFIR_CONTINUE)
expect("rcpt", mt.rcptto(conn, "<b@test>"), SMFIR_CONTINUE)
expect("rcpt", mt.rcptto(conn, "<c@test>"), SMFIR_CONTINUE)
"""

CONTENT = r"""
expect("data", mt.data(conn), SMFIR_CONTINUE)
expect("header", mt.header(conn, "From", "a@test"), SMFIR_CONTINUE)
expect("header", mt.header(conn, "Subject", "hello"), SMFIR_CONTINUE)
expect("eoh", mt.eoh(conn), SMFIR_CONTINUE)
expect("body", mt.bodystring(conn, "body line\r\n"), SMFIR_CONTINUE)
"""


class MilterProtocolTest(unittest.TestCase):
    def run_script(self, server, script):
        with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
            f.write(PRELUDE + script)
            path = f.name
        try:
            r = subprocess.run([MILTERTEST, "-D", "port=%d" % server.port, "-s", path],
                               capture_output=True, text=True, timeout=60)
        finally:
            os.unlink(path)
        self.assertEqual(r.returncode, 0, "miltertest: %s%s\nserver:\n%s" %
                         (r.stdout, r.stderr, "\n".join(server.lines)))

    def test_every_command_and_every_modification(self):
        mods = ["addheader:X-Checked:yes", "chgheader:1:Subject:[x] hello", "insheader:0:X-First:1",
                "addrcpt:<new@test>", "delrcpt:<b@test>", "replbody:new body\\n"]
        args = []
        for m in mods:
            args += ["--mod", m]
        with MilterServer(args) as server:
            self.run_script(server, r"""
assert(mt.negotiate(conn, 6, nil, nil) == nil)
if not mt.test_action(conn, SMFIF_ADDHDRS) then error "ADDHDRS not taken" end
if not mt.test_action(conn, SMFIF_CHGBODY) then error "CHGBODY not taken" end
if not mt.test_action(conn, SMFIF_CHGHDRS) then error "CHGHDRS not taken" end
if mt.test_action(conn, SMFIF_QUARANTINE) then error "QUARANTINE taken" end
""" + ENVELOPE + r"""
expect("unknown", mt.unknown(conn, "XFOO bar"), SMFIR_CONTINUE)
""" + CONTENT + r"""
expect("eom", mt.eom(conn), SMFIR_ACCEPT)
if not mt.eom_check(conn, MT_HDRADD, "X-Checked", "yes") then error "no added field" end
if not mt.eom_check(conn, MT_HDRCHANGE, "Subject", "[x] hello") then error "no changed field" end
if not mt.eom_check(conn, MT_HDRINSERT, "X-First", "1", 0) then error "no inserted field" end
if not mt.eom_check(conn, MT_RCPTADD, "<new@test>") then error "no added recipient" end
if not mt.eom_check(conn, MT_RCPTDELETE, "<b@test>") then error "no deleted recipient" end
if not mt.eom_check(conn, MT_BODYCHANGE, "new body\r\n") then error "no new body" end
mt.disconnect(conn)
""")
            server.wait_for("client quit; closing connection")
            calls = [l[len("driver: "):] for l in server.lines if l.startswith("driver: ")]
            self.assertEqual(calls, [
                "new driver",
                "macros C j=mx.test v=Postfix 3.7.11",
                "connect client.test 4 12345 192.0.2.5",
                "macros H {tls_version}=TLSv1.3",
                "helo client.test",
                "macros M i=Q1",
                "mail a@test SIZE=100",
                "recipients b@test,c@test",
                "headers From=a@test|Subject=hello",
                "body 11",
                "eob 0 total 11",
                "driver gone",
            ])
            server.wait_for("Milter client 1: <-- SMFIC_OPTNEG version=6 actions=31 protocol=0")
            server.wait_for("Milter client 1: --> SMFIC_UNKNOWN command=XFOO bar")

    def test_actions_the_mta_did_not_allow_tempfail(self):
        args = ["--mod", "addheader:X-A:1", "--mod", "addrcpt:<new@test>", "--mod", "chgheader:1:Subject:s"]
        with MilterServer(args) as server:
            self.run_script(server, r"""
-- miltertest 2.11 takes the steps third and the actions fourth, the
-- other way round from its manual.
assert(mt.negotiate(conn, 6, nil, SMFIF_ADDHDRS) == nil)
if mt.test_action(conn, SMFIF_ADDRCPT) then error "ADDRCPT taken though not offered" end
""" + ENVELOPE + CONTENT + r"""
expect("eom", mt.eom(conn), SMFIR_TEMPFAIL)
if not mt.eom_check(conn, MT_HDRADD, "X-A", "1") then error "allowed field not added" end
if mt.eom_check(conn, MT_RCPTADD, "<new@test>") then error "recipient added without the action" end
if mt.eom_check(conn, MT_HDRCHANGE) then error "field changed after the refusal" end
mt.disconnect(conn)
""")
            server.wait_for("log 3: Milter client 1: ADDRCPT action is not allowed by the client")

    def test_stage_replies_and_reply_codes(self):
        cases = [
            (["--answer", "mail=reject"], r"""
assert(mt.negotiate(conn, 6, nil, nil) == nil)
expect("conninfo", mt.conninfo(conn, "client.test", "192.0.2.5"), SMFIR_CONTINUE)
expect("mail", mt.mailfrom(conn, "<spam@test>"), SMFIR_REJECT)
-- the next message of the connection gets a new driver
expect("mail", mt.mailfrom(conn, "<spam@test>"), SMFIR_REJECT)
mt.disconnect(conn)
""", "driver: mail spam@test"),
            (["--answer", "headers=discard"], r"""
assert(mt.negotiate(conn, 6, nil, nil) == nil)
""" + ENVELOPE + r"""
expect("header", mt.header(conn, "Subject", "x"), SMFIR_CONTINUE)
expect("eoh", mt.eoh(conn), SMFIR_DISCARD)
mt.disconnect(conn)
""", "driver: headers Subject=x"),
            (["--answer", "eob=replycode:550:5.7.1 not wanted here"], r"""
assert(mt.negotiate(conn, 6, nil, nil) == nil)
""" + ENVELOPE + CONTENT + r"""
expect("eom", mt.eom(conn), SMFIR_REPLYCODE)
if not mt.eom_check(conn, MT_SMTPREPLY, "550", "5.7.1", "not wanted here") then error "reply text" end
mt.disconnect(conn)
""", "<-- SMFIR_REPLYCODE code=550 text=5.7.1 not wanted here"),
            (["--answer", "body=tempfail"], r"""
assert(mt.negotiate(conn, 6, nil, nil) == nil)
""" + ENVELOPE + r"""
expect("data", mt.data(conn), SMFIR_CONTINUE)
expect("eoh", mt.eoh(conn), SMFIR_CONTINUE)
expect("body", mt.bodystring(conn, "x"), SMFIR_TEMPFAIL)
mt.disconnect(conn)
""", "<-- SMFIR_TEMPFAIL"),
        ]
        for args, script, line in cases:
            with self.subTest(args=args), MilterServer(args) as server:
                self.run_script(server, script)
                server.wait_for(line)

    def test_abort_starts_over(self):
        with MilterServer() as server:
            self.run_script(server, r"""
assert(mt.negotiate(conn, 6, nil, nil) == nil)
""" + ENVELOPE + r"""
assert(mt.abort(conn) == nil)
expect("mail", mt.mailfrom(conn, "<second@test>"), SMFIR_CONTINUE)
expect("rcpt", mt.rcptto(conn, "<d@test>"), SMFIR_CONTINUE)
""" + CONTENT + r"""
expect("eom", mt.eom(conn), SMFIR_ACCEPT)
mt.disconnect(conn)
""")
            server.wait_for("driver: recipients d@test")
            server.wait_for("--> SMFIC_ABORT")
            # Connect facts replayed to the second message's driver.
            second = server.lines.index(next(l for l in server.lines if l == "driver: mail second@test"))
            self.assertIn("driver: connect client.test 4 12345 192.0.2.5", server.lines[second - 5:second])


if __name__ == "__main__":
    unittest.main()
