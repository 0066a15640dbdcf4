"""End to end: messages with very many header fields on the SMTP entrance
(and, for what stays afterwards, on the milter, spamd and rspamd ones).
The hook's parse stops at the bound on header fields (the hook that reads the
message fails, and the entry is deferred), the daemon's peak stays far below
what building every field took, and the memory goes back to the system
within seconds, also after many messages parsed whole at once (built on the
parse worker, freed on the loop) and many large ones."""

import http.client
import itertools
import os
import re
import smtplib
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hook_memory_test import linked_with_mimalloc  # noqa: E402
from kestrad_run import base_config, start_ready  # noqa: E402
from smtp_hook_test import Sink, lua_string  # noqa: E402
from smtp_server_test import free_port  # noqa: E402
from spamd_rspamd_clients import exchange, legacy_request, spamd_request  # noqa: E402

# zx::lua::limits::header_fields
BOUND = 10000
PEAK_FIELDS = 150
PEAK_BYTES = 300
# ks::lua::policy::loop_parse_limit: a message above it is parsed on the worker
LOOP_PARSE_BYTES = 64 * 1024

HOOK = r'''
local zarnex = require "zarnex"
function smtp_hook(ctx)
  zarnex.info("subject " .. (ctx.message.subject or ""))
  return { action = "accept" }
end
'''


def message(subject, fields, body_bytes=0, name="X-F%d"):
    head = "".join("%s: v\r\n" % (name % i if "%d" in name else name) for i in range(fields - 1))
    line = "z" * 76 + "\r\n"
    filler = line * (body_bytes // len(line))
    return ("Subject: %s\r\n%s\r\nbody of %s\r\n%s" % (subject, head, subject, filler)).encode()


def at_once(subjects, send):
    """Runs send(subject) for each subject on its own thread; the failures."""
    failed = []

    def client(subject):
        try:
            if send(subject) is False:
                failed.append(subject)
        except Exception as e:  # noqa: BLE001
            failed.append("%s: %r" % (subject, e))

    threads = [threading.Thread(target=client, args=(s,)) for s in subjects]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    return failed


def started_without_slice_setting(test):
    # GLib 2.74 keeps the memory of GObjects (GMime's header fields) for
    # reuse unless G_SLICE says always-malloc at exec; the daemon sees to that
    # itself, so the test starts it without the variable.
    previous = os.environ.pop("G_SLICE", None)
    if previous is not None:
        test.addCleanup(os.environ.__setitem__, "G_SLICE", previous)


def wait_for_rss(pid, most_mib, seconds=30):
    """The resident size once it is at most most_mib, or when seconds have passed."""
    deadline = time.monotonic() + seconds
    while True:
        now = status_mib(pid, "VmRSS")
        if now <= most_mib or time.monotonic() > deadline:
            return now
        time.sleep(0.2)


def status_mib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) // 1024
    raise AssertionError("no %s for %d" % (key, pid))


def reset_peak(pid):
    # 5 resets VmHWM, the peak resident size, to the present one.
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


@unittest.skipUnless(linked_with_mimalloc(), "the sanitizer builds use their own allocator, which keeps what it had")
class HeaderHeavy(unittest.TestCase):
    # Building all 200,000 fields of one message took 124 MiB and kept it;
    # 40 such messages at once peaked 520 MiB above the start and kept 468.
    # The parse worker builds one message at a time.
    # Messages parsed whole are built by the parse worker and freed on the
    # loop: 40 of 9,900 fields each kept some 80 MiB for good.
    ROWS = [
        # name, messages at once, fields each, body bytes, relayed, most peak growth (MiB)
        ("within the bound", 1, BOUND - 100, 0, True, 60),
        ("one of 200,000 fields", 1, 200000, 0, False, 60),
        ("40 of 200,000 fields at once", 40, 200000, 0, False, 250),
        ("40 within the bound at once", 40, BOUND - 100, 0, True, PEAK_FIELDS),
        ("40 of 5 MiB at once", 40, 10, 5 << 20, True, PEAK_BYTES),
    ]
    # What the daemon may keep a few seconds after, above where it started.
    KEPT_MIB = 30

    def setUp(self):
        started_without_slice_setting(self)
        self.sink = Sink()
        self.addCleanup(self.sink.close)
        self.port = free_port()
        config = base_config(
            'hostname: "kestrad.test"\n'
            'smtp_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
            'smtp_sender_relay { ip { address: "127.0.0.1" port: %d } }\n'
            'smtp_retry_interval: 600000\n'
            'smtp_require_tls: NEVER\n'
            'smtp_hook { buffer: %s }\n' % (self.port, self.sink.port, lua_string(HOOK)))
        self.daemon = start_ready(config, peers=[self.sink])
        self.addCleanup(self.daemon.close)
        self.pid = self.daemon.daemon_pid()

    def send(self, subject, data):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=120) as client:
            client.sendmail("from@example.org", ["to@example.org"], data)

    def relayed(self, marker, timeout=60):
        deadline = time.monotonic() + timeout
        while not any(marker in t[2] for t in self.sink.transactions()):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def test_peak_and_what_stays(self):
        # A first message so that the loop, the parse worker and the queue
        # have their working sets before the start is measured.
        self.send("warm", message("warm", 100000 // 13))
        self.assertTrue(self.relayed(b"body of warm"), self.daemon.output()[-3000:])
        for name, count, fields, body_bytes, relayed, peak_mib in self.ROWS:
            with self.subTest(name):
                time.sleep(1)  # the warm-up's own collection and release
                before = status_mib(self.pid, "VmRSS")
                reset_peak(self.pid)
                mark = len(self.daemon.lines)
                subjects = ["%s %d" % (name, i) for i in range(count)]
                errors = at_once(subjects, lambda s: self.send(s, message(s, fields, body_bytes)))
                self.assertEqual(errors, [], "%s: %s" % (name, self.daemon.output()[-3000:]))
                # Each message's hook has run (read the message, or failed reading it).
                ended = re.compile(r"SMTP client [a-z0-9-]{20}: (ACCEPT|TEMPFAIL) message ")
                deadline = time.monotonic() + 120
                while self.daemon.count(ended, mark) < count and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(self.daemon.count(ended, mark), count, self.daemon.output()[-3000:])
                peak = status_mib(self.pid, "VmHWM")
                # Given back within seconds: wait for it, with a generous bound.
                now = wait_for_rss(self.pid, before + self.KEPT_MIB)
                print("%s: %d MiB before, peak %d MiB, %d MiB after" % (name, before, peak, now), file=sys.stderr)
                self.assertLessEqual(peak - before, peak_mib, "%s: %d MiB before, peak %d MiB" % (name, before, peak))
                self.assertLessEqual(now, before + self.KEPT_MIB,
                                     "%s: %d MiB before, peak %d, %d MiB 30 s after" % (name, before, peak, now))
                refused = re.compile(r"SMTP client [a-z0-9-]{20}: Error while executing smtp hook: "
                                     r"message has more than %d header fields$" % BOUND)
                if relayed:
                    for subject in subjects:
                        self.assertTrue(self.relayed(("body of %s\r\n" % subject).encode()),
                                        "%s: %s" % (subject, self.daemon.output()[-3000:]))
                else:
                    # Each hook failed reading its message: the entries are deferred, none relayed unchecked.
                    self.assertEqual(self.daemon.count(refused, mark), count, self.daemon.output()[-3000:])
                    self.assertFalse(any(b"body of " + name.encode() in t[2] for t in self.sink.transactions()), name)
        # Still serving.
        self.send("after", message("after", 10))
        self.assertTrue(self.relayed(b"body of after"), self.daemon.output()[-3000:])


MILTER_HOOK = r"""
function milter_hook(ctx)
  require("zarnex").info("subject " .. (ctx.message.subject or ""))
  return { action = "accept" }
end
"""

# One message through the milter entrance: a field per header stage.
MILTER_SCRIPT = r"""
conn = mt.connect("inet:" .. port .. "@127.0.0.1", 20, 0.1)
if conn == nil then error "connect failed" end
assert(mt.negotiate(conn, 6, nil, nil) == nil)
local function stage(result)
  assert(result == nil)
  local reply = mt.getreply(conn)
  if reply ~= SMFIR_CONTINUE then error("answered " .. tostring(reply)) end
end
stage(mt.conninfo(conn, "client.test", "192.0.2.5"))
stage(mt.helo(conn, "client.test"))
stage(mt.mailfrom(conn, "<a@test>"))
stage(mt.rcptto(conn, "<b@test>"))
stage(mt.header(conn, "Subject", subject))
for i = 1, tonumber(fields) - 1 do stage(mt.header(conn, "X-F" .. i, "v")) end
stage(mt.eoh(conn))
stage(mt.bodystring(conn, "body\r\n"))
assert(mt.eom(conn) == nil)
if mt.getreply(conn) ~= SMFIR_ACCEPT then error "not accepted" end
mt.disconnect(conn)
"""


@unittest.skipUnless(linked_with_mimalloc(), "the sanitizer builds use their own allocator, which keeps what it had")
class HeaderHeavyMilter(unittest.TestCase):
    # The milter entrance parses on the same worker: 40 messages of 9,900
    # fields at once kept some 60 MiB for good.
    COUNT = 40
    FIELDS = BOUND - 100
    PEAK_MIB = 150
    KEPT_MIB = 30

    def test_memory_goes_back_after_many_parsed_whole(self):
        started_without_slice_setting(self)
        port = free_port()
        config = base_config('milter_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
                             'milter_hook { buffer: %s }\n' % (port, lua_string(MILTER_HOOK)))
        daemon = start_ready(config, waits=["Milter: Listening at 127.0.0.1:%d" % port])
        self.addCleanup(daemon.close)
        pid = daemon.daemon_pid()
        with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
            f.write(MILTER_SCRIPT)
        self.addCleanup(os.unlink, f.name)

        def clients(subjects):
            procs = [subprocess.Popen(["/usr/bin/miltertest", "-D", "port=%d" % port, "-D", "subject=%s" % subject,
                                       "-D", "fields=%d" % self.FIELDS, "-s", f.name],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                     for subject in subjects]
            for proc in procs:
                out, _ = proc.communicate(timeout=300)
                self.assertEqual(proc.returncode, 0, out + daemon.output()[-3000:])

        clients(["warm"])  # the working sets of the loop and the parse worker
        time.sleep(1)  # the warm-up's own collection and release
        before = status_mib(pid, "VmRSS")
        reset_peak(pid)
        mark = len(daemon.lines)
        subjects = ["many%d" % i for i in range(self.COUNT)]
        clients(subjects)
        # Every client has its answer, so every hook has read its message.
        self.assertEqual(daemon.count(re.compile(r": Lua: subject many\d+$"), mark), self.COUNT,
                         daemon.output()[-3000:])
        peak = status_mib(pid, "VmHWM")
        now = wait_for_rss(pid, before + self.KEPT_MIB)
        print("milter, %d of %d fields at once: %d MiB before, peak %d MiB, %d MiB after"
              % (self.COUNT, self.FIELDS, before, peak, now), file=sys.stderr)
        self.assertLessEqual(peak - before, self.PEAK_MIB, "%d MiB before, peak %d MiB" % (before, peak))
        self.assertLessEqual(now, before + self.KEPT_MIB,
                             "%d MiB before, peak %d, %d MiB 30 s after" % (before, peak, now))


REQUEST_HOOKS = r"""
local zarnex = require "zarnex"
function spamd_report_hook(ctx)
  zarnex.info("subject " .. (ctx.message.subject or ""))
  return { score = 0, threshold = 5, report = "" }
end
function rspamd_hook(ctx)
  zarnex.info("subject " .. (ctx.message.subject or ""))
  return { score = 0, threshold = 5, action = "no action" }
end
"""


def spamd_check(port, data):
    return exchange(port, spamd_request(b"CHECK", data), timeout=200).startswith(b"SPAMD/1.1 0 EX_OK\r\n")


def legacy_check(port, data):
    request = legacy_request(b"CHECK", data, b"From: <a@b.test>\r\n")
    return exchange(port, request, timeout=200).startswith(b"RSPAMD/1.3 0 EX_OK\r\n")


def http_check(port, data):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=200)
    try:
        conn.request("POST", "/checkv2", body=data, headers={"From": "<a@b.test>"})
        r = conn.getresponse()
        r.read()
        return r.status == 200
    finally:
        conn.close()


@unittest.skipUnless(linked_with_mimalloc(), "the sanitizer builds use their own allocator, which keeps what it had")
class HeaderHeavyRequests(unittest.TestCase):
    # The request entrances hold each message in memory and parse it as the
    # SMTP road does: on the worker above 64 KiB, else on the loop, which
    # then sits idle once the answers are out. What they built goes back.
    COUNT = 40
    FIELDS = BOUND - 100
    PEAK_MIB = 200
    KEPT_MIB = 12
    ENTRANCES = [
        # name, configuration of the entrance, the log line it is listening at, client
        ("spamd", "spamd_socket", "Spamd: Listening at 127.0.0.1:%d", spamd_check),
        ("rspamd HTTP", "rspamd_http_socket", "Rspamd: Listening at 127.0.0.1:%d", http_check),
        ("rspamd legacy", "rspamd_socket", "Rspamd legacy: Listening at 127.0.0.1:%d", legacy_check),
    ]
    SHAPES = [
        # name, field name ("%d" numbered), message bytes above (True) or within the loop's parse
        ("parsed on the worker", "X-F%d", True),
        ("parsed on the loop", "A", False),
    ]

    def test_memory_goes_back_after_many_parsed_whole(self):
        started_without_slice_setting(self)
        for (entrance, socket_field, listening, check), (shape, field, above) in itertools.product(
                self.ENTRANCES, self.SHAPES):
            name = "%s, %s" % (entrance, shape)
            with self.subTest(name):
                self.assertEqual(len(message("many0", self.FIELDS, name=field)) > LOOP_PARSE_BYTES, above, name)
                port = free_port()
                config = base_config('%s { socket { ip { address: "127.0.0.1" port: %d } } }\n'
                                     'spamd_report_hook { buffer: %s }\n'
                                     'rspamd_hook { buffer: %s }\n'
                                     % (socket_field, port, lua_string(REQUEST_HOOKS), lua_string(REQUEST_HOOKS)))
                daemon = start_ready(config, waits=[listening % port])
                try:
                    self.row(name, daemon, port, check, field)
                finally:
                    daemon.close()

    def row(self, name, daemon, port, check, field):
        pid = daemon.daemon_pid()

        def clients(subjects):
            failed = at_once(subjects, lambda s: check(port, message(s, self.FIELDS, name=field)))
            self.assertEqual(failed, [], "%s: %s" % (name, daemon.output()[-3000:]))

        clients(["warm"])  # the working sets of the loop and the parse worker
        time.sleep(1)  # the warm-up's own collection and release
        before = status_mib(pid, "VmRSS")
        reset_peak(pid)
        mark = len(daemon.lines)
        clients(["many%d" % i for i in range(self.COUNT)])
        # Every client has its answer, so every hook has read its message;
        # the log lines may reach the reader a moment after the answers.
        read = re.compile(r": Lua: subject many\d+$")
        deadline = time.monotonic() + 60
        while daemon.count(read, mark) < self.COUNT and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(daemon.count(read, mark), self.COUNT, daemon.output()[-3000:])
        peak = status_mib(pid, "VmHWM")
        now = wait_for_rss(pid, before + self.KEPT_MIB)
        print("%s, %d of %d fields at once: %d MiB before, peak %d MiB, %d MiB after"
              % (name, self.COUNT, self.FIELDS, before, peak, now), file=sys.stderr)
        self.assertLessEqual(peak - before, self.PEAK_MIB, "%s: %d MiB before, peak %d MiB" % (name, before, peak))
        self.assertLessEqual(now, before + self.KEPT_MIB,
                             "%s: %d MiB before, peak %d, %d MiB 30 s after" % (name, before, peak, now))


if __name__ == "__main__":
    unittest.main()
