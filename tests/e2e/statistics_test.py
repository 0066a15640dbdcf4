"""Statistics events through the real daemon: one event per message at the
statistics stand-in while quorad lists it as installed, none while it does
not, and a statistics daemon that drops its links or is absent costs events
only: every message is still relayed, and the daemon keeps running."""

import json
import os
import re
import signal
import smtplib
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import KestradRun, base_config  # noqa: E402
from standin_process import BUILD, PYTHON, SOURCE, StandinProcess, free_port, wait_until  # noqa: E402

CANTOD = os.path.join(SOURCE, "standins", "cantod")
NEXTHOP = os.path.join(SOURCE, "standins", "nexthop")
MAILQ = os.path.join(BUILD, "standins", "mailq")
HOOK = "function smtp_hook(ctx) return { action = 'accept' } end"


def message(n):
    return ("From: a@example.org\r\nTo: b@example.org\r\nMessage-ID: <stat-%d@example.org>\r\n"
            "Subject: statistics %d\r\n\r\nbody %d\r\n" % (n, n, n)).encode()


class Statistics(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ks-stat-")
        self.port = free_port()
        self.events = os.path.join(self.dir, "events.jsonl")

    def config(self):
        return base_config(
            'hostname: "kestrad.test"\n'
            'smtp_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
            'smtp_hook { buffer: "%s" }\n'
            'smtp_sender_relay { local: "@DIR@/nexthop.sock" }\n'
            'smtp_require_tls: NEVER\n' % (self.port, HOOK))

    def standin(self, argv, socket_path):
        p = StandinProcess(argv)
        self.addCleanup(p.__exit__)
        wait_until(lambda: os.path.exists(socket_path), what=socket_path)
        return p

    def run_daemon(self, cantod_args=None):
        """The daemon with the mail queue and next-hop stand-ins, and the
        statistics stand-in with the given fault options (None: no statistics
        daemon is installed at all)."""
        mailq = os.path.join(self.dir, "mailq.sock")
        self.standin([MAILQ, "--socket", mailq, "--dir", os.path.join(self.dir, "mailq")], mailq)
        nexthop = os.path.join(self.dir, "nexthop.sock")
        self.nexthop = self.standin([PYTHON, NEXTHOP, "--socket", nexthop, "--dir", os.path.join(self.dir, "relayed")],
                                    nexthop)
        args = ["--sibling", "mailq=" + mailq]
        if cantod_args is not None:
            path = os.path.join(self.dir, "cantod.sock")
            self.cantod = self.standin([PYTHON, CANTOD, "--socket", path, "--build", BUILD, "--output", self.events]
                                       + cantod_args, path)
            args += ["--sibling", "cantod=" + path]
        run = KestradRun(self.config(), args=args, workdir=self.dir)
        self.addCleanup(run.close)
        run.wait_for("SMTP: Listening at 127.0.0.1:%d" % self.port, timeout=20)
        return run

    def send(self, run, count):
        for n in range(1, count + 1):
            with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as c:
                c.sendmail("a@example.org", ["b@example.org"], message(n))
        for n in range(1, count + 1):
            try:
                self.nexthop.wait_for("nexthop: message %d " % n, timeout=20)
            except AssertionError as e:
                raise AssertionError("%s\ndaemon:\n%s" % (e, run.output())) from None

    def received(self):
        if not os.path.exists(self.events):
            return []
        with open(self.events) as f:
            return [json.loads(line) for line in f.read().splitlines()]

    def test_one_event_per_message(self):
        run = self.run_daemon([])
        run.wait_for("state notification sent (installed: APP_KESTRAD, APP_CANTOD)")
        self.send(run, 3)
        wait_until(lambda: len(self.received()) == 3, what="three events")
        got = self.received()
        for e in got:
            self.assertEqual(e["mail_from"], "a@example.org")
            self.assertEqual(e["sender_ip"], "127.0.0.1")
            self.assertEqual(e["interface"], "SMTP")
            self.assertEqual(e["smtp_status"], "SMTP_ACCEPT")
            self.assertEqual(e["rcpt_to"], ["b@example.org"])

    def test_faults_of_the_statistics_daemon_cost_no_mail(self):
        # A dropped link shows as a failed read or, when an event is on its way out, a failed write.
        for name, fault, logged in (("drops every link", ["--drop-after", "1"],
                                     re.compile(r"Error: CantoD: (read|write) failed")),
                                    ("answers on the link", ["--answer"], "Error: CantoD: Unknown message from CantoD"),
                                    ("absent", ["--absent"], "Error: CantoD: Cannot connect to ")):
            with self.subTest(name):
                self.setUp()
                run = self.run_daemon(fault)
                self.send(run, 3)
                run.wait_for(logged)
                run.signal(signal.SIGTERM)
                self.assertEqual(run.wait_exit(), 107, run.output())
                self.assertNotIn("Uncaught", run.output())
                if fault != ["--absent"]:
                    # The next event after each failure reconnects, so some arrive.
                    self.assertGreaterEqual(len(self.received()), 1, name)

    def test_no_events_while_not_installed(self):
        run = self.run_daemon(None)
        run.wait_for("state notification sent (installed: APP_KESTRAD)")
        self.send(run, 2)
        self.assertEqual(run.count("socket path of cantod"), 0, "the client never asks for a link")
        self.assertFalse(os.path.exists(self.events))


if __name__ == "__main__":
    unittest.main()
