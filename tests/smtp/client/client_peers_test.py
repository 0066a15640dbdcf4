"""The outbound SMTP client (through the sender service and the delivery
tool) against real next hops started here on loopback: Postfix's smtp-sink
(EHLO, pipelining, XFORWARD, dot-stuffing, HELO only, no PIPELINING, refused
recipients, a delayed DATA reply, a dropped link) and aiosmtpd (STARTTLS as
configured, AUTH PLAIN only over TLS, XFORWARD, the exact bytes received).
Every process runs under a time limit."""
import base64
import glob
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

BINARY_DIR = os.environ.get("KS_BINARY_DIR", "build")
SOURCE_DIR = os.environ.get("KS_SOURCE_DIR", ".")
TOOL = os.path.join(BINARY_DIR, "tests", "smtp_client_deliver")
PEER = os.path.join(SOURCE_DIR, "tests", "smtp", "client", "aiosmtpd_peer.py")
SMTP_SINK = "/usr/sbin/smtp-sink"
LIMIT = 30  # seconds for any one process

BODY = b"Subject: peers\r\n\r\n.leading dot\r\nmiddle\r\n.\r\n..two\r\nlast line\r\n"
STUFFED = b"Subject: peers\r\n\r\n..leading dot\r\nmiddle\r\n..\r\n...two\r\nlast line\r\n.\r\n"
PASSWORD = "s3cret-pw"


def openssl(args, cwd):
    subprocess.run(["openssl"] + args, cwd=cwd, check=True, timeout=LIMIT,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certs(directory):
    """A CA, a server certificate it signs (IP 127.0.0.1) and a second CA."""
    with open(os.path.join(directory, "san.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:peer.test\n")
    for ca in ("ca", "other-ca"):
        openssl(["req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "2", "-nodes", "-keyout", ca + ".key",
                 "-out", ca + ".crt", "-subj", "/CN=" + ca, "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"], directory)
    openssl(["req", "-newkey", "rsa:2048", "-sha256", "-nodes", "-keyout", "server.key", "-out", "server.csr",
             "-subj", "/CN=peer.test"], directory)
    openssl(["x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-days",
             "2", "-sha256", "-extfile", "san.cnf", "-out", "server.crt"], directory)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Peers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ks-smtpc-peers-")
        os.chmod(cls.dir, 0o777)  # smtp-sink writes its dumps as nobody when we are root
        make_certs(cls.dir)
        cls.body = os.path.join(cls.dir, "body.eml")
        with open(cls.body, "wb") as f:
            f.write(BODY)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def deliver(self, port, *args, password=False):
        env = dict(os.environ)
        extra = []
        if password:
            env["KS_TEST_SMTP_PASSWORD"] = PASSWORD
            extra.append("--password-env=KS_TEST_SMTP_PASSWORD")
        run = subprocess.run([TOOL, "--connect=127.0.0.1:%d" % port, "--from=s@x.test", "--body=" + self.body,
                              "--debug"] + extra + list(args),
                             env=env, capture_output=True, timeout=LIMIT)
        out = run.stdout.decode()
        self.assertEqual(run.returncode, 0, run.stderr.decode())
        result = [l for l in out.splitlines() if l.startswith("RESULT ")]
        self.assertEqual(len(result), 1, out)
        log = [l[len("LOG 0 "):] for l in run.stderr.decode().splitlines() if l.startswith("LOG ")]
        return result[0][len("RESULT "):], log

    # ---- smtp-sink

    def sink(self, *flags):
        dumps = tempfile.mkdtemp(dir=self.dir)
        os.chmod(dumps, 0o777)
        user = ["-u", "nobody"] if os.geteuid() == 0 else []
        for _ in range(5):
            port = free_port()
            proc = subprocess.Popen([SMTP_SINK] + user + list(flags) + ["-d", dumps + "/%H%M%S",
                                     "127.0.0.1:%d" % port, "10"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            deadline = time.time() + 5
            while time.time() < deadline and proc.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            if proc.poll() is None:
                self.addCleanup(self.stop, proc)
                return port, dumps
        self.fail("smtp-sink did not start: " + proc.stderr.read().decode())

    @staticmethod
    def stop(proc):
        proc.kill()
        proc.wait(timeout=LIMIT)
        for stream in (proc.stdin, proc.stdout, proc.stderr):
            if stream:
                stream.close()

    def dumped(self, dumps, count=1):
        deadline = time.time() + 5
        while time.time() < deadline and len(glob.glob(dumps + "/*")) < count:
            time.sleep(0.05)
        files = sorted(glob.glob(dumps + "/*"))
        self.assertEqual(len(files), count)
        contents = []
        for name in files:
            with open(name, "rb") as f:
                contents.append(f.read())
        return contents

    @staticmethod
    def content_of(dump):
        """The message after smtp-sink's own X- and Received lines, less the
        line end that smtp-sink adds after it."""
        lines = dump.split(b"\n")
        i = 0
        while lines[i].startswith(b"X-") or lines[i].startswith(b"Received:") or lines[i].startswith(b"\t"):
            i += 1
        content = b"\n".join(lines[i:])
        assert content.endswith(b"\n")
        return content[:-1]

    def test_sink_pipelining_xforward_dot_stuffing(self):
        port, dumps = self.sink()
        result, log = self.deliver(port, "--to=r@y.test NOTIFY=NEVER", "--to=q@y.test",
                                   "--xforward=up.test,192.0.2.9,4711,ESMTP,helo.up")
        self.assertEqual(result, "OK")
        (dump,) = self.dumped(dumps)
        self.assertIn(b"X-Helo-Args: client.test\n", dump)
        self.assertIn(b"X-Mail-Args: <s@x.test>\n", dump)
        self.assertIn(b"X-Rcpt-Args: <r@y.test> NOTIFY=NEVER\n", dump)
        self.assertIn(b"X-Rcpt-Args: <q@y.test>\n", dump)
        self.assertEqual(self.content_of(dump), BODY.replace(b"\r\n", b"\n"))
        sent = [l for l in log if " --> " in l or " <-- " in l]
        prefix = "SMTP client deliver-1 "
        # XFORWARD, MAIL, both RCPT and DATA leave before the first of their replies.
        at = sent.index(prefix + "--> XFORWARD NAME=up.test ADDR=192.0.2.9 PROTO=ESMTP HELO=helo.up")
        self.assertEqual(sent[at + 1:at + 5], [prefix + "--> MAIL FROM:<s@x.test>",
                                               prefix + "--> RCPT TO:<r@y.test> NOTIFY=NEVER",
                                               prefix + "--> RCPT TO:<q@y.test>", prefix + "--> DATA"])
        self.assertIn(prefix + "--> *** message body ***", sent)
        self.assertFalse([l for l in log if "leading dot" in l], "body in the trace")

    def test_sink_variants(self):
        rows = [
            # name, smtp-sink flags, tool arguments, want result, want a dump
            ("helo only", ["-e"], ["--require-tls=if_supported"], "OK", True),
            ("helo only, tls required", ["-e"], ["--require-tls=always"],
             "ERROR server does not support ESMTP but it is required for TLS and authentication", False),
            ("no pipelining", ["-p"], [], "OK", True),
            ("delayed data reply", ["-w", "1"], [], "OK", True),
            ("recipients refused for now", ["-r", "rcpt"], [],
             "PARTIAL server rejected all recipients [r@y.test q@y.test]", False),
            ("recipients refused", ["-f", "rcpt"], [], "ERROR server rejected all recipients", False),
            ("link dropped after data", ["-q", "data"], [], "ERROR End of file", False),
            ("link dropped after the body", ["-q", "."], [], "ERROR End of file", False),
            ("link dropped after quit", ["-q", "quit"], [], "OK", True),
        ]
        for name, flags, args, want, want_dump in rows:
            with self.subTest(name):
                port, dumps = self.sink(*flags)
                result, log = self.deliver(port, "--to=r@y.test", "--to=q@y.test", *args)
                self.assertEqual(result[:len(want)], want)
                if want_dump:
                    (dump,) = self.dumped(dumps)
                    self.assertEqual(self.content_of(dump), BODY.replace(b"\r\n", b"\n"))
                if name == "helo only":
                    self.assertIn("SMTP client deliver-1 --> HELO client.test", log)
                if name == "no pipelining":
                    sent = [l for l in log if " --> " in l or " <-- " in l]
                    at = sent.index("SMTP client deliver-1 --> MAIL FROM:<s@x.test>")
                    self.assertIn(" <-- ", sent[at + 1], "RCPT sent before the MAIL reply")
                if name == "recipients refused for now":
                    self.assertEqual(len([l for l in log if "> deferred: 4" in l]), 2, log)

    # ---- aiosmtpd

    def peer(self, *flags):
        record = tempfile.mktemp(dir=self.dir)
        proc = subprocess.Popen(["/usr/bin/python3", PEER, record] + list(flags), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.stop, proc)
        line = proc.stdout.readline().decode().split()
        self.assertEqual(line[:1], ["READY"], proc.stderr.read1().decode() if proc.poll() is not None else "")
        return int(line[1]), record

    def records(self, record, kind, count=1):
        deadline = time.time() + 5
        found = []
        while time.time() < deadline:
            if os.path.exists(record):
                with open(record) as f:
                    found = [json.loads(l) for l in f if l.strip()]
                found = [r for r in found if r["kind"] == kind]
                if len(found) >= count:
                    break
            time.sleep(0.05)
        return found

    def tls_flags(self):
        return ["--tls", os.path.join(self.dir, "server.crt"), os.path.join(self.dir, "server.key")]

    def test_aiosmtpd_starttls_and_auth_plain(self):
        port, record = self.peer(*self.tls_flags(), "--auth", "s@x.test", PASSWORD)
        result, log = self.deliver(port, "--to=r@y.test", "--require-tls=always",
                                   "--ca=" + os.path.join(self.dir, "ca.crt"), password=True)
        self.assertEqual(result, "OK")
        credentials = base64.b64encode(b"\0s@x.test\0" + PASSWORD.encode()).decode()
        (connection,) = self.records(record, "connection")
        self.assertEqual(connection["received"],
                         "EHLO client.test\r\nSTARTTLS\r\n<TLS>EHLO client.test\r\nAUTH PLAIN " + credentials +
                         # aiosmtpd offers SIZE: the message's size goes with MAIL FROM.
                         "\r\nMAIL FROM:<s@x.test> SIZE=%d\r\nRCPT TO:<r@y.test>\r\nDATA\r\n" % len(BODY) +
                         STUFFED.decode() +
                         "QUIT\r\n")
        self.assertEqual([a["ok"] for a in self.records(record, "auth")], [True])
        (message,) = self.records(record, "message")
        self.assertEqual(message["content"], BODY.decode())
        for line in log:
            self.assertNotIn(PASSWORD, line)
            self.assertNotIn(credentials, line)
        self.assertIn("SMTP client deliver-1 --> *** AUTH string ***", log)

    def test_aiosmtpd_tls_policies(self):
        ca = "--ca=" + os.path.join(self.dir, "ca.crt")
        rows = [
            # name, peer offers TLS, tool arguments, password, want, want STARTTLS sent, want a message
            ("if supported, offered", True, ["--require-tls=if_supported", ca], False, "OK", True, True),
            ("if supported, not offered", False, ["--require-tls=if_supported", ca], False, "OK", False, True),
            ("always, not offered", False, ["--require-tls=always", ca], False,
             "ERROR STARTTLS is not supported but is required", False, False),
            ("never, offered", True, ["--require-tls=never", ca], True, "OK", False, True),
            ("auth only over tls", False, ["--require-tls=if_supported", ca], True,
             "ERROR server does not support STARTTLS but authentication is required", False, False),
            ("certificate of an unknown CA", True,
             ["--require-tls=always", "--ca=" + os.path.join(self.dir, "other-ca.crt")], False,
             "ERROR TLS handshake: certificate verify failed", True, False),
        ]
        for name, offers_tls, args, password, want, want_starttls, want_message in rows:
            with self.subTest(name):
                flags = self.tls_flags() if offers_tls else []
                port, record = self.peer(*flags, "--auth", "s@x.test", PASSWORD)
                result, log = self.deliver(port, "--to=r@y.test", *args, password=password)
                self.assertEqual(result[:len(want)], want)
                (connection,) = self.records(record, "connection")
                self.assertEqual("STARTTLS\r\n" in connection["received"], want_starttls, connection)
                self.assertNotIn("AUTH", connection["received"].split("<TLS>")[0], "AUTH in clear")
                self.assertEqual(len(self.records(record, "message", 1 if want_message else 0)),
                                 1 if want_message else 0)

    def test_aiosmtpd_xforward(self):
        port, record = self.peer("--xforward")
        result, _ = self.deliver(port, "--to=r@y.test", "--xforward=up.test,2001:db8::7,25,SMTP,helo up")
        self.assertEqual(result, "OK")
        self.assertEqual([x["arg"] for x in self.records(record, "xforward")],
                         ["NAME=up.test ADDR=IPV6:2001:db8::7 PORT=25 PROTO=SMTP HELO=helo+20up"])
        (connection,) = self.records(record, "connection")
        self.assertTrue(connection["received"].startswith(
            "EHLO client.test\r\nXFORWARD NAME=up.test ADDR=IPV6:2001:db8::7 PORT=25 PROTO=SMTP HELO=helo+20up\r\n"
            "MAIL FROM:<s@x.test> SIZE=%d\r\n" % len(BODY)), connection)


if __name__ == "__main__":
    unittest.main()
