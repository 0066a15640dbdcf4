"""End to end through the milter entrance behind a private Postfix: the same
scans as the SMTP entrance's test (a threat repacked, a curable one cured,
spam tagged by score, a URL category refused) under the quorad stand-in with
the scanning, anti-spam and URL-category stand-ins, fed by swaks."""

import email
import email.policy
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import base_config  # noqa: E402
from postfix_harness import free_port, start_behind_postfix  # noqa: E402
from scripts_scans_test import EICAR, GTUBE, message  # noqa: E402

HOOK = r'''
function milter_hook(ctx)
  local m = ctx.message
  local subject = m.subject or ""
  local ok, spam = pcall(function() return m.spam end)
  if ok and spam.score >= 100 then
    ctx.modifier.change_header_field("Subject", "[SPAM " .. spam.score .. "] " .. subject)
  end
  for part, path in m.leaf_parts() do
    local scanned, report = pcall(function() return part.body.scan_report end)
    if scanned and #report.virus > 0 then
      if (part.name or ""):match("^cure%-") then ctx.modifier.cure(path) else ctx.modifier.repack(path) end
    end
    for _, u in ipairs(part.body.url or {}) do
      if u.in_categories("gambling") then
        return { action = "reject", message = "5.7.1 gambling links are not welcome" }
      end
    end
  end
  return { action = "accept" }
end
'''


def lua_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


class ScriptMilter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        config = base_config('milter_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
                             'milter_hook { buffer: %s }\n'
                             'templates_dir: "%s"\nreport_languages { item: "en" }\n'
                             % (cls.port, lua_string(HOOK),
                                os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
                                    os.path.abspath(__file__)))), "templates")))
        cls.daemon, cls.postfix = start_behind_postfix(config, cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.postfix.close()
        cls.daemon.close()

    def send(self, data):
        with tempfile.NamedTemporaryFile(suffix=".eml") as f:
            f.write(data)
            f.flush()
            return self.postfix.swaks("--data", "@" + f.name)

    def test_scans_cures_repacks_tags_and_refusals(self):
        before = len(self.postfix.delivered())
        rc, out = self.send(message("threats", body=GTUBE + "\n",
                                    attachments=[("eicar.com", EICAR.encode()),
                                                 ("cure-me.com", ("curable " + EICAR).encode())]))
        self.assertEqual(rc, 0, out)
        mail = self.postfix.wait_delivered(before + 1)[-1]
        got = email.message_from_string(mail.partition("\n")[2], policy=email.policy.default)
        self.assertEqual(got["Subject"], "[SPAM 1000] threats")
        names = [p.get_filename() for p in got.iter_attachments()]
        self.assertIn("quarantine.zip", names)
        self.assertNotIn("eicar.com", names)
        cured = [p for p in got.iter_attachments() if p.get_filename() == "cure-me.com"]
        self.assertEqual(cured[0].get_content(), b"curable EICAR-CURED")

        rc, out = self.send(message("casino", body="win at http://casino.example/now\n"))
        self.assertNotEqual(rc, 0)
        self.assertIn("gambling links are not welcome", out)
        self.assertEqual(len(self.postfix.delivered()), before + 1)


if __name__ == "__main__":
    unittest.main()
