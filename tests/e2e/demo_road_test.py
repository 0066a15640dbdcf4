"""scripts/demo end to end, as the README shows it: a message with an
executable attachment sent to the demo's SMTP entrance is relayed to the
next-hop stand-in with the demo hook's header, the attachment moved into an
archive that the notice's quarantine id opens, and the statistics stand-in
prints the message's event."""

import email
import email.policy
import io
import json
import os
import re
import signal
import smtplib
import subprocess
import sys
import tempfile
import unittest
import zipfile
from email.message import EmailMessage

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from demo_test import DemoRun  # noqa: E402
from standin_process import PYTHON, SOURCE  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE, "examples"))
from demo_password import password, quarantine_id_of  # noqa: E402


class DemoRoad(DemoRun):
    def test_message_takes_the_whole_road(self):
        run = tempfile.mkdtemp(prefix="ks-demo-road-")
        p = self.start("--run-dir", run)
        msg = EmailMessage()
        msg["From"] = "alice@example.org"
        msg["To"] = "bob@example.org"
        msg["Subject"] = "demo road"
        msg.set_content("The tool is attached.\n")
        tool = b"MZ\x90\x00 not really an executable\n"
        msg.add_attachment(tool, maintype="application", subtype="x-msdownload", filename="tool.exe")
        msg.add_attachment(b"plain notes\n", maintype="text", subtype="plain", filename="notes.txt")
        with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as c:
            c.sendmail("alice@example.org", ["bob@example.org"], msg.as_bytes(policy=email.policy.SMTP))
        stored = re.search(r"nexthop: message 1 .*: (\S+)$", p.line("nexthop: message 1 ", timeout=30)).group(1)
        self.assertEqual(stored, os.path.join(run, "run", "nexthop", "0001.eml"))
        with open(stored, "rb") as f:
            relayed = email.message_from_binary_file(f, policy=email.policy.default)
        self.assertEqual(relayed["X-Kestrad-Demo"], "passed the demo hook")
        parts = {part.get_filename(): part for part in relayed.iter_attachments()}
        self.assertNotIn("tool.exe", parts, "the executable is no attachment of its own any more")
        self.assertEqual(parts["notes.txt"].get_content(), "plain notes\n", "other attachments pass unchanged")
        quarantine_id = quarantine_id_of(stored)
        self.assertIsNotNone(quarantine_id, "the notice shows the quarantine id")
        archive = zipfile.ZipFile(io.BytesIO(parts["quarantine.zip"].get_content()))
        self.assertEqual(archive.namelist(), ["tool.exe"])
        self.assertEqual(archive.read("tool.exe", pwd=password(quarantine_id).encode()), tool)

        event_line = p.line(re.compile(r'^\{.*"interface":"SMTP"'), timeout=10)
        event = json.loads(event_line)
        self.assertEqual(event["smtp_status"], "SMTP_ACCEPT")
        self.assertEqual(event["mail_from"], "alice@example.org")
        self.assertEqual(event["rcpt_to"], ["bob@example.org"])
        self.assertTrue(event.get("repacked"), event_line)
        # Ctrl-C ends the demo as asked: status 0, the daemon's own 107 reported.
        os.killpg(p.proc.pid, signal.SIGINT)
        self.assertEqual(p.wait_exit(timeout=20), 0, p.output())
        p.wait_for("kestrad exited with status 107 (EC_APP_TERMINATED")

    def test_native_check_prints_what_the_readme_says(self):
        run = tempfile.mkdtemp(prefix="ks-demo-native-")
        self.start("--run-dir", run)
        client = os.path.join(SOURCE, "tests", "e2e", "native_client.py")
        r = subprocess.run([PYTHON, client, os.path.join(run, "run", "kestrad.sock"),
                            os.path.join(SOURCE, "tests", "fixtures", "mail", "mixed_attachment.eml"),
                            os.path.join(SOURCE, "examples", "native_rules.txt")],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        # Both example rules are decided by the message: no rule is left to hand back.
        self.assertIn("\nreduced rule set: none left", r.stdout)
        self.assertIn("\nMIME scan report:\n", r.stdout)
        size = int(re.search(r"^changed message: (\d+) bytes$", r.stdout, re.M).group(1))
        with open(os.path.join(SOURCE, "tests", "fixtures", "mail", "mixed_attachment.eml"), "rb") as f:
            self.assertNotEqual(size, len(f.read()), "the PDF moved into quarantine.zip")


if __name__ == "__main__":
    unittest.main()
