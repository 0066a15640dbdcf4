"""`make install` (here `cmake --install` of the same build, with DESTDIR):
the daemon with its debug information where gdb finds it, and the tmpfiles.d
entry that makes the socket directory again after a reboot."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import BUILD  # noqa: E402

PREFIX = "/usr/local"


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dest = tempfile.mkdtemp(prefix="ks-install-")
        env = dict(os.environ, DESTDIR=cls.dest)
        r = subprocess.run(["cmake", "--install", BUILD, "--prefix", PREFIX], env=env, capture_output=True,
                           text=True, timeout=300)
        if r.returncode != 0:
            raise AssertionError("install failed: " + r.stdout + r.stderr)
        cls.root = cls.dest + PREFIX

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dest, ignore_errors=True)

    @unittest.skipUnless(shutil.which("gdb"), "gdb is not installed")
    def test_gdb_names_source_lines_of_the_installed_daemon(self):
        binary = os.path.join(self.root, "sbin", "kestrad")
        self.assertTrue(os.path.exists(binary))
        r = subprocess.run(["gdb", "-batch", "-nx", "-ex", "info line main.cpp:main", binary],
                           capture_output=True, text=True, timeout=300)
        out = r.stdout + r.stderr
        self.assertRegex(out, r'Line \d+ of "[^"]*daemon/main\.cpp"', out)
        self.assertNotIn("No symbol table", out)
        self.assertNotIn("no debugging symbols", out)

    @unittest.skipUnless(shutil.which("systemd-tmpfiles"), "systemd-tmpfiles is not installed")
    def test_tmpfiles_entry_makes_the_socket_directory(self):
        entry = os.path.join(self.root, "lib", "tmpfiles.d", "kestrad.conf")
        self.assertTrue(os.path.exists(entry))
        # A boot of a tree whose account database knows the example's user.
        with tempfile.TemporaryDirectory() as boot:
            os.mkdir(os.path.join(boot, "etc"))
            with open(os.path.join(boot, "etc", "passwd"), "w") as f:
                f.write("kestrad:x:64991:64992::/nonexistent:/usr/sbin/nologin\n")
            with open(os.path.join(boot, "etc", "group"), "w") as f:
                f.write("kestrad:x:64992:\n")
            r = subprocess.run(["systemd-tmpfiles", "--create", "--root=" + boot, entry], capture_output=True,
                               text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            st = os.stat(os.path.join(boot, "run", "kestrad"))
            self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o777), (64991, 64992, 0o755))


if __name__ == "__main__":
    unittest.main(verbosity=2)
