"""The manual page man/zarnex-kestrad.1 renders with `man -l` without
warnings and describes what the daemon has: every option of its --help, every
exit status (each one driven from the daemon, the page's entry looked up),
every signal it handles."""

import os
import re
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import KESTRAD, SOURCE, KestradRun, base_config  # noqa: E402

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
        statuses = set(int(n) for n in re.findall(r"\b(\d+) \(`EC_[A-Z_]+`\)", readme))
        self.assertTrue({66, 102, 107, 125} <= statuses, statuses)
        section = self.exit_status_section()
        listed = set(int(n) for n in re.findall(r"(?:^| )(\d+) (?=[A-Z])", section))
        # Every status the daemon gives is in the page, and the page lists no other.
        self.assertEqual(listed, set(status for status, _, _ in STATUS_ROWS), section)
        for status in statuses:
            with self.subTest(readme_status=status):
                self.assertIn(status, listed)
        for signal_name in ("SIGHUP", "SIGTERM", "SIGINT", "SIGCHLD", "SIGPIPE"):
            with self.subTest(signal=signal_name):
                self.assertIn(signal_name, self.text[self.text.index("SIGNALS"):])

    def test_each_status_comes_from_the_daemon_as_the_page_says(self):
        section = self.exit_status_section()
        for status, how, words in STATUS_ROWS:
            with self.subTest(status=status, how=how.__name__):
                got, out = how()
                self.assertEqual(got, status, "got %d, want %d\n%s" % (got, status, out))
                entry = re.search(r"(?:^| )%d (.*?)(?= \d+ [A-Z]|$)" % status, section)
                self.assertIsNotNone(entry, "status %d is not in the page" % status)
                for word in words:
                    self.assertIn(word, entry.group(1))

    def exit_status_section(self):
        return self.text[self.text.index("EXIT STATUS"):self.text.index("SIGNALS")]


def standalone(*args, monitor=None):
    env = {k: v for k, v in os.environ.items() if k != "COM_ZARNEX_MONITOR"}
    if monitor is not None:
        env["COM_ZARNEX_MONITOR"] = monitor
    r = subprocess.run([KESTRAD] + list(args), env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=60)
    return r.returncode, r.stdout + r.stderr


def under_quorad(config, action, args=()):
    with KestradRun(config, args=list(args)) as run:
        action(run)
        return run.wait_exit(timeout=60), run.output()


def ready_then(signum):
    def act(run):
        run.wait_for(": Ready for service", timeout=60)
        run.signal(signum)
    return act


def restart_for_store_path():
    def act(run):
        run.wait_for(": Ready for service", timeout=60)
        run.write_config(base_config().replace('"@DIR@/lib"', '"@DIR@/lib2"'))
        run.signal(signal.SIGHUP)
    return under_quorad(base_config(), act)


def no_options():
    return standalone()


def unsolicited_answer():
    return under_quorad(base_config(), lambda run: None, ["--fault", "unsolicited"])


def answer_without_config():
    return under_quorad(base_config(), lambda run: None, ["--fault", "no-config"])


def monitor_not_a_number():
    return standalone(monitor="5x")


def monitor_negative():
    return standalone(monitor="-1")


def unknown_option():
    return standalone("--x")


def suspended():
    return under_quorad(base_config(), ready_then(signal.SIGUSR1))


def missing_hook():
    return under_quorad(base_config('smtp_socket { socket { ip { address: "127.0.0.1" port: 0 } } }\n'
                                    'smtp_hook { file: "@DIR@/none.lua" }\n'), lambda run: None)


def terminated():
    return under_quorad(base_config(), ready_then(signal.SIGTERM))


def monitor_not_open():
    return standalone(monitor="99")


def monitor_not_a_socket():
    return standalone(monitor="+0")  # standard input, /dev/null here


def control_link_closed():
    return under_quorad(base_config(), ready_then(signal.SIGUSR2))


# status, what gives it, words its entry in the page holds
STATUS_ROWS = [
    (0, restart_for_store_path, ["restarted"]),
    (1, no_options, ["control socket"]),
    (11, unsolicited_answer, ["EC_UNEXPECTED_MESSAGE"]),
    (12, answer_without_config, ["EC_PROTOCOL_VIOLATION"]),
    (60, monitor_not_a_number, ["EC_INVALID_ARGUMENT", "not a number"]),
    (60, monitor_negative, ["EC_INVALID_ARGUMENT", "range of a descriptor"]),
    (66, unknown_option, ["EC_UNKNOWN_OPTION"]),
    (88, suspended, ["EC_APP_SUSPENDED"]),
    (102, missing_hook, ["EC_BAD_CONFIG"]),
    (107, terminated, ["SIGTERM"]),
    (125, monitor_not_open, ["EC_UNEXPECTED_ERROR", "no open stream socket"]),
    (125, monitor_not_a_socket, ["EC_UNEXPECTED_ERROR", "no open stream socket"]),
    (125, control_link_closed, ["EC_UNEXPECTED_ERROR", "control link"]),
]


if __name__ == "__main__":
    unittest.main()
