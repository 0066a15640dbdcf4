"""End to end: every text field of a hook's result that reaches a line
protocol, on the four entrances with hooks (SMTP with its next hop, milter,
spamd, rspamd text and HTTP), each with CR, LF and NUL in it (addresses also
with '<', '>' and a space): the field is refused, encoded or framed, and the
peer's wire shows nothing it did not ask for. One daemon, one hook script;
the Subject of each message names the field and the byte."""

import http.client
import json
import os
import re
import socket
import smtplib
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import base_config, start_ready  # noqa: E402
from spamd_rspamd_clients import exchange, legacy_request, spamd_request  # noqa: E402
from standin_process import free_port  # noqa: E402

# Subject "<field> <byte>": the hook puts the byte into that field. Each
# poisoned text carries a command or a reply that must never reach a wire.
HOOK = r'''
local bytes = { cr = "\r", lf = "\n", nul = "\0", lt = "<", gt = ">", sp = " ", esc = "\27" }
local function case(ctx)
  local field, name = (ctx.message.subject or ""):match("^(%S+) (%S+)$")
  return field, bytes[name]
end
local function address(c) return "x" .. c .. "RCPT TO:victim@example.org" end
local function reply(c) return "5.7.1 refused" .. c .. "250 2.0.0 Ok: queued" end
local function value(c) return "a" .. c .. "X-Injected: 1" end
local function name(c) return "X-A" .. c .. "X-Injected" end

local function changes(field, c, ctx)
  if field == "added_recipients" then return { added_recipients = { address(c) } } end
  if field == "deleted_recipients" then return { deleted_recipients = { address(c) } } end
  if field == "quoted_recipient" then return { added_recipients = { '"x victim"@example.org' } } end
  if field == "added_value" then
    return { modifications = { added_fields = { { name = "X-Added", value = value(c) } } } }
  end
  if field == "changed_value" then
    return { modifications = { changed_fields = { { index = 1, name = "X-Old", value = value(c) } } } }
  end
  if field == "inserted_value" then
    return { modifications = { inserted_fields = { { index = 1, name = "X-Top", value = value(c) } } } }
  end
  if field == "added_name" then
    return { modifications = { added_fields = { { name = name(c), value = "v" } } } }
  end
  if field == "modifier_value" then ctx.modifier.add_header_field("X-Added", value(c)) end
  return {}
end

function smtp_hook(ctx)
  local field, c = case(ctx)
  local r = changes(field, c, ctx)
  r.action = "accept"
  return r
end

function milter_hook(ctx)
  local field, c = case(ctx)
  if field == "reject_message" then return { action = "reject", message = reply(c) } end
  if field == "replycode_text" then return { action = "replycode", code = "550", text = reply(c) } end
  local r = changes(field, c, ctx)
  r.action = "accept"
  return r
end

function spamd_report_hook(ctx)
  local field, c = case(ctx)
  return { score = 1, threshold = 5, report = "line one" .. c .. "line two" }
end

function rspamd_hook(ctx)
  local field, c = case(ctx)
  local symbol = { name = "SYM", score = 1, description = "d", options = { "o" } }
  local r = { score = 1, threshold = 5, action = "no action", symbols = { symbol } }
  if field == "action" then r.action = "no" .. c .. "Symbol: EVIL(9.00)" end
  if field == "symbol_name" then symbol.name = "SYM" .. c .. "Symbol: EVIL" end
  if field == "symbol_option" then symbol.options = { "o" .. c .. "Symbol: EVIL" } end
  if field == "symbol_description" then symbol.description = "d" .. c .. "Symbol: EVIL" end
  return r
end
'''

ID = r"\S+"
CONTROL = ("cr", "lf", "nul")
ADDRESS = CONTROL + ("lt", "gt", "sp")


class RawSink:
    """The next hop: takes every command with 250 and records each
    transaction (its command lines and its data) exactly as it came."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.transactions = []  # (command lines, data)
        self.lines = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        f = conn.makefile("rb")
        commands = []
        try:
            conn.sendall(b"220 sink.test ESMTP\r\n")
            while True:
                line = f.readline()
                if not line:
                    return
                commands.append(line)
                with self.lock:
                    self.lines.append(line)
                verb = line[:4].upper()
                if verb == b"EHLO":
                    conn.sendall(b"250-sink.test\r\n250 PIPELINING\r\n")
                elif verb == b"DATA":
                    conn.sendall(b"354 go on\r\n")
                    body = b""
                    while True:
                        chunk = f.readline()
                        if not chunk or chunk == b".\r\n":
                            break
                        body += chunk
                    with self.lock:
                        self.transactions.append((commands, body))
                    commands = []
                    conn.sendall(b"250 2.0.0 taken\r\n")
                elif verb == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")
        except OSError:
            pass
        finally:
            conn.close()

    def transaction_with(self, marker, timeout=0):
        """(command lines, data) of the transaction whose data holds marker, or None."""
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                for t in self.transactions:
                    if marker in t[1]:
                        return t
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.05)

    def all_lines(self):
        with self.lock:
            return list(self.lines)

    def close(self):
        self.sock.close()


def packet(cmd, data=b""):
    return struct.pack(">I", len(data) + 1) + cmd + data


class MilterMta:
    """A raw milter client: negotiates all actions and every stage."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.sendall(packet(b"O", struct.pack(">III", 6, 0x1FF, 0)))
        assert self.read()[0] == "O"
        for p in (packet(b"C", b"client.test\x004" + struct.pack(">H", 4711) + b"192.0.2.9\x00"),
                  packet(b"H", b"client.test\x00")):
            self.sock.sendall(p)
            assert self.read()[0] == "c"

    def read(self):
        head = self._exactly(4)
        body = self._exactly(struct.unpack(">I", head)[0])
        return chr(body[0]), body[1:]

    def _exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError("daemon closed the milter connection")
            data += chunk
        return data

    def message(self, subject):
        """Sends one message; returns the packets that answer its end of body."""
        for p in (packet(b"M", b"<a@client.test>\x00"), packet(b"R", b"<b@example.org>\x00"),
                  packet(b"L", b"Subject\x00" + subject.encode() + b"\x00"), packet(b"L", b"X-Old\x00old\x00"),
                  packet(b"N"), packet(b"B", b"body\r\n")):
            self.sock.sendall(p)
            assert self.read()[0] == "c"
        self.sock.sendall(packet(b"E"))
        answer = []
        while True:
            cmd, data = self.read()
            answer.append((cmd, data))
            if cmd not in "+-hmi":
                return answer

    def close(self):
        self.sock.close()


def wire_clean(data):
    """No raw CR, LF or NUL inside a packet's strings (the NUL terminators aside)."""
    return not any(c in part for part in data.split(b"\x00") for c in (b"\r", b"\n"))


class HookTextOnTheWire(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sink = RawSink()
        cls.smtp_port, cls.milter_port = free_port(), free_port()
        cls.spamd_port, cls.legacy_port, cls.http_port = free_port(), free_port(), free_port()
        config = base_config(
            'hostname: "kestrad.test"\n'
            'smtp_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
            'smtp_sender_relay { ip { address: "127.0.0.1" port: %d } }\n'
            'smtp_retry_interval: 600000\nsmtp_require_tls: NEVER\n'
            'smtp_hook { buffer: %s }\n'
            'milter_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
            'milter_hook { buffer: %s }\nmilter_debug_ipc: true\n'
            'spamd_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
            'spamd_report_hook { buffer: %s }\n'
            'rspamd_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
            'rspamd_http_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
            'rspamd_hook { buffer: %s }\n'
            % (cls.smtp_port, cls.sink.port, json.dumps(HOOK), cls.milter_port, json.dumps(HOOK), cls.spamd_port,
               json.dumps(HOOK), cls.legacy_port, cls.http_port, json.dumps(HOOK)))
        cls.daemon = start_ready(config, peers=[cls.sink])
        os.makedirs(os.path.join(cls.daemon.dir, "spool"), exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        cls.sink.close()

    # ---- SMTP entrance and its next hop

    def smtp_send(self, subject):
        start = len(self.daemon.lines)
        marker = ("marker-%s-%d" % (subject.replace(" ", "-"), time.monotonic_ns())).encode()
        message = (b"Subject: " + subject.encode() + b"\r\nX-Old: old\r\n\r\n" + marker + b"\r\n")
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=30) as client:
            client.sendmail("from@client.test", ["to@example.org"], message)
        return start, marker

    def test_smtp_hook_fields(self):
        refused = [("added_recipients", c, "Invalid value returned from smtp hook",
                    'Key "added_recipients": Index 1: Invalid address') for c in ADDRESS]
        refused += [(f, c, "Invalid value returned from smtp hook", "Value with a NUL byte found at key")
                    for f in ("added_value", "changed_value", "inserted_value") for c in ("nul",)]
        refused += [("added_name", c, "Invalid value returned from smtp hook", "Invalid header field name")
                    for c in CONTROL]
        refused += [("modifier_value", "nul", "Error while executing smtp hook", "NUL byte in header field value")]
        for field, byte, line, text in refused:
            with self.subTest(field=field, byte=byte):
                start, marker = self.smtp_send("%s %s" % (field, byte))
                i = self.daemon.wait_for(line, start, timeout=30)
                self.assertIn(text, self.daemon.lines[i])
                self.daemon.wait_for(re.compile(r"SMTP client %s: TEMPFAIL message" % ID), start, timeout=30)
                self.assertIsNone(self.sink.transaction_with(marker))
        # Nothing of the poisoned texts ever reached the next hop.
        self.assertFalse([c for c in self.sink.all_lines() if b"victim" in c or b"Injected" in c])

    def test_smtp_hook_fields_that_go_out(self):
        # Line breaks in a value are unfolded or encoded: the value stays one field.
        for field, header in (("added_value", b"X-Added"), ("changed_value", b"X-Old"), ("inserted_value", b"X-Top"),
                              ("modifier_value", b"X-Added")):
            for byte in ("cr", "lf"):
                with self.subTest(field=field, byte=byte):
                    start, marker = self.smtp_send("%s %s" % (field, byte))
                    got = self.sink.transaction_with(marker, timeout=30)
                    self.assertIsNotNone(got, self.daemon.output()[-3000:])
                    head = got[1].split(b"\r\n\r\n", 1)[0]
                    fields = re.findall(rb"(?m)^[^ \t][^:\r\n]*:", head)
                    self.assertNotIn(b"X-Injected:", fields)
                    self.assertRegex(head, rb"(?m)^" + header + rb": a[ \t]?.*X-Injected: 1")
        # A quoted local part keeps its space: the one recipient added.
        start, marker = self.smtp_send("quoted_recipient ok")
        got = self.sink.transaction_with(marker, timeout=30)
        self.assertIsNotNone(got, self.daemon.output()[-3000:])
        rcpts = [c for c in got[0] if c.upper().startswith(b"RCPT")]
        self.assertEqual(rcpts, [b"RCPT TO:<to@example.org>\r\n", b'RCPT TO:<"x victim"@example.org>\r\n'])

    def test_smtp_quoted_local_parts_go_out_quoted(self):
        # The server keeps "a b"@x as a b@x: the next hop sees it quoted
        # again, not refused after the client was told it was taken.
        marker = ("marker-quoted-%d" % time.monotonic_ns()).encode()
        message = b"Subject: none ok\r\n\r\n" + marker + b"\r\n"
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=30) as client:
            client.ehlo()
            for command in ('MAIL FROM:<"a b"@client.test>', 'RCPT TO:<"x y"@example.org>',
                            'RCPT TO:<"p\\"q"@example.org>', "RCPT TO:<to@example.org>"):
                self.assertEqual(client.docmd(command)[0], 250, command)
            self.assertEqual(client.data(message)[0], 250)
        got = self.sink.transaction_with(marker, timeout=30)
        self.assertIsNotNone(got, self.daemon.output()[-3000:])
        self.assertEqual([c for c in got[0] if c[:4].upper() in (b"MAIL", b"RCPT")],
                         [b'MAIL FROM:<"a b"@client.test>\r\n', b'RCPT TO:<"x y"@example.org>\r\n',
                          b'RCPT TO:<"p\\"q"@example.org>\r\n', b"RCPT TO:<to@example.org>\r\n"])

    # ---- milter entrance

    def test_milter_hook_fields(self):
        rows = [("reject_message", c) for c in CONTROL] + [("replycode_text", c) for c in CONTROL]
        rows += [(f, c) for f in ("added_recipients", "deleted_recipients") for c in ADDRESS]
        rows += [(f, "nul") for f in ("added_value", "changed_value", "inserted_value", "modifier_value")]
        rows += [("added_name", c) for c in CONTROL]
        mta = MilterMta(self.milter_port)
        self.addCleanup(mta.close)
        for field, byte in rows:
            with self.subTest(field=field, byte=byte):
                start = len(self.daemon.lines)
                answer = mta.message("%s %s" % (field, byte))
                # The verdict on a hook error: TEMPFAIL and no change at all.
                self.assertEqual(answer, [("t", b"")])
                i = self.daemon.wait_for(re.compile(r"Milter client %s: (Invalid value returned from|Error while "
                                                    r"executing) milter hook" % ID), start, timeout=30)
                self.assertFalse(any(c in self.daemon.lines[i] for c in "\r\x00"), self.daemon.lines[i])
        for field in ("added_value", "changed_value", "inserted_value", "modifier_value"):
            for byte in ("cr", "lf"):
                with self.subTest(field=field, byte=byte):
                    answer = mta.message("%s %s" % (field, byte))
                    self.assertEqual(answer[-1], ("a", b""))
                    self.assertEqual(len(answer), 2, answer)
                    self.assertIn(answer[0][0], "hmi")
                    self.assertTrue(wire_clean(answer[0][1]), answer)

    def test_milter_reply_text_in_the_verdict_line(self):
        mta = MilterMta(self.milter_port)
        self.addCleanup(mta.close)
        start = len(self.daemon.lines)
        answer = mta.message("replycode_text esc")
        self.assertEqual(answer, [("y", b"550 5.7.1 refused\x1b250 2.0.0 Ok: queued\x00")])
        i = self.daemon.wait_for(re.compile(r"Milter client %s: REPLYCODE 550 " % ID), start, timeout=30)
        self.assertIn("REPLYCODE 550 5.7.1 refused\\x1B250 2.0.0 Ok: queued message", self.daemon.lines[i])
        # And in the packet log.
        self.daemon.wait_for("<-- SMFIR_REPLYCODE code=550 text=5.7.1 refused\\x1B250 2.0.0 Ok: queued", start)

    # ---- spamd and rspamd entrances

    def test_spamd_report_is_framed(self):
        # The report is the answer's body: its bytes exactly, counted by its
        # Content-length, after the one header section.
        for byte, raw in (("cr", b"\r"), ("lf", b"\n"), ("nul", b"\x00")):
            with self.subTest(byte=byte):
                message = b"Subject: report %s\r\n\r\nbody\r\n" % byte.encode()
                got = exchange(self.spamd_port, spamd_request(b"REPORT", message))
                report = b"line one" + raw + b"line two"
                self.assertEqual(got, b"SPAMD/1.1 0 EX_OK\r\nContent-length: %d\r\nSpam: False ; 1 / 5\r\n\r\n"
                                 % len(report) + report)

    def test_rspamd_fields(self):
        for field in ("action", "symbol_name", "symbol_option"):
            for byte in CONTROL:
                with self.subTest(field=field, byte=byte):
                    message = b"Subject: %s %s\r\n\r\nbody\r\n" % (field.encode(), byte.encode())
                    start = len(self.daemon.lines)
                    # The text protocol: no reply line at all, the connection closed.
                    self.assertEqual(exchange(self.legacy_port, legacy_request(b"SYMBOLS", message)), b"")
                    i = self.daemon.wait_for("Invalid value returned from rspamd hook", start, timeout=30)
                    self.assertIn("Value with a line break or NUL byte found at key", self.daemon.lines[i])
                    status, body = self.http_check(message)
                    self.assertEqual(status, 503)
                    self.assertIn("Value with a line break or NUL byte found at key", json.loads(body)["error"])
        # A description goes into the JSON document only, escaped there.
        for byte, raw in (("cr", "\r"), ("lf", "\n"), ("nul", "\x00")):
            with self.subTest(field="symbol_description", byte=byte):
                message = b"Subject: symbol_description %s\r\n\r\nbody\r\n" % byte.encode()
                status, body = self.http_check(message)
                self.assertEqual(status, 200)
                self.assertFalse(any(c in body for c in (b"\r", b"\n", b"\x00")), body)
                self.assertEqual(json.loads(body)["symbols"]["SYM"]["description"], "d" + raw + "Symbol: EVIL")
                legacy = exchange(self.legacy_port, legacy_request(b"SYMBOLS", message))
                self.assertEqual(legacy.split(b"\r\n")[2:], [b"Action: no action", b"Symbol: SYM(1.00)", b""])

    def http_check(self, message):
        conn = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=30)
        try:
            conn.request("POST", "/checkv2", body=message)
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()


if __name__ == "__main__":
    unittest.main()
