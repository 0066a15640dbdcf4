"""The mail queue stand-in end to end: paging, durability, updates, faults, bad input, flushes,
and its start beside the daemon by the quorad stand-in."""

import os
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mail_quarantine_entry_pb2 as ent  # noqa: E402
from mailq_support import REQ, RSP, Link, Standin, message_file  # noqa: E402


def entry(size, ts=None, rcpt=("r@example",), session="s"):
    e = ent.Entry(session_id=session, message_size=size)
    if ts is not None:
        e.next_access_ts = ts
    e.smtp_sender.sender = "from@example"
    for r in rcpt:
        e.smtp_recipient.add(recipient=r)
    return e


class StandinTest(unittest.TestCase):
    def setUp(self):
        self.standin = Standin().start()
        self.link = Link(self.standin.socket)

    def tearDown(self):
        self.link.close()
        self.standin.close()

    def put(self, data, ts=None, status=ent.SMTP_FRESH, link=None):
        link = link or self.link
        fd = message_file(data)
        link.request(REQ.PUT_ENTRY_REQUEST, fd=fd, status=status, entry=entry(len(data), ts))
        os.close(fd)
        m, _ = link.receive()
        self.assertEqual(m.tag, RSP.PUT_ENTRY_RESPONSE, m)
        return m.entry_id

    def keys(self, status=ent.SMTP_FRESH, **cursor):
        self.link.request(REQ.GET_ENTRY_IDS_REQUEST, status=status, **cursor)
        m, _ = self.link.receive()
        self.assertEqual(m.tag, RSP.GET_ENTRY_IDS_RESPONSE, m)
        return [(k.next_access_ts, k.entry_id) for k in m.queue_key_list]

    def test_keys_are_listed_by_time_then_id_with_paging(self):
        ids = [self.put(b"m%d" % i, ts) for i, ts in enumerate([30, 10, 20, 10, 0])]
        self.put(b"other status", 5, status=ent.BCC_FRESH)
        everything = sorted((ts, i) for i, ts in zip(ids, [30, 10, 20, 10, 0]))
        cases = [
            ("first page", dict(limit=2, next_access_ts=0), everything[:2]),
            ("after the cursor key", dict(limit=2, next_access_ts=10, entry_id=everything[1][1]), everything[2:4]),
            ("from a time without id", dict(next_access_ts=20), everything[3:]),
            ("past the end", dict(next_access_ts=30, entry_id=everything[-1][1]), []),
        ]
        for name, cursor, want in cases:
            with self.subTest(name):
                got = self.keys(**cursor)
                self.assertEqual(got, want, "got %s, want %s" % (got, want))
        self.assertEqual(len(self.keys(status=ent.BCC_FRESH, next_access_ts=0)), 1)

    def test_entries_survive_a_kill_and_the_listing_shows_them(self):
        data = b"Subject: x\r\n\r\n" + b"y" * 5000
        eid = self.put(data, 42)
        self.link.close()
        self.standin.kill()
        self.standin.start()
        self.link = Link(self.standin.socket)
        self.link.request(REQ.GET_ENTRY_REQUEST, entry_id=eid)
        m, fd = self.link.receive()
        self.assertEqual(m.tag, RSP.GET_ENTRY_RESPONSE)
        self.assertIsNotNone(fd, "GET_ENTRY_RESPONSE carries the message file")
        self.assertEqual(os.pread(fd, 10000, 0), data)
        os.close(fd)
        self.assertEqual(m.entry.next_access_ts, 42)
        offline = self.standin.listed_offline()
        self.assertEqual(len(offline), 1)
        self.assertIn("status=SMTP_FRESH", offline[0])
        self.assertIn("rcpt=r@example", offline[0])

    def get_bytes(self, eid, size):
        self.link.request(REQ.GET_ENTRY_REQUEST, entry_id=eid)
        m, fd = self.link.receive()
        self.assertEqual(m.tag, RSP.GET_ENTRY_RESPONSE, m)
        self.assertIsNotNone(fd)
        data = os.pread(fd, size + 1, 0)
        os.close(fd)
        return data

    def replace(self, eid, data):
        update = ent.EntryUpdate(message_size=len(data))
        fd = message_file(data)
        self.link.request(REQ.UPDATE_ENTRY_REQUEST, fd=fd, entry_id=eid, entry_update=update)
        os.close(fd)
        m, _ = self.link.receive()
        self.assertEqual(m.tag, RSP.UPDATE_ENTRY_RESPONSE, m)

    def test_small_and_large_messages_and_their_replacements_survive_a_kill(self):
        # Small messages live in the journal, large ones in files of their own; a replacement
        # can move a message from one to the other.
        small, large = 100, 300 * 1024
        cases = [("small", small, None), ("large", large, None), ("empty", 0, None),
                 ("small to small", small, small + 7), ("small to large", small, large),
                 ("large to small", large, small), ("large to large", large, large + 7)]
        want = {}
        for i, (name, first, second) in enumerate(cases):
            data = bytes((i * 31 + j) % 251 for j in range(first))
            eid = self.put(data)
            if second is not None:
                data = bytes((i * 17 + j) % 241 for j in range(second))
                self.replace(eid, data)
            want[eid] = (name, data)
        # Into the journal and back into a file within one batch of requests: the stand-in is
        # stopped while both are sent, so that it reads them together.
        eid = self.put(b"L" * large)
        os.kill(self.standin.proc.pid, signal.SIGSTOP)
        try:
            for data in (b"s" * small, b"l" * large):
                fd = message_file(data)
                self.link.request(REQ.UPDATE_ENTRY_REQUEST, fd=fd, entry_id=eid,
                                  entry_update=ent.EntryUpdate(message_size=len(data)))
                os.close(fd)
        finally:
            os.kill(self.standin.proc.pid, signal.SIGCONT)
        for _ in range(2):
            m, _ = self.link.receive()
            self.assertEqual(m.tag, RSP.UPDATE_ENTRY_RESPONSE, m)
        want[eid] = ("large to small to large at once", b"l" * large)
        self.link.close()
        self.standin.kill()
        self.standin.start()
        self.link = Link(self.standin.socket)
        for eid, (name, data) in want.items():
            with self.subTest(name):
                self.assertEqual(self.get_bytes(eid, len(data)), data)
                self.assertEqual(self.standin.entries()[eid]["size"], str(len(data)))
        files = sorted(int(f) for f in os.listdir(os.path.join(self.standin.state_dir, "messages")))
        self.assertEqual(files, sorted(eid for eid, (_, data) in want.items() if len(data) > 128 * 1024),
                         "a file for each large message, none left of the others")

    def test_journal_is_compacted_while_running_and_keeps_the_live_entries(self):
        self.link.close()
        self.standin.close()
        self.standin = Standin(args=["--compact-at", "65536"]).start()
        self.link = Link(self.standin.socket)
        journal = os.path.join(self.standin.state_dir, "journal")
        kept = {self.put(b"kept %d " % i + b"k" * 5000): b"kept %d " % i + b"k" * 5000 for i in range(2)}
        for i in range(100):
            eid = self.put(b"gone " + b"g" * 5000)
            self.link.request(REQ.REMOVE_ENTRY_REQUEST, entry_id=eid)
            m, _ = self.link.receive()
            self.assertEqual(m.tag, RSP.REMOVE_ENTRY_RESPONSE)
        # 100 messages of 5 kB went through; without compaction the journal would hold them all.
        self.assertLess(os.path.getsize(journal), 2 * 65536)
        self.link.close()
        self.standin.kill()
        self.standin.start()
        self.link = Link(self.standin.socket)
        self.assertEqual(sorted(self.standin.entries()), sorted(kept))
        for eid, data in kept.items():
            self.assertEqual(self.get_bytes(eid, len(data)), data)

    def test_updates_and_removal(self):
        eid = self.put(b"original", 0)
        update = ent.EntryUpdate(attempts=2, next_access_ts=99, status=ent.SMTP_ACCEPTED)
        update.smtp_recipient.add(recipient="new@example")
        new = b"replaced message"
        update.message_size = len(new)
        fd = message_file(new)
        self.link.request(REQ.UPDATE_ENTRY_REQUEST, fd=fd, entry_id=eid, entry_update=update)
        os.close(fd)
        m, _ = self.link.receive()
        self.assertEqual(m.tag, RSP.UPDATE_ENTRY_RESPONSE, m)
        e = self.standin.entries()[eid]
        self.assertEqual((e["status"], e["attempts"], e["next"], e["rcpt"], e["size"]),
                         ("SMTP_ACCEPTED", "2", "99", "new@example", str(len(new))))
        self.assertEqual(self.keys(status=ent.SMTP_ACCEPTED, next_access_ts=0), [(99, eid)])
        self.assertEqual(self.keys(status=ent.SMTP_FRESH, next_access_ts=0), [])

        self.link.request(REQ.REMOVE_ENTRY_REQUEST, entry_id=eid)
        m, _ = self.link.receive()
        self.assertEqual(m.tag, RSP.REMOVE_ENTRY_RESPONSE)
        self.assertEqual(self.standin.entries(), {})
        self.assertEqual(os.listdir(os.path.join(self.standin.state_dir, "messages")), [])
        self.link.request(REQ.REMOVE_ENTRY_REQUEST, entry_id=eid)
        m, _ = self.link.receive()
        self.assertEqual(m.tag, RSP.ALARM, "an unknown entry is refused")

    def test_control_removes_an_entry_for_good(self):
        # The administrator's way out for a poison message: list, remove KEY.
        small, large = self.put(b"poison", 0), self.put(b"x" * (1 << 20), 0)
        self.assertEqual(sorted(self.standin.entries()), [small, large])
        for eid in (small, large):
            self.assertEqual(self.standin.control("remove %d" % eid), ["removed entry %d" % eid])
        self.assertEqual(self.standin.entries(), {})
        for line, want in (("remove %d" % small, "no entry %d" % small), ("remove", "remove needs an entry id")):
            with self.assertRaisesRegex(RuntimeError, want):
                self.standin.control(line)
        # Gone from the keys, the files and, after a kill, from the journal.
        self.assertEqual(self.keys(next_access_ts=0), [])
        self.assertEqual(os.listdir(os.path.join(self.standin.state_dir, "messages")), [])
        self.link.close()
        self.standin.kill()
        self.standin.start()
        self.link = Link(self.standin.socket)
        self.assertEqual(self.standin.entries(), {})

    def test_control_command_prints_the_whole_answer(self):
        # standins/mailq-control ends at the answer's last line ("ok" or
        # "error: ..."), not at those bytes inside an entry: a sender is the
        # peer's to choose.
        tool = os.path.join(os.environ.get("KS_SOURCE_DIR", "."), "standins", "mailq-control")
        senders = ['"error: x"@example', "bob@book", "plain@example"]
        ids = []
        for sender in senders:
            e = entry(1)
            e.smtp_sender.sender = sender
            fd = message_file(b"m")
            self.link.request(REQ.PUT_ENTRY_REQUEST, fd=fd, status=ent.SMTP_FRESH, entry=e)
            os.close(fd)
            m, _ = self.link.receive()
            self.assertEqual(m.tag, RSP.PUT_ENTRY_RESPONSE, m)
            ids.append(m.entry_id)
        rows = [
            # command, exit status, wanted lines on standard output
            ("list", 0, ["entry %d " % i for i in ids]),
            ("remove %d" % ids[0], 0, ["removed entry %d" % ids[0]]),
            ("remove %d" % ids[0], 1, []),
        ]
        for line, status, want in rows:
            with self.subTest(line):
                got = subprocess.run([sys.executable, tool, self.standin.control_path] + line.split(),
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(got.returncode, status, got)
                lines = got.stdout.splitlines()
                self.assertEqual(len(lines), len(want), got)
                for have, prefix in zip(lines, want):
                    self.assertTrue(have.startswith(prefix), got)

    def test_injected_faults(self):
        eid = self.put(b"m", 0)
        self.standin.control("alarm get EC_IO_ERROR disk on fire")
        self.link.request(REQ.GET_ENTRY_REQUEST, entry_id=eid)
        m, fd = self.link.receive()
        self.assertEqual((m.tag, m.serial, m.error.what), (RSP.ALARM, self.link.serial, "disk on fire"))

        self.standin.control("nofd")
        self.link.request(REQ.GET_ENTRY_REQUEST, entry_id=eid)
        m, fd = self.link.receive()
        self.assertEqual(m.tag, RSP.GET_ENTRY_RESPONSE)
        self.assertIsNone(fd)

        self.standin.control("delay remove 300")
        start = time.monotonic()
        self.link.request(REQ.REMOVE_ENTRY_REQUEST, entry_id=eid)
        m, _ = self.link.receive()
        self.assertGreaterEqual(time.monotonic() - start, 0.25)
        self.assertEqual(m.tag, RSP.REMOVE_ENTRY_RESPONSE)

        self.standin.control("drop ids")
        self.link.request(REQ.GET_ENTRY_IDS_REQUEST, status=ent.SMTP_FRESH)
        with self.assertRaises(EOFError):
            self.link.receive()

    def test_bad_input_closes_only_that_link_and_loses_nothing(self):
        eid = self.put(b"kept", 0)
        cases = [
            ("frame that does not parse", lambda s: s.sendall(struct.pack("=I", 3) + b"\xff\xff\xff")),
            ("length 0", lambda s: s.sendall(struct.pack("=I", 0))),
            ("length too large", lambda s: s.sendall(struct.pack("=I", 64 * 1024 * 1024 + 1))),
        ]
        for name, send in cases:
            with self.subTest(name):
                bad = Link(self.standin.socket)
                send(bad.sock)
                with self.assertRaises(EOFError):
                    bad.receive()
                bad.close()
        refusals = [
            ("put without a file", None, entry(10)),
            ("file shorter than its size", b"12345", entry(100)),
        ]
        for name, data, e in refusals:
            with self.subTest(name):
                fd = message_file(data) if data else None
                self.link.request(REQ.PUT_ENTRY_REQUEST, fd=fd, status=ent.SMTP_FRESH, entry=e)
                if fd is not None:
                    os.close(fd)
                m, _ = self.link.receive()
                self.assertEqual(m.tag, RSP.ALARM, m)
        self.assertEqual(list(self.standin.entries()), [eid])
        # An empty message is a message.
        self.link.request(REQ.PUT_ENTRY_REQUEST, status=ent.SMTP_FRESH, entry=entry(0))
        m, _ = self.link.receive()
        self.assertEqual(m.tag, RSP.PUT_ENTRY_RESPONSE)

    def test_flush_goes_to_subscribed_links(self):
        other = Link(self.standin.socket)
        self.link.send(REQ(tag=REQ.SUBSCRIBE_TO_QUEUE_CHANGES))
        self.put(b"sync")  # the subscription has been read once this is answered
        self.assertEqual(self.standin.control("flush BCC_ACCEPTED"), ["sent 1"])
        m, _ = self.link.receive()
        self.assertEqual((m.tag, m.status, len(m.queue_key_list)), (RSP.QUEUE_CHANGE_NOTIFICATION, ent.BCC_ACCEPTED, 0))
        self.standin.control("flush SMTP_FRESH 5")
        m, _ = self.link.receive()
        self.assertEqual([k.next_access_ts for k in m.queue_key_list], [5])
        other.sock.settimeout(0.2)
        with self.assertRaises(socket.timeout):
            other.receive()
        other.close()


class WithQuoradTest(unittest.TestCase):
    def test_quorad_starts_the_stand_in_beside_the_daemon(self):
        from kestrad_run import KestradRun, base_config
        with KestradRun(base_config(), args=["--with-standins"]) as run:
            run.wait_for("sibling stand-in mailq")
            run.wait_for(": Ready for service")
            sock = os.path.join(run.dir, "run", "mailq.sock")
            self.assertTrue(os.path.exists(sock))
            link = Link(sock)
            link.request(REQ.GET_ENTRY_IDS_REQUEST, status=ent.SMTP_FRESH)
            m, _ = link.receive()
            self.assertEqual(m.tag, RSP.GET_ENTRY_IDS_RESPONSE)
            link.close()
            run.signal(signal.SIGTERM)
            self.assertEqual(run.wait_exit(), 107)
        self.assertFalse(os.path.exists(sock), "the stand-in is stopped with the daemon")


if __name__ == "__main__":
    unittest.main()
