"""End to end: kestrad started as root drops to a throwaway user, hands its
directories over without following symbolic links, and a non-root daemon
that meets a permission error asks for a restart (status 0)."""

import os
import pwd
import re
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import KestradRun  # noqa: E402
from standin_process import unused_user_name  # noqa: E402

READY = ": Ready for service"


class FifoReader:
    """Keeps a FIFO open for reading and collects what is written to it."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        # A writer of our own: without one, a read between the daemon's
        # opens would see the end of the stream.
        self.keep = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        self.chunks = []
        self.stopping = threading.Event()
        self.reading = threading.Event()
        self.reading.set()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        # A read blocked in this thread would hold the FIFO open after
        # close(): wait in select, a tenth of a second at a time.
        while not self.stopping.is_set():
            with self.lock:
                readable = self.reading.is_set() and select.select([self.fd], [], [], 0.1)[0]
                if readable:
                    try:
                        self.chunks.append(os.read(self.fd, 65536))
                    except BlockingIOError:
                        pass
            if not self.reading.is_set():
                self.reading.wait(0.1)

    def stall(self):
        """Stops reading and fills the FIFO: the next line written finds no room."""
        self.reading.clear()
        with self.lock:
            pass
        # Down to single bytes: a short write may still fit in the last page.
        for size in (4096, 256, 16, 1):
            try:
                while True:
                    os.write(self.keep, b"." * size)
            except BlockingIOError:
                pass

    def resume(self):
        self.reading.set()

    def text(self):
        return b"".join(self.chunks).decode(errors="replace")

    def close(self):
        if self.fd >= 0:
            self.stopping.set()
            self.thread.join(10)
            os.close(self.keep)
            os.close(self.fd)
            self.fd = -1


def wait_until(condition, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


@unittest.skipUnless(os.getuid() == 0, "needs root to create a user and drop privileges")
class Privileges(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.user = unused_user_name("ks-e2e")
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

    def test_log_path_kinds(self):
        """The log is opened without waiting and only a regular file it names
        itself is handed to the user; a row gives the log's kind, what the
        daemon does at start and at SIGHUP (its exit status after SIGTERM, or
        the status it ends with by itself) and whose the log stays."""
        # Rows: name, kind, exit status after the reload, the log's owner wanted.
        rows = [
            ("regular file", "file", 107, "user"),
            ("link to a regular file", "link", 0, "root"),
            ("FIFO with a reader", "fifo", 107, "root"),
            ("FIFO without a reader at start", "fifo-no-reader", 102, "root"),
            ("FIFO whose reader left before the reload", "fifo-reader-leaves", 102, "root"),
            # The lines it has no room for are dropped, and counted once it reads again.
            ("FIFO whose reader stops reading", "fifo-stalls", 107, "root"),
            ("/dev/null", "null", 107, "root"),
            # Root's pipe: the user cannot open it again, so the reload asks for a restart.
            ("/dev/stdout (the stand-in's pipe)", "stdout", 0, "root"),
        ]
        for name, kind, want_status, want_owner in rows:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                os.chmod(d, 0o755)
                target = {"null": "/dev/null", "stdout": "/dev/stdout"}.get(kind, os.path.join(d, "target"))
                path = os.path.join(d, "link") if kind == "link" else target
                if kind in ("file", "link"):
                    # Root's, and only root may open it.
                    os.close(os.open(target, os.O_CREAT | os.O_WRONLY, 0o600))
                elif kind.startswith("fifo"):
                    os.mkfifo(target, 0o666)
                    os.chmod(target, 0o666)
                if kind == "link":
                    os.symlink(target, path)
                before = os.lstat(target)
                reader = FifoReader(target) if kind in ("fifo", "fifo-reader-leaves", "fifo-stalls") else None
                config = self.config('log { type: FILE path: "%s" }\n' % path)
                try:
                    with KestradRun(config, workdir=d) as run:
                        if kind == "fifo-no-reader":
                            self.assertEqual(run.wait_exit(timeout=60), want_status, run.output())
                            self.assertIsNotNone(run.find("No such device or address"), run.output())
                            continue

                        def logged(pattern, count=1):
                            if kind in ("file", "link"):
                                with open(target, errors="replace") as f:
                                    return f.read().count(pattern) >= count
                            if reader is not None:
                                return reader.text().count(pattern) >= count
                            if kind == "stdout":
                                return run.count(pattern) >= count
                            return run.count("quorad: state ") >= 1  # /dev/null: nothing to read

                        wait_until(lambda: logged(READY), "the daemon to be ready")
                        if kind != "null":
                            wait_until(lambda: logged("Run as user"), "the change of user")
                        if kind == "fifo-reader-leaves":
                            reader.close()
                        if kind == "fifo-stalls":
                            reader.stall()
                        run.signal(signal.SIGHUP)
                        if want_status == 107:
                            if kind == "fifo-stalls":
                                wait_until(lambda: run.count("quorad: state revision=") >= 2, "the reload to finish")
                                reader.resume()
                                run.signal(signal.SIGHUP)
                                wait_until(lambda: logged("log lines were dropped"), "the count of dropped lines")
                            elif kind != "null":
                                wait_until(lambda: logged(READY, 2), "the reload to finish")
                            run.signal(signal.SIGTERM)
                        self.assertEqual(run.wait_exit(timeout=60), want_status, run.output())
                        if kind == "fifo-reader-leaves":
                            # The log cannot take the refusal: standard error has it.
                            self.assertIsNotNone(run.find("quorad: configuration refused: Cannot create log: "
                                                          "No such device or address"), run.output())
                    after = os.lstat(target)
                    owner = (self.uid, self.gid) if want_owner == "user" else (before.st_uid, before.st_gid)
                    self.assertEqual((after.st_uid, after.st_gid), owner)
                    self.assertEqual(after.st_mode, before.st_mode)
                    if kind == "link":
                        self.assertIn(READY, open(target).read())
                finally:
                    if reader is not None:
                        reader.close()
                    # A daemon that handed a device over must not leave it so.
                    if kind in ("null", "stdout"):
                        os.lchown(target, before.st_uid, before.st_gid)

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
