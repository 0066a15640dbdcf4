"""scripts/demo: the whole SMTP road starts on a free port with the mail
queue, statistics and next-hop stand-ins, and stops cleanly with status 0 on
Ctrl-C, SIGINT and SIGTERM, leaving no process; its run directory stays until
the next demo starts (for good with --keep or --run-dir)."""

import email.policy
import os
import re
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import unittest
import zipfile
from email.message import EmailMessage

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin_process import BUILD, PYTHON, SOURCE, StandinProcess, free_port, wait_until  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE, "examples"))
from demo_password import password  # noqa: E402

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
        self.assertEqual(sorted(self.standins), ["antispam", "cantod", "lirvex", "mailq", "nexthop", "ostrav", "selvad"])
        p.wait_for("state notification sent (installed: APP_KESTRAD, APP_CANTOD)")
        with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as c:
            code, _ = c.ehlo("demo-test.example")
            self.assertEqual(code, 250)
        # Ctrl-C: the terminal signals the demo's whole process group.
        os.killpg(p.proc.pid, signal.SIGINT)
        status = p.wait_exit(timeout=20)
        self.assertEqual(status, 0, p.output())
        p.wait_for("kestrad exited with status 107 (EC_APP_TERMINATED")
        for name, pid in self.standins.items():
            wait_until(lambda: not alive(pid), timeout=10, what="the %s stand-in to end" % name)
        for sock in ("mailq.sock", "cantod.sock", "nexthop.sock"):
            self.assertFalse(os.path.exists(os.path.join(run, "run", sock)), sock + " left behind")
        self.assertTrue(os.path.isdir(run), "--run-dir is kept")
        p.wait_for("demo: run directory: " + run)

    def run_dir(self, p):
        return os.path.dirname(re.search(r"configuration:\s+(\S+)", p.line("configuration:")).group(1))

    def test_a_signal_to_the_script_alone_stops_everything(self):
        # As `kill PID` does: the script passes the stop on and exits 0.
        for signum in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal.Signals(signum).name):
                p = self.start()
                run = self.run_dir(p)
                p.proc.send_signal(signum)
                self.assertEqual(p.wait_exit(timeout=20), 0, p.output())
                for name, pid in self.standins.items():
                    wait_until(lambda: not alive(pid), timeout=10, what="the %s stand-in to end" % name)
                p.wait_for("demo: run directory: " + run)
                self.assertTrue(os.path.isdir(run), "the last run's directory stays to be read")
                self.addCleanup(subprocess.run, ["rm", "-rf", run])

    def test_the_next_demo_removes_the_last_run_directory(self):
        first = self.start()
        old = self.run_dir(first)
        first.proc.send_signal(signal.SIGTERM)
        self.assertEqual(first.wait_exit(timeout=20), 0, first.output())
        self.assertTrue(os.path.isdir(old))
        second = self.start()
        new = self.run_dir(second)
        self.assertNotEqual(old, new)
        self.assertFalse(os.path.exists(old), "the previous run directory is removed")
        second.proc.send_signal(signal.SIGTERM)
        self.assertEqual(second.wait_exit(timeout=20), 0, second.output())
        kept = self.start("--keep")
        self.assertFalse(os.path.exists(new))
        kept_run = self.run_dir(kept)
        kept.proc.send_signal(signal.SIGTERM)
        self.assertEqual(kept.wait_exit(timeout=20), 0, kept.output())
        last = self.start()
        self.assertTrue(os.path.isdir(kept_run), "a --keep run directory is never removed")
        last.proc.send_signal(signal.SIGTERM)
        self.assertEqual(last.wait_exit(timeout=20), 0, last.output())
        subprocess.run(["rm", "-rf", kept_run, self.run_dir(last)])

    def test_bad_arguments(self):
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        for name, args, want in (("port not a number", ["--smtp-port", "x"], "wants a number"),
                                 ("unknown option", ["--frobnicate"], "unknown option"),
                                 ("build without daemon", [tempfile.mkdtemp(prefix="ks-demo-nobuild-")],
                                  "build first"),
                                 ("port taken", ["--smtp-port", str(taken.getsockname()[1]), BUILD],
                                  "is taken (another demo or mail server?); move the demo's SMTP entrance with: "
                                  "scripts/demo --smtp-port N")):
            with self.subTest(name):
                p = StandinProcess(["/bin/bash", DEMO] + args)
                self.addCleanup(p.__exit__)
                self.assertEqual(p.proc.wait(10), 2, name)
                p.reader.join(5)
                self.assertIn(want, p.output(), name)


class DemoPassword(unittest.TestCase):
    """examples/demo_password.py, which the README uses to open an archive."""

    def test_same_passwords_as_the_daemon(self):
        # The daemon's own known digests (RFC 4231 cases 1 and 2, and the empty case).
        for key, data, want in (("Jefe", "what do ya want for nothing?", "W9zBRr9g"),
                                ("\x0b" * 20, "Hi There", "sDRMYdjb"),
                                ("", "", "thNnmggU")):
            self.assertEqual(password(data, key), want, key)

    def test_extract_from_a_relayed_message(self):
        work = tempfile.mkdtemp(prefix="ks-demo-pw-")
        archive = os.path.join(work, "made.zip")
        with open(os.path.join(work, "tool.exe"), "wb") as f:
            f.write(b"MZ tool\n")
        subprocess.run(["zip", "-q", "-P", password("004211"), archive, "tool.exe"], cwd=work, check=True)
        m = EmailMessage()
        m["Subject"] = "repacked"
        m.set_content("Quote this quarantine ID when you ask for it: 004211\n")
        with open(archive, "rb") as f:
            m.add_attachment(f.read(), maintype="application", subtype="zip", filename="quarantine.zip")
        relayed = os.path.join(work, "0001.eml")
        with open(relayed, "wb") as f:
            f.write(m.as_bytes(policy=email.policy.SMTP))
        out = tempfile.mkdtemp(prefix="ks-demo-pw-out-")
        tool = os.path.join(SOURCE, "examples", "demo_password.py")
        got = subprocess.run([PYTHON, tool, "--extract", relayed], cwd=out, capture_output=True, text=True)
        self.assertEqual(got.returncode, 0, got.stderr)
        # Beside the message, named after it; the working directory stays as it was.
        extracted = os.path.join(work, "0001-quarantine.zip")
        self.assertEqual(got.stdout, "quarantine id 004211: unzip -P %s %s\n" % (password("004211"), extracted))
        self.assertEqual(os.listdir(out), [])
        with zipfile.ZipFile(extracted) as z:
            self.assertEqual(z.read("tool.exe", pwd=password("004211").encode()), b"MZ tool\n")
        again = subprocess.run([PYTHON, tool, "--extract", relayed], cwd=out, capture_output=True, text=True)
        self.assertNotEqual(again.returncode, 0, "an existing file is not overwritten")
        none = subprocess.run([PYTHON, tool, archive], capture_output=True, text=True)
        self.assertIn("no repack notice", none.stderr)


if __name__ == "__main__":
    unittest.main()
