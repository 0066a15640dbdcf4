"""Runs the real kestrad under the quorad stand-in for end-to-end tests.

    with KestradRun(config_text) as run:
        run.wait_for(": Ready for service")
        run.signal(signal.SIGTERM)
        assert run.wait_exit() == 107

Everything the stand-in and the daemon print (both go to the same pipe) is
collected as lines; wait_for searches them from a position on, so a test can
wait for the next occurrence of a line after an action.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from standin_process import kill_pipe_writers, pipe_writers

SOURCE = os.environ.get("KS_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.environ.get("KS_BINARY_DIR", os.path.join(SOURCE, "build"))
QUORAD = os.path.join(SOURCE, "standins", "quorad")
KESTRAD = os.path.join(BUILD, "kestrad")
PYTHON = "/usr/bin/python3"


def sanitizer_build():
    """True for the AddressSanitizer build: ctest says so in KS_SANITIZE; run
    by hand, the daemon's libraries tell."""
    given = os.environ.get("KS_SANITIZE")
    if given is not None:
        return given == "1"
    out = subprocess.run(["ldd", KESTRAD], capture_output=True, text=True).stdout
    return "libasan" in out


SANITIZED = sanitizer_build()


class KestradRun:
    def __init__(self, config_text, args=(), preexec=None, workdir=None):
        self.dir = workdir or tempfile.mkdtemp(prefix="ks-e2e-")
        self.own_dir = workdir is None
        self.config_path = os.path.join(self.dir, "kestrad.conf")
        self.write_config(config_text)
        self.lines = []
        self.cond = threading.Condition()
        argv = [PYTHON, QUORAD, "--build", BUILD, "--run-dir", os.path.join(self.dir, "run")]
        argv += list(args) + [self.config_path]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     preexec_fn=preexec)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def write_config(self, text):
        # The daemon refuses a configuration without a resolver file; a test
        # that does not care about DNS gets the system's.
        if "dns_resolver_conf_path" not in text:
            text += '\ndns_resolver_conf_path: "/etc/resolv.conf"\n'
        # Nor without the sandbox's platform and format lists, even with the
        # sandbox off.
        if "tavrix_platforms" not in text:
            text += '\ntavrix_platforms { item: "All" }\n'
        if "tavrix_file_formats" not in text:
            text += '\ntavrix_file_formats { item: "All" }\n'
        with open(self.config_path, "w") as f:
            f.write(text.replace("@DIR@", self.dir))

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def find(self, pattern, start=0):
        """Index of the first line at or after start that contains pattern (a
        string, or a compiled regular expression), or None."""
        with self.cond:
            for i in range(start, len(self.lines)):
                line = self.lines[i]
                if (pattern.search(line) if isinstance(pattern, re.Pattern) else pattern in line):
                    return i
        return None

    def wait_for(self, pattern, start=0, timeout=10):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                i = self.find(pattern, start)
                if i is not None:
                    return i
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    raise AssertionError("no line with %r after line %d; output:\n%s"
                                         % (pattern, start, self.output()))
                self.cond.wait(min(left, 0.2))

    def wait_count(self, pattern, n, start=0, timeout=30):
        """Index of the nth line at or after start with pattern, once it has
        come: what the daemon logs reaches this process later than what it
        tells the stand-ins (the mail queue among them)."""
        deadline = time.monotonic() + timeout
        i = start - 1
        for _ in range(n):
            i = self.wait_for(pattern, i + 1, max(deadline - time.monotonic(), 0))
        return i

    def count(self, pattern, start=0):
        n, i = 0, start
        while (i := self.find(pattern, i)) is not None:
            n += 1
            i += 1
        return n

    def output(self):
        with self.cond:
            return "\n".join(self.lines)

    def signal(self, signum):
        self.proc.send_signal(signum)

    def daemon_pid(self):
        i = self.wait_for("quorad: started ")
        return int(re.search(r" pid (\d+)", self.lines[i]).group(1))

    def wait_exit(self, timeout=15):
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            killed = self.kill()
            raise AssertionError("the stand-in did not end within %g s; killed %s; output:\n%s"
                                 % (timeout, killed, self.output()))
        self.reader.join(5)
        return status

    def output_writers(self):
        """The processes that hold the output pipe: the stand-in, the daemon,
        the sibling stand-ins and whatever they started. The daemon and the
        stand-ins run in sessions of their own and can outlive the stand-in."""
        return pipe_writers(self.proc.stdout)

    def kill(self):
        """Kills the stand-in and every process that writes to its output;
        returns what was killed, as text."""
        killed = []
        if self.proc.poll() is None:
            self.proc.kill()
            killed.append("the stand-in (pid %d)" % self.proc.pid)
        self.proc.wait()
        if self.reader.is_alive():
            killed += kill_pipe_writers(self.proc.stdout, self.reader)
        return ", ".join(killed) or "nothing"

    def close(self, grace=60):
        """Stops the stand-in with SIGTERM and waits until it and everything
        writing to its output have ended. What still runs grace seconds later
        is killed and close raises: a daemon that does not stop is a fault,
        and waiting on it would hang the suite."""
        fault = None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                fault = "the stand-in did not end within %g s of SIGTERM" % grace
        if fault is None and self.proc.stdout:
            self.reader.join(grace)
            if self.reader.is_alive():
                fault = "processes started for the stand-in still ran %g s after it ended" % grace
        if fault is not None:
            fault += "; killed %s" % self.kill()
        if self.proc.stdout and not self.reader.is_alive():
            self.proc.stdout.close()  # with the reader still blocked in it, this would wait for it
        if self.own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)
        if fault is not None:
            raise AssertionError("%s; output:\n%s" % (fault, self.output()))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def start_ready(config_text, peers=(), waits=(), args=("--with-standins",)):
    """Starts the daemon and waits until it is ready for service and has
    logged each of `waits`; when it is not, closes it and the `peers` the
    caller started for it, and raises."""
    daemon = KestradRun(config_text, args=list(args))
    try:
        daemon.wait_for(": Ready for service", timeout=20)
        for pattern in waits:
            daemon.wait_for(pattern)
    except Exception:
        daemon.close()
        for peer in peers:
            peer.close()
        raise
    return daemon


def base_config(extra="", uid=None):
    """A configuration the daemon applies as the current user, writing below @DIR@."""
    uid = os.getuid() if uid is None else uid
    return ('log_level: LOG_LEVEL_DEBUG\n'
            'run_as_user { uid: %d }\n'
            'spool_dir: "@DIR@/spool"\n'
            'var_lib_dir: "@DIR@/lib"\n' % uid) + extra
