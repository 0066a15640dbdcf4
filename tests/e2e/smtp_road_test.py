"""The whole road through the real kestrad: smtp-source and smtplib hand
messages to the SMTP entrance, the daemon stores them with the mail queue
stand-in, checks them with smtp_hook, applies the verdict and relays to
smtp-sink. Every message must arrive exactly once, the queue must end
empty, and a next hop that is down or a daemon restart must neither lose
nor duplicate a message."""

import email
import glob
import io
import email.policy
import json
import os
import re
import shutil
import signal
import smtplib
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smtp_road_support import (  # noqa: E402
    ACCEPT, Road, Sink, first_reply_seconds, free_port, smtp_source, text_string, wait_until)
from kestrad_run import BUILD  # noqa: E402
from standin_process import PYTHON, SOURCE, StandinProcess  # noqa: E402

NEXTHOP = os.path.join(SOURCE, "standins", "nexthop")


def accepted(sender):
    """The summary line of an accepted message from sender (with or without its message id)."""
    return re.compile(r": ACCEPT message (ID <[^>]*> )?from %s " % re.escape(sender))

# Decides by the sender's local part, so one daemon shows every verdict.
VERDICT_HOOK = """
function smtp_hook(ctx)
  local from = ctx.from
  if from:find("^discard@") then return { action = "discard" } end
  if from:find("^tempfail@") then return { action = "tempfail" } end
  if from:find("^recipients@") then
    return { action = "accept", added_recipients = { "added@example.org" },
             deleted_recipients = { "gone@example.org" } }
  end
  if from:find("^alone@") then
    return { action = "accept", deleted_recipients = { "only@example.org" } }
  end
  if from:find("^nobody@") then
    local _ = ctx.message
    return { action = "accept", deleted_recipients = { "only@example.org", "also@example.org" },
             modifications = { added_fields = { { name = "X-Road", value = "nobody left" } } } }
  end
  if from:find("^header@") then
    local _ = ctx.message  -- modifications need the message
    return { action = "accept", modifications = { added_fields = { { name = "X-Road", value = "checked once" } } } }
  end
  return { action = "accept" }
end
"""

# After a restart: shows which resumed entries were checked again.
RECHECK_HOOK = """
function smtp_hook(ctx)
  local _ = ctx.message  -- modifications need the message
  return { action = "accept", modifications = { added_fields = { { name = "X-Checked", value = "after restart" } } } }
end
"""

TEMPFAIL_FRESH_HOOK = """
function smtp_hook(ctx)
  if ctx.from:find("^fresh@") then return { action = "tempfail" } end
  return { action = "accept" }
end
"""


def send(port, sender, recipients, body):
    with smtplib.SMTP("127.0.0.1", port, timeout=10) as s:
        refused = s.sendmail(sender, recipients, body)
    if refused:
        raise AssertionError("refused: %r" % refused)


def message(subject, text="body\r\n"):
    return ("Subject: %s\r\n\r\n%s" % (subject, text)).encode()


# A message for smtp-source -F: dot lines, a long line, 8-bit text.
LOAD_MESSAGE = (b"From: <load@example.org>\nSubject: load\nMIME-Version: 1.0\n"
                b"Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n" +
                b"".join(b"line %d of the body, gr\xc3\xbc\xc3\x9fe\n" % i for i in range(600)) +
                b".starts with a dot\n..two dots\n.\n" + b"x" * 990 + b"\nlast line\n")


class LoadThroughKestrad(unittest.TestCase):
    def test_every_message_arrives_exactly_once(self):
        with tempfile.NamedTemporaryFile(prefix="ks-road-", suffix=".eml") as f:
            f.write(LOAD_MESSAGE)
            f.flush()
            rows = [
                # name, smtp-source options, messages, recipients per message, the exact message or None
                ("1000 messages over 20 sessions", ["-m", 1000, "-s", 20], 1000, 1, None),
                ("several messages per connection, 3 recipients, dot lines",
                 ["-m", 150, "-s", 5, "-d", "-r", 3, "-F", f.name], 150, 3, LOAD_MESSAGE),
            ]
            # What the sink keeps of the message when it comes straight from smtp-source.
            with Sink() as direct:
                smtp_source("-F", f.name, "-f", "load@example.org", "-t", "to@example.org", port=direct.port)
                reference = direct.wait_count(1)[0].message
            for name, options, count, per_message, exact in rows:
                with self.subTest(name), Sink() as sink, Road(sink.port) as road:
                    self.check_load(sink, road, options, count, per_message, exact and reference)

    def check_load(self, sink, road, options, count, per_message, exact):
        # -N numbers the recipients: each number names one transaction.
        smtp_source(*options, "-N", "-f", "load@example.org", "-t", "to@example.org", port=road.port)
        dumps = sink.wait_count(count, timeout=40, describe=lambda: "queue %r" % road.queue())
        road.wait_queue_empty()
        self.assertEqual(len(dumps), count, "got %d messages, want %d" % (len(dumps), count))
        rcpts = [r for d in dumps for r in d.rcpts]
        self.assertEqual(len(rcpts), count * per_message)
        self.assertEqual(len(set(rcpts)), len(rcpts), "a recipient got a message twice")
        self.assertEqual({len(d.rcpts) for d in dumps}, {per_message})
        self.assertEqual({d.mail for d in dumps}, {"<load@example.org>"})
        if exact is not None:
            wrong = [d for d in dumps if d.message != exact]
            self.assertEqual(wrong, [], "relayed messages differ from what was sent")
        else:
            # smtp-source's Message-Id varies; the body is the same for all.
            bodies = {d.message.split(b"\n\n", 1)[1] for d in dumps}
            self.assertEqual(len(bodies), 1, "bodies differ: %r" % bodies)
        log = road.log()
        self.assertEqual(len(accepted("load@example.org").findall(log)), count)
        self.assertEqual(log.count(": Message is sent"), count)
        self.assertNotIn("Deferring", log)


class Verdicts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sink = Sink()
        try:
            cls.road = Road(cls.sink.port, hook=VERDICT_HOOK)
        except Exception:
            cls.sink.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.road.close()
        cls.sink.close()

    def relayed(self, subject):
        return [d for d in self.sink.dumps() if b"Subject: %s\n" % subject.encode() in d.message]

    def test_verdicts_reach_the_next_hop(self):
        rows = [
            # name, sender, recipients, want relayed recipients (None: nothing relayed), want header
            ("accept", "plain@example.org", ["a@example.org", "b@example.org"],
             ["<a@example.org>", "<b@example.org>"], None),
            ("accept with recipient changes", "recipients@example.org", ["kept@example.org", "gone@example.org"],
             ["<kept@example.org>", "<added@example.org>"], None),
            ("accept with a header field", "header@example.org", ["a@example.org"], ["<a@example.org>"],
             b"X-Road: checked once\n"),
            ("discard", "discard@example.org", ["a@example.org"], None, None),
        ]
        for name, sender, recipients, want, header in rows:
            with self.subTest(name):
                subject = "verdict " + name
                send(self.road.port, sender, recipients, message(subject, "line\r\n.dotted line\r\n"))
                self.road.daemon.wait_for(re.compile(r": (ACCEPT|DISCARD) message from %s" % re.escape(sender)))
                self.road.wait_queue("no entry of " + sender,
                                     lambda q: not [e for e in q.values() if e["sender"] == "<%s>" % sender])
                time.sleep(0.3)
                got = self.relayed(subject)
                if want is None:
                    self.assertEqual(got, [])
                    continue
                self.assertEqual(len(got), 1, "got %r" % got)
                self.assertEqual(sorted(got[0].rcpts), sorted(want))
                self.assertEqual(got[0].mail, "<%s>" % sender)
                self.assertIn(b"\nline\n.dotted line\n", got[0].message)
                if header:
                    self.assertEqual(got[0].message.count(header), 1, got[0].message)

    def test_accept_that_deletes_every_recipient_is_a_discard(self):
        rows = [
            # name, sender, recipients
            ("the only recipient deleted", "alone@example.org", ["only@example.org"]),
            ("both deleted, the message edited", "nobody@example.org", ["only@example.org", "also@example.org"]),
            ("the only recipient given twice", "alone@twice.example.org", ["only@example.org", "only@example.org"]),
        ]
        for name, sender, recipients in rows:
            with self.subTest(name):
                subject = "no recipient " + name
                mark = len(self.road.daemon.lines)
                send(self.road.port, sender, recipients, message(subject))
                line = self.road.daemon.lines[self.road.daemon.wait_for(
                    re.compile(r": (ACCEPT|DISCARD|TEMPFAIL) message from %s " % re.escape(sender)), mark)]
                # The entry is gone (a retry would have sent it before it
                # went): none is left to send it anywhere.
                self.road.wait_queue("no entry of " + sender,
                                     lambda q: not [e for e in q.values() if e["sender"] == "<%s>" % sender])
                # A later message arrives and this one did not.
                send(self.road.port, "plain@example.org", ["a@example.org"], message("after " + subject))
                wait_until("the later message", lambda: self.relayed("after " + subject), 20)
                self.assertEqual(self.relayed(subject), [])
                self.assertIn(": DISCARD message from %s " % sender, line)
                self.assertTrue(line.endswith(" recipients=none"), line)

    def test_tempfail_keeps_the_entry_and_retries(self):
        before = self.road.daemon.count(": TEMPFAIL message from tempfail@example.org")
        mark = len(self.road.daemon.lines)
        send(self.road.port, "tempfail@example.org", ["a@example.org"], message("tempfail"))
        self.road.daemon.wait_for(": TEMPFAIL message from tempfail@example.org", mark)
        self.road.flush("SMTP_FRESH")
        # Deferred by the retry interval and checked again: the attempts grow.
        entries = self.road.wait_queue(
            "tempfail entry retried",
            lambda q: [e for e in q.values() if e["sender"] == "<tempfail@example.org>" and int(e["attempts"]) >= 2],
            timeout=15)
        self.assertEqual(len(entries), 1)
        self.assertEqual(entries[0]["status"], "SMTP_FRESH")
        self.road.daemon.wait_count(": TEMPFAIL message from tempfail@example.org", before + 2)
        self.assertEqual(self.relayed("tempfail"), [])


class NextHopDown(unittest.TestCase):
    def test_deferred_until_the_next_hop_is_back(self):
        with Sink() as sink, Road(sink.port) as road:
            sink.stop()
            for i in range(5):
                send(road.port, "down@example.org", ["r%d@example.org" % i], message("down %d" % i))
            road.daemon.wait_for("Deferring due to send error")
            entries = road.wait_queue("5 accepted entries, deferred", lambda q: len(q) == 5 and all(
                e["status"] == "SMTP_ACCEPTED" and int(e["attempts"]) >= 1 for e in q.values()) and q)
            self.assertEqual(len(entries), 5)
            road.daemon.wait_count(accepted("down@example.org"), 5)
            checks = road.daemon.count(accepted("down@example.org"))
            self.assertEqual(checks, 5)
            sink.start()
            road.flush("SMTP_ACCEPTED")
            dumps = sink.wait_count(5, timeout=20, describe=lambda: "queue %r" % road.queue())
            road.wait_queue_empty()
            time.sleep(1.5)  # past one more retry interval: nothing is sent twice
            dumps = sink.dumps()
            self.assertEqual(sorted(r for d in dumps for r in d.rcpts), ["<r%d@example.org>" % i for i in range(5)])
            # An accepted entry is only sent again, never checked again.
            self.assertEqual(road.daemon.count(accepted("down@example.org")), checks)

    def test_deferred_entry_comes_back_after_the_retry_interval(self):
        # No flush: the entry must come back by itself after smtp_retry_interval (1 s), not the queue's poll.
        with Sink() as sink, Road(sink.port) as road:
            sink.stop()
            send(road.port, "interval@example.org", ["r@example.org"], message("interval"))
            first = road.daemon.wait_for("Deferring due to send error", timeout=15)
            road.daemon.wait_for("Deferring due to send error", first + 1, timeout=8)
            sink.start()
            started = time.monotonic()
            dumps = sink.wait_count(1, timeout=8, describe=lambda: "queue %r" % road.queue())
            self.assertLess(time.monotonic() - started, 8)
            road.wait_queue_empty()
            self.assertEqual([d.rcpts for d in dumps], [["<r@example.org>"]])

    def test_next_hop_drops_mid_transaction(self):
        # smtp-sink closes the link at DATA, without a reply; the message must come through
        # once a working next hop is there.
        with Sink() as sink, Road(sink.port) as road:
            sink.stop()
            sink.start(["-q", "DATA"])
            send(road.port, "drop@example.org", ["r@example.org"], message("dropped"))
            road.daemon.wait_for("Deferring due to send error", timeout=60)
            # The sink removes the dropped transaction's file after the link
            # is gone; a message it took would stay. Stopped before that, it
            # would leave the file half written, read below as a transaction
            # of the next sink: the directory itself must be empty (a file
            # the sink still holds open is no transaction yet, and no sign
            # of its removal either).
            wait_until("the dropped transaction's file removed", lambda: not os.listdir(sink.dir), 60,
                       lambda: "%r" % os.listdir(sink.dir))
            sink.stop()
            sink.start()
            road.flush("SMTP_ACCEPTED")
            dumps = sink.wait_count(1, timeout=60, describe=lambda: "queue %r" % road.queue())
            road.wait_queue_empty()
            self.assertEqual([d.rcpts for d in dumps], [["<r@example.org>"]])


class Deferrals(unittest.TestCase):
    """Deferred entries come back at their time, whatever the configuration
    left out or the mail queue link lost."""

    def test_without_a_retry_interval_a_deferral_waits_the_default(self):
        # Taken as no wait, a message to a next hop that is down was sent
        # again thousands of times a second.
        for name, interval in (("left out", None), ("0", 0)):
            with self.subTest(name), Sink() as sink, Road(sink.port, retry_interval_ms=interval) as road:
                sink.stop()
                send(road.port, "default@example.org", ["r@example.org"], message("default"))
                road.daemon.wait_for("Deferring due to send error", timeout=15)
                entries = road.wait_queue("the entry deferred", lambda q: [
                    e for e in q.values() if int(e["attempts"]) >= 1])
                self.assertEqual([int(e["attempts"]) for e in entries], [1])
                entry = entries[0]
                self.assertGreaterEqual(int(entry["next"]) - int(time.time()), 290)
                time.sleep(2)  # the wrong form had made thousands of attempts by now
                self.assertEqual(road.daemon.count("Deferring due to send error"), 1)

    def test_an_update_lost_with_the_link_stalls_no_entry(self):
        # The mail queue stand-in closes the link instead of storing a
        # deferral: that entry stays due at its old time, which a queue's
        # cursor may have passed. Every entry still comes back by itself at
        # its time once the next hop is back: no flush, no restart.
        with Sink() as sink, Road(sink.port) as road:
            sink.stop()
            for i in range(5):
                send(road.port, "lost@example.org", ["r%d@example.org" % i], message("lost %d" % i))
            road.wait_queue("5 entries, deferred", lambda q: len(q) == 5 and all(
                int(e["attempts"]) >= 1 for e in q.values()) and q)
            mark = len(road.daemon.lines)
            road.control_command("drop update")
            road.daemon.wait_for("Cannot update entry", mark, timeout=15)
            sink.start()
            dumps = sink.wait_count(5, timeout=30, describe=lambda: "queue %r" % road.queue())
            road.wait_queue_empty()
            self.assertEqual(sorted(r for d in dumps for r in d.rcpts), ["<r%d@example.org>" % i for i in range(5)])

    def test_a_removal_lost_with_the_link_delivers_nothing_twice(self):
        # The mail queue stand-in closes the link instead of removing a
        # delivered entry: the entry is still stored when the queues list
        # again, and handed out it would reach the next hop a second time.
        with Sink() as sink, Road(sink.port) as road:
            road.control_command("drop remove")
            send(road.port, "removed@example.org", ["r@example.org"], message("removed once"))
            sink.wait_count(1, timeout=30, describe=lambda: "queue %r" % road.queue())
            road.daemon.wait_for("Unable to remove entry", timeout=15)
            wait_until("the removal sent again", lambda: served(road, "remove") >= 2, 30,
                       lambda: "queue %r" % road.queue())
            road.wait_queue_empty()
            self.assertEqual(sink.count(), 1, "%r" % sink.files())
            self.assertEqual(road.daemon.count("Unable to remove entry"), 1)

    def test_a_refused_removal_is_done_before_a_restart_delivers_it_again(self):
        # The mail queue stand-in refuses the removal of a delivered entry
        # and keeps its link: the entry stays stored, and a restart of the
        # daemon while it is would hand it out and deliver it a second time.
        with Sink() as sink, Road(sink.port) as road:
            road.control_command("alarm remove EC_IO_ERROR disk full")
            send(road.port, "refused@example.org", ["r@example.org"], message("refused removal"))
            sink.wait_count(1, timeout=30, describe=lambda: "queue %r" % road.queue())
            road.daemon.wait_for("Unable to remove entry", timeout=15)
            opened = served(road, "opened")
            road.wait_queue_empty(timeout=60)
            self.assertEqual(served(road, "opened"), opened, "removed on the link it was refused on")
            road.restart()
            send(road.port, "after@example.org", ["r@example.org"], message("after the restart"))
            sink.wait_count(2, timeout=30, describe=lambda: "queue %r" % road.queue())
            road.wait_queue_empty()
            subjects = sorted(email.message_from_bytes(d.message)["Subject"] for d in sink.dumps())
            self.assertEqual(subjects, ["after the restart", "refused removal"])


def first_due(queue):
    """The id of the entry a queue hands out first: earliest due, then lowest id."""
    return min(queue, key=lambda i: (int(queue[i]["next"]), i))


class OneBadEntry(unittest.TestCase):
    """An entry the mail queue service cannot hand over holds only itself:
    the entries behind it go out once the next hop is back, and one line
    names the bad entry."""

    RETRY_S = 2

    def break_entry(self, road, entry, how):
        path = os.path.join(road.dir, "run", "mailq", "messages", str(entry))
        if how == "message file missing":
            os.unlink(path)
        elif how == "message file truncated":
            os.truncate(path, 100)
        elif how == "message file unreadable":
            # Opened, but neither mapped nor read as a message (the suite runs as root: modes do not stop it).
            os.unlink(path)
            os.mkdir(path)
        elif how == "GET_ENTRY refused once":
            road.control_command("alarm get EC_IO_ERROR cannot read message")
        elif how == "GET_ENTRY refused for good":
            road.control_command("refuse %d" % entry)
        else:
            raise AssertionError(how)

    def test_the_entries_behind_a_bad_one_arrive(self):
        rows = [
            # how the first entry due is broken, whether it arrives in the end
            ("message file missing", False),
            ("message file truncated", False),
            ("message file unreadable", False),
            ("GET_ENTRY refused once", True),
            ("GET_ENTRY refused for good", False),
        ]
        # Larger than the stand-in keeps inside its journal: each message is a file of its own.
        text = "x" * 76 + "\r\n"
        body = text * (200 * 1024 // len(text))
        for how, arrives in rows:
            with self.subTest(how), Sink() as sink, Road(sink.port, retry_interval_ms=self.RETRY_S * 1000) as road:
                sink.stop()
                for i in range(6):
                    send(road.port, "bad@example.org", ["r%d@example.org" % i], message("entry %d" % i, body))
                queue = road.wait_queue("6 entries, deferred", lambda q: len(q) == 6 and all(
                    int(e["attempts"]) >= 1 for e in q.values()) and q, timeout=60)
                bad = first_due(queue)
                self.break_entry(road, bad, how)
                mark = len(road.daemon.lines)
                sink.start()
                started = time.monotonic()
                want = 6 if arrives else 5
                dumps = sink.wait_count(want, timeout=60, describe=lambda: "queue %r" % road.queue())
                elapsed = time.monotonic() - started
                # Due again within a retry interval; the rest is the machine's load.
                self.assertLess(elapsed, self.RETRY_S + 20, "the entries behind waited %.1f s" % elapsed)
                rcpts = sorted(r for d in dumps for r in d.rcpts)
                self.assertEqual(len(rcpts), len(set(rcpts)), "a message arrived twice: %r" % rcpts)
                line = re.compile(r"Mail queue: entry %d of \w+ cannot be handed out" % bad)
                road.daemon.wait_for(line, mark, timeout=15)
                # Asked for again after its back-off, but named once at error level.
                errors = [entry for entry in road.daemon.lines[mark:] if line.search(entry) and "Debug" not in entry]
                self.assertEqual(len(errors), 1, "\n".join(errors))
                if arrives:
                    road.wait_queue_empty()
                else:
                    self.assertEqual(list(road.queue()), [bad])

    def test_a_lost_update_after_a_partial_delivery_sends_no_second_copy(self):
        # One recipient refused with 451: the deferral keeps only that one.
        # The update is lost with the link; listed again, the entry must not
        # go to the accepted recipient a second time.
        for lost in (False, True):
            with self.subTest("update lost" if lost else "update stored"):
                port = free_port()
                directory = tempfile.mkdtemp(prefix="ks-road-nexthop-")
                self.addCleanup(shutil.rmtree, directory, True)
                hop = StandinProcess([PYTHON, NEXTHOP, "--listen", "127.0.0.1:%d" % port, "--dir", directory,
                                      "--fail-rcpt", "b@example.org=451 4.2.0 try later"])
                self.addCleanup(hop.__exit__)
                hop.wait_for("listening at")
                with Road(port, retry_interval_ms=self.RETRY_S * 1000) as road:
                    if lost:
                        # The accept's update is stored; the deferral's is lost with the link.
                        road.control_command("delay update 0")
                        road.control_command("drop update")
                    send(road.port, "partial@example.org", ["a@example.org", "b@example.org"],
                         message("partial delivery"))
                    wait_until("the first delivery", lambda: glob.glob(os.path.join(directory, "*.json")), 30,
                               hop.output)
                    if lost:
                        road.daemon.wait_for("Cannot update entry", timeout=15)
                    # b is refused at every attempt: wait for a few of them.
                    wait_until("three attempts", lambda: road.daemon.count("Deferring due to send error") >= 3, 60,
                               road.log)
                    rcpts = []
                    for path in glob.glob(os.path.join(directory, "*.json")):
                        with open(path) as f:
                            rcpts += json.load(f)["rcpt_tos"]
                    self.assertEqual(sorted(rcpts), ["a@example.org"], "copies: %r" % sorted(rcpts))


def served(road, kind):
    """Requests of kind the mail queue stand-in has answered."""
    words = road.control_command("links")[0].split()
    return int(dict(w.split("=", 1) for w in words)[kind])


class BadNextHop(unittest.TestCase):
    """A next hop that takes connections but no mail, replaced by a good one:
    every acknowledged message arrives once, at its due time."""

    RETRY_S = 5
    COUNT = 20

    def nexthop(self, port, *extra):
        directory = tempfile.mkdtemp(prefix="ks-road-nexthop-")
        self.addCleanup(shutil.rmtree, directory, True)
        p = StandinProcess([PYTHON, NEXTHOP, "--listen", "127.0.0.1:%d" % port, "--dir", directory] + list(extra))
        self.addCleanup(p.__exit__)
        p.wait_for("listening at")
        return p, directory

    def test_every_message_arrives_once_within_two_retry_intervals(self):
        rows = [
            # name, the bad next hop's fault, the line it prints per connection,
            # whether every delivery is still under way when it goes
            ("never greets", ["--no-greeting"], "held without a greeting", True),
            ("closes in the body", ["--close-in-data"], "closed in the body of a message", False),
            ("silent at the final dot", ["--silent-at-dot", "2"], "silent at the end of a message", False),
        ]
        for name, fault, line, in_flight in rows:
            with self.subTest(name):
                port = free_port()
                bad, _ = self.nexthop(port, *fault)
                with Road(port, retry_interval_ms=self.RETRY_S * 1000) as road:
                    smtp_source("-s", 2, "-m", self.COUNT, "-N", "-f", "bad@example.org", "-t", "to@example.org",
                                port=road.port)
                    wait_until("%d connections with the fault" % self.COUNT,
                               lambda: bad.output().count(line) >= self.COUNT, 30, bad.output)
                    # The service tells of a change while the deliveries are
                    # under way: the queue lists the entries in flight and
                    # fetches each (to find it held) before the next hop goes.
                    fetched = served(road, "get")
                    road.flush("SMTP_ACCEPTED")
                    wait_until("the entries fetched after the flush", lambda: served(road, "get") >= fetched + (
                        self.COUNT if in_flight else 1), 20)
                    self.assertEqual(bad.stop(), 0)
                    good, directory = self.nexthop(port)
                    started = time.monotonic()
                    stored = wait_until(
                        "%d messages at the good next hop" % self.COUNT,
                        lambda: len(glob.glob(os.path.join(directory, "*.eml"))) >= self.COUNT and
                        glob.glob(os.path.join(directory, "*.json")), 60,
                        lambda: "%d arrived; queue (id, attempts, due): %r" % (
                            len(glob.glob(os.path.join(directory, "*.eml"))),
                            [(i, e["attempts"], e["next"]) for i, e in road.queue().items()]))
                    elapsed = time.monotonic() - started
                    road.wait_queue_empty()
                    self.assertLessEqual(elapsed, 2 * self.RETRY_S, "the last message came %.1f s after the "
                                         "next hop was back" % elapsed)
                    rcpts = []
                    for path in stored:
                        with open(path) as f:
                            rcpts += json.load(f)["rcpt_tos"]
                    self.assertEqual(len(rcpts), self.COUNT, sorted(rcpts))
                    self.assertEqual(len(set(rcpts)), self.COUNT, "a message arrived twice: %r" % sorted(rcpts))
                    # The next hop tells of a message after storing it.
                    wait_until("the next hop's line for each message",
                               lambda: good.output().count("nexthop: message ") >= self.COUNT, 30, good.output)
                    self.assertEqual(good.output().count("nexthop: message "), self.COUNT)


# Edits by the sender's local part; "plain" relays the message as it came,
# the reference for the others.
EDIT_HOOK = """
function smtp_hook(ctx)
  local _ = ctx.message  -- modifications need the message
  local what = ctx.from:match("^(%a+)@")
  if what == "add" then
    return { action = "accept", modifications = { added_fields = { { name = "X-Aud", value = "yes" } } } }
  elseif what == "delete" then
    return { action = "accept", modifications = { changed_fields = { { index = 1, name = "Subject", value = "" } } } }
  elseif what == "body" then
    return { action = "accept", modifications = { new_body = "New body\\r\\n" } }
  elseif what == "repack" then
    ctx.modifier.repack("/")
  end
  return { action = "accept" }
end
"""


def smtp_data(port, sender, recipient, payload):
    """One transaction with payload as the exact DATA text (dot-stuffed
    here): smtplib would end a last line that has no CR LF."""
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as s:
        s.ehlo()
        s.mail(sender)
        s.rcpt(recipient)
        code, text = s.docmd("DATA")
        if code != 354:
            raise AssertionError("DATA got %d %r" % (code, text))
        stuffed = re.sub(rb"(?m)^\.", b"..", payload)
        s.send(stuffed + (b".\r\n" if stuffed.endswith(b"\r\n") else b"\r\n.\r\n"))
        code, text = s.getreply()
        if code != 250:
            raise AssertionError("end of data got %d %r" % (code, text))


def parsed(data):
    """(header fields, body) as Python's email reads data. SMTP lines end at
    LF and a lone CR is a byte of its line (the daemon, GMime and Postfix
    read it so), where Python would end a line: it is masked for Python."""
    masked = re.sub(rb"\r(?!\n)", b"\x00", data)
    message = email.message_from_bytes(masked, policy=email.policy.compat32)
    return [(k, v) for k, v in message.items()], message


class Rebuilt(unittest.TestCase):
    """What the next hop gets after a hook edit is the message as it came
    with exactly the change the hook asked for, whatever the message's shape."""

    SHAPES = [
        ("no header, a blank line in the body", b"first line\r\nsecond line\r\n\r\nthird paragraph\r\n"),
        ("no header, one line", b"only one line\r\n"),
        ("header only", b"Subject: only\r\nFrom: a@example.org\r\n"),
        ("header only, no final line end", b"Subject: only"),
        ("header and body", b"Subject: s\r\nFrom: a@example.org\r\n\r\nbody\r\n"),
        ("body with a blank line", b"Subject: s\r\n\r\nfirst\r\n\r\nSubject: in the body\r\n"),
        ("LF line ends", b"Subject: s\nFrom: a@example.org\n\nbody\n\nmore\n"),
        ("lone CR line ends", b"Subject: s\rFrom: a@example.org\r\rbody\r"),
        ("lone CR inside lines", b"Subject: s\rt\r\nFrom: a@example.org\r\n\r\nbo\rdy\r\n\r\nmore\r\n"),
        ("blank first line", b"\r\nSubject: in the body\r\n\r\nbody\r\n"),
        ("a line that is no field", b"Subject: s\r\nno field\r\n\r\nbody\r\n"),
        ("a field after a line that is no field", b"X-Foo: a\r\nno field\r\nSubject: s\r\n\r\nbody\r\n"),
        ("a line of white space, then no empty line", b"Subject: s\r\n \r\nbody\r\n"),
        ("white space before a colon", b"Subject: s\r\nX-Foo : a\r\n\r\nbody\r\n"),
        ("a line of a lone CR", b"Subject: s\r\n\r\r\nbody\r\n"),
        ("LF after CR LF", b"Subject: s\r\n\nbody\r\n"),
        ("only a line end", b"\r\n"),
        ("empty", b""),
    ]
    EDITS = ["plain", "add", "delete", "body", "repack"]
    REBUILT = ("Content-Type", "MIME-Version", "Content-Transfer-Encoding")

    def test_every_shape_with_every_edit(self):
        directory = tempfile.mkdtemp(prefix="ks-road-nexthop-")
        self.addCleanup(shutil.rmtree, directory, True)
        port = free_port()
        nexthop = StandinProcess([PYTHON, NEXTHOP, "--listen", "127.0.0.1:%d" % port, "--dir", directory])
        self.addCleanup(nexthop.__exit__)
        nexthop.wait_for("listening at")
        extra = 'templates_dir: "%s"\n' % os.path.join(SOURCE, "templates")
        with Road(port, hook=EDIT_HOOK, extra=extra) as road:
            for i, (_, payload) in enumerate(self.SHAPES):
                for edit in self.EDITS:
                    smtp_data(road.port, "%s@example.org" % edit, "%d-%s@example.org" % (i, edit), payload)
            count = len(self.SHAPES) * len(self.EDITS)
            wait_until("%d messages at the next hop" % count,
                       lambda: len(glob.glob(os.path.join(directory, "*.json"))) >= count, 60,
                       lambda: "queue %r" % road.queue())
            road.wait_queue_empty()
        got = {}
        for path in glob.glob(os.path.join(directory, "*.json")):
            with open(path) as f:
                rcpts = json.load(f)["rcpt_tos"]
            with open(path[:-len(".json")] + ".eml", "rb") as f:
                got[rcpts[0].split("@")[0]] = f.read()
        for i, (name, payload) in enumerate(self.SHAPES):
            plain = got["%d-plain" % i]
            fields, message = parsed(plain)
            for edit in self.EDITS[1:]:
                with self.subTest(shape=name, edit=edit):
                    relayed = got["%d-%s" % (i, edit)]
                    got_fields, got_message = parsed(relayed)
                    why = "relayed %r, as it came %r" % (relayed, plain)
                    if edit == "repack":
                        kept = [f for f in got_fields if f[0] not in self.REBUILT]
                        self.assertEqual(kept, [f for f in fields if f[0] not in self.REBUILT], why)
                        self.assertEqual(got_message.get_content_type(), "multipart/mixed", why)
                        archive = [p for p in got_message.walk() if p.get_filename()]
                        self.assertEqual(len(archive), 1, why)
                        with zipfile.ZipFile(io.BytesIO(archive[0].get_payload(decode=True))) as z:
                            self.assertEqual(z.read("original_message.eml"), plain, why)
                        continue
                    want_fields = list(fields)
                    want_body = message.get_payload()
                    if edit == "add":
                        want_fields.append(("X-Aud", " yes"))
                    elif edit == "delete":
                        subjects = [n for n, f in enumerate(want_fields) if f[0].lower() == "subject"]
                        if subjects:
                            del want_fields[subjects[0]]
                    else:
                        want_body = "New body\r\n"
                    # compat32 keeps a value's leading space only for added fields.
                    self.assertEqual([(k, v.strip()) for k, v in got_fields],
                                     [(k, v.strip()) for k, v in want_fields], why)
                    self.assertEqual(got_message.get_payload(), want_body, why)


class Restart(unittest.TestCase):
    def test_resumed_entries_delivered_exactly_once(self):
        with Sink() as sink, Road(sink.port, hook=TEMPFAIL_FRESH_HOOK) as road:
            sink.stop()
            for i in range(3):
                send(road.port, "accepted@example.org", ["a%d@example.org" % i], message("accepted %d" % i))
                send(road.port, "fresh@example.org", ["f%d@example.org" % i], message("fresh %d" % i))
            road.wait_queue("3 accepted and 3 fresh entries, all deferred", lambda q: sorted(
                (e["status"], int(e["attempts"]) >= 1) for e in q.values()) == [("SMTP_ACCEPTED", True)] * 3 +
                [("SMTP_FRESH", True)] * 3)
            self.assertEqual(road.stop(), 107)
            # The stand-in kept the entries on disk while nothing ran.
            listed = subprocess.run([os.path.join(BUILD, "standins", "mailq"), "--dir",
                                     os.path.join(road.dir, "run", "mailq"), "--list"],
                                    capture_output=True, text=True, check=True).stdout
            self.assertEqual(len([l for l in listed.splitlines() if l.startswith("entry ")]), 6, listed)
            sink.start()
            road.start(hook=RECHECK_HOOK)
            dumps = sink.wait_count(6, timeout=30, describe=lambda: "queue %r" % road.queue())
            road.wait_queue_empty()
            time.sleep(1.5)  # past one more retry interval: nothing is sent twice
            dumps = sink.dumps()
            # Resumed only once the configuration is applied: no entry meets an unconfigured sender or hook.
            for unwanted in ("SMTP sender used before its configuration", "Error while executing smtp hook",
                             "Deferring"):
                self.assertNotIn(unwanted, road.log())
            got = sorted((d.rcpts[0], b"X-Checked: after restart\n" in d.message) for d in dumps)
            # Fresh entries are checked again by the new hook; accepted ones only sent.
            want = sorted([("<a%d@example.org>" % i, False) for i in range(3)] +
                          [("<f%d@example.org>" % i, True) for i in range(3)])
            self.assertEqual(got, want)


class Refusals(unittest.TestCase):
    """Refusals of the next hop stand-in after the message was accepted."""

    def nexthop(self, *extra):
        directory = tempfile.mkdtemp(prefix="ks-road-nexthop-")
        self.addCleanup(shutil.rmtree, directory, True)
        p = StandinProcess([PYTHON, NEXTHOP, "--listen", "127.0.0.1:0", "--dir", directory] + list(extra))
        self.addCleanup(p.__exit__)
        port = int(re.search(r"listening at 127\.0\.0\.1:(\d+)", p.line("listening at")).group(1))
        return p, port, directory

    def test_retries_after_a_permanent_refusal_back_off(self):
        # Every point at which the next hop can refuse a message for good;
        # recipients it refuses only for now keep the retry interval.
        rows = [
            # name, the next hop's faults, recipients, the deferral's text,
            # want delays of the first three retries in seconds, permanent,
            # want the entry's recipients after the first attempt
            ("554 at the end of data keeps the entry, doubling", ["--fail-data", "554 5.7.1 refused for good"],
             ["a@example.org"], r"next hop refused the message \(5\.7\.1 refused for good\): 554", [1, 2, 4], True,
             "a@example.org"),
            ("501 at the end of data likewise", ["--fail-data", "501 5.5.4 bad syntax"], ["a@example.org"],
             r"next hop refused the message \(5\.5\.4 bad syntax\): 501", [1, 2, 4], True, "a@example.org"),
            ("451 at the end of data keeps the interval", ["--fail-data", "451 4.3.0 try again later"],
             ["a@example.org"], r"next hop refused the message \(4\.3\.0 try again later\): 451", [1, 1, 1],
             False, "a@example.org"),
            ("554 to the DATA command", ["--fail-data-command", "554 5.5.1 no thanks"], ["a@example.org"],
             r"next hop refused DATA \(5\.5\.1 no thanks\): 554", [1, 2, 4], True, "a@example.org"),
            ("550 to every RCPT", ["--fail-rcpt", "a@example.org=550 5.1.1 no such user",
                                   "--fail-rcpt", "b@example.org=553 5.1.3 bad address"], ["a@example.org", "b@example.org"],
             r"server rejected all recipients: 553", [1, 2, 4], True, "a@example.org,b@example.org"),
            ("450 to one RCPT, 550 to the other", ["--fail-rcpt", "a@example.org=450 4.2.1 busy",
                                                   "--fail-rcpt", "b@example.org=550 5.1.1 no such user"],
             ["a@example.org", "b@example.org"], r"server rejected all recipients$", [1, 1, 1], False,
             "a@example.org"),
        ]
        for name, faults, rcpts, text, delays, permanent, queued in rows:
            with self.subTest(name):
                nexthop, port, _ = self.nexthop(*faults)
                with Road(port) as road:
                    send(road.port, "refused@example.org", rcpts, message("refused"))
                    line = re.compile(r"Deferring due to send error: " + text)
                    mark = 0
                    for attempt, delay in enumerate(delays):
                        at = road.daemon.wait_for(line, mark, timeout=15)
                        got = road.daemon.lines[at]
                        if permanent:
                            self.assertIn("(a permanent refusal; next attempt in %d s)" % delay, got,
                                          "attempt %d" % (attempt + 1))
                        else:
                            self.assertNotIn("permanent", got)
                        entry = road.wait_queue("entry deferred %d times" % (attempt + 1), lambda q: [
                            e for e in q.values() if int(e["attempts"]) == attempt + 1])[0]
                        self.assertEqual(entry["status"], "SMTP_ACCEPTED")
                        self.assertEqual(entry["rcpt"], queued)
                        wait = int(entry["next"]) - int(time.time())
                        self.assertLessEqual(wait, delay, "attempt %d: due in %d s, want %d" % (attempt + 1, wait, delay))
                        self.assertGreaterEqual(wait, delay - 1, "attempt %d: due in %d s, want %d"
                                                % (attempt + 1, wait, delay))
                        mark = at + 1
                        road.flush("SMTP_ACCEPTED")
                    # Never dropped: the queue is where an administrator finds it.
                    self.assertEqual(len(road.queue()), 1)

    def test_size_offered_by_the_next_hop_is_given_in_mail_from(self):
        nexthop, port, directory = self.nexthop("--size-limit", "2000")
        with Road(port) as road:
            small = message("small", "x" * 100 + "\r\n")
            send(road.port, "small@example.org", ["a@example.org"], small)
            nexthop.wait_for("message 1 from <small@example.org>", timeout=15)
            with open(os.path.join(directory, "0001.json")) as f:
                options = json.load(f)["mail_options"]
            sizes = [o for o in options if o.upper().startswith("SIZE=")]
            self.assertEqual(len(sizes), 1, options)
            self.assertGreaterEqual(int(sizes[0][5:]), len(small))
            # Too large: refused at MAIL FROM, before the body went out.
            send(road.port, "large@example.org", ["a@example.org"], message("large", "y" * 5000 + "\r\n"))
            at = road.daemon.wait_for("Deferring due to send error: next hop refused MAIL FROM", timeout=15)
            self.assertIn(": 552 (a permanent refusal; next attempt in 1 s)", road.daemon.lines[at])
            self.assertEqual(sorted(os.listdir(directory)), ["0001.eml", "0001.json"])


# Loops for ever on a marked Subject, after saying so.
RUNAWAY_HOOK = """
local zarnex = require "zarnex"
function smtp_hook(ctx)
  local subject = ctx.message.subject or ""
  if subject:find("runaway") then
    zarnex.info("looping on " .. subject)
    while true do end
  end
  return { action = "accept" }
end
"""
RUNAWAY_MILTER_HOOK = 'function milter_hook(ctx) return { action = "accept" } end'
MILTER_OPTNEG = struct.pack(">IcIII", 13, b"O", 6, 0x1FF, 0)


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def limited_daemon(test, prefix, limit):
    """A directory for the test and a kestrad wrapper in it that runs the
    daemon under a descriptor limit; the test's own process gets its hard
    limit for its clients until it ends."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    test.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
    directory = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, directory, True)
    limited = os.path.join(directory, "kestrad")
    with open(limited, "w") as f:
        f.write("#!/bin/sh\nulimit -n %d\nexec %s \"$@\"\n" % (limit, os.path.join(BUILD, "kestrad")))
    os.chmod(limited, 0o755)
    return directory, limited


class Backlog(unittest.TestCase):
    """A backlog meets a next hop that takes connections and never greets,
    with the daemon's descriptors limited to 1,024 (a common service
    default): the queues hand out only what the sender can take, so the
    daemon keeps taking mail and keeps its link to the mail queue, and
    every message arrives once when the next hop answers."""

    COUNT = 1500
    LIMIT = 1024

    def test_a_backlog_holds_no_descriptor_per_due_entry(self):
        directory, limited = limited_daemon(self, "ks-road-backlog-", self.LIMIT)
        port = free_port()  # the next hop: nothing listens yet, so every attempt is deferred at once
        with Road(port, kestrad=limited, retry_interval_ms=2000, log_level="LOG_LEVEL_NOTICE") as road:
            road.daemon.wait_for("Open descriptor limit: %d (the hard limit)" % self.LIMIT)
            pid = road.daemon.daemon_pid()
            smtp_source("-s", 20, "-m", self.COUNT, "-N", "-f", "backlog@example.org", "-t", "to@example.org",
                        port=road.port, timeout=120)
            road.wait_queue("%d entries" % self.COUNT, lambda q: len(q) == self.COUNT, 60)
            bad = StandinProcess([PYTHON, NEXTHOP, "--listen", "127.0.0.1:%d" % port, "--dir", directory,
                                  "--no-greeting"])
            self.addCleanup(bad.__exit__)
            bad.wait_for("listening at")
            wait_until("the sender's connections held ungreeted",
                       lambda: bad.output().count("held without a greeting") >= 100, 60,
                       lambda: "%d held" % bad.output().count("held without a greeting"))
            # The due entries stay in the queue: far fewer descriptors than entries.
            highest = max(open_descriptors(pid) for _ in range(10) if time.sleep(0.2) is None)
            self.assertLess(highest, 600, "open descriptors with %d due entries" % self.COUNT)
            send(road.port, "new@example.org", ["new@example.org"], message("new"))
            for unwanted in ("Too many open files", "Cannot update entry", "read failed",
                             "Error occurred while processing"):
                self.assertNotIn(unwanted, road.log())

            # Clients from many addresses meet the SMTP cap before the
            # descriptors run out: refused with 421 4.3.2, said once, and
            # the daemon serves again once they are gone.
            clients = []
            mark = len(road.daemon.lines)
            try:
                # 90 from each address, below the limit per client address.
                for n in range(11 * 90):
                    if road.daemon.count("connections open, the cap", mark):
                        break
                    c = socket.socket()
                    clients.append(c)
                    c.bind(("127.0.%d.1" % (1 + n // 90), 0))
                    c.settimeout(5)
                    try:
                        c.connect(("127.0.0.1", road.port))
                    except OSError:
                        break  # the listen queue is full: the daemon is at its limit
                start = road.daemon.lines[road.daemon.wait_for("connections per entrance: ")]
                cap = int(re.search(r"connections per entrance: SMTP (\d+)", start).group(1))
                road.daemon.wait_for("SMTP: %d connections open, the cap; further ones are refused" % cap, mark,
                                     timeout=30)
                refused = socket.create_connection(("127.0.0.1", road.port), timeout=30)
                clients.append(refused)
                self.assertTrue(refused.recv(4096).startswith(b"421 4.3.2 "))
                self.assertEqual(road.daemon.count("connections open, the cap", mark), 1)
                self.assertEqual(road.daemon.count("Cannot accept at ", mark), 0)
            finally:
                for c in clients:
                    c.close()
            send(road.port, "after@example.org", ["after@example.org"], message("after"))

            self.assertEqual(bad.stop(), 0)
            with Sink(port=port) as sink:
                sink.wait_count(self.COUNT + 2, timeout=180, describe=lambda: "%d entries left" % len(road.queue()))
                road.wait_queue_empty(60)
                time.sleep(2.5)  # past one more retry interval: nothing is sent twice
                self.assertEqual(sink.count(), self.COUNT + 2)


class FreshMailBacklog(unittest.TestCase):
    """A next hop that takes TCP and never greets, from the start, under a
    1,024-descriptor limit: fresh mail past the bound of deliveries waiting
    for a connection goes back to the queue and lets go of its message file,
    so no message is refused, the descriptors stay bounded, and each arrives
    once when the next hop answers."""

    COUNT = 1500
    LIMIT = 1024

    def test_fresh_mail_past_the_bound_waits_in_the_queue(self):
        directory, limited = limited_daemon(self, "ks-road-fresh-", self.LIMIT)
        port = free_port()
        bad = StandinProcess([PYTHON, NEXTHOP, "--listen", "127.0.0.1:%d" % port, "--dir", directory,
                              "--no-greeting"])
        self.addCleanup(bad.__exit__)
        bad.wait_for("listening at")
        with Road(port, kestrad=limited, retry_interval_ms=2000, log_level="LOG_LEVEL_NOTICE") as road:
            road.daemon.wait_for("Open descriptor limit: %d (the hard limit)" % self.LIMIT)
            pid = road.daemon.daemon_pid()
            highest = [0]
            stop = threading.Event()

            def sample():
                while not stop.is_set():
                    highest[0] = max(highest[0], open_descriptors(pid))
                    stop.wait(0.05)

            sampler = threading.Thread(target=sample)
            sampler.start()
            try:
                smtp_source("-s", 20, "-m", self.COUNT, "-N", "-f", "fresh@example.org", "-t", "to@example.org",
                            port=road.port, timeout=240)
                road.wait_queue("%d entries" % self.COUNT, lambda q: len(q) == self.COUNT, 60)
            finally:
                stop.set()
                sampler.join()
            self.assertLess(highest[0], 600, "open descriptors while %d messages came in" % self.COUNT)
            for unwanted in ("Too many open files", "Try again later", "Cannot update entry",
                             "Error occurred while processing"):
                self.assertNotIn(unwanted, road.log())
            waited = road.log().count("deliveries wait for the next hop; the entry waits in the queue")
            self.assertGreater(waited, 0, "no fresh message went past the bound")
            print("fresh mail: %d messages, %d past the bound to the queue, highest open descriptors %d"
                  % (self.COUNT, waited, highest[0]))

            self.assertEqual(bad.stop(), 0)
            with Sink(port=port) as sink:
                sink.wait_count(self.COUNT, timeout=240, describe=lambda: "%d entries left" % len(road.queue()))
                road.wait_queue_empty(60)
                time.sleep(2.5)  # past one more retry interval: nothing is sent twice
                self.assertEqual(sink.count(), self.COUNT)


class RunawayHook(unittest.TestCase):
    """A hook that never yields holds the one event loop only for the run
    limit (1 s): clients of every entrance are served meanwhile, and the
    entry that made it loop is retried ever later instead of every interval."""

    LIMIT = 1.0

    def test_clients_are_served_and_the_poison_entry_backs_off(self):
        milter_port = free_port()
        with Sink() as sink, Road(sink.port, hook=RUNAWAY_HOOK,
                                  extra='milter_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
                                        'milter_hook { buffer: %s }\n'
                                        % (milter_port, text_string(RUNAWAY_MILTER_HOOK))) as road:
            # The hook may start before the DATA answer is written: its own client waits too.
            poison = threading.Thread(target=send, args=(road.port, "poison@example.org", ["a@example.org"],
                                                         message("runaway 1")))
            poison.start()
            road.daemon.wait_for("Lua: looping on runaway 1", timeout=15)
            # Both clients connect while the hook loops.
            rows = [("milter entrance", ("127.0.0.1", milter_port), MILTER_OPTNEG),
                    ("SMTP greeting", ("127.0.0.1", road.port), b"")]
            waited = {}
            threads = [threading.Thread(target=lambda n=n, c=c, r=r: waited.__setitem__(n, first_reply_seconds(c, r)))
                       for n, c, r in rows]
            for t in threads:
                t.start()
            for t in threads + [poison]:
                t.join(60)
            for name, _, _ in rows:
                with self.subTest(name):
                    self.assertIn(name, waited, "no answer")
                    # Generous: the limit plus a loaded machine, well below the old 10 s.
                    self.assertLess(waited[name], self.LIMIT + 4, "%s answered after %.1f s" % (name, waited[name]))
            # The poison entry is retried 1, 2, 4 s later: the interval doubled per attempt.
            mark = 0
            for attempt, delay in enumerate([1, 2, 4]):
                at = road.daemon.wait_for("Deferring entry: its hook ran out of time (next attempt in %d s)" % delay,
                                          mark, timeout=20)
                self.assertIn("Script ran longer than 1000 ms without waiting", road.log())
                entry = road.wait_queue("entry deferred %d times" % (attempt + 1), lambda q: [
                    e for e in q.values() if int(e["attempts"]) == attempt + 1])[0]
                self.assertEqual(entry["status"], "SMTP_FRESH")
                wait = int(entry["next"]) - int(time.time())
                self.assertLessEqual(wait, delay, "attempt %d: due in %d s, want %d" % (attempt + 1, wait, delay))
                self.assertGreaterEqual(wait, delay - 1, "attempt %d: due in %d s, want %d" % (attempt + 1, wait, delay))
                mark = at + 1
                road.flush("SMTP_FRESH")
            # Other mail goes on meanwhile.
            send(road.port, "clean@example.org", ["b@example.org"], message("clean"))
            dumps = sink.wait_count(1, timeout=20)
            self.assertEqual([d.mail for d in dumps], ["<clean@example.org>"])
            self.assertEqual(len(road.queue()), 1)


# Fails by the sender's local part, each in a way that recurs at every retry.
FAILING_HOOK = """
function smtp_hook(ctx)
  local what = ctx.from:match("^(%a+)@")
  if what == "loop" then
    while true do end
  elseif what == "raise" then
    error("raised by the hook")
  elseif what == "tostring" then
    local e = setmetatable({}, {})
    getmetatable(e).__tostring = function(v) return tostring(v) end
    error(e)
  end
  local _ = ctx.message.subject
  return { action = "accept" }
end
"""


class RecurringHookFailure(unittest.TestCase):
    """A hook failure that would recur at every retry backs its entry off:
    the waits double from the retry interval, and each deferral says why."""

    def test_each_cause_backs_off(self):
        many_fields = "".join("X-F%d: v\r\n" % i for i in range(10001))
        rows = [
            # name, sender, message, the cause in the deferral line
            ("time-out", "loop@example.org", message("t"), "its hook ran out of time"),
            ("header-field bound", "fields@example.org",
             ("Subject: f\r\nMessage-ID: <fields@example.org>\r\n" + many_fields + "\r\nbody\r\n").encode(),
             "its hook failed: message has more than 10000 header fields"),
            ("refused container", "container@example.org",
             b"Subject: c\r\nMIME-Version: 1.0\r\nContent-Type: message/rfc822\r\n"
             b"Content-Transfer-Encoding: x-uuencode\r\n\r\nbegin 644 m\r\n`\r\nend\r\n",
             "its hook failed: "),
            ("error()", "raise@example.org", message("r"), "its hook failed: "),
            ("looping __tostring", "tostring@example.org", message("s"), "its hook failed: Unexpected error"),
        ]
        with Sink() as sink, Road(sink.port, hook=FAILING_HOOK) as road:
            for name, sender, body, cause in rows:
                with self.subTest(name):
                    mark = len(road.daemon.lines)
                    send(road.port, sender, ["a@example.org"], body)
                    first = mark
                    for delay in (1, 2, 4):
                        line = re.compile(r"Deferring entry: %s.*\(next attempt in %d s\)" % (re.escape(cause), delay))
                        mark = road.daemon.wait_for(line, mark, timeout=30) + 1
                    # The summary keeps what arrived, though the hook never had the message.
                    ids = re.findall(rb"^Message-ID: (<[^>]*>)", body, re.M)
                    if ids:
                        self.assertIn("TEMPFAIL message ID %s from %s" % (ids[0].decode(), sender),
                                      "\n".join(road.daemon.lines[first:mark]))
                    for entry in road.queue():
                        road.control_command("remove %d" % entry)
            self.assertEqual(sink.count(), 0)


REPACK_HOOK = """
function smtp_hook(ctx)
  ctx.modifier.repack()
  return { action = "accept" }
end
"""


class Notices(unittest.TestCase):
    """Notices of a repacking hook, translated and re-read after a reload."""

    def notice_text(self, dump):
        relayed = email.message_from_bytes(dump.message.replace(b"\n", b"\r\n"), policy=email.policy.default)
        texts = [p.get_content() for p in relayed.walk()
                 if p.get_content_type() == "text/plain" and not p.get_filename()]
        self.assertTrue(texts, "no notice in %r" % dump.message[:2000])
        return "\n".join(texts)

    def test_german_notice_and_edited_template_after_reload(self):
        templates = tempfile.mkdtemp(prefix="ks-road-templates-")
        self.addCleanup(shutil.rmtree, templates, True)
        shutil.copytree(os.path.join(SOURCE, "templates"), templates, dirs_exist_ok=True)
        extra = ('templates_dir: "%s"\n'
                 'report_languages { item: "de" }\n'
                 'template_contacts: "Questions? Write to postmaster."\n' % templates)
        with Sink() as sink, Road(sink.port, hook=REPACK_HOOK, extra=extra) as road:
            send(road.port, "de@example.org", ["a@example.org"], message("notice one"))
            notice = self.notice_text(sink.wait_count(1, timeout=15)[0])
            self.assertIn("Diese Nachricht wurde vom Mailfilter", notice)
            self.assertIn("Fragen zu diesem Hinweis? Schreiben Sie Ihrem Postmaster.", notice)
            self.assertNotIn("Questions? Write to postmaster.", notice)

            plain = os.path.join(templates, "milter", "de", "plain.tpl")
            with open(plain, "a", encoding="utf-8") as f:
                f.write("Nach dem Neuladen gelesen.{{BI_NEWLINE}}\n")
            before = self.notice_text(sink.dumps()[0])
            self.assertNotIn("Nach dem Neuladen gelesen.", before)
            mark = len(road.daemon.lines)
            road.daemon.signal(signal.SIGHUP)
            road.daemon.wait_for(": Ready for service", road.daemon.wait_for("SIGHUP received", mark))
            send(road.port, "de@example.org", ["a@example.org"], message("notice two"))
            dumps = sink.wait_count(2, timeout=15)
            second = [d for d in dumps if b"notice two" in d.message or d is dumps[-1]][-1]
            self.assertIn("Nach dem Neuladen gelesen.", self.notice_text(second))

    def test_broken_translation_file_is_a_configuration_error(self):
        templates = tempfile.mkdtemp(prefix="ks-road-templates-")
        self.addCleanup(shutil.rmtree, templates, True)
        shutil.copytree(os.path.join(SOURCE, "templates"), templates, dirs_exist_ok=True)
        with open(os.path.join(templates, "translations", "de.strings"), "a") as f:
            f.write('"unterminated = \n')
        extra = 'templates_dir: "%s"\nreport_languages { item: "de" }\n' % templates
        with Sink() as sink:
            with self.assertRaises(AssertionError) as refused:
                Road(sink.port, extra=extra, ready_timeout=8)
        self.assertIn("Cannot parse file %s" % os.path.join(templates, "translations", "de.strings"),
                      str(refused.exception))


# Decides before the message arrives: the driver answers inside its creation.
EARLY_DISCARD_HOOK = 'function smtp_hook(ctx) return { action = "discard", modifications = {} } end'


class EarlyDecision(unittest.TestCase):
    def test_answer_before_the_body_follows_it_and_frees_the_message(self):
        with Sink() as sink, Road(sink.port, hook=EARLY_DISCARD_HOOK) as road:
            for i in range(6):
                with smtplib.SMTP("127.0.0.1", road.port, timeout=10) as s:
                    s.ehlo()
                    s.mail("early@example.org")
                    s.rcpt("a@example.org")
                    code, text = s.docmd("DATA")
                    self.assertEqual(code, 354, "message %d: DATA got %d %r" % (i, code, text))
                    s.send(b"Subject: early\r\n\r\nbody\r\n.\r\n")
                    code, text = s.getreply()
                    self.assertEqual((code, text), (250, b"Ok"), "message %d" % i)
            road.wait_queue_empty()
            fd_dir = "/proc/%d/fd" % road.daemon.daemon_pid()
            wait_until("no message file left open", lambda: not [
                n for n in os.listdir(fd_dir) if os.readlink(os.path.join(fd_dir, n)).endswith(".eml (deleted)")],
                10, lambda: repr([os.readlink(os.path.join(fd_dir, n)) for n in os.listdir(fd_dir)]))
            self.assertEqual(sink.count(), 0)


if __name__ == "__main__":
    unittest.main()
