"""A stand-in program run for a test: output collected as lines, waited for
with a time limit, stopped with SIGTERM (killed when it does not end).

    with StandinProcess([PYTHON, path, ...]) as p:
        p.wait_for("listening at")
"""

import os
import random
import re
import signal
import socket
import subprocess
import threading
import time

SOURCE = os.environ.get("KS_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.environ.get("KS_BINARY_DIR", os.path.join(SOURCE, "build"))
PYTHON = "/usr/bin/python3"


_drawn = set()


def free_port():
    """A loopback TCP port nobody listens on right now, drawn below the
    kernel's ephemeral range: a port the kernel handed out (bind to 0) can be
    taken again at once by any outgoing connection of a test running beside
    this one before the daemon binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral = 32768
    for _ in range(100):
        port = random.randrange(10000, max(ephemeral, 10001))
        # Two draws of one test must differ: the first is not bound yet
        # when the second is made.
        if port in _drawn:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            _drawn.add(port)
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def own_loopback_net():
    """A 127.x.y network of this test process's own, for servers on the fixed
    ports the daemon always uses (53, 443, 25): two suites on one machine then
    never meet there."""
    pid = os.getpid()
    return "127.%d.%d" % (90 + pid % 60, (pid // 60) % 250 + 1)


def closed_files(directory, pid):
    """The files in directory that process pid does not hold open. smtp-sink
    opens a message's file at the envelope, writes the body at the dot and
    removes the file when the link drops before it: a file it still holds
    is no message yet, and a reader on a busy machine would see it empty."""
    paths = [os.path.join(directory, name) for name in os.listdir(directory)]
    # Read after the listing: a file closed since counts, one opened since is not listed.
    held = set()
    fd_dir = "/proc/%d/fd" % pid if pid else None
    try:
        for fd in os.listdir(fd_dir) if fd_dir else ():
            try:
                held.add(os.readlink(os.path.join(fd_dir, fd)))
            except OSError:
                pass  # closed meanwhile
    except OSError:
        pass  # the process has ended
    return [p for p in paths if os.path.realpath(p) not in held]


def wait_until(predicate, timeout=10, what="condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


class StandinProcess:
    def __init__(self, argv, **popen):
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     start_new_session=True, **popen)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def find(self, pattern, start=0):
        with self.cond:
            for i in range(start, len(self.lines)):
                line = self.lines[i]
                if pattern.search(line) if isinstance(pattern, re.Pattern) else pattern in line:
                    return i
        return None

    def wait_for(self, pattern, start=0, timeout=10):
        """Index of the first line at or after start with pattern."""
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

    def line(self, pattern, start=0, timeout=10):
        return self.lines[self.wait_for(pattern, start, timeout)]

    def output(self):
        with self.cond:
            return "\n".join(self.lines)

    def stop(self, signum=signal.SIGTERM, timeout=15):
        """Signals the process and returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signum)
        return self.wait_exit(timeout)

    def wait_exit(self, timeout=15):
        """The exit status, once the process has ended by itself."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            raise AssertionError("the process did not end within %s s; output:\n%s" % (timeout, self.output()))
        self.reader.join(5)
        return status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(10)
            except (subprocess.TimeoutExpired, ProcessLookupError):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait()
        self.reader.join(5)
        if self.proc.stdout:
            self.proc.stdout.close()
