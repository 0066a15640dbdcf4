"""The milter entrance of the real daemon under the quorad stand-in, driven
by miltertest: the listener, negotiation, the connect and greeting stages,
a message that the hook below answers TEMPFAIL at end of body, the packet
log, the verdict line and the client count in the statistics."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import KestradRun, base_config  # noqa: E402
from milter_server import free_port  # noqa: E402

MILTERTEST = "/usr/bin/miltertest"

SCRIPT = r"""
conn = mt.connect("inet:" .. port .. "@127.0.0.1", 20, 0.1)
if conn == nil then error "connect failed" end
assert(mt.negotiate(conn, 6, nil, nil) == nil)
if not mt.test_action(conn, SMFIF_CHGBODY) then error "CHGBODY not taken" end
if mt.test_action(conn, SMFIF_QUARANTINE) then error "QUARANTINE taken" end
mt.macro(conn, SMFIC_CONNECT, "j", "mta.test", "v", "Postfix 3.7.11")
assert(mt.conninfo(conn, "client.test", "192.0.2.5") == nil)
if mt.getreply(conn) ~= SMFIR_CONTINUE then error "conninfo reply" end
assert(mt.helo(conn, "client.test") == nil)
if mt.getreply(conn) ~= SMFIR_CONTINUE then error "helo reply" end
assert(mt.unknown(conn, "XFOO") == nil)
if mt.getreply(conn) ~= SMFIR_CONTINUE then error "unknown reply" end
-- The message's stages until the first answer that is not continue.
local stages = {
  function() return mt.mailfrom(conn, "<a@test>") end,
  function() return mt.rcptto(conn, "<b@test>") end,
  function() return mt.data(conn) end,
  function() return mt.header(conn, "Subject", "hi") end,
  function() return mt.eoh(conn) end,
  function() return mt.bodystring(conn, "body\r\n") end,
  function() return mt.eom(conn) end,
}
local reply = SMFIR_CONTINUE
for _, stage in ipairs(stages) do
  assert(stage() == nil)
  reply = mt.getreply(conn)
  if reply ~= SMFIR_CONTINUE then break end
end
if reply ~= SMFIR_TEMPFAIL then error("message answered " .. tostring(reply) .. ", want TEMPFAIL") end
mt.echo("connected, holding")
mt.sleep(1.5)
mt.disconnect(conn)
"""


class MilterDaemonTest(unittest.TestCase):
    def test_milter_session_of_the_daemon(self):
        port = free_port()
        extra = ('milter_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
                 'milter_debug_ipc: true\n'
                 'milter_hook { buffer: "function milter_hook(ctx) return { action = \\"tempfail\\" } end" }\n'
                 % port)
        with KestradRun(base_config(extra)) as run:
            run.wait_for(": Ready for service")
            run.wait_for("Milter: Listening at 127.0.0.1:%d" % port)
            with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
                f.write(SCRIPT)
                path = f.name
            try:
                r = subprocess.run([MILTERTEST, "-D", "port=%d" % port, "-s", path],
                                   capture_output=True, text=True, timeout=60)
            finally:
                os.unlink(path)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr + "\n".join(run.lines))
            accepted = run.wait_for(re.compile(r"Milter client [0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}: "
                                               r"Accepted \(TCP 127\.0\.0\.1:\d+\)"))
            run.wait_for("<-- SMFIC_OPTNEG version=6 actions=31 protocol=0", start=accepted)
            run.wait_for("--> SMFIC_UNKNOWN command=XFOO", start=accepted)
            run.wait_for("<-- SMFIR_TEMPFAIL", start=accepted)
            # The hook decided: its verdict line, after the whole message.
            run.wait_for(re.compile(r"Milter client [0-9a-f-]{14}: TEMPFAIL message"), start=accepted)
            eob = run.wait_for("--> SMFIC_BODYEOB", start=accepted)
            run.wait_for("<-- SMFIR_TEMPFAIL", start=eob)
            run.wait_for("client quit; closing connection", start=accepted)
            # The connection was counted while it lasted, and the run as a request.
            run.wait_for(re.compile(r"quorad: stat .*clients=1"), start=accepted)
            run.wait_for(re.compile(r"quorad: stat milter\[.*in=1"), start=accepted)
            run.wait_for(re.compile(r"quorad: stat .*clients=0"), start=accepted)
            run.signal(signal.SIGTERM)
            self.assertEqual(run.wait_exit(), 107)


if __name__ == "__main__":
    unittest.main()
