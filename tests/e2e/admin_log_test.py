"""What the log says at the info level about one client and one message,
read the way an administrator greps it: by the client's identifier.

A session's start and end, a relayed message, a message the hook changed or
repacked, a hook that failed after the client had its "250", a failed TLS
handshake, and a client that leaves in the middle of DATA (one error line,
not one per pipeline step).
"""

import os
import re
import socket
import ssl
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import SOURCE, base_config, start_ready  # noqa: E402
from smtp_road_support import HOST, Sink, free_port, text_string, wait_until  # noqa: E402

CERT = os.path.join(SOURCE, "tests", "smtp", "certs", "server.crt")
KEY = os.path.join(SOURCE, "tests", "smtp", "certs", "server.key")
SWAKS = "/usr/bin/swaks"

# The subject picks what the hook does.
HOOK = r'''
function smtp_hook(ctx)
  local subject = ctx.message.subject or ""
  if subject == "fail" then error("hook failed on purpose") end
  if subject == "header" then ctx.modifier.add_header_field("X-Checked", "yes") end
  if subject == "repack" then
    for _, path in ctx.message.attachments({ content_type = { "application/x-msdownload" } }) do
      ctx.modifier.repack(path)
    end
    ctx.modifier.repack_message = "moved"
  end
  return { action = "accept" }
end
'''

ID = r"([0-9a-z-]+)"


class AdministratorLog(unittest.TestCase):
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
            'templates_dir: "%s"\n'
            'smtp_hook { buffer: %s }\n'
            % (HOST, cls.port, cls.sink.port, CERT, KEY, os.path.join(SOURCE, "templates"), text_string(HOOK)))
        config = config.replace("log_level: LOG_LEVEL_DEBUG\n", "log_level: LOG_LEVEL_INFO\n")
        cls.daemon = start_ready(config, peers=[cls.sink])

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        cls.sink.close()

    def swaks(self, subject, *extra):
        """Sends one message; the identifier of its session and the log
        position before it."""
        start = len(self.daemon.lines)
        r = subprocess.run([SWAKS, "--server", "127.0.0.1:%d" % self.port, "--from", "a@example.org",
                            "--to", "b@example.org", "--header", "Subject: " + subject] + list(extra),
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return self.session_after(start), start

    def session_after(self, start):
        i = self.daemon.wait_for(re.compile(r"SMTP client %s: Accepted\(TCP 127\.0\.0\.1:" % ID), start)
        return re.search(r"SMTP client %s: Accepted" % ID, self.daemon.lines[i]).group(1)

    def lines_of(self, session, start=0):
        return [l for l in self.daemon.lines[start:] if session in l]

    def test_session_and_relayed_message(self):
        session, start = self.swaks("plain")
        self.daemon.wait_for("Entry %s: Relayed to 127.0.0.1:%d" % (session, self.sink.port), start)
        self.daemon.wait_for("SMTP client %s: Disconnected(TCP 127.0.0.1:" % session, start)
        summary = self.daemon.wait_for("SMTP client %s: ACCEPT message" % session, start)
        self.assertNotIn("changed=", self.daemon.lines[summary])

    def test_changed_and_repacked_messages_say_so(self):
        rows = (
            ("header", (), "changed=message"),
            ("repack", ("--attach-type", "application/x-msdownload", "--attach", "@/bin/true"), "changed=repacked"),
        )
        for subject, extra, want in rows:
            with self.subTest(subject):
                session, start = self.swaks(subject, *extra)
                i = self.daemon.wait_for("SMTP client %s: ACCEPT message" % session, start)
                self.assertTrue(self.daemon.lines[i].endswith(want), self.daemon.lines[i])

    def test_hook_error_has_a_summary_line(self):
        session, start = self.swaks("fail")
        self.daemon.wait_for("SMTP client %s: Error while executing smtp hook" % session, start)
        i = self.daemon.wait_for("SMTP client %s: TEMPFAIL message" % session, start)
        line = self.daemon.lines[i]
        self.assertTrue(line.endswith(" error=hook"), line)
        self.assertIn("a@example.org", line)

    def test_failed_tls_handshake_is_logged(self):
        start = len(self.daemon.lines)
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            f = s.makefile("rwb")
            f.readline()
            f.write(b"EHLO client.example\r\n")
            f.flush()
            while not f.readline().startswith(b"250 "):
                pass
            f.write(b"STARTTLS\r\n")
            f.flush()
            self.assertTrue(f.readline().startswith(b"220"))
            s.sendall(b"this is no TLS client hello\r\n" * 4)
            try:
                s.recv(100)
            except OSError:
                pass
        session = self.session_after(start)
        self.daemon.wait_for("SMTP server %s: TLS handshake failed: " % session, start)
        self.daemon.wait_for("SMTP client %s: Disconnected(" % session, start)

    def test_client_leaving_mid_data_gives_one_error_line(self):
        start = len(self.daemon.lines)
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            f = s.makefile("rwb")
            f.readline()
            for command in (b"HELO client.example", b"MAIL FROM:<a@example.org>", b"RCPT TO:<b@example.org>",
                            b"DATA"):
                f.write(command + b"\r\n")
                f.flush()
                f.readline()
            f.write(b"Subject: cut\r\n\r\nhalf a body\r\n")
            f.flush()
            time.sleep(0.2)
            f.close()  # the socket closes only when its file object has gone too
        session = self.session_after(start)
        self.daemon.wait_for("SMTP client %s: Disconnected(" % session, start)
        time.sleep(0.5)  # any further line of this message would have come by now
        errors = [l for l in self.lines_of(session, start) if re.search(r"\bError\b", l)]
        self.assertEqual(len(errors), 1, "\n".join(self.lines_of(session, start)))


if __name__ == "__main__":
    unittest.main()
