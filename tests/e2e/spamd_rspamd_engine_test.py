"""The anti-spam engine's verdict through the spamd and rspamd entrances:
hooks that answer with ctx.message.spam, under the quorad stand-in with the
anti-spam stand-in (GTUBE is spam with score 1000). The engine's score, state
and reason reach spamc -c / -R / -y, rspamc and a raw client of the legacy
text protocol; the summary line, the incident and the statistics event carry
the engine's report. An engine that answers an error, answers garbage, drops
its link or never answers gives the entrances' error replies.

    spamd_rspamd_engine_test.py [EngineReports | EngineNeverAnswers]
"""

import http.client
import json
import os
import re
import signal
import subprocess
import sys
import threading
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import KestradRun, base_config  # noqa: E402
from milter_server import free_port  # noqa: E402
from spamd_rspamd_clients import exchange, legacy_request, spamd_request  # noqa: E402

SPAMC = "/usr/bin/spamc"
RSPAMC = "/usr/bin/rspamc"
GTUBE = b"XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X"

# Both hooks leave the engine's failures to the entrance: no pcall.
HOOKS = r'''
function spamd_report_hook(ctx)
  local r = ctx.message.spam
  return { score = r.score, threshold = 100,
           report = string.format("%s %d [%s] %s\n", r.type, r.score, r.reason, r.version) }
end

function rspamd_hook(ctx)
  local r = ctx.message.spam
  local spam = r.score >= 100
  return { score = r.score, threshold = 100, action = spam and "reject" or "no action",
           symbols = { { name = "ENGINE_" .. string.upper(r.type), score = r.normalized_score,
                         description = r.reason ~= "" and r.reason or nil,
                         options = { r.version, tostring(r.score) } } } }
end
'''

SPAM = (b"Subject: engine spam\r\nFrom: a@b.test\r\nMessage-ID: <engine-spam@b.test>\r\n\r\n" + GTUBE +
        b"\r\n")
HAM = b"Subject: engine ham\r\nFrom: a@b.test\r\nMessage-ID: <engine-ham@b.test>\r\n\r\nnothing to see\r\n"


def legacy_check(message):
    return legacy_request(b"CHECK", message, b"From: <a@b.test>\r\n")


def http_check(port, message, timeout=200):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", "/checkv2", body=message, headers={"From": "<a@b.test>", "Rcpt": "<r@c.test>"})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


class EngineDaemon:
    """kestrad with the three entrances and the sibling stand-ins."""

    def __init__(self):
        self.spamd = free_port()
        self.http = free_port()
        self.legacy = free_port()
        extra = ('spamd_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n' % self.spamd +
                 'rspamd_http_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n' % self.http +
                 'rspamd_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n' % self.legacy +
                 'spamd_report_hook { buffer: %s }\n' % json.dumps(HOOKS) +
                 'rspamd_hook { buffer: %s }\n' % json.dumps(HOOKS))
        self.run = KestradRun(base_config(extra), args=["--with-standins"])
        try:
            os.makedirs(os.path.join(self.run.dir, "spool"), exist_ok=True)
            self.run.wait_for(": Ready for service", timeout=30)
            self.run.wait_for("Spamd: Listening at 127.0.0.1:%d" % self.spamd)
            self.run.wait_for("Rspamd: Listening at 127.0.0.1:%d" % self.http)
            self.run.wait_for("Rspamd legacy: Listening at 127.0.0.1:%d" % self.legacy)
        except Exception:
            self.run.close()
            raise
        self.faults({})

    def faults(self, faults):
        with open(os.path.join(self.run.dir, "run", "antispam.faults"), "w") as f:
            json.dump(faults, f)

    def close(self):
        self.faults({})
        self.run.signal(signal.SIGTERM)
        self.run.wait_exit()
        self.run.close()

    def spamc(self, args, message):
        r = subprocess.run([SPAMC, "-d", "127.0.0.1", "-p", str(self.spamd), "-x", "-t", "200"] + args,
                           input=message, capture_output=True, timeout=230)
        return r.returncode, r.stdout

    def rspamc(self, args, message):
        r = subprocess.run([RSPAMC, "-h", "127.0.0.1:%d" % self.http, "-t", "200"] + args, input=message,
                           capture_output=True, timeout=230)
        return r.returncode, r.stdout.decode() + r.stderr.decode()

    def events_after(self, start):
        """The statistics events (the cantod stand-in's JSON lines) from line start on."""
        out = []
        for line in self.run.lines[start:]:
            at = line.find("{")
            if at < 0 or '"interface"' not in line:
                continue
            try:
                out.append(json.loads(line[at:]))
            except ValueError:
                pass
        return out


class EngineReports(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = EngineDaemon()

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def setUp(self):
        self.d.faults({})

    def test_spamc_shows_the_engine_verdict(self):
        cases = [
            ("check spam", ["-c"], SPAM, 1, b"1000.0/100.0\n"),
            ("check ham", ["-c"], HAM, 0, b"0.0/100.0\n"),
            ("report spam", ["-R"], SPAM, 0, b"1000.0/100.0\nspam 1000 [GTUBE] stand-in 1\n"),
            ("report ham", ["-R"], HAM, 0, b"0.0/100.0\nlegit 0 [] stand-in 1\n"),
            ("report if spam", ["-r"], SPAM, 0, b"spam 1000 [GTUBE] stand-in 1\n"),
            ("report if spam, ham", ["-r"], HAM, 0, b""),
            ("symbols", ["-y"], SPAM, 0, b"ZARNEX_SYMBOL"),
        ]
        for name, args, message, code, want in cases:
            with self.subTest(name):
                self.assertEqual(self.d.spamc(args, message), (code, want), name)

    def test_spamd_reply_bytes(self):
        self.assertEqual(exchange(self.d.spamd, spamd_request(b"CHECK", SPAM), timeout=200),
                         b"SPAMD/1.1 0 EX_OK\r\nSpam: True ; 1000 / 100\r\n\r\n")
        report = b"spam 1000 [GTUBE] stand-in 1\n"
        self.assertEqual(exchange(self.d.spamd, spamd_request(b"REPORT", SPAM), timeout=200),
                         b"SPAMD/1.1 0 EX_OK\r\nContent-length: %d\r\nSpam: True ; 1000 / 100\r\n\r\n" %
                         len(report) + report)

    def test_rspamc_shows_the_engine_verdict(self):
        cases = [
            ("spam", SPAM, ["Action: reject", "Spam: true", "Score: 1000.00 / 100.00",
                            "Symbol: ENGINE_SPAM (0.98)[stand-in 1, 1000]"]),
            ("ham", HAM, ["Action: no action", "Spam: false", "Score: 0.00 / 100.00",
                          "Symbol: ENGINE_LEGIT (0.00)[stand-in 1, 0]"]),
        ]
        for name, message, wants in cases:
            with self.subTest(name):
                code, out = self.d.rspamc(["-F", "<a@b.test>", "-r", "r@c.test", "-i", "192.0.2.9"], message)
                self.assertEqual(code, 0, out)
                for want in wants:
                    self.assertIn(want, out, name)
        code, out = self.d.rspamc(["-j"], SPAM)
        doc = json.loads(out)
        self.assertEqual(doc["symbols"]["ENGINE_SPAM"]["description"], "GTUBE")
        self.assertAlmostEqual(doc["symbols"]["ENGINE_SPAM"]["score"], 0.979, places=3)
        # A legit verdict has an empty reason: the hook leaves the description out.
        _, out = self.d.rspamc(["-j"], HAM)
        self.assertNotIn("description", json.loads(out)["symbols"]["ENGINE_LEGIT"])

    def test_compressed_and_pipelined_requests(self):
        # The engine judges the decompressed message.
        packed = zlib.compress(SPAM)
        self.assertEqual(exchange(self.d.spamd, spamd_request(b"CHECK", packed, extra=b"Compress: zlib\r\n"),
                                  timeout=200),
                         b"SPAMD/1.1 0 EX_OK\r\nSpam: True ; 1000 / 100\r\n\r\n")
        code, out = self.d.rspamc(["-z"], SPAM)
        self.assertEqual(code, 0, out)
        self.assertIn("Symbol: ENGINE_SPAM (0.98)", out)
        # Kept-alive requests whose hooks wait on a slow engine are answered in order.
        self.d.faults({"delay_ms": 200})
        batch = b"".join(b"POST /checkv2 HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(m) + m
                         for m in (SPAM, HAM, SPAM))
        batch += b"POST /checkv2 HTTP/1.1\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % len(HAM) + HAM
        got = exchange(self.d.http, batch, timeout=200)
        self.assertEqual(re.findall(rb'"action":"([a-z ]+)"', got), [b"reject", b"no action", b"reject", b"no action"])

    def test_legacy_reply_bytes(self):
        self.assertEqual(exchange(self.d.legacy, legacy_check(SPAM), timeout=200),
                         b"RSPAMD/1.3 0 EX_OK\r\nMetric: default; True; 1000.00 / 100.00 / 0.00\r\n"
                         b"Action: reject\r\nSymbol: ENGINE_SPAM(0.98)\r\n")

    def test_summary_incident_and_event_carry_the_engine_report(self):
        # A message of its own: an event of an earlier test's request may
        # still be on its way.
        spam = SPAM.replace(b"<engine-spam@b.test>", b"<engine-report@b.test>")
        for name, send, line, interface in [
            ("spamd", lambda: self.d.spamc(["-c"], spam), "Spamd client ", "SPAMD"),
            ("rspamd", lambda: http_check(self.d.http, spam), "Rspamd client ", "RSPAMD"),
        ]:
            with self.subTest(name):
                start = len(self.d.run.lines)
                send()
                self.d.run.wait_for(re.compile(re.escape(line) + r"[0-9a-f-]{14}: Spam check: gained score of 1000"),
                                    start=start)
                self.d.run.wait_for(re.compile(re.escape(line) + r"[0-9a-f-]{14}: SPAM \(1000/100\) message.*"
                                               r"gained spam score of 1000"), start=start)
                self.d.run.wait_for(re.compile(r"quorad: incident .*spam"), start=start)
                self.d.run.wait_for(re.compile(r"quorad: stat .*%s\[.*rejected" % name), start=start)
                self.d.run.wait_for(re.compile(r'(?=.*"interface":"%s")(?=.*"message_id":"<engine-report@b\.test>")'
                                               % interface), start=start)
                events = [e for e in self.d.events_after(start)
                          if e.get("interface") == interface and e.get("message_id") == "<engine-report@b.test>"]
                self.assertEqual(len(events), 1, events)
                self.assertEqual(events[0]["spam_report"]["score"], {"state": "SP_SPAM", "score": "1000"})
                self.assertEqual(events[0]["incident_text"], "spam")

    def test_engine_failures_give_the_error_replies(self):
        rows = [
            ("error answer", {"alarm": True}, "Antispam: engine not ready"),
            ("garbage", {"garbage": True}, "Antispam: ase.ServerMessage: invalid message format"),
        ]
        for name, faults, text in rows:
            with self.subTest(name):
                self.d.faults(faults)
                start = len(self.d.run.lines)
                self.assertEqual(exchange(self.d.spamd, spamd_request(b"CHECK", SPAM), timeout=200),
                                 b"SPAMD/1.1 70 EX_SOFTWARE\r\n", name)
                self.d.run.wait_for(re.compile(r"Spamd client [0-9a-f-]{14}: Error while executing spamd hook.*: " +
                                               re.escape(text)), start=start)
                # Under -x spamc reports a failed reply as EX_IOERR instead of a safe "not spam".
                self.assertEqual(self.d.spamc(["-c"], SPAM), (74, b"0/0\n"), name)
                status, body = http_check(self.d.http, SPAM)
                self.assertEqual(status, 503, name)
                doc = json.loads(body)
                self.assertEqual(doc["error_domain"], "task-error")
                self.assertTrue(doc["error"].startswith("Error while executing rspamd hook"), doc)
                self.assertTrue(doc["error"].endswith(text), doc)
                # The legacy protocol answers no failure: the connection closes.
                self.assertEqual(exchange(self.d.legacy, legacy_check(SPAM), timeout=200), b"", name)
                self.d.run.wait_for("Spam check: " + text, start=start)
        # The engine is back: the next requests get its verdict again.
        self.d.faults({})
        self.assertEqual(self.d.spamc(["-c"], SPAM), (1, b"1000.0/100.0\n"))

    def test_engine_dropping_its_link_after_each_answer(self):
        # Each request gets its answer, then the engine closes the link; once
        # the daemon has seen that (the state it reports), the next request
        # opens a new link. A request racing the close fails with the link.
        self.d.faults({"drop_after": 1})
        for call, want in [(lambda: self.d.spamc(["-c"], SPAM), (1, b"1000.0/100.0\n")),
                           (lambda: http_check(self.d.http, HAM)[0], 200),
                           (lambda: exchange(self.d.legacy, legacy_check(HAM), timeout=200)[:38],
                            b"RSPAMD/1.3 0 EX_OK\r\nMetric: default; F")]:
            start = len(self.d.run.lines)
            self.assertEqual(call(), want)
            self.d.run.wait_for("antispam_state=EC_UNEXPECTED_ERROR", start=start)


class EngineNeverAnswers(unittest.TestCase):
    """An engine that never answers: the request waits for its hook's time
    limit (120 s), then gets the error reply; the three entrances wait at once."""

    def test_time_limit_gives_the_error_replies(self):
        d = EngineDaemon()
        try:
            # Answers under another serial than asked: the daemon's job stays open.
            d.faults({"wrong_serial": True})
            start = len(d.run.lines)
            got = {}

            def ask(name, call):
                got[name] = call()

            threads = [threading.Thread(target=ask, args=args) for args in [
                ("spamd", lambda: exchange(d.spamd, spamd_request(b"CHECK", SPAM), timeout=200)),
                ("http", lambda: http_check(d.http, SPAM)),
                ("legacy", lambda: exchange(d.legacy, legacy_check(SPAM), timeout=200)),
            ]]
            for t in threads:
                t.start()
            for t in threads:
                t.join(200)
            self.assertEqual(got["spamd"], b"SPAMD/1.1 70 EX_SOFTWARE\r\n")
            status, body = got["http"]
            self.assertEqual(status, 503)
            doc = json.loads(body)
            self.assertEqual(doc["error_domain"], "task-error")
            self.assertTrue(doc["error"].endswith(": Hook did not answer within 120000 ms"), doc)
            self.assertEqual(got["legacy"], b"")
            for prefix, hook in [("Spamd client", "spamd"), ("Rspamd client", "rspamd"),
                                 ("Rspamd legacy client", "rspamd")]:
                d.run.wait_for(re.compile(r"Error: %s [0-9a-f-]{14}: Error while executing %s hook.*: "
                                          r"Hook did not answer within 120000 ms" % (prefix, hook)), start=start)
            # The engine's late answers find no job; a request after them is served.
            d.faults({})
            self.assertEqual(d.spamc(["-c"], SPAM), (1, b"1000.0/100.0\n"))
        finally:
            d.close()


if __name__ == "__main__":
    unittest.main()
