"""Message bytes through two kestrads, byte for byte: a raw client sends
each body dot-stuffed after every LF, as kestrad's own client does; kestrad
A relays to kestrad B, B to a sink that keeps the DATA bytes exactly as they
arrived. What the sink receives must be the body stuffed the same way:
neither hop may keep or add a dot, or move the end of the message.
The same bodies through Postfix in front of kestrad (content filter and
reinjection): what reaches Postfix's sink is each body with its lines
ended by LF, as Postfix stores lines.

Usage: smtp_transparency_test.py [TwoKestrads | ThroughPostfix]
"""

import glob
import os
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smtp_road_support import Road, free_port, wait_until  # noqa: E402
from postfix_harness import PostfixInstance  # noqa: E402
from smtp_road_postfix_test import MASTER, with_reinjection  # noqa: E402

# name, body (each ends with CR LF: the client adds none of its own)
BODIES = [
    ("dot after a bare LF", b"Subject: t\r\n\r\nline1\n.dot\r\n"),
    ("dot line after a bare LF", b"Subject: t\r\n\r\na\n.\r\nb\r\n"),
    ("bare LF dot line", b"Subject: t\r\n\r\na\n.\nb\r\n"),
    ("two dots after a bare LF", b"Subject: t\r\n\r\na\n..b\r\n"),
    ("dot lines after CR LF", b"Subject: t\r\n\r\n.\r\n..\r\n.x\r\n"),
    ("dot CR without LF", b"Subject: t\r\n\r\na\r\n.\rb\r\n"),
    ("bare CR before a dot", b"Subject: t\r\n\r\na\r.\r\n"),
    ("8-bit and NUL", b"Subject: t\r\n\r\n\x00\x80\xff\n.\xc3\xa4\r\n"),
]


def stuff(body):
    """A leading dot doubled at the start and after every LF."""
    out = b"." + body if body.startswith(b".") else body
    return out.replace(b"\n.", b"\n..")


class RawSink:
    """A next hop that keeps each message's DATA bytes as they came, up to
    and without the CR LF . CR LF that ends them."""

    def __init__(self):
        self.port = free_port()
        self.listener = socket.create_server(("127.0.0.1", self.port))
        self.messages = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.session, args=(conn,), daemon=True).start()

    def session(self, conn):
        with conn:
            conn.settimeout(30)
            buf = b""

            def line():
                nonlocal buf
                while b"\r\n" not in buf:
                    chunk = conn.recv(65536)
                    if not chunk:
                        raise EOFError
                    buf += chunk
                head, _, buf = buf.partition(b"\r\n")
                return head

            try:
                conn.sendall(b"220 sink.test ESMTP\r\n")
                while True:
                    verb = line().split(b" ", 1)[0].upper()
                    if verb == b"EHLO":
                        conn.sendall(b"250-sink.test\r\n250-8BITMIME\r\n250 PIPELINING\r\n")
                    elif verb == b"DATA":
                        conn.sendall(b"354 go ahead\r\n")
                        data = b"\r\n" + buf
                        while b"\r\n.\r\n" not in data:
                            chunk = conn.recv(65536)
                            if not chunk:
                                raise EOFError
                            data += chunk
                        at = data.index(b"\r\n.\r\n")
                        buf = data[at + 5:]
                        with self.lock:
                            self.messages.append(data[2:at + 2])
                        conn.sendall(b"250 kept\r\n")
                    elif verb == b"QUIT":
                        conn.sendall(b"221 bye\r\n")
                        return
                    else:
                        conn.sendall(b"250 ok\r\n")
            except (EOFError, OSError):
                return

    def received(self):
        with self.lock:
            return list(self.messages)

    def close(self):
        self.listener.close()


def send_raw(port, body, rcpt="b@example.org"):
    """One transaction with the body as it stands on the wire (already stuffed)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        f = s.makefile("rb")

        def reply():
            while True:
                text = f.readline()
                if not text:
                    raise AssertionError("connection closed")
                if text[3:4] != b"-":
                    return text

        reply()
        for command, want in ((b"EHLO client.test", b"250"), (b"MAIL FROM:<a@example.org>", b"250"),
                              (b"RCPT TO:<%s>" % rcpt.encode(), b"250"), (b"DATA", b"354")):
            s.sendall(command + b"\r\n")
            got = reply()
            if not got.startswith(want):
                raise AssertionError("%r: got %r, want %s" % (command, got, want.decode()))
        s.sendall(body + b".\r\n")
        got = reply()
        if not got.startswith(b"250"):
            raise AssertionError("end of data: got %r, want 250" % got)
        s.sendall(b"QUIT\r\n")
        reply()


class TwoKestrads(unittest.TestCase):
    def test_bodies_arrive_byte_for_byte(self):
        sink = RawSink()
        try:
            with Road(sink.port) as b, Road(b.port) as a:
                for name, body in BODIES:
                    send_raw(a.port, stuff(body))
                got = wait_until("%d messages at the sink" % len(BODIES),
                                 lambda: len(sink.received()) >= len(BODIES) and sink.received(), 30,
                                 lambda: "%d arrived" % len(sink.received()))
                self.assertEqual(len(got), len(BODIES))
                # The hops relay in any order; each body is told by its content.
                for (name, body), wire in zip(sorted(BODIES, key=lambda r: stuff(r[1])), sorted(got)):
                    self.assertEqual(wire, stuff(body), "%s: got %r, want %r" % (name, wire, stuff(body)))
        finally:
            sink.close()


@unittest.skipUnless(os.path.exists(MASTER), "postfix is not installed")
class ThroughPostfix(unittest.TestCase):
    def test_bodies_arrive_with_their_dots(self):
        filter_port, reinject_port = free_port(), free_port()
        with Road(reinject_port, port=filter_port) as road, PostfixInstance(
                main_cf=["content_filter = smtp:[127.0.0.1]:%d" % filter_port]) as postfix:
            with_reinjection(postfix, reinject_port)
            # Postfix passes neither NUL bytes nor a CR outside CR LF on unchanged.
            bodies = [(name, body) for name, body in BODIES
                      if b"\x00" not in body and b"\r" not in body.replace(b"\r\n", b"")]
            for i, (name, body) in enumerate(bodies):
                send_raw(postfix.smtp_port, stuff(body), rcpt="dots%d@sink.test" % i)

            def kept():
                out = {}
                for path in glob.glob(os.path.join(postfix.sink_dir, "*")):
                    with open(path, "rb") as f:
                        data = f.read()
                    for i in range(len(bodies)):
                        if b"X-Rcpt-Args: <dots%d@sink.test>" % i in data:
                            out[i] = data
                return out
            got = wait_until("%d messages at Postfix's sink" % len(bodies), lambda: len(kept()) == len(bodies) and kept(),
                             40, lambda: postfix.log())
            for i, (name, body) in enumerate(bodies):
                # The sink writes the message with LF line ends and one empty line after it.
                message = got[i].split(b"\n\n", 1)[1][:-1]
                want = body.split(b"\r\n\r\n", 1)[1].replace(b"\r\n", b"\n")
                self.assertEqual(message, want, "%s: got %r, want %r" % (name, message, want))
            road.wait_queue_empty()


if __name__ == "__main__":
    unittest.main()
