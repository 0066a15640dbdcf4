"""The two rspamd entrances of the real daemon under the quorad stand-in:
rspamc over HTTP (/checkv2 with envelope options, zstd, JSON output), Python
http.client with kept-alive and pipelined requests, byte-exact JSON answers
and error documents, refused bodies, and a client of the text protocol that
checks its replies byte for byte."""

import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import unittest

import zstd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import KestradRun, base_config  # noqa: E402
from milter_server import free_port  # noqa: E402
from spamd_rspamd_clients import exchange, legacy_request  # noqa: E402

RSPAMC = "/usr/bin/rspamc"

HOOK = r'''
function rspamd_hook(ctx)
  local s = ctx.message.subject or ""
  if s:find("fail") then error("hook failed on purpose") end
  if s:find("malformed") then return { score = 1, threshold = 10, symbols = { { name = "X" } } } end
  local syms = {
    { name = "FROM_" .. (ctx.from or "none"), score = 1.5, description = "sender",
      options = { ctx.helo or "nohelo", ctx.sender.ip and tostring(ctx.sender.ip) or "noip",
                  ctx.sender.hostname or "nohost" } },
    { name = "RCPT", score = -0.5, options = ctx.to and { ctx.to[1] } or nil },
  }
  if s:find("binary") then syms[1].name = "BAD\xff\xfeNAME" end
  if s:find("spam") then return { score = 12, threshold = 10, action = "reject", symbols = syms } end
  return { score = 2, threshold = 10, action = "no action", symbols = syms }
end
'''

SPAM = b"Subject: buy spam now\r\nFrom: a@b\r\n\r\nbody line\r\n"
HAM = b"Subject: hello\r\nFrom: a@b\r\n\r\nbody line\r\n"

HAM_DOC = (b'{"action":"no action","is_skipped":false,"is_spam":false,"required_score":10.0,"score":2.0,'
           b'"symbols":{"FROM_none":{"description":"sender","name":"FROM_none","options":["nohelo","noip",'
           b'"nohost"],"score":1.5},"RCPT":{"name":"RCPT","score":-0.5}}}')


def raw_exchange(port, data):
    return exchange(port, data, shut=False)


def http_request(target, body, headers=b""):
    return (b"POST %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: %d\r\n" % (target, len(body)) +
            headers + b"\r\n" + body)


def http_answer(status, body):
    reason = {200: b"OK", 400: b"Bad Request", 503: b"Service Unavailable"}[status]
    return (b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" %
            (status, reason, len(body)) + body)


def malformed(what):
    return b'{"error":"malformed request: %s","error_domain":"protocol-error"}' % what


class RspamdDaemonTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.http_port = free_port()
        cls.legacy_port = free_port()
        extra = ('rspamd_http_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n' % cls.http_port +
                 'rspamd_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n' % cls.legacy_port +
                 'rspamd_hook { buffer: %s }\n' % json.dumps(HOOK))
        cls.run_ = KestradRun(base_config(extra))
        os.makedirs(os.path.join(cls.run_.dir, "spool"), exist_ok=True)
        cls.run_.wait_for(": Ready for service")
        cls.run_.wait_for("Rspamd: Listening at 127.0.0.1:%d" % cls.http_port)
        cls.run_.wait_for("Rspamd legacy: Listening at 127.0.0.1:%d" % cls.legacy_port)

    @classmethod
    def tearDownClass(cls):
        cls.run_.signal(signal.SIGTERM)
        cls.run_.wait_exit()
        cls.run_.close()

    def rspamc(self, args, message):
        r = subprocess.run([RSPAMC, "-h", "127.0.0.1:%d" % self.http_port, "-t", "20"] + args, input=message,
                           capture_output=True, timeout=30)
        return r.returncode, r.stdout.decode()

    def test_rspamc_checks(self):
        envelope = ["-F", "<s@x.test>", "-r", "r1@y.test", "-r", "r2@y.test", "-i", "192.0.2.9",
                    "--helo", "mx.test", "--hostname", "host.test"]
        cases = [
            ("plain spam", [], SPAM, ["Action: reject", "Spam: true", "Score: 12.00 / 10.00",
                                       "Symbol: FROM_none (1.50)[nohelo, noip, nohost]", "Symbol: RCPT (-0.50)"]),
            ("envelope reaches the hook", envelope, HAM,
             ["Action: no action", "Spam: false", "Score: 2.00 / 10.00",
              "Symbol: FROM_s@x.test (1.50)[mx.test, 192.0.2.9, host.test]", "Symbol: RCPT (-0.50)[r1@y.test]"]),
            ("zstd body", ["-z"], SPAM, ["Action: reject", "Score: 12.00 / 10.00"]),
        ]
        for name, args, message, wants in cases:
            with self.subTest(name):
                code, out = self.rspamc(args, message)
                self.assertEqual(code, 0, out)
                for want in wants:
                    self.assertIn(want, out, name)
        code, out = self.rspamc(["-j"], HAM)
        doc = json.loads(out)
        self.assertEqual((doc["action"], doc["score"], doc["required_score"], doc["is_spam"]),
                         ("no action", 2.0, 10.0, False))
        self.assertEqual(sorted(doc["symbols"]), ["FROM_none", "RCPT"])

    def test_answers_byte_for_byte(self):
        invalid = b'{"error":"invalid command","error_domain":"protocol-error"}'
        cases = [
            ("checkv2", http_request(b"/checkv2", HAM), http_answer(200, HAM_DOC)),
            ("check with GET", http_request(b"/check", HAM).replace(b"POST", b"GET", 1), http_answer(200, HAM_DOC)),
            ("ping is no target", http_request(b"/ping", b""), http_answer(400, invalid)),
            ("query string", http_request(b"/checkv2?x=1", HAM), http_answer(400, invalid)),
            ("upper case", http_request(b"/CHECK", HAM), http_answer(400, invalid)),
            ("hook raises", http_request(b"/checkv2", b"Subject: fail\r\n\r\nx"),
             http_answer(503, b'{"error":"Error while executing rspamd hook: [string \\"rspamd_hook\\"]:4: '
                              b'hook failed on purpose","error_domain":"task-error"}')),
            ("chunked body", b"POST /checkv2 HTTP/1.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"%x\r\n%s\r\n0\r\n\r\n" % (len(HAM), HAM), http_answer(200, HAM_DOC)),
            ("zstd body", http_request(b"/checkv2", zstd.compress(HAM), b"Compression: ZSTD\r\n"),
             http_answer(200, HAM_DOC)),
            ("truncated zstd answered", http_request(b"/checkv2", zstd.compress(HAM * 50)[:20],
                                                     b"Compression: zstd\r\n"),
             http_answer(400, b'{"error":"Incomplete zstd stream","error_domain":"protocol-error"}')),
            ("bad compression", http_request(b"/checkv2", HAM, b"Compression: gzip\r\n"),
             http_answer(400, malformed(b"bad value"))),
            ("headers over 8 KiB", http_request(b"/checkv2", HAM, b"X-Big: " + b"a" * 9000 + b"\r\n"),
             http_answer(400, malformed(b"header limit exceeded"))),
            ("not HTTP", b"CHECK RSPAMC/1.3\r\n\r\n", http_answer(400, malformed(b"bad target"))),
            ("HEAD: the fields alone", http_request(b"/checkv2", HAM).replace(b"POST", b"HEAD", 1),
             http_answer(200, HAM_DOC).split(b"\r\n\r\n")[0] + b"\r\n\r\n"),
        ]
        for name, data, want in cases:
            with self.subTest(name):
                got = raw_exchange(self.http_port, data)
                if name == "hook raises":
                    # The chunk name in the error text is the daemon's; compare around it.
                    self.assertTrue(got.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), got)
                    self.assertIn(b'hook failed on purpose","error_domain":"task-error"}', got)
                    continue
                self.assertEqual(got, want, name)

    def test_invalid_utf8_is_replaced(self):
        got = raw_exchange(self.http_port, http_request(b"/checkv2", b"Subject: binary\r\n\r\nx"))
        self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"), got)
        doc = json.loads(got.split(b"\r\n\r\n", 1)[1])
        self.assertIn("BAD\ufffd\ufffdNAME", doc["symbols"])

    def test_keep_alive_and_pipelining(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=20)
        for message, spam in [(HAM, False), (SPAM, True), (HAM, False)]:
            conn.request("POST", "/checkv2", body=message, headers={"From": "<k@a.test>"})
            r = conn.getresponse()
            self.assertEqual(r.status, 200)
            self.assertEqual(json.loads(r.read())["is_spam"], spam)
        conn.request("POST", "/nothing", body=HAM)
        r = conn.getresponse()
        self.assertEqual((r.status, r.read()), (400, b'{"error":"invalid command","error_domain":"protocol-error"}'))
        conn.request("POST", "/check", body=SPAM)
        self.assertEqual(json.loads(conn.getresponse().read())["action"], "reject")
        conn.close()
        # Three requests in one write, answered in order on one connection.
        batch = b"".join(b"POST /checkv2 HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(m) + m
                         for m in (SPAM, HAM, SPAM))
        batch += b"POST /checkv2 HTTP/1.1\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % len(HAM) + HAM
        got = raw_exchange(self.http_port, batch)
        actions = re.findall(rb'"action":"([a-z ]+)"', got)
        self.assertEqual(actions, [b"reject", b"no action", b"reject", b"no action"])

    def test_curl_body_follows_the_interim_answer(self):
        # curl asks "Expect: 100-continue" for a large body and sends it on the
        # interim answer (or, unanswered, only after its wait runs out).
        body = HAM + b"x" * (2 * 1024 * 1024)
        r = subprocess.run(["curl", "-sS", "-v", "--expect100-timeout", "60", "--data-binary", "@-",
                            "http://127.0.0.1:%d/checkv2" % self.http_port], input=body,
                           capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"< HTTP/1.1 100 Continue", r.stderr)
        self.assertEqual(json.loads(r.stdout)["action"], "no action")

    def test_legacy_protocol(self):
        spam_reply = (b"RSPAMD/1.3 0 EX_OK\r\nMetric: default; True; 12.00 / 10.00 / 0.00\r\nAction: reject\r\n"
                      b"Symbol: FROM_x@y(1.50)\r\nSymbol: RCPT(-0.50)\r\n")
        cases = [
            ("check", legacy_request(b"CHECK", SPAM, b"From: <x@y>\r\n"), spam_reply),
            ("symbols answered alike", legacy_request(b"SYMBOLS", SPAM, b"From: <x@y>\r\n"), spam_reply),
            ("zstd", legacy_request(b"CHECK", zstd.compress(SPAM), b"From: <x@y>\r\nCompression: zstd\r\n"),
             spam_reply),
            ("ping: no answer", b"PING RSPAMC/1.3\r\n\r\n", b""),
            ("hook raises: no answer", legacy_request(b"CHECK", b"Subject: fail\r\n\r\nx"), b""),
            ("malformed result: no answer", legacy_request(b"CHECK", b"Subject: malformed\r\n\r\nx"), b""),
            ("long body: no answer", b"CHECK RSPAMC/1.3\r\nContent-Length: 2\r\n\r\nabc", b""),
            ("negative length: no answer", b"CHECK RSPAMC/1.3\r\nContent-Length: -2\r\n\r\nabc", b""),
        ]
        for name, data, want in cases:
            with self.subTest(name):
                self.assertEqual(raw_exchange(self.legacy_port, data), want, name)
        # Without Content-Length the end of the stream ends the message.
        with socket.create_connection(("127.0.0.1", self.legacy_port), timeout=10) as s:
            s.sendall(b"CHECK RSPAMC/1.3\r\nFrom: <x@y>\r\n\r\n" + SPAM)
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(s.makefile("rb").read(), spam_reply)

    def test_client_leaving_mid_request_frees_its_session(self):
        for port in (self.http_port, self.legacy_port):
            start = len(self.run_.lines)
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"POST /checkv2 HTTP/1.1\r\nContent-Length: 1000\r\n\r\npartial" if port == self.http_port
                      else b"CHECK RSPAMC/1.3\r\nContent-Length: 1000\r\n\r\npartial")
            accepted = self.run_.wait_for("Accepted", start=start)
            self.run_.wait_for(re.compile(r"quorad: stat .*clients=1"), start=accepted)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
            closed = self.run_.wait_for("closing connection", start=accepted)
            self.run_.wait_for(re.compile(r"quorad: stat .*clients=0"), start=closed)

    def test_statistics_and_incident(self):
        start = len(self.run_.lines)
        self.rspamc([], SPAM)
        self.run_.wait_for(re.compile(r"Rspamd client [0-9a-f-]{14}: SPAM \(12/10\) message"), start=start)
        self.run_.wait_for(re.compile(r"quorad: incident .*action: REJECTED"), start=start)
        self.run_.wait_for(re.compile(r"quorad: stat .*rspamd\[.*rejected"), start=start)


if __name__ == "__main__":
    unittest.main()
