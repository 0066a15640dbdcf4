"""End to end: a spamd request whose hook allocates until the Lua state's
cap fails, and the daemon gives the memory back to the
system within seconds instead of keeping its peak for ever."""

import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import KESTRAD, KestradRun, base_config  # noqa: E402
from milter_server import free_port  # noqa: E402

SPAMC = "/usr/bin/spamc"
# What spamc exits with when the daemon answers a request with an error.
EX_IOERR = 74

# "greedy" holds 1 MiB strings until the allocator refuses; "large" holds
# 600 MiB and then answers, leaving it all to the collector. Both wait now
# and then, so that the run limit does not stop them first.
HOOK = r'''
local zarnex = require "zarnex"
function spamd_report_hook(ctx)
  local s = ctx.message.subject or ""
  local t = {}
  if s == "greedy" then
    -- A wait now and then keeps it within the run limit: memory stops it.
    while true do
      t[#t + 1] = string.rep("x", 1 << 20) .. #t
      if #t % 64 == 0 then zarnex.sleep(0.001) end
    end
  end
  if s == "large" then
    -- Building 600 MiB takes longer than the run limit: it waits now and then too.
    for i = 1, 600 do
      t[#t + 1] = string.rep("y", 1 << 20) .. i
      if i % 64 == 0 then zarnex.sleep(0.001) end
    end
  end
  return { score = #t, threshold = 5, report = "held " .. #t .. "\n" }
end
'''


def linked_with_mimalloc():
    out = subprocess.run(["ldd", KESTRAD], capture_output=True, text=True).stdout
    return "libmimalloc" in out


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024
    raise AssertionError("no VmRSS for %d" % pid)


@unittest.skipUnless(linked_with_mimalloc(), "the sanitizer builds use their own allocator, which keeps what it had")
class GreedyHook(unittest.TestCase):
    SLACK_MIB = 100

    def start_daemon(self):
        self.port = free_port()
        extra = ('spamd_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n' % self.port +
                 'spamd_report_hook { buffer: %s }\n' % json.dumps(HOOK))
        self.run_ = KestradRun(base_config(extra))
        self.addCleanup(self.run_.close)
        os.makedirs(os.path.join(self.run_.dir, "spool"), exist_ok=True)
        self.run_.wait_for(": Ready for service", timeout=20)
        self.run_.wait_for("Spamd: Listening at 127.0.0.1:%d" % self.port)
        self.pid = self.run_.daemon_pid()
        self.spamc("warm up")

    def spamc(self, subject):
        message = ("Subject: %s\r\nFrom: a@b\r\n\r\nbody\r\n" % subject).encode()
        r = subprocess.run([SPAMC, "-d", "127.0.0.1", "-p", str(self.port), "-x", "-c"], input=message,
                           capture_output=True, timeout=120)
        return r.returncode, r.stdout

    def test_memory_comes_back(self):
        rows = [
            # name, subject, spamc's exit status, the daemon's line about it
            ("hook fails for memory", "greedy", EX_IOERR, re.compile(r"Error while executing spamd hook: .*not enough memory")),
            ("hook ends holding much", "large", 1, "SPAM (600/5) message"),
        ]
        for name, subject, want_status, want_line in rows:
            with self.subTest(name):
                # One daemon per row, so that each starts from a small heap.
                self.start_daemon()
                before = rss_mib(self.pid)
                mark = len(self.run_.lines)
                status, _ = self.spamc(subject)
                self.assertEqual(status, want_status, "%s: %s" % (name, self.run_.output()[-3000:]))
                self.run_.wait_for(want_line, mark)
                # Given back within seconds: wait for it, with a generous bound.
                deadline = time.monotonic() + 30
                while True:
                    now = rss_mib(self.pid)
                    if now <= before + self.SLACK_MIB or time.monotonic() > deadline:
                        break
                    time.sleep(0.2)
                self.assertLessEqual(now, before + self.SLACK_MIB,
                                     "%s: %d MiB before, %d MiB 30 s after" % (name, before, now))
                # The daemon still answers.
                self.assertEqual(self.spamc("after " + subject)[0], 0, name)
                self.run_.signal(signal.SIGTERM)
                self.assertEqual(self.run_.wait_exit(), 107)
                self.run_.close()


if __name__ == "__main__":
    unittest.main()
