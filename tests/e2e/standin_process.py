"""A stand-in program run for a test: output collected as lines, waited for
with a time limit, stopped with SIGTERM (killed when it does not end).

    with StandinProcess([PYTHON, path, ...]) as p:
        p.wait_for("listening at")
"""

import os
import pwd
import random
import re
import secrets
import signal
import socket
import subprocess
import threading
import time

SOURCE = os.environ.get("KS_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.environ.get("KS_BINARY_DIR", os.path.join(SOURCE, "build"))
PYTHON = "/usr/bin/python3"


# The ports this process drew, each held by a socket bound to it that does
# not listen: see free_port.
_held = {}

# Ports of the README's examples: a test that runs an example as written
# binds them, so no port is drawn among them.
README_PORTS = frozenset({10025, 10026, 10028, 10030, 11333})


def free_port():
    """A loopback TCP port reserved for this process until it ends, drawn
    below the kernel's ephemeral range (a port the kernel hands out can be
    taken at once by any outgoing connection).

    The reservation is a socket bound to the port that does not listen: a
    draw by any other test (a plain bind, here or in another checkout) fails
    on it, so two tests never draw one port, not even while a daemon is
    still starting or a next hop is down. Once it holds the port it carries
    SO_REUSEADDR, so that the servers a test starts there (kestrad, smtp-sink,
    Postfix and Python's servers set SO_REUSEADDR) bind and listen beside it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral = 32768
    for _ in range(1000):
        port = random.randrange(10000, max(ephemeral, 10001))
        if port in _held or port in README_PORTS:
            continue
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            s.close()
            continue
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        _held[port] = s
        return port
    raise RuntimeError("no free loopback port below %d in 1000 draws" % ephemeral)


# The network own_loopback_net claimed, with the socket that claims it.
_net = None


def own_loopback_net():
    """A 127.x.y network of this test process's own, for servers on the fixed
    ports the daemon always uses (53, 443, 25): two suites on one machine then
    never meet there. A socket bound to 127.x.y.254 claims it for the
    process's life; a network another process claimed is passed over."""
    global _net
    if _net is None:
        pid = os.getpid()
        for n in range(15000):
            k = (pid + n) % 15000
            net = "127.%d.%d" % (90 + k % 60, k // 60 + 1)
            s = socket.socket()
            try:
                s.bind((net + ".254", 1))
            except OSError:
                s.close()
                continue
            _net = (net, s)
            break
        else:
            raise RuntimeError("every 127.x.y network for tests is claimed")
    return _net[0]


def unused_user_name(prefix):
    """A name no account has: a crashed run may have left one of a process
    id that is now ours."""
    while True:
        name = "%s-%s" % (prefix, secrets.token_hex(4))
        try:
            pwd.getpwnam(name)
        except KeyError:
            return name


# The local addresses, as /proc/net/tcp and tcp6 write them, of a listener
# that takes connections to 127.0.0.1: that address, or any.
_LOOPBACK_LISTENERS = {"0100007F", "00000000", "0" * 32, "0000000000000000FFFF00000100007F"}


def listening_sockets(port):
    """The inodes of the TCP sockets that listen for connections to
    127.0.0.1:port."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            address, _, at = fields[1].partition(":")
            if fields[3] == "0A" and int(at, 16) == port and address in _LOOPBACK_LISTENERS:
                inodes.add(fields[9])
    return inodes


def socket_inodes(pid):
    """The inodes of the sockets process pid holds."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    try:
        fds = os.listdir(fd_dir)
    except OSError:
        return inodes
    for fd in fds:
        try:
            link = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue  # closed meanwhile
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    return inodes


def listener_owners(port):
    """Who listens for connections to 127.0.0.1:port, as "name (pid N)"
    texts: for a report."""
    listeners = listening_sockets(port)
    owners = []
    for entry in os.listdir("/proc") if listeners else ():
        if entry.isdigit() and socket_inodes(int(entry)) & listeners:
            try:
                with open("/proc/%s/comm" % entry) as f:
                    owners.append("%s (pid %s)" % (f.read().strip(), entry))
            except OSError:
                pass  # ended meanwhile
    return owners


class PortTaken(RuntimeError):
    """A server could not have its port to itself."""


def wait_sole_listener(port, pid, ended=lambda: False, timeout=30, what="the server"):
    """Waits until process pid listens on loopback port; raises PortTaken
    when another socket listens there too, or when the process ended (ended()
    is true) without listening. smtp-sink binds with SO_REUSEPORT: a second
    smtp-sink on its port binds as well, and the kernel then deals the
    connections out between the two without a word."""
    deadline = time.monotonic() + timeout
    while True:
        listeners = listening_sockets(port)
        ours = listeners & socket_inodes(pid)
        if ours:
            if listeners - ours:
                raise PortTaken("%s (pid %d) shares port %d with another listener" % (what, pid, port))
            return
        if ended():
            raise PortTaken("%s (pid %d) ended without listening on port %d%s"
                            % (what, pid, port, "; another process listens there" if listeners else ""))
        if time.monotonic() > deadline:
            raise RuntimeError("%s (pid %d) does not listen on port %d after %g s" % (what, pid, port, timeout))
        time.sleep(0.02)


def start_listener(argv_at, port=None, what="the server", timeout=30, **popen):
    """Starts argv_at(port), a server that binds that loopback TCP port, and
    waits until it listens there alone; returns (its Popen, the port). With
    no port given, one is drawn, and drawn again while the server cannot have
    it alone (a process that drew no port took it)."""
    for attempt in range(5):
        chosen = port or free_port()
        proc = subprocess.Popen(argv_at(chosen), **popen)
        try:
            wait_sole_listener(chosen, proc.pid, lambda: proc.poll() is not None, timeout, what)
            return proc, chosen
        except BaseException as e:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            if port is not None or not isinstance(e, PortTaken) or attempt == 4:
                raise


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


def pipe_writers(stream):
    """The processes other than this one that hold the pipe stream reads
    from: the process a test started and whatever inherited its output,
    in a session of its own or not."""
    pipe = "pipe:[%d]" % os.fstat(stream.fileno()).st_ino
    writers = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        fd_dir = "/proc/%s/fd" % entry
        try:
            if any(os.readlink(os.path.join(fd_dir, fd)) == pipe for fd in os.listdir(fd_dir)):
                writers.append(int(entry))
        except OSError:
            continue  # ended meanwhile
    return writers


def kill_pipe_writers(stream, reader, timeout=30):
    """Kills every process that writes to stream until reader, the thread
    reading it, has seen its end; returns what was killed ("name (pid N)")."""
    killed = {}
    deadline = time.monotonic() + timeout
    while reader.is_alive() and time.monotonic() < deadline:
        for pid in pipe_writers(stream):
            try:
                if pid not in killed:
                    with open("/proc/%d/comm" % pid) as f:
                        killed[pid] = "%s (pid %d)" % (f.read().strip(), pid)
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass  # ended meanwhile
        reader.join(0.5)
    return list(killed.values())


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
        # What it started in a session of its own (a daemon) may still write.
        self.reader.join(60)
        killed = kill_pipe_writers(self.proc.stdout, self.reader) if self.reader.is_alive() else None
        if not self.reader.is_alive():
            self.proc.stdout.close()  # with the reader still blocked in it, this would wait for it
        if killed is not None:
            raise AssertionError("processes started by %s still ran 60 s after it ended; killed %s"
                                 % (self.proc.args[:2], ", ".join(killed) or "nothing"))
