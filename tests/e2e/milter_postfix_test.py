"""The milter session behind Postfix 3.7: a private instance with
smtpd_milters pointing at the test server (the real session behind a
scripted driver), fed by swaks and smtplib, delivering to smtp-sink. What
the driver answers must show in Postfix's replies and in the delivered
mail."""

import os
import smtplib
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from milter_server import MilterServer, free_port  # noqa: E402
from postfix_harness import PostfixInstance  # noqa: E402
from kestrad_run import KestradRun, base_config  # noqa: E402


class MilterBehindPostfixTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.milter_port = free_port()
        cls.postfix = PostfixInstance(milter_port=cls.milter_port)

    @classmethod
    def tearDownClass(cls):
        cls.postfix.close()

    def milter(self, *args):
        return MilterServer(list(args), port=self.milter_port)

    def test_accepted_mail_carries_the_changes(self):
        # About 170 KB: several REPLBODY packets, each under Postfix's limit.
        body_file = os.path.join(self.postfix.dir, "new_body")
        with open(body_file, "w", newline="") as f:
            f.write("line of the new body\r\n" * 8000)
        before = len(self.postfix.delivered())
        with self.milter("--mod", "addheader:X-Checked:yes", "--mod", "chgheader:1:Subject:[checked] hi",
                         "--mod", "insheader:0:X-First:1", "--mod", "addrcpt:<added@sink.test>",
                         "--mod", "delrcpt:<gone@sink.test>", "--mod", "replbodyfile:" + body_file) as server:
            rc, out = self.postfix.swaks("--header", "Subject: hi", "--to", "b@sink.test,gone@sink.test")
            self.assertEqual(rc, 0, out)
            mail = self.postfix.wait_delivered(before + 1)[-1]
            server.wait_for("accepted: nodelay=1")
        head, _, body = mail.partition("\n\n")
        self.assertIn("X-Rcpt-Args: <b@sink.test>", head)
        self.assertIn("X-Rcpt-Args: <added@sink.test>", head)
        self.assertNotIn("<gone@sink.test>", head)
        self.assertIn("Subject: [checked] hi", head.splitlines())
        self.assertIn("X-Checked: yes", head.splitlines())
        # Inserted at the top of the fields the milter saw, under Postfix's own Received.
        self.assertLess(head.index("X-First: 1"), head.index("Date:"))
        self.assertEqual(body.count("line of the new body\n"), 8000)
        self.assertNotIn("This is a test mailing", body)

    def test_refusals_reach_the_smtp_client(self):
        cases = [
            (["--answer", "mail=reject"], "550 5.7.1", False),
            (["--answer", "recipients=tempfail"], "451 4.7.1", False),
            (["--answer", "eob=replycode:554:5.7.1 not wanted here"], "554 5.7.1 not wanted here", False),
            # A reply code Postfix would refuse goes out as a tempfail instead.
            (["--answer", "eob=replycode:250:ok"], "451 4.7.1", False),
            (["--answer", "headers=discard"], "250 2.0.0 Ok", True),
        ]
        for args, want, accepted in cases:
            with self.subTest(args=args):
                before = len(self.postfix.delivered())
                with self.milter(*args):
                    rc, out = self.postfix.swaks("--header", "Subject: refused")
                self.assertIn(want, out)
                self.assertEqual(rc == 0, accepted, out)
                self.assertEqual(len(self.postfix.delivered()), before, "a refused message was delivered")
        # Postfix took every reply: none was malformed and no filter link broke.
        self.assertNotIn("warning: milter", self.postfix.log())

    def test_mail_after_an_unknown_smtp_command(self):
        before = len(self.postfix.delivered())
        with self.milter("--mod", "addheader:X-Checked:yes") as server:
            with smtplib.SMTP("127.0.0.1", self.postfix.smtp_port, timeout=30) as smtp:
                smtp.ehlo("client.test")
                code, _ = smtp.docmd("XFROBNICATE", "now")
                self.assertIn(code, (500, 502))
                smtp.sendmail("a@client.test", ["b@sink.test"], "Subject: after\r\n\r\nbody\r\n")
            # Postfix passes the verb alone.
            server.wait_for("--> SMFIC_UNKNOWN command=XFROBNICATE")
            mail = self.postfix.wait_delivered(before + 1)[-1]
        self.assertIn("X-Checked: yes", mail.splitlines())
        self.assertIn("Subject: after", mail)


class DaemonBehindPostfixTest(unittest.TestCase):
    """The daemon's own milter entrance behind Postfix, with a hook that
    tempfails every message."""

    def test_message_through_the_daemon(self):
        port = free_port()
        extra = ('milter_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
                 'milter_hook { buffer: "function milter_hook(ctx) return { action = \\"tempfail\\" } end" }\n'
                 % port)
        with KestradRun(base_config(extra)) as run, PostfixInstance(milter_port=port) as postfix:
            run.wait_for("Milter: Listening at 127.0.0.1:%d" % port)
            rc, out = postfix.swaks("--header", "Subject: through the daemon")
            self.assertIn("451 4.7.1", out)
            self.assertNotEqual(rc, 0)
            # Postfix may open a milter connection before the one that carries
            # the message: wait for the message's own record, then its close.
            at = run.wait_for(": TEMPFAIL message", timeout=30)
            run.wait_for("client quit; closing connection", start=at, timeout=30)
            self.assertIsNone(run.find("Bad state"), run.output())
            # Refused by the filter's answer, not for a broken filter link.
            self.assertIn("milter-reject", postfix.log())
            self.assertNotIn("warning: milter", postfix.log())
            self.assertEqual(postfix.delivered(), [])


if __name__ == "__main__":
    unittest.main()
