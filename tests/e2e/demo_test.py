"""scripts/demo: the whole SMTP road starts on a free port with the mail
queue, statistics and next-hop stand-ins, and stops cleanly on Ctrl-C and
on SIGTERM, leaving no process and (without --keep) no run directory."""

import os
import re
import signal
import smtplib
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin_process import BUILD, SOURCE, StandinProcess, free_port, wait_until  # noqa: E402

DEMO = os.path.join(SOURCE, "scripts", "demo")


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class DemoRun(unittest.TestCase):
    """Starts scripts/demo on a free SMTP port; the tests stop it."""

    def start(self, *args):
        self.port = free_port()
        p = StandinProcess(["/bin/bash", DEMO, "--smtp-port", str(self.port)] + list(args) + [BUILD])
        self.addCleanup(p.__exit__)
        p.wait_for("SMTP: Listening at 127.0.0.1:%d" % self.port, timeout=30)
        p.wait_for(": Ready for service")
        self.standins = {m.group(1): int(m.group(2)) for m in
                         (re.search(r"sibling stand-in (\w+) pid (\d+)", line) for line in p.lines) if m}
        return p


class Demo(DemoRun):
    def test_starts_serves_smtp_and_stops_on_ctrl_c(self):
        run = tempfile.mkdtemp(prefix="ks-demo-")
        p = self.start("--run-dir", run)
        self.assertEqual(sorted(self.standins), ["cantod", "mailq", "nexthop"])
        p.wait_for("state notification sent (installed: APP_KESTRAD, APP_CANTOD)")
        with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as c:
            code, _ = c.ehlo("demo-test.example")
            self.assertEqual(code, 250)
        os.killpg(p.proc.pid, signal.SIGINT)
        status = p.wait_exit(timeout=20)
        self.assertEqual(status, 107, p.output())
        p.wait_for("kestrad exited with status 107 (EC_APP_TERMINATED")
        for name, pid in self.standins.items():
            wait_until(lambda: not alive(pid), timeout=10, what="the %s stand-in to end" % name)
        for sock in ("mailq.sock", "cantod.sock", "nexthop.sock"):
            self.assertFalse(os.path.exists(os.path.join(run, "run", sock)), sock + " left behind")
        self.assertTrue(os.path.isdir(run), "--run-dir is kept")
        p.wait_for("demo: run directory kept: " + run)

    def test_sigterm_ends_it_and_removes_the_run_directory(self):
        p = self.start()
        run = os.path.dirname(re.search(r"configuration:\s+(\S+)", p.line("configuration:")).group(1))
        self.assertTrue(os.path.isdir(run))
        # To the script alone, as `kill PID` does: it passes the signal on.
        p.proc.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait_exit(timeout=20), 107, p.output())
        self.assertFalse(os.path.exists(run), "the temporary run directory is removed")

    def test_bad_arguments(self):
        for name, args, want in (("port not a number", ["--smtp-port", "x"], "wants a number"),
                                 ("unknown option", ["--frobnicate"], "unknown option"),
                                 ("build without daemon", [tempfile.mkdtemp(prefix="ks-demo-nobuild-")],
                                  "build first")):
            with self.subTest(name):
                p = StandinProcess(["/bin/bash", DEMO] + args)
                self.addCleanup(p.__exit__)
                self.assertEqual(p.proc.wait(10), 2, name)
                p.reader.join(5)
                self.assertIn(want, p.output(), name)


if __name__ == "__main__":
    unittest.main()
