"""Control-link helpers of the quorad stand-in: framing, message names and the
one-line forms in which the stand-in prints what the daemon reports.

Frames are a 4-byte length in host byte order followed by one serialised
message; the daemon accepts lengths from 1 to 64 MiB.
"""

import os
import struct
import sys

MAX_FRAME = 64 * 1024 * 1024
_HEADER = struct.Struct("=I")


def find_python_modules(build_dir):
    """Puts the generated protobuf modules of build_dir on the import path."""
    path = os.path.join(build_dir, "python")
    if os.path.isdir(path) and path not in sys.path:
        sys.path.insert(0, path)


def frame(payload):
    return _HEADER.pack(len(payload)) + payload


def raw_frame(length, payload=b""):
    """A frame whose header says length whatever the payload (fault injection)."""
    return _HEADER.pack(length) + payload


async def read_frame(reader):
    """Reads one frame; returns None at a clean end of stream."""
    try:
        header = await reader.readexactly(_HEADER.size)
    except EOFError:
        return None
    except Exception as e:  # asyncio.IncompleteReadError is an EOFError subclass
        if getattr(e, "partial", None) == b"":
            return None
        raise
    (length,) = _HEADER.unpack(header)
    if length == 0 or length > MAX_FRAME:
        raise ValueError("invalid frame length %d" % length)
    return await reader.readexactly(length)


def error_name(code):
    """'EC_APP_TERMINATED: Process terminated by signal' for an error number."""
    import error_pb2
    import annotation_pb2
    try:
        value = error_pb2.ErrorCode.DESCRIPTOR.values_by_number[code]
    except KeyError:
        return "not an error code"
    lex = value.GetOptions().Extensions[annotation_pb2.lex]
    return "%s: %s" % (value.name, lex or value.name)


# The sibling daemons whose socket paths the daemon asks for, by the short
# names used on the stand-in's command line, with their request and answer tags.
SIBLINGS = [
    # name      request tag                              answer tag
    ("ostrav",   "GET_OSTRAV_REQUEST",                   "GET_OSTRAV_RESPONSE"),
    ("selvad",   "GET_SELVAD_REQUEST",                   "GET_SELVAD_RESPONSE"),
    ("antispam", "GET_ANTISPAM_REQUEST",                 "GET_ANTISPAM_RESPONSE"),
    ("cantod",   "GET_CANTOD_KESTRAD_REQUEST",           "GET_CANTOD_KESTRAD_RESPONSE"),
    ("lirvex",   "GET_LIRVEX_REQUEST",                   "GET_LIRVEX_RESPONSE"),
    ("mailq",    "GET_MAIL_QUARANTINE_KESTRAD_REQUEST",  "GET_MAIL_QUARANTINE_KESTRAD_RESPONSE"),
]
SIBLING_NAMES = [s[0] for s in SIBLINGS]


def _counters(msg, prefix=""):
    """Flattens the set counters of a statistics record into name=value pairs."""
    out = []
    for field, value in msg.ListFields():
        name = prefix + field.name
        if field.message_type is not None:
            out.extend(_counters(value, name + "."))
        else:
            out.append("%s=%s" % (name, value))
    return out


def format_stat(stat):
    """One line per statistics report: the counters that are set, by front end."""
    parts = []
    for fe in ("native", "milter", "spamd", "rspamd", "smtp"):
        if stat.HasField(fe):
            counters = _counters(getattr(stat, fe))
            parts.append("%s[%s]" % (fe, " ".join(counters)))
    parts.append("clients=%d" % stat.clients)
    return " ".join(parts)


def format_info(info, revision):
    import error_pb2
    fields = []
    for field in info.DESCRIPTOR.fields:
        if info.HasField(field.name):
            code = getattr(info, field.name)
            fields.append("%s=%s" % (field.name, error_pb2.ErrorCode.Name(code)
                                     if code in error_pb2.ErrorCode.values() else code))
    return "revision=%s %s" % (revision, " ".join(fields))


def format_incident(incident):
    from google.protobuf import text_format
    return text_format.MessageToString(incident, as_one_line=True)
