"""The statistics stand-in: events received as frames come out as JSON lines;
malformed frames end the link, not the stand-in; the faults it injects
(dropped links, an answer, an absent daemon) behave as announced."""

import json
import os
import socket
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin_process import BUILD, PYTHON, SOURCE, StandinProcess, wait_until  # noqa: E402

sys.path.insert(0, os.path.join(BUILD, "python"))
import cantod_kestrad_ipc_pb2 as ipc  # noqa: E402
import event_pb2  # noqa: E402

CANTOD = os.path.join(SOURCE, "standins", "cantod")


def event(message_id, **fields):
    e = event_pb2.MailEvent()
    e.interface = event_pb2.MailEvent.SMTP
    e.scan_start = 1700000000123
    e.message_id = message_id
    for k, v in fields.items():
        setattr(e, k, v)
    return e


def frame(payload):
    return struct.pack("=I", len(payload)) + payload


def notification(e):
    m = ipc.Kestrad2CantoDMessage()
    m.tag = ipc.Kestrad2CantoDMessage.EVENT_NOTIFICATION
    m.event.CopyFrom(e)
    return frame(m.SerializeToString())


def closed_by_peer(sock, timeout=5):
    """True when the peer closed the link (EOF), False when it wrote something first."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


class CantodStandin(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ks-cantod-standin-")
        self.sock_path = os.path.join(self.dir, "cantod.sock")
        self.out = os.path.join(self.dir, "events.jsonl")

    def start(self, *extra):
        p = StandinProcess([PYTHON, CANTOD, "--socket", self.sock_path, "--build", BUILD, "--output", self.out]
                           + list(extra))
        self.addCleanup(p.__exit__)
        p.wait_for("cantod: ")
        wait_until(lambda: os.path.exists(self.sock_path), what="the socket file")
        return p

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.sock_path)
        self.addCleanup(s.close)
        return s

    def records(self, count):
        def have():
            return os.path.exists(self.out) and len(open(self.out).read().splitlines()) >= count
        wait_until(have, what="%d JSON lines" % count)
        return [json.loads(line) for line in open(self.out).read().splitlines()]

    def test_events_become_json_lines(self):
        p = self.start()
        s = self.connect()
        full = event("<1@example.org>", sender_ip="192.0.2.7", mail_from="a@example.org",
                     smtp_status=event_pb2.MailEvent.SMTP_TEMPFAIL, size=1234)
        full.rcpt_to.extend(["b@example.org", "c@example.org"])
        part = full.mime_part.add()
        part.path = "/1/"
        part.content_type = "text/plain"
        # Two frames in one write and one frame split across writes.
        data = notification(full) + notification(event("<2@example.org>"))
        third = notification(event("<3@example.org>"))
        s.sendall(data + third[:3])
        time.sleep(0.05)
        s.sendall(third[3:])
        got = self.records(3)
        self.assertEqual([r["message_id"] for r in got], ["<1@example.org>", "<2@example.org>", "<3@example.org>"])
        self.assertEqual(got[0]["interface"], "SMTP")
        self.assertEqual(got[0]["smtp_status"], "SMTP_TEMPFAIL")
        self.assertEqual(got[0]["rcpt_to"], ["b@example.org", "c@example.org"])
        self.assertEqual(got[0]["mime_part"], [{"path": "/1/", "content_type": "text/plain"}])
        self.assertEqual(int(got[0]["scan_start"]), 1700000000123)
        self.assertEqual(p.stop(), 0)
        self.assertFalse(os.path.exists(self.sock_path), "the socket file goes with the stand-in")

    def test_values_that_are_not_utf8(self):
        # An MTA passes on senders and Message-Ids in raw 8-bit; the daemon
        # hands them on as it got them. Python refuses such strings, so the
        # bytes are patched in after serialising a placeholder of the same length.
        e = event("<m?@example.org>", mail_from="j?rg@example.org")
        e.rcpt_to.append("b@example.org")
        data = notification(e).replace(b"j?rg", b"j\xf6rg").replace(b"<m?@", b"<m\xff@")
        p = self.start()
        s = self.connect()
        s.sendall(data + notification(event("<next@example.org>")))
        got = self.records(2)
        self.assertEqual(got[0]["mail_from"], "j\\xf6rg@example.org")
        self.assertEqual(got[0]["message_id"], "<m\\xff@example.org>")
        self.assertEqual(got[0]["rcpt_to"], ["b@example.org"])
        self.assertEqual(got[1]["message_id"], "<next@example.org>")
        self.assertEqual(p.stop(), 0)

    def test_bad_frames_end_the_link_only(self):
        unknown_tag = b"\x08\x02"  # tag 2: no value of the enum
        no_event = ipc.Kestrad2CantoDMessage(tag=ipc.Kestrad2CantoDMessage.EVENT_NOTIFICATION).SerializeToString()
        rows = [
            ("garbage", frame(b"\xff\xff\xff"), "refused: malformed message"),
            ("unknown tag", frame(unknown_tag), "refused: malformed message"),
            ("notification without event", frame(no_event), "refused: not an event notification"),
            ("zero length", struct.pack("=I", 0), "refused: invalid frame length 0"),
            ("oversize", struct.pack("=I", 64 * 1024 * 1024 + 1), "refused: invalid frame length"),
        ]
        p = self.start()
        for name, data, want in rows:
            with self.subTest(name):
                mark = len(p.lines)
                s = self.connect()
                s.sendall(data)
                self.assertTrue(closed_by_peer(s), name)
                p.wait_for(want, start=mark)
        # Still serving: a good event on a new link is written.
        self.connect().sendall(notification(event("<after@example.org>")))
        self.assertEqual([r["message_id"] for r in self.records(1)], ["<after@example.org>"])

    def test_drop_after_closes_each_link(self):
        p = self.start("--drop-after", "2")
        for n in range(2):
            s = self.connect()
            s.sendall(notification(event("<%d-a>" % n)) + notification(event("<%d-b>" % n)))
            self.assertTrue(closed_by_peer(s), "link %d stays open" % n)
        self.assertEqual([r["message_id"] for r in self.records(4)], ["<0-a>", "<0-b>", "<1-a>", "<1-b>"])
        p.wait_for("dropped after 2 events (fault injection)")

    def test_answer_writes_one_frame(self):
        self.start("--answer")
        s = self.connect()
        s.sendall(notification(event("<x>")))
        s.settimeout(5)
        header = s.recv(4)
        self.assertEqual(len(header), 4)
        (n,) = struct.unpack("=I", header)
        payload = s.recv(n)
        m = ipc.Kestrad2CantoDMessage()
        m.ParseFromString(payload)
        self.assertEqual(m.tag, ipc.Kestrad2CantoDMessage.EVENT_NOTIFICATION)

    def test_absent_refuses_connects(self):
        p = self.start("--absent")
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        with self.assertRaises(ConnectionRefusedError):
            s.connect(self.sock_path)
        s.close()
        self.assertEqual(p.stop(), 0)

    def test_stale_socket_is_replaced_other_files_are_not(self):
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(self.sock_path)
        stale.close()
        self.start()
        self.connect().sendall(notification(event("<fresh>")))
        self.records(1)
        plain = os.path.join(self.dir, "plain")
        open(plain, "w").close()
        p = StandinProcess([PYTHON, CANTOD, "--socket", plain, "--build", BUILD])
        self.addCleanup(p.__exit__)
        self.assertNotEqual(p.proc.wait(10), 0)
        p.reader.join(5)
        self.assertTrue(os.path.isfile(plain), "a file that is no socket is left alone")
        self.assertIn("exists and is no socket", p.output())


if __name__ == "__main__":
    unittest.main()
