"""The native check entrance of the real daemon under the quorad stand-in,
with the Python client of the protocol: rule sets reduced against the mail
fixtures, the actions' results opened with python's email and zipfile and
with unzip and zipinfo, CHECK in pieces and answers in pieces, CANCEL, the
error answers and the frames that end a connection, a client that leaves
mid-answer, and the statistics and incidents of each processing."""

import email
import email.policy
import io
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import SOURCE, KestradRun, base_config  # noqa: E402
from native_client import NativeClient  # noqa: E402

from google.protobuf import text_format  # noqa: E402
import error_pb2  # noqa: E402
import rules_pb2  # noqa: E402

FIXTURES = os.path.join(SOURCE, "tests", "fixtures", "mail")
PASSWORD = "native-e2e"


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))


def rules(text):
    return text_format.Parse(text, rules_pb2.RuleSet())


def header(item):
    return 'condition { header_match { item: "%s" } }' % item


ADD_HEADER = 'action { add_header { name: "X-Native-Check" value: "matched" } }'
REJECT = "action { reject {} }"
NETWORK = 'net_list { network { address: "192.0.2.0" mask: 24 } } addr_list { }'


class NativeEntrance(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        extra = ('actual_socket: "@DIR@/native.sock"\n'
                 'templates_dir: "%s/templates"\n'
                 'report_languages { item: "en" }\n'
                 'repack_password { type: PLAIN password: "%s" }\n' % (SOURCE, PASSWORD))
        cls.run_ = KestradRun(base_config(extra))
        cls.path = os.path.join(cls.run_.dir, "native.sock")
        cls.run_.wait_for("Starting native server at: " + cls.path)
        cls.run_.wait_for(": Ready for service")

    @classmethod
    def tearDownClass(cls):
        cls.run_.close()

    def client(self):
        return NativeClient(self.path)

    def assert_alive(self):
        with self.client() as c:
            a = c.check(999, fixture("plain.eml"), rules("rule { %s %s }" % (header("^subject: never"), REJECT)))
            self.assertEqual(a.tag, "READY")

    def test_rule_sets_reduce(self):
        # name, fixture, rule set, envelope, want: answer tag, the message
        # changed, the rules left, a report entry expected
        rows = [
            ("header matches, header added", "plain.eml",
             "rule { %s %s }" % (header("^subject: "), ADD_HEADER), {}, ("READY", True, None, True)),
            ("nothing matches, rule gone", "plain.eml",
             "rule { %s %s }" % (header("^subject: no such subject$"), REJECT), {}, ("READY", False, 0, False)),
            ("sender condition without sender stays", "plain.eml",
             'rule { condition { smtp_mail_from_match { item: "@example" } } %s }' % REJECT, {},
             ("READY", False, 1, False)),
            ("sender condition with sender decides", "plain.eml",
             'rule { condition { smtp_mail_from_match { item: "@example\\\\.net$" } } %s }' % ADD_HEADER,
             {"envelope_from": "someone@example.net"}, ("READY", True, None, True)),
            ("recipients", "plain.eml",
             'rule { condition { smtp_rcpt_to_match { item: "^b@" } } %s }' % ADD_HEADER,
             {"envelope_rcpt": ["a@example.com", "b@example.com"]}, ("READY", True, None, True)),
            ("client address in list", "plain.eml",
             "rule { condition { src_ip_in_list { %s } } %s }" % (NETWORK, ADD_HEADER),
             {"socket_address": ("192.0.2.1", 25)}, ("READY", True, None, True)),
            ("IPv6 client not in list", "plain.eml",
             "rule { condition { src_ip_in_list { %s } } %s }" % (NETWORK, ADD_HEADER),
             {"socket_address": ("2001:db8::1", 25)}, ("READY", False, 0, False)),
        ]
        with self.client() as c:
            for serial, (name, fx, text, envelope, want) in enumerate(rows, 1):
                with self.subTest(name):
                    a = c.check(serial, fixture(fx), rules(text), **envelope)
                    tag, changed, left, reported = want
                    self.assertEqual(a.tag, tag, a.error)
                    if changed is not None:
                        self.assertEqual(bool(a.data), changed)
                    if changed:
                        msg = email.message_from_bytes(a.data, policy=email.policy.default)
                        self.assertEqual(msg["X-Native-Check"], "matched")
                        self.assertEqual(msg["Subject"],
                                         email.message_from_bytes(fixture(fx), policy=email.policy.default)["Subject"])
                    if left is not None:
                        self.assertEqual(len(a.rule_set.rule) if a.rule_set else 0, left)
                    self.assertIsNotNone(a.report)
                    if reported is not None:
                        has = bool(a.report.match or a.report.header_report or a.report.nested_report)
                        self.assertEqual(has, reported, text_format.MessageToString(a.report))

    def test_repacked_mail_opens_in_the_tools(self):
        rs = rules('rule { condition { attachment_name_match { item: "report\\\\.pdf" } } '
                   'action { repack { description: "native e2e" } } }')
        with self.client() as c:
            a = c.check(1, fixture("mixed_attachment.eml"), rs)
        self.assertEqual(a.tag, "READY", a.error)
        self.assertTrue(a.data)
        msg = email.message_from_bytes(a.data, policy=email.policy.default)
        archives = [p for p in msg.walk() if p.get_filename() == "quarantine.zip"]
        self.assertEqual(len(archives), 1, [p.get_filename() for p in msg.walk()])
        blob = archives[0].get_payload(decode=True)
        with zipfile.ZipFile(io.BytesIO(blob)) as z:
            self.assertEqual(z.comment, b"Zarnex")
            names = z.namelist()
            self.assertIn("report.pdf", names)
            self.assertTrue(z.read("report.pdf", pwd=PASSWORD.encode()).startswith(b"%PDF"))
        # The original attachment is gone from the message.
        self.assertNotIn("report.pdf", [p.get_filename() for p in msg.walk()])
        work = tempfile.mkdtemp(prefix="ks-native-zip-")
        try:
            path = os.path.join(work, "quarantine.zip")
            with open(path, "wb") as f:
                f.write(blob)
            out = subprocess.run(["zipinfo", path], capture_output=True, text=True, check=True).stdout
            self.assertIn("report.pdf", out)
            subprocess.run(["unzip", "-t", "-P", PASSWORD, path], capture_output=True, check=True)
            bad = subprocess.run(["unzip", "-t", "-P", "wrong", path], capture_output=True)
            self.assertNotEqual(bad.returncode, 0)
        finally:
            shutil.rmtree(work)

    def test_whole_message_repacked_and_header_changed(self):
        # A header condition matches the message as a whole: the whole
        # message goes into the archive, the notice takes its place.
        rs = rules("rule { %s action { repack {} } }" % header("^subject: report attached"))
        with self.client() as c:
            a = c.check(1, fixture("mixed_attachment.eml"), rs)
            self.assertEqual(a.tag, "READY", a.error)
            msg = email.message_from_bytes(a.data, policy=email.policy.default)
            archives = [p for p in msg.walk() if p.get_filename() == "quarantine.zip"]
            self.assertEqual(len(archives), 1, [p.get_content_type() for p in msg.walk()])
            with zipfile.ZipFile(io.BytesIO(archives[0].get_payload(decode=True))) as z:
                original = z.read("original_message.eml", pwd=PASSWORD.encode())
            self.assertEqual(original, fixture("mixed_attachment.eml"))
            inner = email.message_from_bytes(original, policy=email.policy.default)
            self.assertEqual(inner["Subject"], "Report attached")
            # CHANGE_HEADER: a prefix before the present value.
            rs = rules('rule { %s action { change_header { name: "Subject" '
                       'value_components { literal: "[checked] " } value_components { original_value {} } } } }'
                       % header("^subject: report"))
            a = c.check(2, fixture("mixed_attachment.eml"), rs)
            self.assertEqual(a.tag, "READY", a.error)
            msg = email.message_from_bytes(a.data, policy=email.policy.default)
            self.assertEqual(msg["Subject"], "[checked] Report attached")

    def test_readme_example(self):
        # The command line of the README, on the example rule set.
        out = subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                           "native_client.py"),
                              self.path, os.path.join(FIXTURES, "mixed_attachment.eml"),
                              os.path.join(SOURCE, "examples", "native_rules.txt")],
                             capture_output=True, text=True, check=True).stdout
        self.assertRegex(out, r"Answer\(serial=1, tag=READY, [1-9]\d* bytes")
        self.assertIn("attachment_name_regex", out)

    def test_pieces_in_and_out(self):
        body = b"".join(b"line %07d of a long message body\r\n" % i for i in range(40000))
        message = b"Subject: large\r\nFrom: a@example.org\r\n\r\n" + body
        rs = rules("rule { %s %s }" % (header("^subject: large"), ADD_HEADER))
        with self.client() as c:
            c.send_check(1, message, rs, pieces=7)
            a = c.read_answer()
        self.assertEqual(a.tag, "READY", a.error)
        self.assertGreater(a.pieces, 1)  # READY_CHUNKs, then READY
        self.assertEqual(a.pieces, len(a.data) // 262144 + 1)
        msg = email.message_from_bytes(a.data, policy=email.policy.default)
        self.assertEqual(msg["X-Native-Check"], "matched")
        self.assertTrue(a.data.endswith(body))

    def test_alarms_and_cancel(self):
        rs = rules("rule { %s %s }" % (header("^subject: "), REJECT))
        with self.client() as c:
            # A rule set that arrives alone.
            c.send(c.check_message(1, rules=rs))
            a = c.read_answer()
            self.assertEqual((a.tag, a.serial, a.error.code), ("ALARM", 1, error_pb2.EC_PROTOCOL_VIOLATION))
            # CANCEL removes what a serial collected: its rule set then
            # arrives for no check.
            c.send(c.check_message(2, data=fixture("plain.eml")))
            c.cancel(2)
            c.send(c.check_message(2, rules=rs))
            a = c.read_answer()
            self.assertEqual((a.tag, a.serial, a.error.code), ("ALARM", 2, error_pb2.EC_PROTOCOL_VIOLATION))
            # CANCEL of an unknown serial is no error; the connection goes on.
            c.cancel(77)
            a = c.check(3, fixture("plain.eml"), rs)
            self.assertEqual(a.tag, "READY")

    def test_serial_reused_while_its_answer_is_sent(self):
        # The client does not read until both checks are in: the first
        # answer is still being sent in pieces when the second, under the
        # same serial, is done. The second waits until the first is sent,
        # so each arrives whole, in order, and the daemon lives on.
        message = b"Subject: twice\r\n\r\n" + b"t" * (6 << 20)
        rs = rules("rule { %s %s }" % (header("^subject: twice"), ADD_HEADER))
        start = len(self.run_.lines)
        with self.client() as c:
            c.send_check(5, message, rs)
            # The answer's first bytes, not the rules' end: until the answer
            # is under way the serial's check is still running.
            readable, _, _ = select.select([c.sock], [], [], 120)
            self.assertTrue(readable, "no answer began within 120 s")
            c.send_check(5, message, rs)
            self.run_.wait_for("answer held until the serial's earlier answer is sent: serial=5", start=start,
                               timeout=120)
            first = c.read_answer()
            second = c.read_answer()
        for a in (first, second):
            self.assertEqual((a.serial, a.tag), (5, "READY"))
            self.assertTrue(a.data.endswith(b"t" * 1000))
            self.assertEqual(len(a.data), len(first.data))
            self.assertGreater(a.pieces, 20)
        self.assertIsNone(self.run_.proc.poll())
        self.assert_alive()

    def test_frames_that_end_the_connection(self):
        def frame(payload):
            return struct.pack("=I", len(payload)) + payload
        rows = [
            ("length 0", struct.pack("=I", 0), "Native client IPC: Invalid IPC message size"),
            ("length above 64 MiB", struct.pack("=I", 67108865), "Native client IPC: Invalid IPC message size"),
            ("not a message", frame(b"\xff\xff\xff\xff"), "Native client IPC: bad IPC message format"),
            ("no serial", frame(b"\x08\x01"), "Bad native client IPC message format: serial"),
            ("no tag", frame(b"\x10\x01"), "Bad native client IPC message format: tag"),
            ("unknown tag", frame(b"\x08\x07\x10\x01"), "Native client IPC: unexpected message type: 7"),
        ]
        for name, data, line in rows:
            with self.subTest(name):
                start = len(self.run_.lines)
                with self.client() as c:
                    c.send_frame  # the raw socket carries the broken bytes
                    c.sock.sendall(data)
                    self.assertIsNone(c.read_frame())
                self.run_.wait_for(line, start=start)
        self.assert_alive()

    def test_reload_keeps_the_socket_and_sessions(self):
        import signal
        rs = rules("rule { %s %s }" % (header("^subject: "), ADD_HEADER))
        with self.client() as c:
            self.assertEqual(c.check(1, fixture("plain.eml"), rs).tag, "READY")
            start = len(self.run_.lines)
            self.run_.signal(signal.SIGHUP)
            hup = self.run_.wait_for("SIGHUP received", start=start)
            self.run_.wait_for(": Ready for service", start=hup)
            # The same configuration: no close, no reopen, no line.
            self.assertIsNone(self.run_.find("native server at", start=start))
            self.assertEqual(c.check(2, fixture("plain.eml"), rs).tag, "READY")
        self.assert_alive()

    def test_client_gone_mid_answer(self):
        message = b"Subject: big\r\n\r\n" + b"x" * (20 << 20)
        rs = rules("rule { %s %s }" % (header("^subject: big"), ADD_HEADER))
        for _ in range(3):
            c = self.client()
            c.send_check(1, message, rs)
            m = c.read_message()
            self.assertEqual(m.tag, m.READY_CHUNK)
            c.close()
        self.assert_alive()
        self.assertIsNone(self.run_.proc.poll())

    def test_client_that_never_reads_its_answers(self):
        # 2,500 checks of 200 KB, each answered with the changed message, and
        # nothing read: the daemon stops reading instead of queueing 500 MB.
        # What it may hold is the connection's bound (256 MiB) at most.
        checks, size = 2500, 200000
        message = b"Subject: unread\r\n\r\n" + b"u" * size
        rs = rules("rule { %s %s }" % (header("^subject: unread"), ADD_HEADER))
        c = self.client()
        self.addCleanup(c.close)
        frames = []
        for serial in range(1, checks + 1):
            payload = c.check_message(serial, message, rs).SerializeToString()
            frames.append(struct.pack("=I", len(payload)) + payload)
        stream = b"".join(frames)
        pid = self.run_.daemon_pid()
        before = rss_kib(pid)
        peak, sent = before, 0
        c.sock.setblocking(False)
        stalled_since = time.monotonic()
        # Sends while the daemon takes the bytes; it has stopped reading once
        # nothing went for a long while (its answers are queued by then).
        while sent < len(stream) and time.monotonic() - stalled_since < 15:
            try:
                n = c.sock.send(stream[sent:sent + (1 << 20)])
                sent += n
                stalled_since = time.monotonic()
            except BlockingIOError:
                time.sleep(0.05)
            peak = max(peak, rss_kib(pid))
        peak = max(peak, rss_kib(pid))
        print("RSS %d KiB before, %d KiB at most while not read; %d of %d bytes taken"
              % (before, peak, sent, len(stream)), file=sys.stderr)
        self.assertLess(peak - before, 300 * 1024, "RSS grew from %d to %d KiB" % (before, peak))
        self.assertLess(sent, len(stream), "the daemon read every check without its answers being read")
        # Read from here on: every check is answered.
        c.sock.setblocking(True)
        c.sock.settimeout(60)
        writer = threading.Thread(target=lambda: c.sock.sendall(stream[sent:]))
        writer.start()
        serials = []
        for _ in range(checks):
            a = c.read_answer()
            self.assertIsNotNone(a)
            self.assertEqual(a.tag, "READY")
            serials.append(a.serial)
        writer.join()
        self.assertEqual(sorted(serials), list(range(1, checks + 1)))
        self.assert_alive()

    def test_statistics_and_incident_per_processing(self):
        # Incidents are told apart from other tests' by the Message-ID.
        def message(mid):
            return fixture("plain.eml").replace(b"<plain.1@example.org>", mid.encode())
        start = len(self.run_.lines)
        rs = rules("rule { %s %s }" % (header("^subject: "), REJECT))
        with self.client() as c:
            self.run_.wait_for(re.compile(r"quorad: stat .*clients=[1-9]"), start=start, timeout=60)
            a = c.check(1, message("<native-counted@example.org>"), rs)
            self.assertEqual(a.tag, "READY")
            self.run_.wait_for("native-counted@example.org", start=start, timeout=60)
            # An internal request counts nowhere and makes no incident.
            a = c.check(2, message("<native-internal@example.org>"), rs, internal=True)
            self.assertEqual(a.tag, "READY")
            # Incidents go out in order: once this one's is in, an incident
            # of the internal request would be too.
            a = c.check(3, message("<native-after@example.org>"), rs)
            self.assertEqual(a.tag, "READY")
        self.run_.wait_for(re.compile(r"quorad: incident .*native-after@"), start=start, timeout=60)
        self.run_.wait_for(re.compile(r"quorad: stat native\[.*in=\d"), start=start, timeout=60)
        self.assertEqual(self.run_.count(re.compile(r"quorad: incident .*native-counted@"), start=start), 1)
        self.assertEqual(self.run_.count(re.compile(r"quorad: incident .*native-internal@"), start=start), 0)

if __name__ == "__main__":
    unittest.main()
