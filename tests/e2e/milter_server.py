"""The milter test server (the real session behind a scripted driver) as a
peer for end-to-end tests:

    with MilterServer(["--answer", "mail=reject"]) as server:
        ... connect to 127.0.0.1:server.port ...
        server.wait_for("driver: mail a@b")

Its stderr (log lines, driver calls) is collected as lines.
"""

import os
import socket
import subprocess
import threading
import time
from standin_process import free_port  # noqa: E402,F401

SOURCE = os.environ.get("KS_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.environ.get("KS_BINARY_DIR", os.path.join(SOURCE, "build"))
SERVER = os.path.join(BUILD, "tests", "milter_test_server")


class MilterServer:
    def __init__(self, args=(), debug=True, port=None):
        self.port = port or free_port()
        argv = [SERVER, "--listen", "127.0.0.1:%d" % self.port] + list(args)
        if debug:
            argv.append("--debug")
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready = self.proc.stdout.readline()
        if ready.strip() != "ready":
            raise RuntimeError("milter test server did not start: " + self.proc.stderr.read())
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def wait_for(self, text, start=0, timeout=10):
        """The first line from `start` on that contains text; fails after timeout."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines[start:]:
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no line with %r; got:\n%s" % (text, "\n".join(self.lines[start:])))
                self.cond.wait(left)

    def since(self, start):
        with self.cond:
            return list(self.lines[start:])

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.reader.join(timeout=10)
        self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
