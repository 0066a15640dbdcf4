"""What the sibling-daemon stand-ins (ostrav, antispam, lirvex, selvad) share.

A stand-in listens on a UNIX stream socket and serves each link in a thread
of its own with blocking reads, so a descriptor that comes with a frame is
received with it (recvmsg, SCM_RIGHTS). Frames are a 4-byte length in host
byte order, then one serialized message.

Faults, switchable on the command line or, while running, through a JSON
control file (--control FILE, read before every answer; keys as the options):
  delay_ms      wait this long before every answer
  drop_after    close the link after this many answers on it
  garbage       send a frame that does not parse instead of the answer
  wrong_serial  answer under another serial (job id + 1000)
  alarm         answer with the stand-in's error answer instead of the real one
A link that breaks the protocol (a frame that does not parse, a message the
daemon must not send) is closed, as the real daemon would close it.
"""

import argparse
import json
import os
import signal
import socket
import socketserver
import stat
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import quorad_link as ql  # noqa: E402

_HEADER = struct.Struct("=I")
MAX_FRAME = 67108864
GARBAGE = b"\xff\xff\xff\xff"


class LinkClosed(Exception):
    pass


class ProtocolError(Exception):
    pass


def parser(name, description):
    p = argparse.ArgumentParser(prog=name, description=description)
    p.add_argument("--socket", required=True, help="UNIX socket path to listen on")
    p.add_argument("--build", default=os.path.join(REPO, "build"), help="build directory (generated modules)")
    p.add_argument("--control", help="JSON file of faults, read before every answer")
    p.add_argument("--delay-ms", type=int, default=0)
    p.add_argument("--drop-after", type=int, default=0, metavar="N")
    p.add_argument("--garbage", action="store_true")
    p.add_argument("--wrong-serial", action="store_true")
    p.add_argument("--alarm", action="store_true")
    p.add_argument("--quiet", action="store_true", help="no line per link")
    return p


class Faults:
    def __init__(self, args):
        self.args = args

    def current(self):
        f = {"delay_ms": self.args.delay_ms, "drop_after": self.args.drop_after, "garbage": self.args.garbage,
             "wrong_serial": self.args.wrong_serial, "alarm": self.args.alarm}
        if self.args.control:
            try:
                with open(self.args.control, encoding="utf-8") as c:
                    f.update(json.load(c))
            except (OSError, ValueError):
                pass
        return f


class Link:
    """One accepted connection, read frame by frame."""

    def __init__(self, sock, name, faults):
        self.sock = sock
        self.name = name
        self.faults = faults
        self.buffer = bytearray()
        self.fds = []
        self.answers = 0
        self.lock = threading.Lock()

    def _fill(self, want):
        while len(self.buffer) < want:
            data, ancdata, _flags, _addr = self.sock.recvmsg(1 << 20, socket.CMSG_SPACE(4 * 4))
            for level, kind, payload in ancdata:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    n = len(payload) // 4
                    self.fds.extend(struct.unpack("%di" % n, payload[:n * 4]))
            if not data:
                raise LinkClosed()
            self.buffer += data

    def read_frame(self):
        """The next payload, and the descriptors that arrived up to its end."""
        self._fill(4)
        (size,) = _HEADER.unpack_from(self.buffer)
        if size == 0 or size > MAX_FRAME:
            raise ProtocolError("invalid frame size %d" % size)
        self._fill(4 + size)
        payload = bytes(self.buffer[4:4 + size])
        del self.buffer[:4 + size]
        fds, self.fds = self.fds, []
        return payload, fds

    def send_raw(self, payload):
        with self.lock:
            self.sock.sendall(_HEADER.pack(len(payload)) + payload)

    def send(self, message):
        self.send_raw(message.SerializeToString())

    def answer(self, build, alarm=None, serial_field=None):
        """Sends build(serial_offset) as an answer, under the faults in force.

        alarm() builds the error answer; returns False when the link is to close."""
        f = self.faults.current()
        if f.get("delay_ms"):
            time.sleep(f["delay_ms"] / 1000.0)
        if f.get("garbage"):
            self.send_raw(GARBAGE)
        else:
            message = alarm() if (f.get("alarm") and alarm) else build()
            if f.get("wrong_serial") and serial_field:
                setattr(message, serial_field, getattr(message, serial_field) + 1000)
            self.send(message)
        self.answers += 1
        return not (f.get("drop_after") and self.answers >= f["drop_after"])


def say(name, text):
    try:
        print("%s: %s" % (name, text), file=sys.stderr, flush=True)
    except (BrokenPipeError, OSError):
        pass


def parse(message_class, payload):
    m = message_class()
    try:
        m.ParseFromString(payload)
    except Exception as e:
        raise ProtocolError("malformed message (%s)" % e)
    if not m.IsInitialized():
        raise ProtocolError("missing " + ", ".join(m.FindInitializationErrors()))
    return m


def remove_stale(path):
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if not stat.S_ISSOCK(st.st_mode):
        raise SystemExit("%s exists and is no socket" % path)
    os.unlink(path)


def serve(name, args, serve_link, modules):
    """Runs until SIGTERM; serve_link(link) handles one connection."""
    ql.find_python_modules(args.build)
    for m in modules:
        __import__(m)
    faults = Faults(args)

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            link = Link(self.request, name, faults)
            reason = "closed by the daemon"
            if not args.quiet:
                say(name, "link opened")
            try:
                serve_link(link)
                reason = "closed by the stand-in"
            except LinkClosed:
                pass
            except ProtocolError as e:
                reason = "refused: %s" % e
            except (ConnectionError, OSError) as e:
                reason = "broken: %s" % e
            finally:
                for fd in link.fds:
                    os.close(fd)
            if not args.quiet:
                say(name, "link %s" % reason)

    class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
        daemon_threads = True

    remove_stale(args.socket)
    server = Server(args.socket, Handler)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    say(name, "listening at %s" % args.socket)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    server.server_close()
    try:
        if stat.S_ISSOCK(os.lstat(args.socket).st_mode):
            os.unlink(args.socket)
    except OSError:
        pass
    return 0
