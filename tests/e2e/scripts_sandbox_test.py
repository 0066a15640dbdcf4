"""End to end: a hook of the SMTP entrance that waits for the sandbox analysis
of each attachment before its verdict, with the sandbox stand-in over HTTPS
(a CA made for the run) and the analyses kept with the queue entry."""

import email
import email.policy
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scripts_scans_test import message, swaks  # noqa: E402
from smtp_road_support import Road, Sink, wait_until  # noqa: E402
from standin_process import own_loopback_net  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The API client speaks to port 443; a loopback address of its own keeps clear of other tests.
ADDRESS = own_loopback_net() + ".1"  # port 443
UNREACHABLE = own_loopback_net() + ".2"

HOOK = r'''
function smtp_hook(ctx)
  local verdicts = {}
  for part, path in ctx.message.attachments() do
    local ok, analyses = pcall(function() return part.body.tavrix_analysis end)
    if not ok then
      verdicts[#verdicts + 1] = path .. " failed"
    else
      for _, a in ipairs(analyses or {}) do
        -- The reference's test, on its scale of 0 to 100.
        if (a.max_maliciousness or 0) > 50 then
          return { action = "discard", incident = "malware in " .. a.filename }
        end
        for _, t in ipairs(a.tasks) do
          verdicts[#verdicts + 1] = string.format("%s %s %s %g", a.filename, t.platform_code, tostring(t.verdict),
                                                  t.maliciousness)
        end
      end
    end
  end
  ctx.modifier.add_header_field("X-Sandbox", table.concat(verdicts, "; "))
  return { action = "accept" }
end
'''


def run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def descriptors(road):
    """The daemon's open descriptors, as their link texts."""
    pid = road.daemon.daemon_pid()
    found = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            found.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            pass
    return sorted(found)


def settled_descriptors(road, quiet=8, timeout=60):
    """The daemon's descriptor count once it has not changed for quiet
    seconds (longer than parked sandbox and next-hop connections are kept)."""
    deadline = time.monotonic() + timeout
    count, since = len(descriptors(road)), time.monotonic()
    while time.monotonic() - since < quiet:
        if time.monotonic() > deadline:
            raise AssertionError("the daemon's descriptors keep changing: %s" % descriptors(road))
        time.sleep(0.2)
        now = len(descriptors(road))
        if now != count:
            count, since = now, time.monotonic()
    return count


def analyses_are_released(road, sink, rounds=8):
    """Messages whose parts the hook has analysed, or tried to: once they are
    through, the daemon holds no more descriptors than before them (an
    analysis kept after its answer would keep its message's file open)."""
    delivered = sink.count()
    # The first message opens what the daemon keeps for good (sibling links).
    swaks(road.port, message("warm up", attachments=[("warm.exe", b"MZ nothing")]))
    sink.wait_count(delivered + 1, describe=lambda: road.log()[-3000:])
    before = settled_descriptors(road)
    for i in range(rounds):
        swaks(road.port, message("release %d" % i, attachments=[("tool%d.exe" % i, b"MZ nothing")]))
    sink.wait_count(delivered + 1 + rounds, describe=lambda: road.log()[-3000:])
    wait_until("the daemon's descriptors back at %d" % before, lambda: len(descriptors(road)) <= before, 30,
               lambda: "open: %s" % descriptors(road))


class Certificates:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ks-scripts-ca-")
        d = self.dir
        self.ca, self.cert, self.key = d + "/ca.pem", d + "/server.pem", d + "/server.key"
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=kestrad-test-ca",
            "-keyout", d + "/ca.key", "-out", self.ca)
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=sandbox.test", "-keyout", self.key,
            "-out", d + "/server.csr")
        with open(d + "/ext.cnf", "w") as f:
            f.write("subjectAltName=IP:%s\n" % ADDRESS)
        run("openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", self.ca, "-CAkey", d + "/ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", d + "/ext.cnf", "-out", self.cert)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Sandbox:
    def __init__(self, certs):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(SOURCE, "standins", "sandbox"),
                                      "--listen", "%s:443" % ADDRESS, "--cert", certs.cert, "--key", certs.key,
                                      "--progress-steps", "2"],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        if "listening" not in line:
            raise RuntimeError("sandbox stand-in: %r" % line)

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


class ScriptSandbox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = Certificates()
        cls.sandbox = Sandbox(cls.certs)
        cls.sink = Sink()
        extra = ('use_tavrix: true\ntavrix_api_address: "%s"\nca_path: "%s"\n' % (ADDRESS, cls.certs.ca))
        cls.road = Road(cls.sink.port, hook=HOOK, extra=extra)

    @classmethod
    def tearDownClass(cls):
        cls.road.close()
        cls.sink.close()
        cls.sandbox.close()
        cls.certs.close()

    def log_has(self, text, timeout=20):
        return wait_until("log line %r" % text, lambda: text in self.road.log(), timeout,
                          lambda: self.road.log()[-3000:])

    def test_analyses_are_released_once_answered(self):
        analyses_are_released(self.road, self.sink)

    def test_the_verdict_waits_for_the_analysis(self):
        before = self.sink.count()
        swaks(self.road.port, message("clean sample", attachments=[("tool.exe", b"MZ nothing to see")]))
        dumps = self.sink.wait_count(before + 1, describe=lambda: self.road.log()[-3000:])
        got = email.message_from_bytes(dumps[-1].message, policy=email.policy.default)
        self.assertEqual(got["X-Sandbox"], "tool.exe win10 clean 0; tool.exe win7 clean 0")
        self.log_has("Tavrix analyzer: tool.exe was analyzed")
        self.log_has("Tavrix analysis performed for 1/2 parts")

        swaks(self.road.port, message("bad sample", attachments=[("dropper.exe", b"MZ KESTRAD-SANDBOX-MALWARE")]))
        self.log_has("DISCARD message ID <bad.sample@example.org>")
        self.log_has("(1 malware)")
        time.sleep(0.5)
        self.assertEqual(self.sink.count(), before + 1, "the malicious message is not relayed")


class ScriptSandboxUnreachable(unittest.TestCase):
    """Nothing listens at the sandbox's address: every analysis fails."""

    @classmethod
    def setUpClass(cls):
        cls.certs = Certificates()
        cls.sink = Sink()
        extra = ('use_tavrix: true\ntavrix_api_address: "%s"\nca_path: "%s"\n' % (UNREACHABLE, cls.certs.ca))
        cls.road = Road(cls.sink.port, hook=HOOK, extra=extra)

    @classmethod
    def tearDownClass(cls):
        cls.road.close()
        cls.sink.close()
        cls.certs.close()

    def test_failed_analyses_are_released(self):
        analyses_are_released(self.road, self.sink)
        self.assertIn("Tavrix analyzer: Connection refused", self.road.log())


if __name__ == "__main__":
    unittest.main()
