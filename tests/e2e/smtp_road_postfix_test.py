"""The whole road with a real Postfix around kestrad, as an after-queue
content filter: a client hands mail to Postfix, Postfix passes it to kestrad
(content_filter, with XFORWARD), kestrad checks it and relays it to Postfix's
reinjection listener, which delivers to smtp-sink. The facts of the first
client must survive both hops: Postfix's XFORWARD reaches kestrad from a
loopback client, and kestrad forwards them to the reinjection listener."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from postfix_harness import PostfixInstance  # noqa: E402
from smtp_road_support import Road, free_port, smtp_source, wait_listening, wait_until  # noqa: E402

MASTER = "/usr/lib/postfix/sbin/master"


def with_reinjection(postfix, port):
    """Adds to a running harness instance the listener that takes mail back
    from the filter: no content filter there (no loop), XFORWARD allowed from
    loopback."""
    line = ("127.0.0.1:%d inet n - n - - smtpd -o content_filter= -o smtpd_authorized_xforward_hosts=127.0.0.0/8"
            " -o receive_override_options=no_unknown_recipient_checks,no_header_body_checks,no_milters" % port)
    with open(os.path.join(postfix.conf, "master.cf"), "a") as f:
        f.write("\n" + line + "\n")
    postfix.postfix("reload")
    wait_listening(port, timeout=20)


def envelope(dump):
    """(X-Mail-Args, [X-Rcpt-Args...]) of a message the harness's sink kept."""
    head = dump.split("\nReceived: ", 1)[0]
    mail = re.findall(r"^X-Mail-Args: (.*)$", head, re.M)
    return (mail[0] if mail else None), re.findall(r"^X-Rcpt-Args: (.*)$", head, re.M)


@unittest.skipUnless(os.path.exists(MASTER), "postfix is not installed")
class PostfixAroundKestrad(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.filter_port = free_port()
        cls.reinject_port = free_port()
        cls.road = Road(cls.reinject_port, port=cls.filter_port, extra="smtp_debug_ipc: true\n")
        try:
            cls.postfix = PostfixInstance(main_cf=["content_filter = smtp:[127.0.0.1]:%d" % cls.filter_port,
                                                   "smtp_send_xforward_command = yes"])
        except Exception:
            cls.road.close()
            raise
        try:
            with_reinjection(cls.postfix, cls.reinject_port)
        except Exception:
            cls.postfix.close()
            cls.road.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.postfix.close()
        cls.road.close()

    def delivered_to(self, rcpt):
        return [d for d in self.postfix.delivered() if "X-Rcpt-Args: <%s>" % rcpt in d]

    def test_xforward_facts_cross_kestrad(self):
        mark = len(self.road.daemon.lines)
        rc, out = self.postfix.swaks("--helo", "origin.example", "--to", "xf@sink.test",
                                     "--header", "Subject: through the filter")
        self.assertEqual(rc, 0, out)
        got = wait_until("the message at the sink", lambda: self.delivered_to("xf@sink.test"), 30,
                         lambda: self.postfix.log())
        self.assertEqual(len(got), 1)
        # Postfix's smtp client told kestrad who the first client was.
        server = self.road.daemon.wait_for(
            re.compile(r"SMTP server [a-z0-9-]{20}: <-- XFORWARD .*ADDR=127\.0\.0\.1"), mark)
        self.road.daemon.wait_for(re.compile(r"SMTP server [a-z0-9-]{20}: <-- XFORWARD .*HELO=origin\.example"), mark)
        self.road.daemon.wait_for(re.compile(r"SMTP server [a-z0-9-]{20}: --> 250 2\.0\.0 Ok"), server)
        # The first Postfix's queue id came along as IDENT.
        log = self.postfix.log()
        first = re.search(r"(\w+): to=<xf@sink\.test>, relay=127\.0\.0\.1\[127\.0\.0\.1\]:%d,.*status=sent \(250 Ok\)"
                          % self.filter_port, log)
        self.assertIsNotNone(first, log)
        ident = first.group(1)
        self.road.daemon.wait_for(re.compile(r"SMTP server [a-z0-9-]{20}: <-- XFORWARD .*IDENT=%s" % ident), mark)
        # kestrad passed the facts on to the reinjection listener, which
        # takes them as the original client's.
        client = self.road.daemon.wait_for(re.compile(
            r"SMTP client \S+ --> XFORWARD NAME=localhost ADDR=127\.0\.0\.1 PORT=\d+ PROTO=ESMTP HELO=origin\.example"
            r" IDENT=%s " % ident), mark)
        self.road.daemon.wait_for(re.compile(r"SMTP client \S+ <-- 250 2\.0\.0 Ok"), client)
        self.assertRegex(log, r"\w+: client=localhost\[127\.0\.0\.1\], orig_queue_id=%s, "
                              r"orig_client=localhost\[127\.0\.0\.1\]" % ident)
        head = got[0].split("\n\n", 1)[0]
        self.assertIn("Received: from origin.example (localhost [127.0.0.1])\n\tby mta.test (Postfix) with ESMTP id %s"
                      % ident, head)
        self.assertIn("Subject: through the filter", head)
        self.road.wait_queue_empty()

    def test_load_through_postfix_and_kestrad(self):
        smtp_source("-m", 100, "-s", 10, "-N", "-f", "load@client.test", "-t", "load@sink.test",
                    port=self.postfix.smtp_port)
        want = 100

        def arrived():
            return [envelope(d) for d in self.postfix.delivered() if "load@sink.test>" in d]
        got = wait_until("%d messages at the sink" % want, lambda: len(arrived()) >= want and arrived(), 50,
                         lambda: "%d arrived; kestrad queue %r" % (len(arrived()), self.road.queue()))
        self.road.wait_queue_empty()
        rcpts = [r for _, rs in got for r in rs]
        self.assertEqual(len(rcpts), want)
        self.assertEqual(len(set(rcpts)), want, "a recipient got a message twice")
        self.assertEqual({m for m, _ in got}, {"<load@client.test>"})


if __name__ == "__main__":
    unittest.main()
