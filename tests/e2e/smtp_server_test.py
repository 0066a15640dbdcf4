"""End to end: the SMTP entrance of the real kestrad under the quorad stand-in,
with the mail queue stand-in, against swaks, Python's smtplib, openssl
s_client and raw sockets; one relay through smtp-sink as the next hop."""

import hashlib
import os
import re
import shutil
import signal
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import SOURCE, KestradRun, base_config, start_ready  # noqa: E402
from standin_process import closed_files, free_port, start_listener  # noqa: E402,F401

CERT = os.path.join(SOURCE, "tests", "smtp", "certs", "server.crt")
KEY = os.path.join(SOURCE, "tests", "smtp", "certs", "server.key")
HOST = "kestrad.test"
# Messages stay queued (deferred) so that each test can look at its entry;
# only the one with the Subject "relayed" goes on to the next hop.
HOOK = ('function smtp_hook(ctx) if (ctx.message.subject or "") == "relayed" then return { action = "accept" } end '
        'return { action = "tempfail" } end')


def text_string(text):
    """A string in protobuf text format."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


EHLO_LINES = ["kestrad.test", "STARTTLS", "XFORWARD NAME ADDR PROTO HELO IDENT SOURCE PORT",
              "ENHANCEDSTATUSCODES", "8BITMIME", "PIPELINING"]


class Sink:
    """smtp-sink on loopback, dumping every transaction into its own file."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ks-sink-")
        os.chmod(self.dir, 0o777)  # smtp-sink drops to the postfix user
        self.proc, self.port = start_listener(
            lambda port: ["/usr/sbin/smtp-sink", "-u", "postfix", "-d", self.dir + "/%M.", "127.0.0.1:%d" % port, "10"],
            what="smtp-sink", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def messages(self):
        """The transactions the sink has ended, by file name."""
        out = []
        for path in sorted(closed_files(self.dir, self.proc.pid)):
            with open(path, "rb") as f:
                out.append(f.read())
        return out

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)
        shutil.rmtree(self.dir, ignore_errors=True)


class Client:
    """A raw SMTP client: bytes in, reply lines out."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), 5)
        self.buf = b""

    def send(self, data, split=None):
        if split is None:
            self.sock.sendall(data)
            return
        for i in range(0, len(data), split):
            self.sock.sendall(data[i:i + split])
            time.sleep(0.0005)

    def replies(self, count):
        """The next `count` complete replies (multi-line ones as one), as bytes."""
        out = []
        while len(out) < count:
            m = re.match(rb"((?:\d{3}-[^\n]*\n)*\d{3}[ \r\n][^\n]*\n)", self.buf)
            if m:
                out.append(m.group(1))
                self.buf = self.buf[m.end():]
                continue
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("connection closed after %r" % out)
            self.buf += chunk
        return out

    def closed(self):
        try:
            return self.sock.recv(1) == b""
        except (ConnectionResetError, socket.timeout):
            return False

    def close(self):
        self.sock.close()


class SmtpEntrance(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sink = Sink()
        cls.port = free_port()
        config = base_config(
            'hostname: "%s"\n'
            'smtp_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
            'smtp_sender_relay { ip { address: "127.0.0.1" port: %d } }\n'
            'smtp_ssl_certificate: "%s"\nsmtp_ssl_key: "%s"\n'
            'smtp_retry_interval: 60000\nsmtp_require_tls: NEVER\n'
            'smtp_hook { buffer: %s }\n'
            % (HOST, cls.port, cls.sink.port, CERT, KEY, text_string(HOOK)))
        cls.daemon = start_ready(config, peers=[cls.sink])
        cls.control = os.path.join(cls.daemon.dir, "run", "mailq.sock.ctl")

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        cls.sink.close()

    def queue(self):
        """The stand-in's stored entries, one line each."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(self.control)
            s.sendall(b"list\n")
            out = b""
            while not out.endswith(b"ok\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        return [l for l in out.decode().splitlines() if l.startswith("entry ")]

    def stored(self, sender, timeout=10):
        """The one queue entry of this sender, once stored: its fields as a dict."""
        deadline = time.monotonic() + timeout
        while True:
            found = [l for l in self.queue() if " sender=<%s> " % sender in l]
            if found or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(len(found), 1, "entries of %s: %r" % (sender, self.queue()))
        return dict(f.split("=", 1) for f in found[0].split()[2:] if "=" in f)

    def assert_stored(self, sender, recipients, body):
        entry = self.stored(sender)
        self.assertEqual(entry["status"], "SMTP_FRESH")
        self.assertEqual(entry["rcpt"], ",".join(recipients))
        self.assertEqual(int(entry["size"]), len(body))
        self.assertEqual(entry["sha256"], hashlib.sha256(body).hexdigest(), "stored body differs")
        return entry

    def test_listening_and_accept_lines(self):
        self.daemon.wait_for("SMTP: Listening at 127.0.0.1:%d" % self.port)
        c = Client(self.port)
        self.assertEqual(c.replies(1), [b"220 kestrad.test\r\n"])
        c.close()
        self.daemon.wait_for(re.compile(r"SMTP client [a-z0-9-]{20}: Accepted\(TCP 127\.0\.0\.1:\d+\)"))

    def test_smtplib_extensions_and_stored_message(self):
        body = b"Subject: smtplib\r\n\r\nline\r\n.starts with a dot\r\n"
        with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as s:
            code, text = s.ehlo("client.example")
            self.assertEqual(code, 250)
            self.assertEqual(text.decode().split("\n"), EHLO_LINES)
            code, text = s.docmd("XFORWARD", "NAME=relay.example ADDR=192.0.2.1 PORT=4000")
            self.assertEqual((code, text), (250, b"2.0.0 Ok"))
            self.assertEqual(s.sendmail("smtplib@example.org", ["to@example.org", "cc@example.org"], body), {})
        self.assert_stored("smtplib@example.org", ["to@example.org", "cc@example.org"], body)

    def test_swaks_pipelined(self):
        out = subprocess.run(["swaks", "--server", "127.0.0.1:%d" % self.port, "--pipeline",
                              "--from", "swaks@example.org", "--to", "b@example.org", "--helo", "swaks.example",
                              "--data", "Subject: swaks\r\n\r\npipelined"],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("<-  250 2.1.0 Ok\n<-  250 2.5.1 Ok\n<-  354 Terminate data with <CRLF>.<CRLF>",
                      out.stdout)
        self.assertIn("<-  250 Ok", out.stdout)
        self.assertIn("<-  221 2.0.0. Bye.", out.stdout)
        self.assert_stored("swaks@example.org", ["b@example.org"], b"Subject: swaks\r\n\r\npipelined\r\n")

    def test_swaks_starttls(self):
        out = subprocess.run(["swaks", "--server", "127.0.0.1:%d" % self.port, "--tls", "--from", "tls@example.org",
                              "--to", "b@example.org", "--helo", "tls.example", "--data", "Subject: tls\r\n\r\nx"],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("<-  220 2.0.0 Ready to start TLS", out.stdout)
        # Over TLS the extension is not offered again.
        after = out.stdout.split("TLS started")[1]
        self.assertNotIn("STARTTLS", after.split("MAIL FROM")[0])
        self.assertIn("<~  250 Ok", out.stdout)
        self.assert_stored("tls@example.org", ["b@example.org"], b"Subject: tls\r\n\r\nx\r\n")

    def test_openssl_starttls(self):
        p = subprocess.Popen(["openssl", "s_client", "-starttls", "smtp", "-connect", "127.0.0.1:%d" % self.port,
                              "-quiet", "-verify_quiet", "-CAfile", CERT], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = p.communicate(b"MAIL FROM:<a@example.org>\r\nEHLO again\r\nSTARTTLS\r\nQUIT\r\n", timeout=20)
        text = out.decode()
        # s_client sent its own EHLO before STARTTLS; over TLS everything starts over.
        self.assertIn("503 5.5.1 Need EHLO command\r\n", text, err.decode())
        self.assertIn("250-kestrad.test\r\n250-XFORWARD", text)
        self.assertIn("554 5.5.1 Error: TLS already active\r\n", text)
        self.assertIn("221 2.0.0. Bye.\r\n", text)

    def test_byte_split_pipelined_transaction(self):
        c = Client(self.port)
        c.replies(1)
        c.send(b"EHLO split\r\nMAIL FROM:<split@example.org>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n", split=1)
        self.assertEqual(c.replies(4)[1:], [b"250 2.1.0 Ok\r\n", b"250 2.5.1 Ok\r\n",
                                            b"354 Terminate data with <CRLF>.<CRLF>\r\n"])
        c.send(b"Subject: split\r\n\r\nbare\n.\nis not the end\r\n..dot\r\n.\r\nQUIT\r\n", split=1)
        self.assertEqual(c.replies(2), [b"250 Ok\r\n", b"221 2.0.0. Bye.\r\n"])
        c.close()
        self.assert_stored("split@example.org", ["b@example.org"],
                           b"Subject: split\r\n\r\nbare\n\nis not the end\r\n.dot\r\n")

    def test_bad_input(self):
        c = Client(self.port)
        c.replies(1)
        c.send(b"EHLO x\r\nMAIL FROM:<" + b"a" * 5000 + b">\r\nVRFY x\r\nMAIL FROM:<a> SIZE=1\r\n"
               b"MAIL FROM:<bad@example.org>\r\n" +
               b"".join(b"RCPT TO:<r%d@example.org>\r\n" % i for i in range(1001)) +
               b"XFORWARD NAME=x\r\nRSET\r\nXFORWARD FOO=1\r\nQUIT\r\n")
        replies = c.replies(1 + 4 + 1001 + 4)
        self.assertEqual(replies[1:5], [b"500 5.5.0 Line too long\r\n", b"502 5.5.2 Unsupported command\r\n",
                                        b"555 5.5.4 Unsupported option\r\n", b"250 2.1.0 Ok\r\n"])
        self.assertEqual(set(replies[5:1005]), {b"250 2.5.1 Ok\r\n"})
        self.assertEqual(replies[1005:], [b"452 4.5.3 Too many recipients\r\n",
                                          b"503  Mail transaction in progress\r\n", b"250 2.0.0 Ok\r\n",
                                          b"501 5.1.7 Bad command syntax\r\n", b"221 2.0.0. Bye.\r\n"])
        c.close()
        self.daemon.wait_for("Bad XFORWARD: Unsupported option: FOO")
        self.daemon.wait_for("Bad MAIL FROM: <a> SIZE=1: Unsupported option")

    def test_disconnect_mid_data_stores_nothing(self):
        c = Client(self.port)
        c.replies(1)
        c.send(b"HELO x\r\nMAIL FROM:<half@example.org>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n")
        c.replies(4)
        c.send(b"Subject: half\r\n\r\nhalf a mes")
        c.close()
        self.daemon.wait_for(re.compile(r"Receive [a-z0-9-]{20}: Server session error: End of file"))
        time.sleep(0.3)
        self.assertEqual([l for l in self.queue() if "half@example.org" in l], [])

    def test_smtp_source_load_every_message_once(self):
        # 1000 messages over 20 concurrent pipelining sessions: each is stored
        # (or, with a policy driver, relayed) exactly once.
        out = subprocess.run(["/usr/sbin/smtp-source", "-m", "1000", "-s", "20", "-l", "4096", "-f", "load@example.org",
                              "-t", "to@example.org", "127.0.0.1:%d" % self.port],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        deadline = time.monotonic() + 20
        while True:
            queued = [l for l in self.queue() if " sender=<load@example.org> " in l]
            relayed = [m for m in self.sink.messages() if b"load@example.org" in m]
            if len(queued) + len(relayed) >= 1000 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(len(queued) + len(relayed), 1000)
        self.assertEqual(len({l.split()[1] for l in queued}), len(queued))

    def test_relay_to_next_hop(self):
        body = b"Subject: relayed\r\n\r\nto the next hop\r\n"
        with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as s:
            s.sendmail("relay@example.org", ["to@example.org"], body)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            got = [m for m in self.sink.messages() if b"Subject: relayed" in m]
            if got and not [l for l in self.queue() if "relay@example.org" in l]:
                self.assertEqual(len(got), 1)
                self.assertIn(body.replace(b"\r\n", b"\n"), got[0])  # the sink writes LF line ends
                return
            time.sleep(0.05)
        self.fail("not relayed; queue %r" % self.queue())


class Configuration(unittest.TestCase):
    def test_new_host_name_for_new_sessions_only(self):
        port = free_port()
        entrance = ('smtp_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
                    'smtp_sender_relay { ip { address: "127.0.0.1" port: 9 } }\n'
                    'smtp_hook { buffer: "function smtp_hook(ctx) end" }\n' % port)
        with KestradRun(base_config('hostname: "old.test"\n' + entrance), args=["--with-standins"]) as daemon:
            daemon.wait_for(": Ready for service", timeout=20)
            old = Client(port)
            self.assertEqual(old.replies(1), [b"220 old.test\r\n"])
            daemon.write_config(base_config('hostname: "new.test"\n' + entrance))
            daemon.signal(signal.SIGHUP)
            hup = daemon.wait_for("SIGHUP received")
            daemon.wait_for(": Ready for service", start=hup)
            new = Client(port)
            self.assertEqual(new.replies(1), [b"220 new.test\r\n"])
            old.send(b"HELO x\r\n")
            self.assertEqual(old.replies(1), [b"250 old.test\r\n"])
            # The listener stayed open across the reload: one line per apply.
            self.assertEqual(daemon.count("SMTP: Listening at 127.0.0.1:%d" % port), 2)
            old.close()
            new.close()

    def test_listening_needs_a_relay(self):
        rows = [
            ("absent", ""),
            ("empty path", 'smtp_sender_relay { local: "" }\n'),
        ]
        for name, relay in rows:
            with self.subTest(name):
                config = base_config('smtp_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n%s'
                                     'smtp_hook { buffer: "function smtp_hook(ctx) end" }\n' % (free_port(), relay))
                with KestradRun(config, args=["--with-standins"]) as daemon:
                    daemon.wait_for("SMTP: SenderRelay socket isn't specified", timeout=20)
                    self.assertEqual(daemon.wait_exit(), 102)
                    self.assertIsNone(daemon.find("SMTP: Listening at"))


if __name__ == "__main__":
    unittest.main()
