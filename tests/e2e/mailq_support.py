"""Helpers for tests that drive the mail queue stand-in: start it, talk its protocol, steer its faults."""

import array
import os
import socket
import struct
import subprocess
import tempfile
import time

import mail_quarantine_kestrad_ipc_pb2 as ipc

REQ = ipc.Kestrad2MailQuarantineMessage
RSP = ipc.MailQuarantine2KestradMessage


def build_dir():
    return os.environ.get("KS_BINARY_DIR") or os.path.join(os.environ.get("KS_SOURCE_DIR", "."), "build")


class Standin:
    """One stand-in process over a state directory; restartable over the same directory."""

    def __init__(self, state_dir=None, sync=True, args=()):
        self.tmp = tempfile.TemporaryDirectory(prefix="mailq-")
        self.state_dir = state_dir or os.path.join(self.tmp.name, "state")
        self.socket = os.path.join(self.tmp.name, "mailq.sock")
        self.control_path = self.socket + ".ctl"
        self.sync = sync
        self.args = list(args)
        self.proc = None

    def start(self):
        cmd = [os.path.join(build_dir(), "standins", "mailq"), "--socket", self.socket, "--dir", self.state_dir,
               "--quiet"]
        if not self.sync:
            cmd.append("--no-sync")
        self.proc = subprocess.Popen(cmd + self.args)
        deadline = time.time() + 10
        while not self._answers():
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("mail queue stand-in did not start")
            time.sleep(0.01)
        return self

    def _answers(self):
        # A killed stand-in leaves its socket files behind: wait for a listener, not for a file.
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(self.control_path)
            return True
        except OSError:
            return False

    def stop(self, sig=15):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(10)
        self.proc = None

    def kill(self):
        self.stop(9)

    def close(self):
        self.stop()
        self.tmp.cleanup()

    def control(self, line):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(self.control_path)
            s.sendall(line.encode() + b"\n")
            out = b""
            while not (out.endswith(b"ok\n") or b"error:" in out):
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        text = out.decode()
        if "error:" in text:
            raise RuntimeError(text.strip())
        return text[: -len("ok\n")].splitlines()

    def entries(self):
        """{id: {field: value}} from the stand-in's list."""
        result = {}
        for line in self.control("list"):
            words = line.split()
            fields = dict(w.split("=", 1) for w in words[2:])
            result[int(words[1])] = fields
        return result

    def listed_offline(self):
        out = subprocess.run([os.path.join(build_dir(), "standins", "mailq"), "--dir", self.state_dir, "--list"],
                             check=True, capture_output=True, text=True).stdout
        return out.splitlines()


class Link:
    """A raw protocol client: frames of a 4-byte host-order length, one descriptor per frame."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(path)
        self.serial = 0

    def close(self):
        self.sock.close()

    def send(self, msg, fd=None):
        body = msg.SerializeToString()
        self.sock.sendall(struct.pack("=I", len(body)))
        if fd is None:
            self.sock.sendall(body)
        else:
            socket.send_fds(self.sock, [body], [fd])

    def request(self, tag, fd=None, **fields):
        self.serial += 1
        m = REQ(tag=tag, serial=self.serial)
        for k, v in fields.items():
            if isinstance(v, (int, str, bytes)):
                setattr(m, k, v)
            else:
                getattr(m, k).CopyFrom(v)
        self.send(m, fd)
        return self.serial

    def _recv_exact(self, n, want_fds=False):
        data, fds = b"", []
        while len(data) < n:
            if want_fds:
                chunk, got, _flags, _addr = socket.recv_fds(self.sock, n - len(data), 4)
                fds += got
            else:
                chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError("link closed")
            data += chunk
        return data, fds

    def receive(self):
        """The next message and the descriptor that came with it (or None)."""
        header, _ = self._recv_exact(4)
        (n,) = struct.unpack("=I", header)
        body, fds = self._recv_exact(n, want_fds=True)
        m = RSP()
        m.ParseFromString(body)
        for extra in fds[1:]:
            os.close(extra)
        return m, (fds[0] if fds else None)


def message_file(data):
    """An unlinked file holding data, as the daemon's message buffers are."""
    fd, path = tempfile.mkstemp(prefix="msg-")
    os.unlink(path)
    os.write(fd, data)
    return fd
