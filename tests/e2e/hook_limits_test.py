"""End to end: hooks that spend their time in library calls, allocate
without end or start children that write without end. Each holds the one
event loop at most for the run limit (1 s): a client of another entrance
is answered meanwhile, the hook ends with its error, and the daemon serves
the next message. A hook chunk that loops at its top level fails the reload
after the limit; SIGTERM is served while a hook runs."""

import os
import re
import shutil
import signal
import smtplib
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import SANITIZED  # noqa: E402
from smtp_road_support import Road, Sink, first_reply_seconds, free_port, road_config, text_string  # noqa: E402

LIMIT = 1.0
# A loaded machine's slack on top of the limit; without the limit most rows
# hold the loop for minutes.
SLACK = 4.0
TIME_ERROR = "Script ran longer than 1000 ms without waiting"

# Each subject runs its row once (a retry of the entry is accepted), so that
# one row's retries do not hold the loop while the next row is measured.
HOOK = r'''
local zarnex = require "zarnex"
local subprocess = require "zarnex.subprocess"
local regex = require "zarnex.regex"
local done = {}
local rows = {
  ["backtracking find"] = function()
    return string.find(("a"):rep(24), ("a?"):rep(24) .. ("a"):rep(24) .. "b") end,
  ["large allocations"] = function() while true do local x = string.rep("x", 16 << 20) end end,
  ["backtracking find of a long subject"] = function() return string.rep("a", 200000):find(".-.-b") end,
  ["allocating without waits"] = function()
    local t = {} while true do t[#t + 1] = string.rep("x", 1 << 20) .. #t end end,
  ["backtracking gsub"] = function() return (("a"):rep(200000):gsub(".-.-b", "")) end,
  ["regex over many patterns"] = function()
    local t = {} for i = 1, 2000 do t[i] = "x" .. i end return regex.search(t, ("a"):rep(16 << 20)) end,
  ["compares of long strings"] = function()
    local a, b = ("x"):rep(64 << 20), ("x"):rep(64 << 20) while a == b do end end,
  ["runaway future"] = function(started)
    local f = zarnex.async(function() zarnex.sleep(0.01) started() while true do end end) return f.wait() end,
  ["child writes 2.2 GB"] = function()
    return subprocess.run{"/bin/sh", "-c", "head -c 2200000000 /dev/zero", stdout = "out"} end,
  -- One long string named many times over in the argument list.
  ["child of 2 GiB of arguments"] = function()
    local s, argv = ("x"):rep(1 << 20), {"/bin/true"}
    for i = 2, 2049 do argv[i] = s end
    return subprocess.run(argv) end,
  -- Writes return at once: the store's worker holds what waits.
  ["store writes of one long value"] = function()
    local s = ("x"):rep(1 << 20)
    for i = 1, 3000 do
      require("zarnex.store").put("limits", "k" .. i % 8, s)
      if i % 100 == 0 then zarnex.sleep(0) end
    end
    error("queued") end,
  ["look-up of 2 GiB of parameters"] = function()
    local s, params = ("x"):rep(1 << 20), {}
    for i = 1, 2048 do params["p" .. i] = s end
    return require("zarnex.lookup").lookup("ldap@x", params) end,
  ["child writes without end"] = function() return subprocess.run{"/usr/bin/yes", stdout = "o"} end,
  ["finalizer that loops"] = function()
    setmetatable({}, {__gc = function() while true do end end}) collectgarbage() end,
  -- From the message's read-only view to the daemon's own object behind it.
  ["finalizer of the message's objects"] = function(started, ctx)
    local message = rawget(debug.getmetatable(ctx.message), "object")
    local object = rawget(message, "~object")
    assert(type(object) == "userdata", "no object behind the message")
    local metatable = getmetatable(object) or debug.getmetatable(object)
    metatable.__gc = function() while true do end end
    collectgarbage()
  end,
  -- Lua runs a hook function with hooks off, as it runs a finalizer.
  ["hook function that loops"] = function()
    debug.sethook(function() while true do end end, "", 1) local x = 1 end,
  -- The daemon asks an error value for its text.
  ["error whose text loops"] = function()
    error(setmetatable({}, {__tostring = function() while true do end end})) end,
  ["sigterm"] = function() return string.rep("a", 200000):find(".-.-b") end,
  -- Library loops that neither allocate nor run script code.
  ["rep of an empty string"] = function() error("rep gave " .. #string.rep("", 1 << 62) .. " bytes") end,
  ["move of a long range"] = function() return table.move({}, 1, math.maxinteger - 1, 1) end,
  ["insert under a huge length"] = function()
    table.insert(setmetatable({}, {__len = function() return math.maxinteger - 1 end}), 1, "x") end,
  ["remove under a huge length"] = function()
    table.remove(setmetatable({}, {__len = function() return math.maxinteger - 1 end}), 1) end,
  ["sort under a huge length"] = function()
    table.sort(setmetatable({}, {__len = function() return (1 << 31) - 2 end}), math.type) end,
  ["concat of a long range"] = function()
    return table.concat(setmetatable({}, {__index = rawlen}), "", 1, math.maxinteger) end,
  -- Calls bounded by their input: one is short, the limit ends a script that repeats it.
  ["utf8.len of 512 MiB, again and again"] = function()
    local s = string.rep("x", 512 << 20) zarnex.sleep(0) while true do utf8.len(s) end end,
  -- The write's logging stops at the limit; the loop after it raises at once.
  ["write of many short lines"] = function()
    local s = ("w\n"):rep(64 << 20) zarnex.sleep(0) io.write(s) while true do end end,
  ["upper of 256 MiB, again and again"] = function()
    local s = string.rep("x", 256 << 20) zarnex.sleep(0) while true do local u = s:upper() end end,
  -- Compiles: each pattern is bounded; a long one compiles on a worker while the hook waits.
  ["regex over a 53 MB alternation"] = function() return regex.search(("domain1|"):rep(6600000) .. "x", "x") end,
  ["regex over many long patterns"] = function()
    local t = {} for i = 1, 8 do t[i] = ("(a|b)"):rep(200000) .. i end
    error("searched: " .. tostring(regex.search(t, "x"))) end,
  ["regex over 5,000 domains"] = function()
    local t = {} for i = 1, 5000 do t[i] = "domain" .. i .. "\\.example\\.org" end
    assert(regex.search(table.concat(t, "|"), "from domain4999.example.org"), "no match")
    error("matched") end,
  -- The locale is the whole daemon's.
  ["set the locale"] = function() os.setlocale("C") end,
  -- So is the collector: over a large heap every allocation after these would be a full cycle.
  ["collector at every allocation"] = function()
    -- Built with waits: on a busy machine three million tables take longer than the run limit.
    heap = {} for i = 1, 3000000 do heap[i] = {i} if i % 100000 == 0 then zarnex.sleep(0) end end
    local refused = {}
    for _, setting in ipairs{{"setpause", 0}, {"setstepmul", 1 << 30}} do
      local ok, e = pcall(collectgarbage, setting[1], setting[2])
      if not ok then refused[#refused + 1] = setting[1] end
    end
    heap = nil
    error("refused: " .. table.concat(refused, ", ")) end,
  -- Methods of the objects below ctx.
  ["belongs over a long list"] = function(started, ctx)
    local t, net = {}, "192.0.2.0/24"
    for i = 1, 30000000 do
      t[i] = net
      if i % 1000000 == 0 then zarnex.sleep(0) end
    end
    started()
    return ctx.sender.ip.belongs(t) end,
  ["part_at of a long path"] = function(started, ctx)
    local path = ("/1"):rep(64 << 20) zarnex.sleep(0)
    path = "/9" .. path zarnex.sleep(0) started()
    while true do ctx.message.part_at(path) end end,
  -- A message signed many times over: past the verified ones each result is known at once.
  ["results of many signatures"] = function(started, ctx)
    local signatures = ctx.message.dkim.signature
    for i = 17, #signatures do local _ = signatures[i].result end
    started()
    local field = ctx.gen.authentication_results_header_field()
    error("a field of " .. #field.value .. " bytes") end,
  -- A short pattern over a part's long name.
  ["file name pattern over a long name"] = function(started, ctx)
    local found = ctx.message.has_part{name = "*" .. ("a"):rep(4000) .. "b"}
    error("found: " .. tostring(found)) end,
  -- A wait after each keeps it within the run limit: the cap stops it. Most
  -- of the state is filled first, since encoding each 1 MiB value costs some
  -- 30 ms and 2 GiB of them would outlast the row's wait on a busy machine.
  ["header fields recorded without end"] = function(started, ctx)
    local value, filler = ("x"):rep(1 << 20), {}
    for i = 1, 1792 do filler[i] = value .. i if i % 64 == 0 then zarnex.sleep(0) end end
    started()
    for i = 1, 4096 do ctx.modifier.add_header_field("X-A", value) zarnex.sleep(0) end
    error("recorded " .. #filler) end,
  ["fills the memory"] = function()
    -- A wait now and then keeps it within the run limit: memory stops it.
    local t = {}
    while true do
      t[#t + 1] = string.rep("x", 1 << 20) .. #t
      if #t % 64 == 0 then zarnex.sleep(0.001) end
    end
  end,
}
local says_started = {
  ["runaway future"] = true, ["belongs over a long list"] = true, ["part_at of a long path"] = true,
  ["header fields recorded without end"] = true, ["results of many signatures"] = true,
}
function smtp_hook(ctx)
  local subject = ctx.message.subject or ""
  local row = rows[subject]
  if row and not done[subject] then
    done[subject] = true
    local function started() zarnex.info("running " .. subject) end
    -- A row that waits first says itself when it starts to hold the loop.
    if not says_started[subject] then started() end
    row(started, ctx)
  end
  return { action = "accept" }
end
'''
MILTER_HOOK = 'function milter_hook(ctx) return { action = "accept" } end'
MILTER_OPTNEG = struct.pack(">IcIII", 13, b"O", 6, 0x1FF, 0)

OUT_OF_TIME = "Deferring entry: its hook ran out of time"
OUT_OF_MEMORY = "Deferring entry: its hook ran out of memory"
CHILD_OUTPUT = re.compile(r"Child process \d+ (was killed: it )?wrote more than 64 MiB of output")

ROWS = [
    # subject, the hook's error, the entry's deferral line (None: an ordinary deferral).
    # The children first: the daemon's peak memory is read after them.
    ("child writes 2.2 GB", CHILD_OUTPUT, None),
    ("child writes without end", CHILD_OUTPUT, None),
    ("child of 2 GiB of arguments", "Arguments and environment of a child process exceed 16777216 bytes", None),
    ("store writes of one long value", re.compile("queued|more than 67108864 bytes wait for the store"), None),
    ("look-up of 2 GiB of parameters", "parameters of a look-up exceed 1048576 bytes", None),
    ("backtracking find", TIME_ERROR, OUT_OF_TIME),
    ("large allocations", TIME_ERROR, OUT_OF_TIME),
    ("backtracking find of a long subject", TIME_ERROR, OUT_OF_TIME),
    ("allocating without waits", re.compile(TIME_ERROR + "|not enough memory"), None),
    ("backtracking gsub", TIME_ERROR, OUT_OF_TIME),
    ("regex over many patterns", TIME_ERROR, OUT_OF_TIME),
    ("compares of long strings", TIME_ERROR, OUT_OF_TIME),
    ("runaway future", TIME_ERROR, OUT_OF_TIME),
    ("belongs over a long list", TIME_ERROR, OUT_OF_TIME),
    ("part_at of a long path", TIME_ERROR, OUT_OF_TIME),
    ("header fields recorded without end", "not enough memory", None),
    ("results of many signatures", re.compile(r"a field of \d+ bytes"), None),
    ("file name pattern over a long name", "too long to match against a text of 1080000 bytes", None),
    ("fills the memory", "not enough memory", OUT_OF_MEMORY),
    # Lua runs finalizers with hooks off: one of a script's would hold the loop for good.
    ("finalizer that loops", "__gc metamethods are not available to hooks", None),
    ("finalizer of the message's objects", "attempt to index a nil value", None),
    ("hook function that loops", "debug.sethook is not available to hooks", None),
    ("error whose text loops", "Error while executing smtp hook: Unexpected error", None),
    ("rep of an empty string", "rep gave 0 bytes", None),
    ("move of a long range", TIME_ERROR, OUT_OF_TIME),
    ("insert under a huge length", TIME_ERROR, OUT_OF_TIME),
    ("remove under a huge length", TIME_ERROR, OUT_OF_TIME),
    ("sort under a huge length", TIME_ERROR, OUT_OF_TIME),
    ("concat of a long range", TIME_ERROR, OUT_OF_TIME),
    ("utf8.len of 512 MiB, again and again", TIME_ERROR, OUT_OF_TIME),
    ("upper of 256 MiB, again and again", TIME_ERROR, OUT_OF_TIME),
    ("write of many short lines", TIME_ERROR, OUT_OF_TIME),
    ("regex over a 53 MB alternation", "Cannot call regex function: pattern longer than 1048576 bytes", None),
    ("regex over many long patterns", "searched: false", None),
    ("regex over 5,000 domains", "matched", None),
    ("set the locale", "os.setlocale is not available to hooks", None),
    ("collector at every allocation", "refused: setpause, setstepmul", None),
]

# The first rows, after which the daemon's peak memory is read.
PEAK_ROWS = [row[0] for row in ROWS[:5]]

# Rows that do not show their limit under AddressSanitizer, and why.
SANITIZER_SKIPS = {
    "fills the memory": "the sanitizers slow each allocation so much that the run limit ends the hook "
                        "before the memory cap does",
    "header fields recorded without end": "filling 2 GiB and encoding each 1 MiB value under the sanitizers "
                                          "outlasts the row's wait",
}


# Header fields a row's message carries above its subject.
SIGNATURE = ("DKIM-Signature: v=1; a=rsa-sha256; d=example.org; s=sel; h=from; bh=%s;\r\n b=%s\r\n"
             % ("A" * 44, "A" * 2000))
LONG_NAME = "".join(';\r\n filename*%d="%s"' % (i, "a" * 900) for i in range(1200))
FIELDS = {"results of many signatures": SIGNATURE * 5000 + "From: limits@example.org\r\n",
          "file name pattern over a long name":
              "Content-Type: application/octet-stream\r\nContent-Disposition: attachment%s\r\n" % LONG_NAME}


def send(port, subject, sender="limits@example.org"):
    with smtplib.SMTP("127.0.0.1", port, timeout=60) as s:
        message = "%sSubject: %s\r\n\r\nbody\r\n" % (FIELDS.get(subject, ""), subject)
        s.sendmail(sender, ["a@example.org"], message.encode())


def send_ignoring_errors(port, subject):
    try:
        send(port, subject)
    except (OSError, smtplib.SMTPException):
        pass  # the daemon ends meanwhile


def peak_rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) // 1024
    raise AssertionError("no VmHWM")


class HookLimits(unittest.TestCase):
    def start_road(self, sink, hook=HOOK):
        self.milter_port = free_port()
        road = Road(sink.port, hook=hook,
                    extra='milter_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
                          'milter_hook { buffer: %s }\n' % (self.milter_port, text_string(MILTER_HOOK)))
        self.addCleanup(road.close)
        return road

    def other_entrances(self, road):
        """Seconds each other entrance took to answer, measured side by side."""
        rows = [("SMTP greeting", ("127.0.0.1", road.port), b""),
                ("milter negotiation", ("127.0.0.1", self.milter_port), MILTER_OPTNEG)]
        waited = {}
        threads = [threading.Thread(target=lambda n=n, a=a, r=r: waited.__setitem__(n, first_reply_seconds(a, r)))
                   for n, a, r in rows]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        return waited

    def start_poison(self, road, subject):
        """Sends the row's message from a thread of its own, waits until its
        hook runs and measures the other entrances meanwhile: the log mark,
        the thread and the seconds each entrance took."""
        mark = len(road.daemon.lines)
        poison = threading.Thread(target=send, args=(road.port, subject))
        poison.start()
        road.daemon.wait_for("Lua: running " + subject, mark, timeout=30)
        return mark, poison, self.other_entrances(road)

    def test_runaway_rows(self):
        figures = []
        with Sink() as sink:
            road = self.start_road(sink)
            pid = road.daemon.daemon_pid()
            for subject, want_error, want_deferral in ROWS:
                with self.subTest(subject):
                    if SANITIZED and subject in SANITIZER_SKIPS:
                        self.skipTest(SANITIZER_SKIPS[subject])
                    mark, poison, waited = self.start_poison(road, subject)
                    at = road.daemon.wait_for(re.compile("Error while executing smtp hook.*"), mark, timeout=60)
                    error_line = road.daemon.lines[at]
                    poison.join(60)
                    figures.append("%s: %s" % (subject, ", ".join("%s %.2f s" % kv for kv in sorted(waited.items()))))
                    for name in ("SMTP greeting", "milter negotiation"):
                        self.assertIn(name, waited, "no answer")
                        self.assertLess(waited[name], LIMIT + SLACK,
                                        "%s answered after %.1f s" % (name, waited[name]))
                    if isinstance(want_error, str):
                        self.assertIn(want_error, error_line)
                    else:
                        self.assertRegex(error_line, want_error)
                    if want_deferral:
                        road.daemon.wait_for(want_deferral, mark, timeout=20)
                    # The next message is served; the retry of this one is accepted.
                    before = sink.count()
                    send(road.port, "clean after " + subject)
                    sink.wait_count(before + 1, timeout=60)
                    if subject in PEAK_ROWS:
                        peak = peak_rss_mib(pid)
                        figures.append("%s: peak RSS %d MiB" % (subject, peak))
                        self.assertLess(peak, 1024)
            # SIGTERM while a hook backtracks: served within the limit.
            mark = len(road.daemon.lines)
            poison = threading.Thread(target=send_ignoring_errors, args=(road.port, "sigterm"))
            poison.start()
            road.daemon.wait_for("Lua: running sigterm", mark, timeout=30)
            started = time.monotonic()
            road.daemon.signal(signal.SIGTERM)
            self.assertEqual(road.daemon.wait_exit(60), 107)
            took = time.monotonic() - started
            figures.append("SIGTERM while backtracking: exit after %.2f s" % took)
            self.assertLess(took, LIMIT + SLACK)
            poison.join(60)
        sys.stderr.write("\n" + "\n".join(figures) + "\n")

    def test_sigterm_during_each_kind_of_call(self):
        # One row of each kind that holds the loop up to the limit: SIGTERM is
        # served while it runs, not after it.
        rows = ["move of a long range", "sort under a huge length", "utf8.len of 512 MiB, again and again",
                "regex over many long patterns", "belongs over a long list"]
        figures = []
        for subject in rows:
            with self.subTest(subject), Sink() as sink:
                road = self.start_road(sink)
                mark = len(road.daemon.lines)
                poison = threading.Thread(target=send_ignoring_errors, args=(road.port, subject))
                poison.start()
                road.daemon.wait_for("Lua: running " + subject, mark, timeout=30)
                started = time.monotonic()
                road.daemon.signal(signal.SIGTERM)
                self.assertEqual(road.daemon.wait_exit(60), 107)
                took = time.monotonic() - started
                figures.append("SIGTERM during %s: exit after %.2f s" % (subject, took))
                self.assertLess(took, LIMIT + SLACK)
                poison.join(60)
        sys.stderr.write("\n" + "\n".join(figures) + "\n")

    def test_reload_with_a_chunk_that_loops(self):
        # A top level that loops in script code or in one library call of each class.
        chunks = [
            ("script loop", "while true do end"),
            ("sort under a huge length",
             "table.sort(setmetatable({}, {__len = function() return (1 << 31) - 2 end}), math.type)"),
            ("move of a long range", "table.move({}, 1, math.maxinteger - 1, 1)"),
            ("insert under a huge length",
             "table.insert(setmetatable({}, {__len = function() return math.maxinteger - 1 end}), 1, 'x')"),
            ("regex over many long patterns",
             "local t = {} for i = 1, 60 do t[i] = ('(a|b)'):rep(200000) .. i end "
             "require('zarnex.regex').search(t, 'x')"),
            ("belongs over a list, again and again",
             "local t = {} for i = 1, 1000000 do t[i] = '192.0.2.0/24' end "
             "local ip = require('zarnex').ip('10.1.2.3') while true do ip.belongs(t) end"),
        ]
        figures = []
        for name, top in chunks:
            with self.subTest(name), Sink() as sink:
                road = self.start_road(sink, hook='function smtp_hook(ctx) return { action = "accept" } end')
                mark = len(road.daemon.lines)
                looping = top + "\nfunction smtp_hook(ctx) return { action = 'accept' } end\n"
                road.daemon.write_config(road_config(road.port, sink.port, looping,
                                                     'milter_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
                                                     'milter_hook { buffer: %s }\n'
                                                     % (self.milter_port, text_string(MILTER_HOOK))))
                road.daemon.signal(signal.SIGHUP)
                sent = road.daemon.wait_for("quorad: configuration revision 2 sent", mark, timeout=30)
                started = time.monotonic()
                # A failed load ends the daemon (quorad restarts it): it must fail, not loop.
                # A library call's error carries the line it was called on.
                road.daemon.wait_for(re.compile(re.escape("Cannot apply configuration (revision 2): Cannot load smtp "
                                                          "hook: Cannot execute chunk: ") +
                                                r"(smtp_hook:1: )?" + re.escape(TIME_ERROR)), sent, timeout=60)
                took = time.monotonic() - started
                figures.append("reload with %s at the top: failed after %.2f s" % (name, took))
                self.assertLess(took, LIMIT + SLACK)
                self.assertEqual(road.daemon.wait_exit(30), 102)
        sys.stderr.write("\n" + "\n".join(figures) + "\n")


# Calls that wait without spending processor time, which the run limit does
# not see: each answers at once (a raise, an end of file, a refusal), so the
# other entrances are served and the hook ends with its error.
WAITING_HOOK = r"""
local zarnex = require "zarnex"
local done = {}
local rows = {
  ["shell command"] = function() os.execute("sleep 600") end,
  ["pipe from a command"] = function() return io.popen("sleep 600"):read("a") end,
  ["read of standard input"] = function() error("standard input gave " .. tostring(io.read())) end,
  ["debugger prompt"] = function() debug.debug() end,
  ["open of a FIFO"] = function() assert(io.open(@FIFO@)) end,
  ["module from a FIFO"] = function() package.path = @FIFO@ package.cpath = "" return require "m" end,
  ["list from a FIFO"] = function() return zarnex.load_set(@FIFO@) end,
  ["list from a device"] = function() return zarnex.load_array("/dev/zero") end,
}
local says_started = {
  ["runaway future"] = true, ["belongs over a long list"] = true, ["part_at of a long path"] = true,
  ["header fields recorded without end"] = true,
}
function smtp_hook(ctx)
  local subject = ctx.message.subject or ""
  local row = rows[subject]
  if row and not done[subject] then
    done[subject] = true
    zarnex.info("running " .. subject)
    row()
  end
  return { action = "accept" }
end
"""

WAITING_ROWS = [
    # subject, the hook's error
    ("shell command", "os.execute is not available to hooks: it would block the daemon; use zarnex.subprocess"),
    ("pipe from a command", "io.popen is not available to hooks: it would block the daemon; use zarnex.subprocess"),
    ("read of standard input", "standard input gave nil"),
    ("debugger prompt", "debug.debug is not available to hooks: it reads the daemon's standard input"),
    ("open of a FIFO", ": Not a regular file"),
    ("module from a FIFO", "(not a regular file)"),
    ("list from a FIFO", ": Not a regular file"),
    ("list from a device", "Cannot open /dev/zero: Not a regular file"),
]


class WaitingLibraryCalls(unittest.TestCase):
    start_road = HookLimits.start_road
    other_entrances = HookLimits.other_entrances
    start_poison = HookLimits.start_poison

    def test_calls_that_would_wait(self):
        fifo_dir = tempfile.mkdtemp(prefix="ks-fifo-")
        self.addCleanup(shutil.rmtree, fifo_dir, True)
        fifo = os.path.join(fifo_dir, "fifo")
        os.mkfifo(fifo)
        # The daemon's standard input: a pipe that stays open and says nothing.
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, write_end)
        saved = os.dup(0)
        os.dup2(read_end, 0)
        try:
            with Sink() as sink:
                road = self.start_road(sink, hook=WAITING_HOOK.replace("@FIFO@", '"%s"' % fifo))
                os.dup2(saved, 0)
                figures = []
                for subject, want_error in WAITING_ROWS:
                    with self.subTest(subject):
                        mark, poison, waited = self.start_poison(road, subject)
                        answers = ", ".join("%s %.2f s" % kv for kv in sorted(waited.items()))
                        figures.append("%s: %s" % (subject, answers))
                        for name in ("SMTP greeting", "milter negotiation"):
                            self.assertIn(name, waited, "no answer")
                            self.assertLess(waited[name], LIMIT + SLACK,
                                            "%s answered after %.1f s" % (name, waited[name]))
                        at = road.daemon.wait_for(re.compile("Error while executing smtp hook.*"), mark, timeout=60)
                        self.assertIn(want_error, road.daemon.lines[at])
                        poison.join(60)
                        # The next message is served; the retry of this one is accepted.
                        before = sink.count()
                        send(road.port, "clean after " + subject)
                        sink.wait_count(before + 1, timeout=60)
                sys.stderr.write("\n" + "\n".join(figures) + "\n")
        finally:
            os.dup2(saved, 0)
            os.close(saved)
            os.close(read_end)


if __name__ == "__main__":
    unittest.main()
