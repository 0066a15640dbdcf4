"""End to end: a private Postfix instance in front of the SMTP entrance, as an
after-queue content filter (content_filter to kestrad, XFORWARD on), kestrad
relaying to smtp-sink. Postfix is started on loopback and stopped again."""

import os
import re
import shutil
import smtplib
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import KestradRun, base_config  # noqa: E402
from smtp_server_test import HOST, Sink, free_port  # noqa: E402

MASTER = "/usr/lib/postfix/sbin/master"
SERVICES = """pickup unix n - n 60 1 pickup
cleanup unix n - n - 0 cleanup
qmgr unix n - n 300 1 qmgr
rewrite unix - - n - - trivial-rewrite
bounce unix - - n - 0 bounce
defer unix - - n - 0 bounce
trace unix - - n - 0 bounce
verify unix - - n - 1 verify
flush unix n - n 1000? 0 flush
proxymap unix - - n - - proxymap
smtp unix - - n - - smtp
relay unix - - n - - smtp
showq unix n - n - - showq
error unix - - n - - error
retry unix - - n - - error
discard unix - - n - - discard
anvil unix - - n - 1 anvil
scache unix - - n - 1 scache
postlog unix-dgram n - n - 1 postlogd
"""


class Postfix:
    """A Postfix master in the foreground over its own configuration and queue."""

    def __init__(self, filter_port=None, extra=()):
        self.dir = tempfile.mkdtemp(prefix="ks-postfix-")
        os.chmod(self.dir, 0o755)  # the postfix user walks into its queue
        self.port = free_port()
        etc, queue, data = (os.path.join(self.dir, d) for d in ("etc", "queue", "data"))
        for d in (etc, queue, data):
            os.mkdir(d)
        with open(os.path.join(etc, "main.cf"), "w") as f:
            f.write("\n".join([
                "compatibility_level = 3.6", "queue_directory = " + queue, "data_directory = " + data,
                "mail_owner = postfix", "setgid_group = postdrop", "inet_interfaces = 127.0.0.1",
                "inet_protocols = ipv4", "myhostname = mta.test", "mydestination =", "mynetworks = 127.0.0.0/8",
                "relay_domains = example.org", "smtpd_relay_restrictions = permit_mynetworks, reject",
                "content_filter = smtp:[127.0.0.1]:%d" % filter_port if filter_port else "",
                "smtp_send_xforward_command = yes",
                "shlib_directory = /usr/lib/postfix", "daemon_directory = /usr/lib/postfix/sbin",
                "meta_directory = /etc/postfix", "command_directory = /usr/sbin",
                "maillog_file = /dev/stdout"] + list(extra) + [""]))
        with open(os.path.join(etc, "master.cf"), "w") as f:
            f.write("127.0.0.1:%d inet n - n - - smtpd\n" % self.port + SERVICES)
        for q in ("incoming", "active", "deferred", "defer", "bounce", "hold", "corrupt", "maildrop", "flush",
                  "saved", "trace", "public", "private", "pid"):
            os.mkdir(os.path.join(queue, q))
            if q != "pid":
                shutil.chown(os.path.join(queue, q), "postfix")
        for q in ("maildrop", "public"):
            shutil.chown(os.path.join(queue, q), "postfix", "postdrop")
        os.chmod(os.path.join(queue, "maildrop"), 0o730)
        os.chmod(os.path.join(queue, "public"), 0o710)
        shutil.chown(data, "postfix")
        self.log = open(os.path.join(self.dir, "master.log"), "w+")
        self.proc = subprocess.Popen([MASTER, "-c", etc, "-d"], stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while True:
            try:
                smtplib.SMTP("127.0.0.1", self.port, timeout=1).quit()
                break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("postfix did not start:\n" + self.output())
                time.sleep(0.1)

    def output(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@unittest.skipUnless(os.path.exists(MASTER), "postfix is not installed")
class PostfixInFront(unittest.TestCase):
    def setUp(self):
        self.sink = Sink()
        self.addCleanup(self.sink.close)
        port = free_port()
        config = base_config(
            'hostname: "%s"\nsmtp_debug_ipc: true\n'
            'smtp_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
            'smtp_sender_relay { ip { address: "127.0.0.1" port: %d } }\n'
            'smtp_retry_interval: 60000\nsmtp_require_tls: NEVER\n'
            'smtp_hook { buffer: "function smtp_hook(ctx) return { action = \\"accept\\" } end" }\n'
            % (HOST, port, self.sink.port))
        self.daemon = KestradRun(config, args=["--with-standins"])
        self.addCleanup(self.daemon.close)
        self.daemon.wait_for(": Ready for service", timeout=20)
        self.postfix = Postfix(port)
        self.addCleanup(self.postfix.close)

    def test_content_filter_with_xforward(self):
        body = b"Subject: through postfix\r\n\r\nfiltered\r\n"
        with smtplib.SMTP("127.0.0.1", self.postfix.port, timeout=10) as s:
            s.ehlo("origin.example")
            self.assertEqual(s.sendmail("pf@example.org", ["to@example.org"], body), {})
        # Postfix hands the message on with its client's facts, in two
        # XFORWARD commands; the session accepts them from a loopback client.
        xf = self.daemon.wait_for(re.compile(r"SMTP server [a-z0-9-]{20}: <-- XFORWARD .*ADDR=127\.0\.0\.1"),
                                  timeout=30)
        self.daemon.wait_for(re.compile(r"SMTP server [a-z0-9-]{20}: <-- XFORWARD .*HELO=origin\.example"))
        self.daemon.wait_for(re.compile(r"SMTP server [a-z0-9-]{20}: --> 250 2\.0\.0 Ok"), start=xf)
        self.daemon.wait_for(re.compile(r"SMTP server [a-z0-9-]{20}: --> 250 Ok"), start=xf)
        # Postfix got the answer and removed the message from its queue.
        deadline = time.monotonic() + 20
        while "status=sent" not in self.postfix.output():
            if time.monotonic() > deadline:
                self.fail("postfix did not finish:\n" + self.postfix.output())
            time.sleep(0.1)
        self.assertRegex(self.postfix.output(), r"relay=127\.0\.0\.1\[127\.0\.0\.1\]:\d+.*status=sent \(250 Ok\)")
        deadline = time.monotonic() + 20
        while not [m for m in self.sink.messages() if b"Subject: through postfix" in m]:
            if time.monotonic() > deadline:
                self.fail("not relayed to the next hop")
            time.sleep(0.1)


if __name__ == "__main__":
    unittest.main()
