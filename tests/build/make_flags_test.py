"""The configure line `make` would run (`make -n`, nothing is executed): the
build directory and the CMake flags for each way of calling it, a caller's
own CMAKE_FLAGS included."""

import os
import shlex
import subprocess
import unittest

SOURCE = os.environ.get("KS_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def configure_line(*args):
    # Run under `make test`, the variables of that call would reach this make too.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "SANITIZE", "CMAKE_FLAGS")}
    out = subprocess.run(["make", "-n", "-C", SOURCE, "configure"] + list(args), capture_output=True, text=True,
                         check=True, timeout=30, env=env).stdout
    lines = [shlex.split(line) for line in out.splitlines() if line.startswith("cmake -S")]
    if len(lines) != 1:
        raise AssertionError("no single configure line in:\n" + out)
    return lines[0]


class MakeFlags(unittest.TestCase):
    def test_configure_lines(self):
        rows = [
            # name, make arguments, build directory, flags that must be there, flags that must not
            ("plain", [], "build", [], ["-DKS_SANITIZE=ON"]),
            ("own flags", ["CMAKE_FLAGS=-DKS_WERROR=ON"], "build", ["-DKS_WERROR=ON"], ["-DKS_SANITIZE=ON"]),
            ("sanitizers", ["SANITIZE=1"], "build-sanitize", ["-DKS_SANITIZE=ON"], []),
            ("sanitizers with own flags", ["SANITIZE=1", "CMAKE_FLAGS=-DKS_WERROR=ON"], "build-sanitize",
             ["-DKS_SANITIZE=ON", "-DKS_WERROR=ON"], []),
        ]
        for name, args, build, present, absent in rows:
            with self.subTest(name):
                line = configure_line(*args)
                self.assertEqual(line[line.index("-B") + 1], build, line)
                for flag in present:
                    self.assertIn(flag, line)
                for flag in absent:
                    self.assertNotIn(flag, line)


if __name__ == "__main__":
    unittest.main()
