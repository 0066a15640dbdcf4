"""A client of the native check protocol, for the tests, the benchmark and
the demo: frames (4-byte length in host byte order, then a protobuf
message), CHECK in pieces, CANCEL, and answers reassembled from their
READY_CHUNK pieces.

    with NativeClient(path) as c:
        answer = c.check(1, message_bytes, rules, envelope_from="a@b.example")
        answer.tag, answer.data, answer.rule_set, answer.report, answer.error
"""

import socket
import struct
import sys

import kestrad_client_ipc_pb2 as ipc

HEADER = struct.Struct("=I")  # host byte order, as the daemon writes it
MAX_MESSAGE_SIZE = 67108864
PIECE = 262144


class Answer:
    """One request's answer: READY (data joined over its pieces) or ALARM."""

    def __init__(self, serial):
        self.serial = serial
        self.tag = None
        self.data = b""
        self.parts = []  # joined once at the end: appending to bytes is quadratic
        self.pieces = 0
        self.rule_set = None
        self.report = None
        self.error = None

    def __repr__(self):
        return "Answer(serial=%d, tag=%s, %d bytes in %d pieces)" % (
            self.serial, self.tag, len(self.data), self.pieces)


class NativeClient:
    def __init__(self, path, timeout=30):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buffer = bytearray()
        self.partial = {}  # serial -> Answer being reassembled

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # Sending.

    def send_frame(self, payload):
        self.sock.sendall(HEADER.pack(len(payload)) + payload)

    def send(self, message):
        self.send_frame(message.SerializeToString())

    def check_message(self, serial, data=None, rules=None, socket_address=None, helo=None,
                      envelope_from=None, envelope_rcpt=None, block_unchecked=None, internal=None,
                      **scan_options):
        m = ipc.ClientMessage(tag=ipc.ClientMessage.CHECK, serial=serial)
        if data is not None:
            m.data = data
        if rules is not None:
            m.rule_set.CopyFrom(rules)
        if socket_address is not None:
            m.socket.address, m.socket.port = socket_address
        if helo is not None:
            m.helostring = helo
        if envelope_from is not None:
            m.envelope_from = envelope_from
        if envelope_rcpt:
            m.envelope_rcpt.extend(envelope_rcpt)
        if block_unchecked is not None:
            m.block_unchecked = block_unchecked
        if internal is not None:
            m.internal = internal
        for name, value in scan_options.items():
            setattr(m, name, value)
        return m

    def send_check(self, serial, data, rules, pieces=1, **fields):
        """The envelope and the first piece in one CHECK, the other pieces in
        CHECKs of their own, the rule set (and the flags) in the last."""
        if pieces <= 1:
            self.send(self.check_message(serial, data, rules, **fields))
            return
        step = max(1, -(-len(data) // pieces))
        chunks = [data[i:i + step] for i in range(0, len(data), step)] or [b""]
        envelope = {k: v for k, v in fields.items()
                    if k in ("socket_address", "helo", "envelope_from", "envelope_rcpt")}
        rest = {k: v for k, v in fields.items() if k not in envelope}
        for i, chunk in enumerate(chunks):
            last = i == len(chunks) - 1
            self.send(self.check_message(serial, chunk, rules if last else None,
                                         **(envelope if i == 0 else {}), **(rest if last else {})))

    def cancel(self, serial):
        self.send(ipc.ClientMessage(tag=ipc.ClientMessage.CANCEL, serial=serial))

    # Receiving.

    def read_frame(self):
        """The next frame's payload; None at the end of the connection."""
        while True:
            if len(self.buffer) >= 4:
                (n,) = HEADER.unpack_from(self.buffer)
                if not 1 <= n <= MAX_MESSAGE_SIZE:
                    raise ValueError("bad frame length %d" % n)
                if len(self.buffer) >= 4 + n:
                    payload = bytes(self.buffer[4:4 + n])
                    del self.buffer[:4 + n]
                    return payload
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                if self.buffer:
                    raise ValueError("connection closed inside a frame")
                return None
            self.buffer += chunk

    def read_message(self):
        payload = self.read_frame()
        if payload is None:
            return None
        m = ipc.ServerMessage()
        m.ParseFromString(payload)
        return m

    def read_answer(self):
        """The next complete answer of any serial; None at the end."""
        while True:
            m = self.read_message()
            if m is None:
                return None
            answer = self.partial.setdefault(m.serial, Answer(m.serial))
            answer.pieces += 1
            if m.HasField("data"):
                answer.parts.append(m.data)
            if m.tag == ipc.ServerMessage.READY_CHUNK:
                continue
            del self.partial[m.serial]
            answer.data = b"".join(answer.parts)
            answer.parts = []
            answer.tag = ipc.ServerMessage.ServerMessageTag.Name(m.tag)
            if m.HasField("rule_set"):
                answer.rule_set = m.rule_set
            if m.HasField("mime_scan_report"):
                answer.report = m.mime_scan_report
            if m.HasField("error"):
                answer.error = m.error
            return answer

    def answer_within(self, seconds):
        """The next answer if one comes within seconds, else None."""
        previous = self.sock.gettimeout()
        self.sock.settimeout(seconds)
        try:
            return self.read_answer()
        except OSError:
            return None
        finally:
            self.sock.settimeout(previous)

    def check(self, serial, data, rules, **fields):
        self.send_check(serial, data, rules, **fields)
        answer = self.read_answer()
        if answer is None:
            raise ConnectionError("connection closed before the answer of %d" % serial)
        return answer


def _main(argv):
    """native_client.py SOCKET MESSAGE_FILE RULE_TEXT_FILE: one check, the
    answer printed (the rule set file is a zx.RuleSet in text format)."""
    from google.protobuf import text_format
    import rules_pb2
    if len(argv) != 4:
        print(_main.__doc__, file=sys.stderr)
        return 2
    rules = text_format.Parse(open(argv[3]).read(), rules_pb2.RuleSet())
    with NativeClient(argv[1]) as c:
        answer = c.check(1, open(argv[2], "rb").read(), rules)
    print(answer)
    if answer.tag == "READY":
        print("changed message: %d bytes" % len(answer.data))
        # The answer carries a rule set only while rules or variables are left.
        if answer.rule_set is not None:
            print("reduced rule set:")
            print(text_format.MessageToString(answer.rule_set), end="")
        else:
            print("reduced rule set: none left (every rule was decided for this message)")
    if answer.report is not None:
        print("MIME scan report:")
        print(text_format.MessageToString(answer.report), end="")
    if answer.error is not None:
        print("error:")
        print(text_format.MessageToString(answer.error), end="")
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv))
