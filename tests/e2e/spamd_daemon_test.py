"""The spamd entrance of the real daemon under the quorad stand-in: spamc
(SPAMC/1.5) with every command it has, byte-exact replies to a raw client
for each protocol version and for zlib bodies, the error replies for a hook
that raises or returns a malformed table, refused requests, and a client that
leaves mid-request."""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import KestradRun, base_config  # noqa: E402
from milter_server import free_port  # noqa: E402
from spamd_rspamd_clients import exchange, spamd_request as request  # noqa: E402

SPAMC = "/usr/bin/spamc"

HOOK = r'''
function spamd_report_hook(ctx)
  local s = ctx.message.subject or ""
  if s:find("fail") then error("hook failed on purpose") end
  if s:find("malformed") then return { score = 5.5, threshold = 5, report = "x" } end
  if s:find("spam") then return { score = 7, threshold = 5, report = "spam report for " .. s .. "\n" } end
  return { score = 1, threshold = 5, report = "clean report\n" }
end
'''

SPAM = b"Subject: buy spam now\r\nFrom: a@b\r\n\r\nbody line\r\n"
HAM = b"Subject: hello\r\nFrom: a@b\r\n\r\nbody line\r\n"


class SpamdDaemonTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        extra = ('spamd_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n' % cls.port +
                 'spamd_report_hook { buffer: %s }\n' % json.dumps(HOOK))
        cls.run_ = KestradRun(base_config(extra))
        os.makedirs(os.path.join(cls.run_.dir, "spool"), exist_ok=True)
        cls.run_.wait_for(": Ready for service")
        cls.run_.wait_for("Spamd: Listening at 127.0.0.1:%d" % cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.run_.signal(signal.SIGTERM)
        cls.run_.wait_exit()
        cls.run_.close()

    def spamc(self, args, message):
        r = subprocess.run([SPAMC, "-d", "127.0.0.1", "-p", str(self.port), "-x"] + args, input=message,
                           capture_output=True, timeout=30)
        return r.returncode, r.stdout

    def test_spamc_commands(self):
        cases = [
            ("check spam", ["-c"], SPAM, 1, b"7.0/5.0\n"),
            ("check ham", ["-c"], HAM, 0, b"1.0/5.0\n"),
            ("process hands the message back", [], SPAM, 0, SPAM),
            ("report", ["-R"], SPAM, 1, b"7.0/5.0\nspam report for buy spam now\n"),
            ("report if spam, ham", ["-r"], HAM, 0, b""),
            ("report if spam, spam", ["-r"], SPAM, 1, b"spam report for buy spam now\n"),
            ("symbols", ["-y"], SPAM, 1, b"ZARNEX_SYMBOL"),
            ("headers", ["--headers"], SPAM, 0, SPAM),
        ]
        for name, args, message, code, want in cases:
            with self.subTest(name):
                got_code, got = self.spamc(args, message)
                self.assertEqual(got, want, name)
                # Without -E, spamc exits 0 for every answered message except -c (1 for spam).
                if args == ["-c"]:
                    self.assertEqual(got_code, code, name)
                else:
                    self.assertEqual(got_code, 0, name)

    def test_spamc_ping_and_tell(self):
        code, out = self.spamc(["-K"], b"")
        self.assertEqual((code, out), (0, b"SPAMD/1.1 0\n"))
        start = len(self.run_.lines)
        code, _ = self.spamc(["-L", "spam"], SPAM)
        self.assertNotEqual(code, 0)  # nothing learns here: EX_UNAVAILABLE
        self.run_.wait_for(re.compile(r"Spamd client [0-9a-f-]{14}: TELL"), start=start)

    def test_replies_byte_for_byte(self):
        cases = [
            ("check any version", request(b"CHECK", SPAM, "1.0"), b"SPAMD/1.1 0 EX_OK\r\nSpam: True ; 7 / 5\r\n\r\n"),
            ("report 1.5", request(b"REPORT", HAM),
             b"SPAMD/1.1 0 EX_OK\r\nContent-length: 13\r\nSpam: False ; 1 / 5\r\n\r\nclean report\n"),
            ("report 1.2", request(b"REPORT", HAM, "1.2"),
             b"SPAMD/1.1 0 EX_OK\r\nSpam: False ; 1 / 5\r\n\r\nclean report\n"),
            ("report if spam says No", request(b"REPORT_IFSPAM", HAM),
             b"SPAMD/1.1 0 EX_OK\r\nContent-length: 0\r\nSpam: No ; 1 / 5\r\n\r\n"),
            ("symbols 1.2", request(b"SYMBOLS", SPAM, "1.2"),
             b"SPAMD/1.1 0 EX_OK\r\nSpam: True ; 7 / 5\r\n\r\nZARNEX_SYMBOL\r\n"),
            ("process 1.5", request(b"PROCESS", HAM),
             b"SPAMD/1.1 0 EX_OK\r\nContent-length: %d\r\nSpam: False ; 0 / 1\r\n\r\n" % len(HAM) + HAM),
            ("process 1.2", request(b"PROCESS", HAM, "1.2"),
             b"SPAMD/1.1 0 EX_OK\r\nContent-length: %d\r\n\r\n" % len(HAM) + HAM),
            ("process 1.1", request(b"PROCESS", HAM, "1.1"), b"SPAMD/1.0 0 EX_OK\r\n" + HAM),
            ("headers with CR LF", request(b"HEADERS", HAM),
             b"SPAMD/1.1 0 EX_OK\r\nContent-length: 29\r\nSpam: False ; 0 / 1\r\n\r\n" + HAM[:29]),
            ("headers with bare LF end at the blank line", request(b"HEADERS", b"Subject: x\n\nbody\n"),
             b"SPAMD/1.1 0 EX_OK\r\nContent-length: 12\r\nSpam: False ; 0 / 1\r\n\r\nSubject: x\n\n"),
            ("headers of a message that starts with a blank line",
             request(b"HEADERS", b"\r\nSubject: not a field\r\n\r\nbody\r\n"),
             b"SPAMD/1.1 0 EX_OK\r\nContent-length: 2\r\nSpam: False ; 0 / 1\r\n\r\n\r\n"),
            ("headers of a message without header fields: none, however its body goes on",
             request(b"HEADERS", b"first line\r\nsecond line\r\n\r\nthird paragraph\r\n"),
             b"SPAMD/1.1 0 EX_OK\r\nContent-length: 0\r\nSpam: False ; 0 / 1\r\n\r\n"),
            ("a message without header fields reaches the hook", request(b"CHECK", b"no field here\r\nbody\r\n"),
             b"SPAMD/1.1 0 EX_OK\r\nSpam: False ; 1 / 5\r\n\r\n"),
            ("ping", b"PING SPAMC/1.5\r\n\r\n", b"SPAMD/1.1 0 PONG\r\n"),
            ("header lines over 8 KiB are fine", b"PING SPAMC/1.5\r\nUser: " + b"u" * 9000 + b"\r\n\r\n",
             b"SPAMD/1.1 0 PONG\r\n"),
            ("tell", request(b"TELL", SPAM), b"SPAMD/1.1 69 EX_UNAVAILABLE\r\n"),
            ("skip", b"SKIP SPAMC/1.5\r\n\r\n", b""),
            ("zlib body", request(b"PROCESS", zlib.compress(HAM), extra=b"Compress: zlib\r\n"),
             b"SPAMD/1.1 0 EX_OK\r\nContent-length: %d\r\nSpam: False ; 0 / 1\r\n\r\n" % len(HAM) + HAM),
            ("hook raises", request(b"CHECK", b"Subject: fail\r\n\r\nx"), b"SPAMD/1.1 70 EX_SOFTWARE\r\n"),
            ("hook returns a float score", request(b"CHECK", b"Subject: malformed\r\n\r\nx"),
             b"SPAMD/1.1 70 EX_SOFTWARE\r\n"),
        ]
        for name, data, want in cases:
            with self.subTest(name):
                # The reply comes without the client ending its stream.
                self.assertEqual(exchange(self.port, data, shut=False), want, name)

    def test_bad_requests(self):
        dataerr = b"SPAMD/1.1 65 EX_DATAERR\r\n"
        packed = zlib.compress(SPAM)
        cases = [
            ("unknown command", b"FROB SPAMC/1.5\r\n\r\n", "invalid command: \"F\""),
            ("lower case", b"check SPAMC/1.5\r\n\r\n", "invalid command: \"c\""),
            ("negative length", b"CHECK SPAMC/1.5\r\nContent-length: -3\r\n\r\nabc", "message too long"),
            ("huge length", b"CHECK SPAMC/1.5\r\nContent-length: 99999999999\r\n\r\n",
             "invalid Content-length header: 99999999999"),
            ("long body", b"CHECK SPAMC/1.5\r\nContent-length: 2\r\n\r\nabc", "message too long"),
            ("short body", b"CHECK SPAMC/1.5\r\nContent-length: 20\r\n\r\nabc", "not enough data"),
            ("no length", b"CHECK SPAMC/1.5\r\n\r\n", "Content-length not found"),
            ("truncated zlib", b"CHECK SPAMC/1.5\r\nContent-length: 9\r\nCompress: zlib\r\n\r\n" + packed[:9],
             "Incomplete zlib stream"),
            ("header section over 64 KiB", b"CHECK SPAMC/1.5\r\nX-Long: " + b"a" * 70000 + b"\r\n\r\n",
             "header section too long"),
        ]
        for name, data, logged in cases:
            with self.subTest(name):
                start = len(self.run_.lines)
                self.assertEqual(exchange(self.port, data), dataerr, name)
                self.run_.wait_for("cannot parse request: " + logged, start=start)

    def test_client_leaving_mid_request_frees_its_session(self):
        start = len(self.run_.lines)
        s = socket.create_connection(("127.0.0.1", self.port))
        s.sendall(b"CHECK SPAMC/1.5\r\nContent-length: 1000\r\n\r\npartial")
        accepted = self.run_.wait_for("Accepted", start=start)
        self.run_.wait_for(re.compile(r"quorad: stat .*clients=1"), start=accepted)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()  # reset
        closed = self.run_.wait_for("closing connection", start=accepted)
        self.run_.wait_for(re.compile(r"quorad: stat .*clients=0"), start=closed)

    def test_statistics_and_incident(self):
        start = len(self.run_.lines)
        self.spamc(["-c"], SPAM)
        self.run_.wait_for(re.compile(r"Spamd client [0-9a-f-]{14}: SPAM \(7/5\) message"), start=start)
        self.run_.wait_for(re.compile(r"quorad: incident .*action: REJECTED"), start=start)
        self.run_.wait_for(re.compile(r"quorad: stat .*spamd\[.*rejected"), start=start)


if __name__ == "__main__":
    unittest.main()
