"""Every entrance of the real daemon under a 1,024-descriptor limit, against
clients that open far more connections than its cap and leave them idle:
the daemon's open descriptors stay under the entrance's cap and the other
entrances go on serving (an SMTP greeting and a native check on other
connections are answered meanwhile); past the cap SMTP answers 421 4.3.2,
the native entrance closes its connections idle longest, and the others
leave connections waiting in the listen backlog and take them once some
close. Large requests and half frames share one total of held bytes over
spamd, rspamd and native; the descriptors the message road holds outside
the entrances fit beside every entrance at its cap."""

import errno
import os
import resource
import smtplib
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hook_memory_test import linked_with_mimalloc  # noqa: E402
from kestrad_run import KestradRun, base_config  # noqa: E402
from native_client import NativeClient  # noqa: E402
from spamd_rspamd_clients import exchange  # noqa: E402
from standin_process import free_port  # noqa: E402

from google.protobuf import text_format  # noqa: E402
import kestrad_client_ipc_pb2 as native_ipc  # noqa: E402
import rules_pb2  # noqa: E402

LIMIT = 1024
CLIENTS = 1100  # more than the whole limit: without a cap one entrance takes every descriptor
HOST = "bounds.example"
MESSAGE = b"Subject: bounds\r\nFrom: a@example.org\r\n\r\nbody\r\n"
NEVER = text_format.Parse('rule { condition { header_match { item: "^subject: never" } } action { reject {} } }',
                          rules_pb2.RuleSet())
MILTER_OPTNEG = struct.pack(">IcIII", 13, b"O", 6, 0x1ff, 0x1fffff)
SHIPPED_ALLOCATOR = linked_with_mimalloc()


def milter_packet(command, data):
    return struct.pack(">I", len(data) + 1) + command + data


# A milter connection inside a message, past the end of its header, where
# the session holds the message file: every packet sent at once, the
# replies left unread.
MILTER_IN_MESSAGE = b"".join([
    struct.pack(">IcIII", 13, b"O", 6, 0x1ff, 0),
    milter_packet(b"C", b"client.test\x004" + struct.pack(">H", 25) + b"192.0.2.5\x00"),
    milter_packet(b"H", b"client.test\x00"),
    milter_packet(b"M", b"<a@example.org>\x00"),
    milter_packet(b"R", b"<b@example.org>\x00"),
    milter_packet(b"L", b"Subject\x00filler\x00"),
    milter_packet(b"N", b""),
])


def limited():
    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def wait_until(what, predicate, timeout=60, describe=lambda: ""):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s %s" % (what, describe()))
        time.sleep(0.05)


def connect_nonblocking(address, n):
    family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    if family == socket.AF_INET:
        s.bind(("127.0.%d.1" % (1 + n // 90), 0))  # below the SMTP limit per client address
    s.setblocking(False)
    try:
        s.connect(address)
    except (BlockingIOError, InterruptedError):
        pass  # TCP under way, or a UNIX-domain backlog that is full
    except OSError as e:
        if e.errno not in (errno.EAGAIN, errno.EINPROGRESS):
            s.close()
            raise
    return s


def smtp_first_line(port, timeout=30):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.split(b"\r\n")[0].decode()


def native_check_answered(path):
    with NativeClient(path, timeout=60) as c:
        return c.check(7, MESSAGE, NEVER) is not None


def spamd_ping(port):
    return exchange(port, b"PING SPAMC/1.5\r\n\r\n", shut=False, timeout=60)


def milter_optneg(port):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(MILTER_OPTNEG)
        return s.recv(4096)


# How each entrance comes to hold bytes for its clients. "pool": requests or
# frames being read and answers unsent count toward the one 256 MiB total
# (rows of test_many_concurrent_large_requests and the native half frames);
# "spooled": the message goes to a file as it comes, and only a bounded
# command or packet is held in memory per connection.
HELD_BYTES_ROADS = {
    "SMTP": "spooled",           # DATA to the message file; lines and pipelined commands bounded per session
    "BCC": "spooled",            # as SMTP
    "milter": "spooled",         # to a message file from the end of headers; 1 MiB packets, 16 MiB of fields
    "spamd": "pool",
    "rspamd": "pool",
    "rspamd legacy": "pool",
    "native": "pool",
}


class EntranceCaps(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < 4 * CLIENTS:
            raise unittest.SkipTest("the test's own clients need %d descriptors" % (4 * CLIENTS))
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        cls.saved_limit = (soft, hard)
        cls.ports = {name: free_port() for name in ("smtp", "relay", "milter", "spamd", "rspamd", "legacy")}
        extra = ('hostname: "%s"\n'
                 'smtp_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
                 'smtp_sender_relay { ip { address: "127.0.0.1" port: %d } }\n'
                 'smtp_require_tls: NEVER\n'
                 'smtp_hook { buffer: "function smtp_hook(ctx) return { action = \\"accept\\" } end" }\n'
                 'milter_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
                 'milter_hook { buffer: "function milter_hook(ctx) return { action = \\"accept\\" } end" }\n'
                 'spamd_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
             'spamd_report_hook { buffer: "function spamd_report_hook(ctx) return { score = 0, threshold = 5 } end" }\n'
             'rspamd_hook { buffer: "function rspamd_hook(ctx) return { score = 0, threshold = 5 } end" }\n'
                 'rspamd_http_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
                 'rspamd_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
                 'actual_socket: "@DIR@/native.sock"\n'
                 % (HOST, cls.ports["smtp"], cls.ports["relay"], cls.ports["milter"], cls.ports["spamd"],
                    cls.ports["rspamd"], cls.ports["legacy"]))
        cls.run_ = KestradRun(base_config(extra).replace("LOG_LEVEL_DEBUG", "LOG_LEVEL_NOTICE"), preexec=limited,
                              args=["--with-standins"])  # a mail queue, for the mail the last row sends
        cls.native = os.path.join(cls.run_.dir, "native.sock")
        os.makedirs(os.path.join(cls.run_.dir, "spool"), exist_ok=True)
        cls.run_.wait_for(": Ready for service", timeout=30)
        line = cls.run_.lines[cls.run_.wait_for("Open descriptor limit: %d" % LIMIT)]
        caps = line.split("connections per entrance: ")[1].strip().split(", ")
        cls.caps = {name: int(n) for name, n in (c.rsplit(" ", 1) for c in caps)}
        cls.pid = cls.run_.daemon_pid()

    @classmethod
    def tearDownClass(cls):
        cls.run_.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, cls.saved_limit)

    def test_idle_connections_past_the_cap(self):
        p = self.ports
        # name, cap name, address, cap line, what a fresh client gets once the idle ones are gone
        rows = [
            ("SMTP", "SMTP", ("127.0.0.1", p["smtp"]), "SMTP: %d connections open, the cap; further ones are refused",
             lambda: smtp_first_line(p["smtp"]).startswith("220 ")),
            ("spamd", "spamd", ("127.0.0.1", p["spamd"]), "Spamd: %d connections open, the cap",
             lambda: b"PONG" in spamd_ping(p["spamd"])),
            ("milter", "milter", ("127.0.0.1", p["milter"]), "Milter: %d connections open, the cap",
             lambda: milter_optneg(p["milter"])[4:5] == b"O"),
            ("rspamd", "rspamd", ("127.0.0.1", p["rspamd"]), "Rspamd: %d connections open, the cap", None),
            ("rspamd legacy", "rspamd legacy", ("127.0.0.1", p["legacy"]),
             "Rspamd legacy: %d connections open, the cap", None),
            ("native", "native", self.native, "Native server: %d connections open, the cap",
             lambda: native_check_answered(self.native)),
        ]
        self.assertEqual(sorted(self.caps), sorted([r[1] for r in rows] + ["BCC"]), self.caps)
        for name, cap_name, address, cap_line, served in rows:
            with self.subTest(entrance=name):
                cap = self.caps[cap_name]
                self.assertLessEqual(cap, LIMIT // 4, "a quarter of the limit at most")
                base = open_descriptors(self.pid)
                mark = len(self.run_.lines)
                clients = []
                try:
                    for n in range(CLIENTS):
                        clients.append(connect_nonblocking(address, n))
                    self.run_.wait_for(cap_line % cap, mark, timeout=60)
                    # Every entrance but this one still serves.
                    if name != "SMTP":
                        self.assertTrue(smtp_first_line(p["smtp"]).startswith("220 "), "SMTP greeting")
                    else:
                        self.assertTrue(smtp_first_line(p["smtp"]).startswith("421 4.3.2 "), "past the SMTP cap")
                    if name != "native":
                        self.assertTrue(native_check_answered(self.native), "native check")
                    else:
                        self.assertTrue(native_check_answered(self.native), "native check past its cap")
                        self.assertIn("closing the connection idle longest", "\n".join(self.run_.lines[mark:]))
                    held = open_descriptors(self.pid)
                    # Two descriptors per connection at most (the body file of
                    # spamd and rspamd), one more connection per listener
                    # whose accept completed as the cap was reached.
                    self.assertLessEqual(held - base, 2 * cap + 2, "%s: %d descriptors over %d" % (name, held, base))
                    self.assertLess(held, LIMIT * 3 // 4, "%s: the reserve stays free" % name)
                finally:
                    for c in clients:
                        c.close()
                wait_until("%s connections closed" % name, lambda: open_descriptors(self.pid) <= base + 2, 60,
                           lambda: "%d open, %d before" % (open_descriptors(self.pid), base))
                if served is not None:
                    self.assertTrue(served(), "%s serves again" % name)
        self.assertNotIn("Too many open files", "\n".join(self.run_.lines))


    def test_every_entrance_road_to_held_bytes_is_classified(self):
        # The entrances the daemon names at start: a new one fails here
        # until its road to held bytes is classified above.
        self.assertEqual(sorted(HELD_BYTES_ROADS), sorted(self.caps))

    def test_many_concurrent_large_requests(self):
        """Eight requests of 48 MiB at once against the 256 MiB the spamd and
        both rspamd entrances hold in total: the daemon takes what fits,
        the rest wait unread, and every request is answered whole."""
        total_mib, size, count = 256, 48 * 1024 * 1024, 8
        body = b"Subject: large\r\n\r\n" + (b"x" * 78 + b"\r\n") * (size // 80)
        rows = [
            # name, port, request, answer check
            ("spamd PROCESS", self.ports["spamd"],
             b"PROCESS SPAMC/1.5\r\nContent-length: %d\r\n\r\n" % len(body) + body,
             lambda a: a.startswith(b"SPAMD/1.1 0 EX_OK") and len(a.partition(b"\r\n\r\n")[2]) == len(body)),
            ("rspamd legacy CHECK", self.ports["legacy"],
             b"CHECK RSPAMC/1.3\r\nContent-Length: %d\r\n\r\n" % len(body) + body,
             lambda a: a.startswith(b"RSPAMD/1.3 0 EX_OK")),
            ("rspamd HTTP checkv2", self.ports["rspamd"],
             b"POST /checkv2 HTTP/1.1\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body,
             lambda a: a.startswith(b"HTTP/1.1 200 ")),
        ]
        for name, port, request, answered in rows:
            with self.subTest(entrance=name):
                base = rss_kib(self.pid)
                answers = [None] * count
                errors = []

                def client(i):
                    try:
                        with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
                            s.sendall(request)
                            got = bytearray()
                            while True:
                                chunk = s.recv(1 << 20)
                                if not chunk:
                                    break
                                got += chunk
                            answers[i] = bytes(got)
                    except OSError as e:
                        errors.append("client %d: %s" % (i, e))

                threads = [threading.Thread(target=client, args=(i,)) for i in range(count)]
                for t in threads:
                    t.start()
                peak = base
                while any(t.is_alive() for t in threads):
                    peak = max(peak, rss_kib(self.pid))
                    self.assertTrue(smtp_first_line(self.ports["smtp"]).startswith("220 "), "SMTP greeting")
                    self.assertTrue(native_check_answered(self.native), "native check")
                for t in threads:
                    t.join()
                self.assertEqual(errors, [])
                for i, a in enumerate(answers):
                    self.assertIsNotNone(a, "client %d" % i)
                    self.assertTrue(answered(a), "client %d: %r" % (i, a[:80]))
                # The total, and the loop's own buffers and the Lua state's heap on top.
                # Only with the daemon's own allocator: the sanitizers' keeps
                # what was freed (its quarantine), a bound of its own.
                if SHIPPED_ALLOCATOR:
                    self.assertLess(peak - base, (total_mib + 64) * 1024,
                                    "peak RSS %d KiB over a base of %d KiB" % (peak - base, base))
                print("%s, %d x %d MiB: peak RSS %d MiB over a base of %d MiB"
                      % (name, count, size >> 20, (peak - base) >> 10, base >> 10))

    def test_native_collected_checks_share_the_total(self):
        """Eight native connections each send two 60 MiB checks in 1 MiB
        pieces and never their rule sets, so every check stays collecting:
        the bytes collected count toward the 256 MiB every entrance holds
        together, a check whose next piece finds no room gets the temporary
        failure (ALARM "Resource limit reached") and lets its bytes go, the
        SMTP greeting and a native check are answered meanwhile, and each
        connection carries on with a check after it."""
        total, count, checks, piece = 256 << 20, 8, 2, 1 << 20
        chunk = b"x" * (piece - 100)
        base = rss_kib(self.pid)
        clients = [NativeClient(self.native, timeout=240) for _ in range(count)]
        errors = []
        peak = [base]

        def send(c):
            try:
                for serial in range(1, checks + 1):
                    for _ in range(60):
                        c.send(c.check_message(serial, chunk))
            except OSError as e:
                errors.append(str(e))

        try:
            threads = [threading.Thread(target=send, args=(c,)) for c in clients]
            for t in threads:
                t.start()
            while any(t.is_alive() for t in threads):
                self.assertTrue(smtp_first_line(self.ports["smtp"]).startswith("220 "), "SMTP greeting")
                self.assertTrue(native_check_answered(self.native), "native check")
                peak[0] = max(peak[0], rss_kib(self.pid))
            for t in threads:
                t.join()
            peak[0] = max(peak[0], rss_kib(self.pid))
            self.assertEqual(errors, [])
            print("native, %d connections x %d collecting checks of 60 MiB: peak RSS %d MiB over a base of %d MiB"
                  % (count, checks, (peak[0] - base) >> 10, base >> 10))
            if SHIPPED_ALLOCATOR:  # as in test_many_concurrent_large_requests
                self.assertLess(peak[0] - base, (total >> 10) + 96 * 1024,
                                "peak RSS %d KiB over a base of %d KiB" % (peak[0] - base, base))
            # Each connection ends what it collects and checks once more.
            refused = 0
            for i, c in enumerate(clients):
                for serial in range(1, checks + 1):
                    c.cancel(serial)
                c.send(c.check_message(99, MESSAGE, NEVER))
                while True:
                    answer = c.read_answer()
                    self.assertIsNotNone(answer, "client %d: closed" % i)
                    if answer.serial == 99:
                        break
                    self.assertEqual((answer.tag, answer.error.code), ("ALARM", 36), "client %d" % i)
                    refused += 1
                self.assertEqual(answer.tag, "READY", "client %d" % i)
            self.assertGreater(refused, 0, "no check refused for lack of room")
        finally:
            for c in clients:
                c.close()

    def test_native_large_checks_in_pieces_all_finish(self):
        """Three native checks of 60 MiB at once, each in 1 MiB pieces: each
        piece of a check already collecting is taken without waiting, so
        honest large checks do not wait for each other's room and all are
        answered."""
        message = b"Subject: large\r\n\r\n" + (b"y" * 78 + b"\r\n") * ((60 << 20) // 80)
        answers = {}

        def run(i):
            try:
                with NativeClient(self.native, timeout=240) as c:
                    c.send_check(1, message, NEVER, pieces=60)
                    answers[i] = c.read_answer()
            except OSError as e:
                answers[i] = e

        threads = [threading.Thread(target=run, args=(i,)) for i in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for i in range(3):
            answer = answers.get(i)
            self.assertEqual(getattr(answer, "tag", answer), "READY", "check %d" % i)

    def test_native_half_frames_share_the_total(self):
        """Twelve native connections each send the length of a 60 MiB CHECK
        frame and all of it but its last MiB, then wait: the daemon reads
        only the frames that fit under the 256 MiB every entrance holds
        together, leaves the others unread in the kernel's buffers, serves
        an SMTP greeting and a native check meanwhile, and answers every
        frame once its client sends the rest."""
        total, count, piece = 256 << 20, 12, 1 << 20
        message = b"Subject: half\r\n\r\n" + (b"x" * 78 + b"\r\n") * ((60 << 20) // 80)
        check = native_ipc.ClientMessage(tag=native_ipc.ClientMessage.CHECK, serial=1, data=message)
        check.rule_set.CopyFrom(NEVER)
        payload = check.SerializeToString()
        wire = memoryview(struct.pack("=I", len(payload)) + payload)
        fits = total // len(wire)
        held_back = len(wire) - piece
        base = rss_kib(self.pid)
        clients = [NativeClient(self.native, timeout=240) for _ in range(count)]
        sent = [0] * count
        errors = []

        rest = threading.Event()

        def send(i):
            try:
                for upto in (held_back, len(wire)):
                    while sent[i] < upto:
                        sent[i] += clients[i].sock.send(wire[sent[i]:min(upto, sent[i] + piece)])
                    rest.wait()
            except OSError as e:
                errors.append("client %d: %s" % (i, e))

        try:
            threads = [threading.Thread(target=send, args=(i,)) for i in range(count)]
            for t in threads:
                t.start()
            peak = base
            progress = None
            # Until the frames that fit are read and the others move no more
            # over one round of an SMTP greeting and a native check.
            while True:
                done = sum(1 for n in sent if n == held_back)
                before = sum(sent)
                self.assertTrue(smtp_first_line(self.ports["smtp"]).startswith("220 "), "SMTP greeting")
                self.assertTrue(native_check_answered(self.native), "native check")
                peak = max(peak, rss_kib(self.pid))
                if done == count or (done >= fits and sum(sent) == before == progress):
                    break
                progress = sum(sent)
            peak = max(peak, rss_kib(self.pid))
            self.assertEqual(errors, [])
            if SHIPPED_ALLOCATOR:  # as in test_many_concurrent_large_requests
                self.assertLess(peak - base, (total >> 10) + 64 * 1024,
                                "peak RSS %d KiB over a base of %d KiB" % (peak - base, base))
            print("native, %d half frames of %d MiB: peak RSS %d MiB over a base of %d MiB"
                  % (count, len(wire) >> 20, (peak - base) >> 10, base >> 10))
            # The rest of every frame: each is read once it fits, and answered.
            rest.set()
            for i, c in enumerate(clients):
                tag = None
                while tag is None:
                    m = c.read_message()
                    self.assertIsNotNone(m, "client %d: closed before its answer" % i)
                    if m.tag != native_ipc.ServerMessage.READY_CHUNK:
                        tag = native_ipc.ServerMessage.ServerMessageTag.Name(m.tag)
                self.assertEqual(tag, "READY", "client %d" % i)
            for t in threads:
                t.join()
            self.assertEqual(errors, [])
        finally:
            rest.set()
            for c in clients:
                c.close()

    def test_with_every_entrance_at_its_cap_and_a_next_hop_that_never_greets(self):
        """The descriptors the message road holds outside the entrances fit
        beside every entrance at its cap: a next hop that takes TCP and never
        greets holds every sender connection and every delivery's message
        file, SMTP clients sit in DATA (a message file each), milter clients past
        the end of a message's header and spamd and rspamd clients in a body
        (a message or body file each), native clients are idle. The daemon still greets (421 past the SMTP cap) and answers
        a native check, and no accept or file fails for descriptors."""
        p = self.ports
        hop = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        hop.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        hop.bind(("127.0.0.1", p["relay"]))
        hop.listen(1024)
        taken = []
        stop = threading.Event()

        def never_greet():
            hop.settimeout(0.2)
            while not stop.is_set():
                try:
                    taken.append(hop.accept()[0])
                except socket.timeout:
                    pass

        greeter = threading.Thread(target=never_greet)
        greeter.start()
        clients = []
        mark = len(self.run_.lines)
        try:
            # More mail than the sender's connections and the deliveries bound.
            sessions, each = 15, 20
            refused = []

            def sender(n):
                try:
                    with smtplib.SMTP("127.0.0.1", p["smtp"], timeout=120,
                                      source_address=("127.0.%d.1" % (100 + n), 0)) as smtp:
                        for _ in range(each):
                            smtp.sendmail("a@example.org", ["b@example.org"], MESSAGE)
                except (OSError, smtplib.SMTPException) as e:
                    refused.append("session %d: %s" % (n, e))

            senders = [threading.Thread(target=sender, args=(n,)) for n in range(sessions)]
            for t in senders:
                t.start()
            for t in senders:
                t.join()
            self.assertEqual(refused, [])
            wait_until("every sender connection taken by the next hop", lambda: len(taken) >= 100, 120,
                       lambda: "%d taken" % len(taken))
            self.run_.wait_for("the entry waits in the queue", mark, timeout=120)

            def smtp_in_data(n):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.bind(("127.0.%d.1" % (1 + n // 90), 0))
                s.settimeout(60)
                s.connect(("127.0.0.1", p["smtp"]))
                got = b""
                for command in (None, b"EHLO filler.example", b"MAIL FROM:<a@example.org>",
                                b"RCPT TO:<b@example.org>", b"DATA"):
                    if command is not None:
                        s.sendall(command + b"\r\n")
                    got = b""
                    while not got.endswith(b"\r\n") or got.split(b"\r\n")[-2][3:4] == b"-":
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        got += chunk
                    if not got[:1] in (b"2", b"3"):
                        break
                if got.startswith(b"354"):
                    s.sendall(b"Subject: filler\r\n")
                return s, got

            # A session of the senders above may still be ending: its slot
            # comes free once it has, so a refused filler is tried again.
            in_data = 0
            for n in range(self.caps["SMTP"] + sessions):
                if in_data == self.caps["SMTP"]:
                    break
                s, got = smtp_in_data(n)
                clients.append(s)
                if got.startswith(b"354"):
                    in_data += 1
                else:
                    self.assertTrue(got.startswith(b"421 4.3.2 "), "SMTP client %d: %r" % (n, got))
            self.assertEqual(in_data, self.caps["SMTP"], "SMTP clients in DATA")
            in_body = {
                "spamd": b"PROCESS SPAMC/1.5\r\nContent-length: 100000\r\n\r\n" + b"x" * 100,
                "rspamd": b"POST /checkv2 HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + b"x" * 100,
                "rspamd legacy": b"CHECK RSPAMC/1.3\r\nContent-Length: 100000\r\n\r\n" + b"x" * 100,
            }
            # name, address, what a connection sends, descriptors it holds
            rows = [
                ("milter", ("127.0.0.1", p["milter"]), MILTER_IN_MESSAGE, 2),
                ("spamd", ("127.0.0.1", p["spamd"]), in_body["spamd"], 2),
                ("rspamd", ("127.0.0.1", p["rspamd"]), in_body["rspamd"], 2),
                ("rspamd legacy", ("127.0.0.1", p["legacy"]), in_body["rspamd legacy"], 2),
                ("native", self.native, None, 1),
            ]
            for name, address, request, each in rows:
                before = open_descriptors(self.pid)
                for n in range(self.caps[name] + 4):
                    c = connect_nonblocking(address, n)
                    clients.append(c)
                    if request is not None:
                        c.setblocking(True)
                        c.settimeout(60)
                        try:
                            c.sendall(request)
                        except OSError:
                            pass  # waiting in the backlog past the cap
                # Less a few that earlier rows left closing as this one began.
                want = before + self.caps[name] * each - 8
                wait_until("%s at its cap" % name, lambda: open_descriptors(self.pid) >= want, 60,
                           lambda: "%d open, want %d" % (open_descriptors(self.pid), want))
            self.assertTrue(smtp_first_line(p["smtp"]).startswith("421 4.3.2 "), "greeting past the SMTP cap")
            self.assertTrue(native_check_answered(self.native), "native check")
            held = open_descriptors(self.pid)
            print("every entrance at its cap, %d next-hop connections: %d descriptors open of %d"
                  % (len(taken), held, LIMIT))
            self.assertLess(held, LIMIT)
            self.assertEqual([l for l in self.run_.lines[mark:] if "Too many open files" in l], [])
        finally:
            for c in clients:
                c.close()
            stop.set()
            greeter.join()
            for c in taken:
                c.close()
            hop.close()


if __name__ == "__main__":
    unittest.main()
