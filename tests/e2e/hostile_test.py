"""End to end: hostile clients against the SMTP and milter entrances of the
real daemon under the quorad stand-in. None of them may end the daemon,
hold a session for ever, make it reserve memory it was only told about, or
write raw control bytes into its log."""

import os
import re
import smtplib
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import KESTRAD, KestradRun, base_config  # noqa: E402
from smtp_server_test import Client, free_port, text_string  # noqa: E402

HOST = "kestrad.test"
HOOK = 'function smtp_hook(ctx) return { action = "tempfail" } end'
MILTER_HOOK = 'function milter_hook(ctx) return { action = "tempfail" } end'


def entrances(smtp_port, milter_port, relay_port=9):
    return ('hostname: "%s"\n'
            'smtp_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
            'smtp_sender_relay { ip { address: "127.0.0.1" port: %d } }\n'
            'smtp_retry_interval: 60000\nsmtp_require_tls: NEVER\n'
            'smtp_hook { buffer: %s }\n'
            'milter_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
            'milter_hook { buffer: %s }\n'
            % (HOST, smtp_port, relay_port, text_string(HOOK), milter_port, text_string(MILTER_HOOK)))


def start_daemon(test, extra_args=(), workdir=None):
    smtp_port, milter_port = free_port(), free_port()
    daemon = KestradRun(base_config(entrances(smtp_port, milter_port)),
                        args=["--with-standins"] + list(extra_args), workdir=workdir)
    test.addCleanup(daemon.close)
    daemon.wait_for(": Ready for service", timeout=20)
    return daemon, smtp_port, milter_port


def connect_from(source, port, timeout=5):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def read_reply(sock):
    """One reply line (or what came before the peer closed)."""
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def closed_by_peer(sock, timeout):
    """Whether the peer closes within timeout (reading and dropping what it sends)."""
    sock.settimeout(timeout)
    try:
        while sock.recv(4096):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def send_message(port, sender, body):
    with smtplib.SMTP("127.0.0.1", port, timeout=10) as s:
        s.sendmail(sender, ["to@example.org"], body)


def proc_status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in /proc/%d/status" % (field, pid))


def milter_packet(code, payload=b""):
    return struct.pack(">I", len(payload) + 1) + code + payload


OPTNEG = milter_packet(b"O", struct.pack(">III", 6, 0x1FF, 0))


class DescriptorExhaustion(unittest.TestCase):
    """The daemon runs with 64 descriptors; clients open more connections
    than that on either entrance. The entrance's cap holds them back before
    the descriptors run out (SMTP answers 421, the milter leaves them in the
    backlog): the daemon says so, goes on serving the sessions it has and
    takes connections again once the clients are gone."""

    LIMIT = 64

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ks-e2e-")
        wrapper = os.path.join(self.dir, "kestrad-limited")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec /usr/bin/prlimit --nofile=%d -- %s "$@"\n' % (self.LIMIT, KESTRAD))
        os.chmod(wrapper, stat.S_IRWXU)
        self.daemon, self.smtp_port, self.milter_port = start_daemon(
            self, ["--kestrad", wrapper], workdir=self.dir)
        self.addCleanup(lambda: __import__("shutil").rmtree(self.dir, ignore_errors=True))

    def test_running_out_of_descriptors(self):
        rows = [("smtp", lambda: self.smtp_port), ("milter", lambda: self.milter_port)]
        for name, port in rows:
            with self.subTest(name):
                start = len(self.daemon.lines)
                survivor = Client(self.smtp_port)
                self.assertEqual(survivor.replies(1), [b"220 %s\r\n" % HOST.encode()])
                flood = []
                for _ in range(2 * self.LIMIT):
                    flood.append(socket.create_connection(("127.0.0.1", port()), 5))
                self.daemon.wait_for("connections open, the cap", start=start, timeout=10)
                time.sleep(1)
                self.assertIsNone(self.daemon.proc.poll(), "the daemon ended:\n" + self.daemon.output())
                # The session opened before goes on.
                survivor.send(b"NOOP\r\n")
                self.assertEqual(survivor.replies(1), [b"250 2.0.0 Ok\r\n"])
                for s in flood:
                    s.close()
                survivor.send(b"QUIT\r\n")
                survivor.close()
                # Accepting resumes: a whole message gets through.
                deadline = time.monotonic() + 10
                while True:
                    try:
                        send_message(self.smtp_port, "after-%s@example.org" % name,
                                     b"Subject: after\r\n\r\nbody\r\n")
                        break
                    except (smtplib.SMTPException, OSError):
                        if time.monotonic() > deadline:
                            raise
                        time.sleep(0.2)
                # Once per interval, not once per refused connection; the
                # descriptors never ran out.
                self.assertLessEqual(self.daemon.count("connections open, the cap", start), 2, self.daemon.output())
                self.assertEqual(self.daemon.count("Too many open files", start), 0, self.daemon.output())
        self.assertIsNone(self.daemon.proc.poll())


class ConnectionLimit(unittest.TestCase):
    PER_CLIENT = 100

    def test_sessions_per_client_address(self):
        daemon, port, _ = start_daemon(self)
        held = []
        try:
            for _ in range(self.PER_CLIENT):
                s = connect_from("127.0.0.1", port)
                held.append(s)
                self.assertEqual(read_reply(s), b"220 %s\r\n" % HOST.encode())
            over = connect_from("127.0.0.1", port)
            self.assertEqual(read_reply(over),
                             b"421 4.7.0 %s Error: too many connections from 127.0.0.1\r\n" % HOST.encode())
            self.assertTrue(closed_by_peer(over, 5), "the refused client was not closed")
            over.close()
            daemon.wait_for("Too many connections from 127.0.0.1")
            # Another client address is not held back.
            other = connect_from("127.0.0.2", port)
            self.assertEqual(read_reply(other), b"220 %s\r\n" % HOST.encode())
            other.close()
            # A session that ends frees its place.
            held.pop().close()
            deadline = time.monotonic() + 5
            while True:
                again = connect_from("127.0.0.1", port)
                reply = read_reply(again)
                if reply.startswith(b"220") or time.monotonic() > deadline:
                    break
                again.close()
                time.sleep(0.1)
            self.assertEqual(reply, b"220 %s\r\n" % HOST.encode())
            held.append(again)
        finally:
            for s in held:
                s.close()
        self.assertIsNone(daemon.proc.poll())


class SlowSenders(unittest.TestCase):
    """Clients that send one byte every few seconds: the command line and the
    DATA phase have deadlines of their own, not renewed by every byte.
    Runs for about five minutes with the default time limits."""

    COMMAND_LIMIT = 300
    DATA_LIMIT = 180
    STEP = 4

    def test_dribbling_clients_are_timed_out(self):
        daemon, port, _ = start_daemon(self)
        results = {}

        def dribble(name, prelude, prelude_replies, payload):
            c = Client(port)
            c.replies(1)
            c.send(prelude)
            c.replies(prelude_replies)
            started = time.monotonic()
            c.sock.settimeout(self.STEP)
            got = b""
            for byte in payload * 1000:
                try:
                    c.sock.sendall(bytes([byte]))
                except OSError:
                    break
                try:
                    chunk = c.sock.recv(4096)
                    if not chunk:
                        break
                    got += chunk
                except socket.timeout:
                    pass
                except OSError:
                    break
                if time.monotonic() - started > self.COMMAND_LIMIT + 40:
                    break
            results[name] = (time.monotonic() - started, got)
            c.close()

        rows = [
            ("command", b"EHLO slow\r\n", 1, b"NOOP NOOP NOOP ", self.COMMAND_LIMIT),
            ("data", b"EHLO slow\r\nMAIL FROM:<slow@example.org>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n", 4,
             b"dribbled body line ", self.DATA_LIMIT),
        ]
        threads = [threading.Thread(target=dribble, args=row[:4]) for row in rows]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for name, _, _, _, limit in rows:
            with self.subTest(name):
                elapsed, got = results[name]
                self.assertIn(b"421 4.4.2 %s Error: timeout exceeded" % HOST.encode(), got,
                              "%s: still open after %.0f s" % (name, elapsed))
                self.assertLess(elapsed, limit + 20, "%s: closed after %.0f s, want about %d" % (name, elapsed, limit))
                self.assertGreater(elapsed, limit - 10, "%s: closed after %.0f s, want about %d" % (name, elapsed, limit))
        self.assertIsNone(daemon.proc.poll())


class EnvelopeBytes(unittest.TestCase):
    def test_raw_bytes_in_addresses_are_refused(self):
        daemon, port, _ = start_daemon(self)
        sender_refused = b"501 5.1.7 Bad sender address syntax\r\n"
        recipient_refused = b"501 5.1.7 Bad recipient address syntax\r\n"
        rows = [
            ("NUL", b"<a\x00b@example.org>"),
            ("CR", b"<a\rb@example.org>"),
            ("ESC", b"<a\x1b[31mb@example.org>"),
            ("DEL", b"<a\x7fb@example.org>"),
            ("tab", b"<a\tb@example.org>"),
            ("raw latin-1", b"<j\xf6rg@example.org>"),
            ("UTF-8 without SMTPUTF8", b"<j\xc3\xb6rg@example.org>"),
            ("quoted NUL", b'<"a\\\x00b"@example.org>'),
        ]
        for name, address in rows:
            with self.subTest(name):
                c = Client(port)
                c.replies(1)
                c.send(b"EHLO x\r\nMAIL FROM:" + address + b"\r\nMAIL FROM:<ok@example.org>\r\n"
                       b"RCPT TO:" + address + b"\r\nRCPT TO:<b@example.org>\r\nQUIT\r\n")
                got = c.replies(6)[1:]
                self.assertEqual(got, [sender_refused, b"250 2.1.0 Ok\r\n", recipient_refused,
                                       b"250 2.5.1 Ok\r\n", b"221 2.0.0. Bye.\r\n"], "got %r" % got)
                c.close()
        # What the standard allows stays accepted.
        c = Client(port)
        c.replies(1)
        c.send(b'EHLO x\r\nMAIL FROM:<"a b"@example.org>\r\nRCPT TO:<postmaster>\r\nQUIT\r\n')
        self.assertEqual(c.replies(4)[1:], [b"250 2.1.0 Ok\r\n", b"250 2.5.1 Ok\r\n", b"221 2.0.0. Bye.\r\n"])
        c.close()


# ESC with a terminal colour sequence, an invalid UTF-8 byte and NUL.
HOSTILE_ID = b"<evil\x1b[31m\xffred\x00nul@example.org>"
# How the summary line shows it: the header value ends at the NUL, and the
# message parser reads the raw byte as Latin-1 (U+00FF, valid UTF-8 then).
ESCAPED_ID = "ID <evil\\x1B[31m\u00ffred>"


def assert_clean_log(test, daemon, start):
    text = "\n".join(daemon.lines[start:])
    for byte in ("\x1b", "\x00", "\udcff", "\ufffd"):
        test.assertNotIn(byte, text, "raw %r in the log" % byte)


class LogEscaping(unittest.TestCase):
    def test_summary_line_of_the_smtp_entrance(self):
        daemon, port, _ = start_daemon(self)
        start = len(daemon.lines)
        send_message(port, "esc@example.org",
                     b"Message-Id: " + HOSTILE_ID + b"\r\nSubject: esc\r\n\r\nbody\r\n")
        i = daemon.wait_for("from esc@example.org", start=start, timeout=20)
        self.assertIn(ESCAPED_ID, daemon.lines[i])
        assert_clean_log(self, daemon, start)

    def test_summary_line_behind_postfix(self):
        from postfix_harness import PostfixInstance
        daemon, _, milter_port = start_daemon(self)
        start = len(daemon.lines)
        with PostfixInstance(milter_port=milter_port) as postfix:
            with smtplib.SMTP("127.0.0.1", postfix.smtp_port, timeout=30) as s:
                s.ehlo("client.test")
                try:
                    s.sendmail("esc@client.test", ["b@sink.test"],
                               b"Message-Id: " + HOSTILE_ID + b"\r\nSubject: esc\r\n\r\nbody\r\n")
                except smtplib.SMTPDataError:
                    pass  # the hook tempfails it
            i = daemon.wait_for("from esc@client.test", start=start, timeout=30)
        self.assertIn(ESCAPED_ID, daemon.lines[i])
        assert_clean_log(self, daemon, start)


class MilterPackets(unittest.TestCase):
    def test_announced_sizes_reserve_nothing(self):
        daemon, _, port = start_daemon(self)
        pid = daemon.daemon_pid()
        rows = [
            # (name, announced length, connections, closed at once)
            ("beyond any MTA packet", 64 * 1024 * 1024 - 1, 10, True),
            ("just under the bound", 1024 * 1024 - 1, 200, False),
        ]
        for name, length, count, refused in rows:
            with self.subTest(name):
                before = proc_status(pid, "VmSize")
                socks = []
                for _ in range(count):
                    s = socket.create_connection(("127.0.0.1", port), 5)
                    s.sendall(OPTNEG + struct.pack(">I", length) + b"B" + b"x" * 100)
                    socks.append(s)
                time.sleep(1)
                grown = proc_status(pid, "VmSize") - before
                self.assertLess(grown, 32 * 1024, "%s: VmSize grew by %d KiB" % (name, grown))
                if refused:
                    for s in socks:
                        self.assertTrue(closed_by_peer(s, 5), "%s: the connection stayed open" % name)
                for s in socks:
                    s.close()
                time.sleep(1)  # the daemon frees what these held before the next row measures
        self.assertIsNone(daemon.proc.poll())

    def test_stalled_connections_are_closed(self):
        # Runs for about six minutes: the limit is longer than the MTA's own.
        limit = 360
        daemon, _, port = start_daemon(self)
        rows = [
            ("silent", b""),
            ("half a packet", OPTNEG + struct.pack(">I", 1000) + b"Mhalf"),
        ]
        socks = []
        for name, data in rows:
            s = socket.create_connection(("127.0.0.1", port), 5)
            s.sendall(data)
            socks.append((name, s))
        started = time.monotonic()
        for name, s in socks:
            with self.subTest(name):
                left = limit + 30 - (time.monotonic() - started)
                self.assertTrue(closed_by_peer(s, max(left, 1)), "%s: still open" % name)
                elapsed = time.monotonic() - started
                self.assertGreater(elapsed, limit - 10, "%s: closed after %.0f s" % (name, elapsed))
            s.close()
        self.assertIsNone(daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
