"""End to end: however the daemon's file is started (by an absolute or a
relative path, with an odd argv[0], under the dynamic loader or valgrind, with
or without G_SLICE), it comes up under the quorad stand-in with its control
socket, keeps its process name, and G_SLICE says always-malloc unless the
administrator set it or a tool holds the process."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import KESTRAD, SANITIZED, KestradRun, base_config  # noqa: E402

READY = ": Ready for service"
LOADER = "/lib64/ld-linux-x86-64.so.2"


def read_proc(pid, name):
    with open("/proc/%d/%s" % (pid, name), "rb") as f:
        return f.read()


def environment(pid):
    env = {}
    for item in read_proc(pid, "environ").split(b"\0"):
        key, sep, value = item.partition(b"=")
        if sep:
            env[key.decode()] = value.decode()
    return env


class Start(unittest.TestCase):
    # name, shell line that starts the daemon ("$@" are quorad's arguments),
    # G_SLICE given, G_SLICE the daemon runs with, file the process runs
    # (None: the daemon's), needed program.
    CASES = [
        ("absolute path", 'exec "$K" "$@"', None, "always-malloc", None, None),
        ("relative path", 'cd "$(dirname "$K")" && exec ./kestrad "$@"', None, "always-malloc", None, None),
        ("odd argv[0]", 'exec -a "-kestrad: odd name" "$K" "$@"', None, "always-malloc", None, None),
        ("G_SLICE set", 'exec "$K" "$@"', "debug-blocks", "debug-blocks", None, None),
        ("dynamic loader", 'exec %s "$K" "$@"' % LOADER, None, None, LOADER, LOADER),
        ("valgrind", 'exec valgrind -q --error-exitcode=0 "$K" "$@"', None, None, "valgrind", "valgrind"),
    ]

    def test_starts_with_its_name_and_its_socket(self):
        for name, line, given, expected, runs, needs in self.CASES:
            with self.subTest(name):
                if needs is not None and not (os.path.exists(needs) or shutil.which(needs)):
                    continue
                if runs == "valgrind" and SANITIZED:
                    self.skipTest("valgrind cannot run a program built with AddressSanitizer")
                self.run_case(line, given, expected, runs)

    def run_case(self, line, given, expected, runs):
        work = tempfile.mkdtemp(prefix="ks-start-")
        self.addCleanup(shutil.rmtree, work, True)
        wrapper = os.path.join(work, "start")
        with open(wrapper, "w") as f:
            f.write('#!/bin/bash\nK=%s\n%s\n' % (KESTRAD, line))
        os.chmod(wrapper, 0o755)
        previous = os.environ.pop("G_SLICE", None)
        if given is not None:
            os.environ["G_SLICE"] = given
        try:
            run = KestradRun(base_config(), args=["--kestrad", wrapper])
        finally:
            os.environ.pop("G_SLICE", None)
            if previous is not None:
                os.environ["G_SLICE"] = previous
        with run:
            # Ready needs the configuration, which comes over the adopted control socket.
            run.wait_for(READY, timeout=180 if runs == "valgrind" else 30)
            pid = run.daemon_pid()
            self.assertEqual(environment(pid).get("G_SLICE"), expected, run.output())
            exe = os.readlink("/proc/%d/exe" % pid)
            if runs is None:
                self.assertEqual(exe, os.path.realpath(KESTRAD))
                self.assertEqual(read_proc(pid, "comm").decode().strip(), "kestrad")
            elif runs == "valgrind":
                self.assertIn("valgrind", exe)
            else:
                self.assertEqual(exe, os.path.realpath(runs))


if __name__ == "__main__":
    unittest.main()
