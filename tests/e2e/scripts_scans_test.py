"""End to end: a hook of the SMTP entrance that scans parts, cures and
repacks them, tags spam by score, drops a message for a URL category and
asks a DNS block list, under the quorad stand-in with the scanning,
anti-spam and URL-category stand-ins, swaks in front, smtp-sink as the next
hop and nsd serving the block list. Then the same with each sibling absent,
slow or answering garbage: the hook's default verdict, never a lost message."""

import email
import email.policy
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dns_peers import nsd_conf, wait_port  # noqa: E402
from smtp_road_support import Road, Sink, free_port, wait_listening, wait_until  # noqa: E402

EICAR = r"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
GTUBE = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X"
NSD_ADDRESS = "127.0.54.1"

HOOK = r'''
local zarnex = require "zarnex"
local dnsxl = require "zarnex.dnsxl"
function smtp_hook(ctx)
  local m = ctx.message
  local subject = m.subject or ""
  if subject == "dnsbl" then
    local listed = dnsxl.ip("127.0.0.2", "bl.kestrad.test")
    local unlisted = dnsxl.ip("127.0.0.1", "bl.kestrad.test")
    ctx.modifier.add_header_field("X-Dnsbl", (listed and tostring(listed[1]) or "none") .. " " ..
                                  (unlisted and "listed" or "unlisted"))
    return { action = "accept" }
  end
  -- Spam: tagged by score; a failed check leaves the message as it is.
  local ok, spam = pcall(function() return m.spam end)
  if ok and spam.score >= 100 then
    ctx.modifier.change_header_field("Subject", "[SPAM " .. spam.score .. "] " .. subject)
  elseif not ok then
    ctx.modifier.add_header_field("X-Spam-Check", "failed")
  end
  -- Threats: the attachment named cure-* is cured, the others repacked.
  for part, path in m.leaf_parts() do
    local scanned, report = pcall(function() return part.body.scan_report end)
    if not scanned then
      ctx.modifier.add_header_field("X-Scan", "failed " .. path)
    elseif #report.virus > 0 then
      if (part.name or ""):match("^cure%-") then ctx.modifier.cure(path) else ctx.modifier.repack(path) end
    end
    -- URLs of a blocked category drop the message.
    local found, urls = pcall(function() return part.body.url end)
    for _, u in ipairs(found and urls or {}) do
      local checked, gambling = pcall(u.in_categories, "gambling")
      if checked and gambling then return { action = "discard", incident = "gambling link" } end
    end
  end
  local av = ctx.gen.x_antivirus_header_field()
  if av then ctx.modifier.add_header_field(av.name, av.value) end
  return { action = "accept" }
end
'''

ZONE = """$ORIGIN bl.kestrad.test.
$TTL 300
@          SOA ns.bl.kestrad.test. admin.bl.kestrad.test. 1 3600 600 86400 300
@          NS ns
ns         A {ns}
2.0.0.127  A 127.0.0.2
2.0.0.127  TXT "listed for the test"
""".format(ns=NSD_ADDRESS)


class Nsd:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ks-scripts-nsd-")
        with open(os.path.join(self.dir, "bl.zone"), "w") as f:
            f.write(ZONE)
        conf = os.path.join(self.dir, "nsd.conf")
        with open(conf, "w") as f:
            f.write(nsd_conf(self.dir, NSD_ADDRESS, [("bl.kestrad.test", "bl.zone")], logfile="nsd.log"))
        self.resolv = os.path.join(self.dir, "resolv.conf")
        with open(self.resolv, "w") as f:
            f.write("nameserver %s\noptions timeout:2 attempts:1\n" % NSD_ADDRESS)
        self.proc = subprocess.Popen(["/usr/sbin/nsd", "-d", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_port(NSD_ADDRESS, proc=self.proc)

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        subprocess.run(["rm", "-rf", self.dir])


def message(subject, body="hello\n", attachments=()):
    """A MIME message text: a text part and (name, bytes) attachments."""
    m = email.message.EmailMessage()
    m["From"] = "sender@example.org"
    m["To"] = "rcpt@example.com"
    m["Subject"] = subject
    m["Message-ID"] = "<%s@example.org>" % subject.replace(" ", ".")
    m.set_content(body)
    for name, data in attachments:
        m.add_attachment(data, maintype="application", subtype="octet-stream", filename=name)
    return m.as_bytes(policy=email.policy.SMTP)


def swaks(port, data, to="rcpt@example.com"):
    with tempfile.NamedTemporaryFile(suffix=".eml") as f:
        f.write(data)
        f.flush()
        r = subprocess.run(["swaks", "--server", "127.0.0.1:%d" % port, "--from", "sender@example.org",
                            "--to", to, "--data", "@" + f.name, "--timeout", "30"],
                           capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError("swaks failed: %s%s" % (r.stdout, r.stderr))
    return r.stdout


class ScriptScans(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.nsd = Nsd()
        cls.sink = Sink()
        extra = 'dns_resolver_conf_path: "%s"\nscan_timeout: 3000\n' % cls.nsd.resolv
        cls.road = Road(cls.sink.port, hook=HOOK, extra=extra)
        cls.run_dir = os.path.join(cls.road.dir, "run")

    @classmethod
    def tearDownClass(cls):
        cls.road.close()
        cls.sink.close()
        cls.nsd.close()

    def setUp(self):
        self.faults({})

    def faults(self, by_sibling):
        for name in ("ostrav", "antispam", "lirvex"):
            with open(os.path.join(self.run_dir, name + ".faults"), "w") as f:
                json.dump(by_sibling.get(name, {}), f)

    def relay(self, data):
        """Sends data; returns the message as the next hop got it, parsed."""
        before = self.sink.count()
        swaks(self.road.port, data)
        dumps = self.sink.wait_count(before + 1, describe=lambda: self.road.log()[-3000:])
        return email.message_from_bytes(dumps[-1].message, policy=email.policy.default)

    def log_has(self, text, timeout=10):
        return wait_until("log line %r" % text, lambda: text in self.road.log(), timeout,
                          lambda: self.road.log()[-3000:])

    def test_threats_are_repacked_or_cured(self):
        got = self.relay(message("threats", attachments=[("eicar.com", EICAR.encode()),
                                                         ("cure-me.com", ("curable " + EICAR).encode()),
                                                         ("fine.txt", b"nothing here")]))
        names = [p.get_filename() for p in got.iter_attachments()]
        self.assertIn("quarantine.zip", names)
        self.assertNotIn("eicar.com", names)
        cured = [p for p in got.iter_attachments() if p.get_filename() == "cure-me.com"]
        self.assertEqual(len(cured), 1)
        self.assertEqual(cured[0].get_content(), b"curable EICAR-CURED")
        fine = [p for p in got.iter_attachments() if p.get_filename() == "fine.txt"]
        self.assertEqual(fine[0].get_content(), b"nothing here")
        self.log_has("Scan eicar.com: infected with EICAR-Test-File")
        self.log_has("containing EICAR-Test-File (Known virus) in eicar.com")
        # The field names the engine of the scans the hook waited for.
        self.assertTrue(got["X-AntiVirus"].startswith("Checked by Zarnex [Kestrad: "), got["X-AntiVirus"])

    def test_spam_is_tagged_by_score(self):
        got = self.relay(message("gtube", body=GTUBE + "\n"))
        self.assertEqual(got["Subject"], "[SPAM 1000] gtube")
        self.log_has("Spam check: gained score of 1000")
        got = self.relay(message("ham"))
        self.assertEqual(got["Subject"], "ham")

    def test_url_of_a_category_drops_the_message(self):
        before = self.sink.count()
        swaks(self.road.port, message("casino", body="play at http://casino.example/win now\n"))
        self.log_has("URL check http://casino.exampl...: gambling")
        self.log_has("Gambling links (http://casino.exampl...)")
        got = self.relay(message("social", body="see http://social.example/me\n"))
        self.assertEqual(got["Subject"], "social")
        self.assertEqual(self.sink.count(), before + 1, "the gambling message was not relayed")

    def test_dns_block_list(self):
        got = self.relay(message("dnsbl"))
        self.assertEqual(got["X-Dnsbl"], "127.0.0.2 unlisted")

    def test_siblings_absent_slow_or_garbage_give_the_default_verdict(self):
        rows = [
            ("garbage", {"ostrav": {"garbage": True}, "antispam": {"garbage": True}, "lirvex": {"garbage": True}}),
            ("alarm", {"ostrav": {"alarm": True}, "antispam": {"alarm": True}, "lirvex": {"alarm": True}}),
            ("slow", {"ostrav": {"delay_ms": 1500}, "antispam": {"delay_ms": 1500}}),
        ]
        for name, faults in rows:
            with self.subTest(name):
                self.faults(faults)
                got = self.relay(message("fault " + name, body=GTUBE + " http://social.example/x\n",
                                         attachments=[("eicar.com", EICAR.encode())]))
                self.assertIsNotNone(got["Message-ID"])
                if name == "slow":
                    self.assertEqual(got["Subject"], "[SPAM 1000] fault slow")
                    self.assertIn("quarantine.zip", [p.get_filename() for p in got.iter_attachments()])
                else:
                    self.assertEqual(got.get_all("X-Scan"), ["failed /1/", "failed /2/"], name)
                    self.assertEqual(got["X-Spam-Check"], "failed", name)
        self.log_has("Scan eicar.com: Ostrav: ")
        self.log_has("Spam check: Antispam: ")


if __name__ == "__main__":
    unittest.main()
