"""The next-hop stand-in: every accepted message is kept byte for byte as a
numbered file with its envelope beside it, over TCP and over a UNIX socket;
a refused DATA stores nothing; numbering goes on after a restart."""

import json
import os
import re
import smtplib
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin_process import PYTHON, SOURCE, StandinProcess  # noqa: E402

NEXTHOP = os.path.join(SOURCE, "standins", "nexthop")

MESSAGE = (b"From: alice@example.org\r\n"
           b"To: bob@example.org\r\n"
           b"Subject: relayed\r\n"
           b"\r\n"
           b".a line that starts with a dot\r\n"
           b"\xc3\xa4 eight-bit text\r\n"
           b"last line\r\n")


class UnixSMTP(smtplib.SMTP):
    """smtplib over a UNIX stream socket (the daemon's relay can be one)."""

    def __init__(self, path):
        self.path = path
        super().__init__()
        self.connect()

    def connect(self, host="localhost", port=0, source_address=None):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(self.path)
        self.file = None
        code, msg = self.getreply()
        return code, msg


class NexthopStandin(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ks-nexthop-")
        self.store = os.path.join(self.dir, "mail")

    def start(self, *where, extra=()):
        p = StandinProcess([PYTHON, NEXTHOP, "--dir", self.store] + list(where) + list(extra))
        self.addCleanup(p.__exit__)
        return p

    def start_tcp(self, extra=()):
        p = self.start("--listen", "127.0.0.1:0", extra=extra)
        port = int(re.search(r"listening at 127\.0\.0\.1:(\d+)", p.line("listening at")).group(1))
        return p, port

    def stored(self, number):
        base = os.path.join(self.store, "%04d" % number)
        with open(base + ".eml", "rb") as f, open(base + ".json") as g:
            return f.read(), json.load(g)

    def test_messages_kept_byte_for_byte(self):
        p, port = self.start_tcp()
        with smtplib.SMTP("127.0.0.1", port, timeout=10) as c:
            c.ehlo("client.test")
            c.sendmail("alice@example.org", ["bob@example.org", "carol@example.org"], MESSAGE,
                       mail_options=["BODY=8BITMIME"])
            c.sendmail("", ["postmaster@example.org"], b"Subject: empty body\r\n\r\n")
        line = p.line("message 1 ")
        self.assertIn("from <alice@example.org> to <bob@example.org>, <carol@example.org>", line)
        self.assertTrue(line.endswith(os.path.join(self.store, "0001.eml")), line)
        p.wait_for("message 2 from <> to <postmaster@example.org>")
        content, envelope = self.stored(1)
        self.assertEqual(content, MESSAGE)
        self.assertEqual(envelope["mail_from"], "alice@example.org")
        self.assertEqual(envelope["rcpt_tos"], ["bob@example.org", "carol@example.org"])
        self.assertEqual(envelope["helo"], "client.test")
        self.assertIn("BODY=8BITMIME", envelope["mail_options"])
        self.assertEqual(envelope["size"], len(MESSAGE))
        self.assertEqual(self.stored(2)[0], b"Subject: empty body\r\n\r\n")
        self.assertEqual(sorted(os.listdir(self.store)), ["0001.eml", "0001.json", "0002.eml", "0002.json"],
                         "no temporary files left")
        self.assertEqual(p.stop(), 0)

    def test_unix_socket_and_numbering_after_restart(self):
        path = os.path.join(self.dir, "nexthop.sock")
        for round_, want in ((1, 1), (2, 2)):
            p = self.start("--socket", path)
            p.wait_for("listening at " + path)
            c = UnixSMTP(path)
            c.ehlo("kestrad.test")
            c.sendmail("a@example.org", ["b@example.org"], MESSAGE)
            c.quit()
            p.wait_for("message %d " % want)
            self.assertEqual(self.stored(want)[0], MESSAGE, "round %d" % round_)
            self.assertEqual(p.stop(), 0)
            self.assertFalse(os.path.exists(path), "the socket goes with the stand-in")

    def test_what_a_real_mta_relays(self):
        # The daemon relays whatever its clients sent: big messages, long
        # lines, senders that are not UTF-8.
        big = b"Subject: big\r\n\r\n" + (b"x" * 998 + b"\r\n") * (40 * 1024 * 1024 // 1000)
        rows = [
            ("over 32 MiB", "big@example.org", big),
            ("one line of 100 KB", "long@example.org", b"Subject: long\r\n\r\n" + b"y" * 100000 + b"\r\n"),
            ("latin-1 sender", b"j\xf6rg@example.org", MESSAGE),
        ]
        p, port = self.start_tcp()
        for number, (name, sender, body) in enumerate(rows, 1):
            with self.subTest(name):
                with smtplib.SMTP("127.0.0.1", port, timeout=60) as c:
                    c.ehlo("client.test")
                    if isinstance(sender, bytes):
                        # smtplib writes str commands as ASCII; the raw bytes go out as they are.
                        c.send(b"MAIL FROM:<" + sender + b">\r\n")
                        self.assertEqual(c.getreply()[0], 250)
                        self.assertEqual(c.rcpt("b@example.org")[0], 250)
                        self.assertEqual(c.data(body)[0], 250)
                    else:
                        self.assertEqual(c.sendmail(sender, ["b@example.org"], body), {})
                p.wait_for("message %d " % number, timeout=60)
                content, envelope = self.stored(number)
                self.assertEqual(len(content), len(body))
                self.assertEqual(content, body)
                self.assertEqual(envelope["size"], len(body))
                want = sender.decode("latin-1").replace("\xf6", "\\xf6") if isinstance(sender, bytes) else sender
                self.assertEqual(envelope["mail_from"], want)
        self.assertEqual(p.stop(), 0)

    def test_fail_data_stores_nothing(self):
        p, port = self.start_tcp(extra=["--fail-data", "451 4.3.0 try again later"])
        with smtplib.SMTP("127.0.0.1", port, timeout=10) as c:
            with self.assertRaises(smtplib.SMTPDataError) as refused:
                c.sendmail("a@example.org", ["b@example.org"], MESSAGE)
        self.assertEqual(refused.exception.smtp_code, 451)
        p.wait_for("refused with 451 4.3.0 try again later (fault injection)")
        self.assertFalse(os.path.exists(os.path.join(self.store, "0001.eml")))

    def test_strict_refuses_what_rfc5321_forbids(self):
        rows = [
            # name, body as sent, reply code
            ("CR LF throughout", b"Subject: x\r\n\r\nbody\r\n", 250),
            ("a line of 998 octets", b"Subject: x\r\n\r\n" + b"a" * 998 + b"\r\n", 250),
            ("bare LF", b"Subject: x\n\nbody\r\n", 550),
            ("bare CR", b"Subject: x\r\n\r\nbo\rdy\r\n", 550),
            ("a line of 999 octets", b"Subject: x\r\n\r\n" + b"a" * 999 + b"\r\n", 500),
        ]
        p, port = self.start_tcp(extra=["--strict"])
        for name, body, want in rows:
            with smtplib.SMTP("127.0.0.1", port, timeout=10) as c:
                # Not sendmail: it would mend the line ends.
                c.ehlo()
                c.mail("a@example.org")
                c.rcpt("b@example.org")
                self.assertEqual(c.docmd("DATA")[0], 354, name)
                c.send(body + b".\r\n")
                code, reply = c.getreply()
                self.assertEqual(code, want, "%s: %r" % (name, reply))
        self.assertEqual(sorted(f for f in os.listdir(self.store) if f.endswith(".eml")), ["0001.eml", "0002.eml"])

    def test_faults_take_connections_but_no_mail(self):
        rows = [
            # name, option, the line for the connection, what the client sees
            ("no greeting", ["--no-greeting"], "connection 1 held without a greeting", "no greeting"),
            ("closed in the body", ["--close-in-data"], "connection 1 closed in the body", "closed"),
            ("silent at the final dot", ["--silent-at-dot", "0.5"], "connection 1 silent at the end of a message",
             "closed"),
        ]
        for name, option, line, seen in rows:
            with self.subTest(name):
                p, port = self.start_tcp(extra=option)
                with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
                    f = c.makefile("rwb")
                    if seen == "no greeting":
                        p.wait_for(line)
                        c.settimeout(0.5)
                        with self.assertRaises(socket.timeout):
                            c.recv(1)
                    else:
                        self.assertTrue(f.readline().startswith(b"220 "))
                        for command, code in ((b"EHLO client.test", b"250"), (b"MAIL FROM:<a@example.org>", b"250"),
                                              (b"RCPT TO:<b@example.org>", b"250"), (b"DATA", b"354")):
                            f.write(command + b"\r\n")
                            f.flush()
                            reply = f.readline()
                            while reply[3:4] == b"-":
                                reply = f.readline()
                            self.assertEqual(reply[:3], code, command)
                        try:
                            f.write(MESSAGE + b".\r\n")
                            f.flush()
                            reply = f.readline()
                        except (BrokenPipeError, ConnectionResetError):
                            reply = b""  # the stand-in aborts the connection
                        self.assertEqual(reply, b"", "the connection ends without a reply")
                        p.wait_for(line)
                self.assertEqual(p.stop(), 0)
                self.assertFalse(os.path.exists(self.store) and os.listdir(self.store), "nothing is stored")

    def test_bad_options_are_refused(self):
        for name, args in (("no place to listen", ["--dir", self.store]),
                           ("listen without port", ["--dir", self.store, "--listen", "127.0.0.1"]),
                           ("fail-data with a success reply", ["--dir", self.store, "--listen", "127.0.0.1:0",
                                                               "--fail-data", "250 ok"])):
            with self.subTest(name):
                p = StandinProcess([PYTHON, NEXTHOP] + args)
                self.addCleanup(p.__exit__)
                self.assertEqual(p.proc.wait(10), 2, name)


if __name__ == "__main__":
    unittest.main()
