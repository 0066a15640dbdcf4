"""End to end: kestrad started as root drops to a throwaway user, hands its
directories over without following symbolic links, and a non-root daemon
that meets a permission error asks for a restart (status 0)."""

import os
import pwd
import re
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import KestradRun  # noqa: E402

READY = ": Ready for service"


@unittest.skipUnless(os.getuid() == 0, "needs root to create a user and drop privileges")
class Privileges(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.user = "ks-e2e-%d" % os.getpid()
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", cls.user],
                       check=True)
        entry = pwd.getpwnam(cls.user)
        cls.uid, cls.gid = entry.pw_uid, entry.pw_gid

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["userdel", cls.user], check=False)

    def config(self, extra=""):
        return ('log_level: LOG_LEVEL_DEBUG\n'
                'run_as_user { name: "%s" }\n'
                'spool_dir: "@DIR@/spool"\n'
                'var_lib_dir: "@DIR@/lib"\n'
                'actual_socket: "@DIR@/native.sock"\n' % self.user) + extra

    def test_drops_to_user_without_following_links(self):
        with tempfile.TemporaryDirectory() as d:
            os.chmod(d, 0o755)
            # Root-owned files that links point at: they must keep their owner.
            victim = os.path.join(d, "victim")
            open(victim, "w").close()
            os.makedirs(os.path.join(d, "lib"))
            os.symlink(victim, os.path.join(d, "lib", "link-into-victim"))
            # native.sock is the native check server's socket now: a link
            # there is no stale socket and would fail the bind.
            open(os.path.join(d, "lib", "state"), "w").close()
            with KestradRun(self.config(), workdir=d) as run:
                run.wait_for(READY)
                run.wait_for("Run as user %d:%d" % (self.uid, self.gid))
                pid = run.daemon_pid()
                with open("/proc/%d/status" % pid) as f:
                    status = {k: v.split() for k, v in (line.split(":", 1) for line in f)}
                self.assertEqual(status["Uid"], [str(self.uid)] * 4)
                self.assertEqual(status["Gid"], [str(self.gid)] * 4)
                self.assertEqual(status["Groups"], [str(self.gid)])
                for path in ("spool", "lib", "lib/state"):
                    st = os.lstat(os.path.join(d, path))
                    self.assertEqual((st.st_uid, st.st_gid), (self.uid, self.gid), path)
                self.assertEqual(os.stat(victim).st_uid, 0, "a link was followed")
                self.assertEqual(os.lstat(os.path.join(d, "native.sock")).st_uid, self.uid)
                # The same user again: nothing to hand over, no second change.
                run.signal(signal.SIGHUP)
                hup = run.wait_for("SIGHUP received")
                run.wait_for(READY, start=hup)
                self.assertIsNone(run.find("Run as user", start=hup))
                run.signal(signal.SIGTERM)
                self.assertEqual(run.wait_exit(), 107)

    def test_root_without_run_as_user_says_so_once(self):
        # Rows: run_as_user lines, whether the notice is wanted.
        rows = [
            ("absent", "", True),
            ("empty name", 'run_as_user { name: "" }\n', True),
            ("named user", 'run_as_user { name: "%s" }\n' % self.user, False),
            ("root by uid", "run_as_user { uid: 0 }\n", False),
        ]
        notice = "Running as root: no run_as_user is configured"
        for name, user, wanted in rows:
            config = self.config().replace('run_as_user { name: "%s" }\n' % self.user, user)
            with self.subTest(name), KestradRun(config) as run:
                run.wait_for(READY)
                self.assertEqual(run.count(notice), 1 if wanted else 0, run.output())
                if name == "named user":
                    continue  # no longer root: a reload would ask for a restart
                # At start only: a reload does not repeat it.
                run.signal(signal.SIGHUP)
                hup = run.wait_for("SIGHUP received")
                run.wait_for(READY, start=hup)
                self.assertEqual(run.count(notice), 1 if wanted else 0, run.output())

    def test_permission_error_as_non_root_restarts(self):
        # The stand-in and the daemon run as the throwaway user; the spool
        # directory's parent belongs to root, so creating it fails with EACCES.
        with tempfile.TemporaryDirectory() as d:
            os.chmod(d, 0o755)
            work = os.path.join(d, "work")
            os.makedirs(work)
            os.chown(work, self.uid, self.gid)
            config = self.config().replace('"@DIR@/spool"', '"%s/spool"' % d)

            def become_user():
                os.setgroups([self.gid])
                os.setgid(self.gid)
                os.setuid(self.uid)

            with KestradRun(config, preexec=become_user, workdir=work) as run:
                restart = run.wait_for("Will restart for config changes to take effect")
                # The cause is said where the restart is, not only at debug.
                cause = run.find(re.compile("permission denied", re.I))
                self.assertIsNotNone(cause, "the permission error is not logged")
                self.assertLess(cause, restart)
                self.assertIn("%s/spool" % d, run.lines[cause])
                self.assertIn("notice", run.lines[cause].lower())
                run.wait_for("quorad: kestrad exited with status 0 (EC_OK: Success)")
                self.assertEqual(run.wait_exit(), 0)
                self.assertIsNone(run.find("Cannot apply configuration"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
