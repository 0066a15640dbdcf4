"""Runs a layout check over a small tree written for one case."""
import os
import subprocess
import sys
import tempfile

SOURCE = os.environ.get("KS_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))))


def run_check(name, files, *options):
    """(exit code, standard output) of scripts/NAME over a tree holding files
    (relative path -> text)."""
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        p = subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", name), *options, root],
                           capture_output=True, text=True)
        return p.returncode, p.stdout


def assert_outcome(test, name, rc, out, want):
    """A pass when want is None, else exit 1 with a line holding want."""
    if want is None:
        test.assertEqual(rc, 0, "%s: got exit %d with %r, want a pass" % (name, rc, out))
    else:
        test.assertEqual(rc, 1, "%s: got exit %d with %r, want 1" % (name, rc, out))
        test.assertIn(want, out, "%s: got %r, want a line holding %r" % (name, out, want))
