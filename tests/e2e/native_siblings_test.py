"""The native check entrance with the conditions that ask sibling daemons,
against the stand-ins that quorad starts with --with-standins: threat
categories (EICAR), the spam score (GTUBE) and URL categories (the host
table), each reduced to its answer; a slow scanner and a CANCEL in the middle
of a check; a failing anti-spam engine ending the check, not the daemon; a
forwarded message in any transfer encoding looked into; a message with more
URLs than are categorised, and a scan slower than the request allows, failing
the check."""

import base64
import binascii
import email
import email.policy
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import KestradRun, base_config  # noqa: E402
from native_client import NativeClient  # noqa: E402

from google.protobuf import text_format  # noqa: E402
import error_pb2  # noqa: E402
import rules_pb2  # noqa: E402

EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
GTUBE = b"XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X"
ADD = 'action { add_header { name: "X-Sibling" value: "matched" } }'


def mail(body, subject="sibling check", attachment=None):
    head = b"From: a@example.org\r\nTo: b@example.com\r\nSubject: " + subject.encode() + b"\r\nMIME-Version: 1.0\r\n"
    if attachment is None:
        return head + b"Content-Type: text/plain\r\n\r\n" + body + b"\r\n"
    return (head + b"Content-Type: multipart/mixed; boundary=\"S\"\r\n\r\n--S\r\nContent-Type: text/plain\r\n\r\n"
            + body + b"\r\n--S\r\nContent-Type: application/octet-stream\r\n"
            b"Content-Disposition: attachment; filename=\"eicar.com\"\r\n\r\n" + attachment + b"\r\n--S--\r\n")


def forwarded(encoding):
    """A message that forwards another with the EICAR file and a gambling URL,
    the forwarded message in the given transfer encoding (None: as it is)."""
    inner = (b"From: c@example.net\r\nTo: a@example.org\r\nSubject: inner\r\nMIME-Version: 1.0\r\n"
             b"Content-Type: multipart/mixed; boundary=\"I\"\r\n\r\n--I\r\nContent-Type: text/plain\r\n\r\n"
             b"play at http://casino.example/now\r\n--I\r\nContent-Type: application/octet-stream\r\n"
             b"Content-Disposition: attachment; filename=\"eicar.com\"\r\n\r\n" + EICAR + b"\r\n--I--\r\n")
    if encoding == "base64":
        body = base64.encodebytes(inner).replace(b"\n", b"\r\n")
    elif encoding == "quoted-printable":
        # Soft line breaks come out as CR LF, since the input has them.
        body = binascii.b2a_qp(inner, istext=False)
    else:
        body = inner
    cte = b"Content-Transfer-Encoding: " + encoding.encode() + b"\r\n" if encoding else b""
    return (b"From: a@example.org\r\nTo: b@example.com\r\nSubject: forwarded\r\nMIME-Version: 1.0\r\n"
            b"Content-Type: multipart/mixed; boundary=\"O\"\r\n\r\n--O\r\nContent-Type: text/plain\r\n\r\n"
            b"see the forwarded message\r\n--O\r\nContent-Type: message/rfc822\r\n" + cte + b"\r\n"
            + body + b"\r\n--O--\r\n")


def rules(text):
    return text_format.Parse(text, rules_pb2.RuleSet())


class NativeSiblings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.run_ = KestradRun(base_config('actual_socket: "@DIR@/native.sock"\n'), args=["--with-standins"])
        cls.path = os.path.join(cls.run_.dir, "native.sock")
        cls.run_.wait_for("Starting native server at: " + cls.path)
        cls.run_.wait_for(": Ready for service")

    @classmethod
    def tearDownClass(cls):
        cls.run_.close()

    def fault(self, sibling, **faults):
        with open(os.path.join(self.run_.dir, "run", sibling + ".faults"), "w") as f:
            json.dump(faults, f)

    def test_each_sibling_condition(self):
        # name, message, rule, socket, want the header added
        rows = [
            ("virus found", mail(b"see attachment", attachment=EICAR),
             "rule { condition { threat_category_in_list { item: SE_KNOWN_VIRUS } } %s }" % ADD, None, True),
            ("no virus", mail(b"clean text"),
             "rule { condition { threat_category_in_list { item: SE_KNOWN_VIRUS } } %s }" % ADD, None, False),
            ("spam score above", mail(GTUBE),
             "rule { condition { total_spam_score_gt: 0.5 } %s }" % ADD, None, True),
            ("spam score of ham", mail(b"hello there"),
             "rule { condition { total_spam_score_gt: 0.5 } %s }" % ADD, None, False),
            ("URL category", mail(b"play at http://casino.example/now"),
             "rule { condition { url_category_in_list { item: LX_GAMBLING } } %s }" % ADD, None, True),
            ("URL of no category", mail(b"read http://plain.example/"),
             "rule { condition { url_category_in_list { item: LX_GAMBLING } } %s }" % ADD, None, False),
        ]
        with NativeClient(self.path) as c:
            for serial, (name, message, text, sock, want) in enumerate(rows, 1):
                with self.subTest(name):
                    fields = {"socket_address": sock} if sock else {}
                    a = c.check(serial, message, rules(text), **fields)
                    self.assertEqual(a.tag, "READY", a.error)
                    if want:
                        self.assertTrue(a.data, "%s %s\n%s" % (a.rule_set, a.report, "\n".join(
                            l for l in self.run_.lines[-30:] if "Rules" in l or "spam" in l.lower())))
                        msg = email.message_from_bytes(a.data, policy=email.policy.default)
                        self.assertEqual(msg["X-Sibling"], "matched")
                    else:
                        self.assertFalse(a.data)
                        self.assertFalse(a.rule_set and a.rule_set.rule)

    def test_failing_sibling_fails_the_check_not_the_daemon(self):
        # The anti-spam engine answers with its error: the check ends with
        # the processing error, an ALARM when block_unchecked is set and
        # otherwise a READY whose rule set has no rules left.
        rs = rules("rule { condition { total_spam_score_gt: 0.5 } %s }" % ADD)
        self.fault("antispam", alarm=True)
        try:
            with NativeClient(self.path) as c:
                a = c.check(1, mail(GTUBE), rs, block_unchecked=True)
                self.assertEqual(a.tag, "ALARM")
                self.assertTrue(a.error.what)
                a = c.check(2, mail(GTUBE), rs)
                self.assertEqual(a.tag, "READY")
                self.assertFalse(a.rule_set and a.rule_set.rule)
                self.assertFalse(a.data)
        finally:
            self.fault("antispam")
        with NativeClient(self.path) as c:
            a = c.check(3, mail(GTUBE), rs)
            self.assertEqual(a.tag, "READY")
            self.assertTrue(a.data)

    def test_forwarded_message_in_any_encoding(self):
        # Readers decode a forwarded message whatever RFC 2046 allows, so the
        # checks look into it in every form and report the same.
        rs = rules('rule { condition { threat_category_in_list { item: SE_KNOWN_VIRUS } } '
                   'action { add_header { name: "X-Threat" value: "yes" } } } '
                   'rule { condition { url_category_in_list { item: LX_GAMBLING } } '
                   'action { add_header { name: "X-Url" value: "yes" } } } '
                   'rule { condition { body_match { item: "casino\\\\.example" } } '
                   'action { add_header { name: "X-Body" value: "yes" } } }')
        reports = {}
        with NativeClient(self.path) as c:
            for serial, encoding in enumerate((None, "base64", "quoted-printable"), 1):
                with self.subTest(encoding or "plain"):
                    a = c.check(serial, forwarded(encoding), rs, block_unchecked=True)
                    self.assertEqual(a.tag, "READY", a.error)
                    self.assertTrue(a.data, "%s\n%s" % (a.rule_set, a.report))
                    msg = email.message_from_bytes(a.data, policy=email.policy.default)
                    self.assertEqual((msg["X-Threat"], msg["X-Url"], msg["X-Body"]), ("yes", "yes", "yes"))
                    reports[encoding] = text_format.MessageToString(a.report)
        self.assertEqual(reports["base64"], reports[None])
        self.assertEqual(reports["quoted-printable"], reports[None])

    def test_urls_past_the_categorised_limit_fail_the_check(self):
        # 1,000 distinct URLs are categorised; one more fails the check
        # instead of leaving the last unasked.
        limit = 1000
        rs = rules("rule { condition { url_category_in_list { item: LX_GAMBLING } } %s }" % ADD)

        def urls(decoys):
            return b"".join(b"http://d%d.example/\r\n" % i for i in range(decoys)) + b"http://casino.example/now"

        with NativeClient(self.path, timeout=120) as c:
            a = c.check(1, mail(urls(limit - 1)), rs, block_unchecked=True)
            self.assertEqual(a.tag, "READY", a.error)
            self.assertTrue(a.data, "the URL at the limit was categorised")
            mark = len(self.run_.lines)
            a = c.check(2, mail(urls(limit)), rs, block_unchecked=True)
            self.assertEqual(a.tag, "ALARM", "%s %s" % (a.rule_set, a.report))
            self.assertEqual(a.error.code, error_pb2.EC_SCAN_LIMIT_REACHED)
            self.assertIn("URL checks per message limit reached (%d)" % limit, a.error.what)
            self.run_.wait_for("URL checks per message limit reached (%d)" % limit, mark)
            # Without block_unchecked the failed rule is dropped.
            a = c.check(3, mail(urls(limit)), rs)
            self.assertEqual(a.tag, "READY", a.error)
            self.assertFalse(a.rule_set and a.rule_set.rule)
            self.assertFalse(a.data)

    def test_scan_takes_the_requests_time(self):
        # The request's scan_timeout bounds the scan, not a fixed limit of the
        # daemon's: a scan slower than it allows fails the check.
        rs = rules("rule { condition { threat_category_in_list { item: SE_KNOWN_VIRUS } } %s }" % ADD)
        self.fault("ostrav", delay_ms=4000)
        try:
            with NativeClient(self.path) as c:
                a = c.check(1, mail(b"slow", attachment=EICAR), rs, block_unchecked=True, scan_timeout=300)
                self.assertEqual(a.tag, "ALARM", "%s %s" % (a.rule_set, a.report))
                self.assertEqual(a.error.code, error_pb2.EC_NETWORK_TIMEDOUT)
        finally:
            self.fault("ostrav")
        with NativeClient(self.path) as c:
            a = c.check(2, mail(b"quick", attachment=EICAR), rs, block_unchecked=True, scan_timeout=600000)
            self.assertEqual(a.tag, "READY", a.error)
            self.assertTrue(a.data)

    def test_cancel_while_a_sibling_works(self):
        self.fault("ostrav", delay_ms=1500)
        try:
            with NativeClient(self.path) as c:
                c.send_check(1, mail(b"slow", attachment=EICAR),
                             rules("rule { condition { threat_category_in_list { item: SE_KNOWN_VIRUS } } %s }" % ADD))
                time.sleep(0.3)
                c.cancel(1)
                self.fault("ostrav")
                a = c.check(2, mail(b"after"), rules("rule { condition { header_match { item: \"^subject:\" } } %s }"
                                                     % ADD))
                self.assertEqual((a.serial, a.tag), (2, "READY"))
                self.assertIsNone(c.answer_within(2.5), "an answer for the cancelled check")
        finally:
            self.fault("ostrav")


if __name__ == "__main__":
    unittest.main()
