"""A /dev/log of the test's own for a process it starts: the child enters a
private mount namespace whose /dev is a tmpfs holding the usual devices (bound
from the real /dev) and, as log, a datagram socket the test listens on.

    dev = PrivateDevLog(tmpdir)
    if not dev.available(): skip
    subprocess.Popen(argv, preexec_fn=dev.enter)
    dev.read_until("text")

Needs root (CAP_SYS_ADMIN) for the namespace and the mounts."""

import ctypes
import os
import socket
import time

CLONE_NEWNS = 0x00020000
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18
DEVICES = ("null", "zero", "full", "random", "urandom", "tty")
LINKS = {"fd": "/proc/self/fd", "stdin": "/proc/self/fd/0", "stdout": "/proc/self/fd/1",
         "stderr": "/proc/self/fd/2"}


class PrivateDevLog:
    def __init__(self, tmpdir):
        self.stage = os.path.join(tmpdir, "dev")
        os.mkdir(self.stage)
        self.path = os.path.join(tmpdir, "log.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.received = []

    def enter(self):
        """Runs in the child between fork and exec."""
        libc = ctypes.CDLL(None, use_errno=True)

        def check(rc, what):
            if rc != 0:
                raise OSError(ctypes.get_errno(), what)

        def mount(source, target, fstype, flags):
            check(libc.mount(source and source.encode(), target.encode(), fstype and fstype.encode(), flags, None),
                  "mount " + target)

        check(libc.unshare(CLONE_NEWNS), "unshare")
        mount(None, "/", None, MS_REC | MS_PRIVATE)
        mount("tmpfs", self.stage, "tmpfs", 0)
        for name in DEVICES:
            if os.path.exists("/dev/" + name):
                open(os.path.join(self.stage, name), "w").close()
                mount("/dev/" + name, os.path.join(self.stage, name), None, MS_BIND)
        for name, target in LINKS.items():
            os.symlink(target, os.path.join(self.stage, name))
        open(os.path.join(self.stage, "log"), "w").close()
        mount(self.path, os.path.join(self.stage, "log"), None, MS_BIND)
        mount(self.stage, "/dev", None, MS_BIND | MS_REC)  # with the binds inside it

    def available(self):
        """Whether this machine lets a child set the namespace up."""
        pid = os.fork()
        if pid == 0:
            try:
                self.enter()
                import stat
                ok = stat.S_ISSOCK(os.stat("/dev/log").st_mode) and stat.S_ISCHR(os.stat("/dev/null").st_mode)
                os._exit(0 if ok else 1)
            except BaseException:
                os._exit(1)
        _, status = os.waitpid(pid, 0)
        return os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0

    def read_until(self, text, timeout=30):
        """Every datagram received, as text lines, once one holds text (or the time is up)."""
        deadline = time.monotonic() + timeout
        while not any(text in line for line in self.received):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(left)
            try:
                self.received.append(self.sock.recv(65536).decode("utf-8", "replace"))
            except socket.timeout:
                break
        return "\n".join(self.received)

    def close(self):
        self.sock.close()
