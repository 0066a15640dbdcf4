"""The manual page man/zarnex-kestrad.1 renders with `man -l` without
warnings and describes what the daemon has: every option of its --help, every
exit status the README names, every signal it handles."""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import KESTRAD, SOURCE  # noqa: E402

PAGE = os.path.join(SOURCE, "man", "zarnex-kestrad.1")


def render():
    env = dict(os.environ, MANWIDTH="100", LC_ALL="C.UTF-8")
    env.pop("COM_ZARNEX_MONITOR", None)
    r = subprocess.run(["man", "--warnings", "-l", PAGE], capture_output=True, text=True, env=env, timeout=60)
    return r


class ManualPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rendered = render()
        # man hyphenates and justifies: compare words, not layout.
        cls.text = re.sub(r"\s+", " ", cls.rendered.stdout.replace("\u2010", "-").replace("\u2011", "-"))

    def test_renders_without_warnings(self):
        self.assertEqual(self.rendered.returncode, 0, self.rendered.stderr)
        self.assertEqual(self.rendered.stderr, "")
        self.assertIn("SYNOPSIS", self.text)

    def test_every_option_of_help_is_described(self):
        env = {k: v for k, v in os.environ.items() if k != "COM_ZARNEX_MONITOR"}
        r = subprocess.run([KESTRAD, "--help"], capture_output=True, text=True, env=env, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        options = re.findall(r"--[a-z][a-z-]*", r.stdout)
        self.assertIn("--dump-app-info", options)
        for option in options:
            with self.subTest(option):
                self.assertIn(option, self.text)

    def test_exit_statuses_and_signals(self):
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = f.read()
        statuses = set(re.findall(r"\b(\d+) \(`EC_[A-Z_]+`\)", readme))
        self.assertTrue({"66", "102", "107"} <= statuses, statuses)
        section = self.text[self.text.index("EXIT STATUS"):self.text.index("SIGNALS")]
        for status in sorted(statuses | {"0", "1"}):
            with self.subTest(status=status):
                self.assertRegex(section, r"(^| )%s " % status)
        for signal in ("SIGHUP", "SIGTERM", "SIGINT", "SIGCHLD", "SIGPIPE"):
            with self.subTest(signal=signal):
                self.assertIn(signal, self.text[self.text.index("SIGNALS"):])


if __name__ == "__main__":
    unittest.main()
