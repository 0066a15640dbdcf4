"""The whole road of a message for end-to-end tests and the relay benchmark:
kestrad under the quorad stand-in (with the mail queue stand-in) listening
for SMTP on loopback and relaying to a next hop, smtp-sink as that next hop.

    with Sink() as sink, Road(sink.port, hook=ACCEPT) as road:
        smtp_source("-m", "10", road.port)
        sink.wait_count(10)
        road.wait_queue_empty()

Every peer listens on a free loopback port and is stopped on close.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import KestradRun, base_config  # noqa: E402
from standin_process import closed_files, free_port, start_listener, wait_sole_listener  # noqa: E402,F401

SMTP_SINK = "/usr/sbin/smtp-sink"
SMTP_SOURCE = "/usr/sbin/smtp-source"
HOST = "kestrad.test"

ACCEPT = 'function smtp_hook(ctx) return { action = "accept" } end'


def wait_listening(port, timeout=10, proc=None):
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return
        except OSError:
            if time.monotonic() > deadline or (proc is not None and proc.poll() is not None):
                raise RuntimeError("nothing listens on 127.0.0.1:%d" % port)
            time.sleep(0.02)


def wait_until(what, predicate, timeout, describe=lambda: ""):
    """Polls predicate until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        got = predicate()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %g s. %s" % (what, timeout, describe()))
        time.sleep(0.05)


def first_reply_seconds(address, request):
    """Seconds from connecting to the first bytes of the server's answer."""
    started = time.monotonic()
    with socket.create_connection(address, 60) as s:
        if request:
            s.sendall(request)
        got = s.recv(64)
    if not got:
        raise AssertionError("%r: closed without an answer" % (address,))
    return time.monotonic() - started


def text_string(text):
    """text as a protobuf text-format string literal."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def smtp_source(*args, port, timeout=55):
    """Runs smtp-source against 127.0.0.1:port; raises when it fails."""
    argv = [SMTP_SOURCE] + [str(a) for a in args] + ["127.0.0.1:%d" % port]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise AssertionError("%s: status %d\n%s%s" % (" ".join(argv), r.returncode, r.stdout, r.stderr))
    return r


class Dump:
    """One transaction as smtp-sink dumped it: its envelope and the message."""

    def __init__(self, data):
        head, _, rest = data.partition(b"\nReceived: ")
        self.mail = None
        self.rcpts = []
        self.helo = None
        for line in head.decode("latin-1").splitlines():
            name, _, value = line.partition(": ")
            if name == "X-Mail-Args":
                self.mail = value
            elif name == "X-Rcpt-Args":
                self.rcpts.append(value)
            elif name == "X-Helo-Args":
                self.helo = value
        # smtp-sink's own Received field is three lines; the message follows
        # with LF line ends and one empty line appended.
        lines = rest.split(b"\n", 3)
        self.message = lines[3][:-1] if len(lines) > 3 else b""

    def __repr__(self):
        return "Dump(mail=%r, rcpts=%r, %d bytes)" % (self.mail, self.rcpts, len(self.message))


class Sink:
    """smtp-sink on loopback; with dump set, one file per transaction.
    stop() and start() keep the port, so a test can take the next hop down
    and bring it back."""

    def __init__(self, args=(), dump=True, port=None):
        self.dir = tempfile.mkdtemp(prefix="ks-road-sink-")
        os.chmod(self.dir, 0o777)  # smtp-sink drops to the postfix user
        self.port = port
        self.args = list(args)
        self.dump = dump
        self.proc = None
        self.start()

    def argv(self, port, extra=()):
        argv = [SMTP_SINK, "-u", "postfix"] + self.args + list(extra)
        if self.dump:
            argv += ["-d", self.dir + "/%H%M%S."]
        return argv + ["127.0.0.1:%d" % port, "256"]

    def start(self, extra=()):
        self.proc, self.port = start_listener(lambda port: self.argv(port, extra), self.port, "smtp-sink",
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc = None

    def files(self):
        """The transactions the sink has ended; without dumps, none."""
        return closed_files(self.dir, self.proc.pid if self.proc else None)

    def count(self):
        return len(self.files())

    def dumps(self):
        out = []
        for path in sorted(self.files(), key=os.path.getmtime):
            with open(path, "rb") as f:
                out.append(Dump(f.read()))
        return out

    def wait_count(self, n, timeout=30, describe=lambda: ""):
        """Waits until n transactions have arrived, then a moment longer to
        see that no more follow; returns the dumps."""
        wait_until("%d messages at the sink" % n, lambda: self.count() >= n, timeout,
                   lambda: "%d arrived. %s" % (self.count(), describe()))
        time.sleep(0.3)
        return self.dumps()

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def road_config(port, relay_port, hook=ACCEPT, extra="", log_level="LOG_LEVEL_DEBUG", spool_dir=None,
                retry_interval_ms=1000):
    config = base_config(
        'hostname: "%s"\n'
        'smtp_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
        'smtp_sender_relay { ip { address: "127.0.0.1" port: %d } }\n'
        'smtp_require_tls: NEVER\n'
        '%s'
        'smtp_hook { buffer: %s }\n' % (HOST, port, relay_port, "" if retry_interval_ms is None else
                                        "smtp_retry_interval: %d\n" % retry_interval_ms, text_string(hook))) + extra
    if spool_dir:
        config = config.replace('spool_dir: "@DIR@/spool"', 'spool_dir: %s' % text_string(spool_dir))
    return config.replace("log_level: LOG_LEVEL_DEBUG\n", "log_level: %s\n" % log_level)


class Road:
    """kestrad with the stand-ins, listening on a free port, relaying to
    relay_port. restart() stops the daemon (and with it the stand-ins) and
    starts it again over the same directory: the mail queue stand-in keeps
    its entries there."""

    def __init__(self, relay_port, hook=ACCEPT, extra="", port=None, ready_timeout=20, log_level="LOG_LEVEL_DEBUG",
                 mailq_socket=None, spool_dir=None, kestrad=None, retry_interval_ms=1000):
        """mailq_socket: a mail queue stand-in started by the caller instead of quorad's;
        spool_dir: the daemon's directory of message files instead of one below its own;
        kestrad: an executable to run as the daemon instead of the build's;
        retry_interval_ms: smtp_retry_interval, None to leave it out."""
        self.mailq_socket = mailq_socket
        self.retry_interval_ms = retry_interval_ms
        self.spool_dir = spool_dir
        self.kestrad = kestrad
        self.port = port or free_port()
        self.relay_port = relay_port
        self.log_level = log_level
        self.dir = tempfile.mkdtemp(prefix="ks-road-")
        self.daemon = None
        self.start(hook, extra, ready_timeout)

    def start(self, hook=ACCEPT, extra="", ready_timeout=20):
        self.daemon = KestradRun(road_config(self.port, self.relay_port, hook, extra, self.log_level, self.spool_dir,
                                             self.retry_interval_ms),
                                 args=["--with-standins"] + (["--sibling", "mailq=" + self.mailq_socket]
                                                             if self.mailq_socket else [])
                                 + (["--kestrad", self.kestrad] if self.kestrad else []), workdir=self.dir)
        try:
            self.daemon.wait_for(": Ready for service", timeout=ready_timeout)
            wait_sole_listener(self.port, self.daemon.daemon_pid(), lambda: self.daemon.proc.poll() is not None,
                               what="kestrad")
        except Exception:
            self.daemon.close()
            raise
        self.control = (self.mailq_socket or os.path.join(self.dir, "run", "mailq.sock")) + ".ctl"
        return self

    def stop(self):
        """Ends the daemon with SIGTERM; returns the stand-in's exit status."""
        self.daemon.signal(signal.SIGTERM)
        status = self.daemon.wait_exit(20)
        self.daemon.close()
        return status

    def restart(self, hook=ACCEPT, extra=""):
        self.stop()
        return self.start(hook, extra)

    def log(self):
        return self.daemon.output()

    def rss_kib(self, field="VmRSS"):
        with open("/proc/%d/status" % self.daemon.daemon_pid()) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise KeyError(field)

    def control_command(self, line):
        """One command to the mail queue stand-in's control socket; its answer lines."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(10)
            s.connect(self.control)
            s.sendall(line.encode() + b"\n")
            out = b""
            while not out.endswith(b"ok\n") and b"error:" not in out:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        if not out.endswith(b"ok\n"):
            raise AssertionError("mail queue stand-in: %r: %r" % (line, out))
        return out.decode().splitlines()[:-1]

    def flush(self, status):
        """Tells the daemon that the queue of status changed, as the mail
        queue service does: the queue lists its due entries again at once
        instead of at its next poll."""
        self.control_command("flush " + status)

    def queue(self):
        """The mail queue stand-in's entries: {id: {field: value}}."""
        entries = {}
        for line in self.control_command("list"):
            if line.startswith("entry "):
                words = line.split()
                entries[int(words[1])] = dict(w.split("=", 1) for w in words[2:] if "=" in w)
        return entries

    def wait_queue(self, what, predicate, timeout=20):
        return wait_until(what, lambda: predicate(self.queue()), timeout, lambda: "queue %r" % self.queue())

    def wait_queue_empty(self, timeout=20):
        self.wait_queue("empty mail queue", lambda q: not q, timeout)

    def close(self):
        if self.daemon:
            self.daemon.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
