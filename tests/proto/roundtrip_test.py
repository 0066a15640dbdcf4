"""Round trip of schema messages between the Python and the C++ codecs.

Each row builds a message in Python; proto_echo (C++) parses it in binary,
text and JSON form and writes it back; both sides must agree on the bytes and
on the parsed message. Bad rows are inputs that both codecs must refuse
(missing required fields, values outside a closed enum).

More rows come from every roundtrip_rows_*.py beside this file: each defines
ROWS, a list of (name, build[, formats]) where build returns a message or a
list of messages and formats is a tuple of "binary", "text", "json"; and may
define BAD_ROWS, a list of (name, message class, data[, "binary" | "text"]).

Usage: roundtrip_test.py <path of proto_echo>
"""
import glob
import importlib.util
import os
import subprocess
import sys
from collections import namedtuple

# The pure-Python codec, so that two independent implementations are compared
# (the C++-backed Python module would share the C++ parser).
os.environ["PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION"] = "python"

from google.protobuf import json_format, text_format  # noqa: E402
from google.protobuf.internal import api_implementation  # noqa: E402

import application_pb2 as app  # noqa: E402
import incident_pb2 as inc  # noqa: E402
import kestrad_appinfo_pb2 as appinfo  # noqa: E402
import kestrad_appstat_pb2 as appstat  # noqa: E402
import kestrad_config_pb2 as cfg  # noqa: E402
import list_pb2 as lst  # noqa: E402
import local_user_pb2 as user  # noqa: E402
import lua_chunk_pb2 as lua  # noqa: E402
import password_pb2 as pw  # noqa: E402
import quorad_kestrad_ipc_pb2 as ipc  # noqa: E402
import rules_pb2 as rules  # noqa: E402
import scan_report_pb2 as scan  # noqa: E402
import size_limit_pb2 as size  # noqa: E402
import socket_pb2 as sock  # noqa: E402
import error_pb2 as err  # noqa: E402
import log_pb2 as log  # noqa: E402

# name, build: () -> message or list of messages, formats: codecs to check.
# JSON is left out where a row holds what the JSON mapping cannot carry
# (extensions, unknown fields).
ALL = ("binary", "text", "json")
NO_JSON = ("binary", "text")
Row = namedtuple("Row", "name build formats", defaults=(ALL,))
# name, type: message class, data: bytes or str, form: "binary" or "text"
BadRow = namedtuple("BadRow", "name type data form", defaults=("binary",))


def any_socket_local():
    return sock.AnySocket(local="/var/run/kestrad/smtp.sock")


def any_socket_ip():
    return sock.AnySocket(ip=sock.IPSocket(address="::1", port=2525))


def optional_socket():
    return [sock.OptionalIPSocket(), sock.OptionalIPSocket(socket=sock.IPSocket(address="10.0.0.1", port=0))]


def ip_list():
    m = lst.IPList()
    m.net_list.network.add(address="10.0.0.0", mask=8)
    m.net_list.network.add(address="fd00::", mask=8)
    m.addr_list.ip.add(address="192.0.2.1")
    return m


def empty_ip_list():
    # Both required members present but empty.
    m = lst.IPList()
    m.net_list.SetInParent()
    m.addr_list.SetInParent()
    return m


def value_lists():
    m = rules.RuleCondition()
    m.url_category_in_list.item.extend([1, 17, 20])
    return m


def rule_set():
    m = rules.RuleSet()
    r = m.rule.add()
    c = r.condition.add(negative=True)
    c.protocol_in_list.item.extend([1, 4])
    c = r.condition.add()
    c.src_ip_in_list.CopyFrom(ip_list())
    r.action.reject.description = 'say "no"'
    r = m.rule.add()
    c = r.condition.add()
    c.src_ip_dnsxl_in_list.item.add(zone="bl.example", mask=0xFFFFFFFF, value=0x7F000002)
    c = r.condition.add()
    c.threat_category_in_list.item.extend([1, 8])
    c.list_file = "/etc/kestrad/threats"
    getattr(r.action, "pass").SetInParent()  # "pass" is a Python keyword
    return m


def pair_lists():
    m = lst.StringPairList()
    m.item.add(first="/usr/bin/x", second="")
    m.item.add(first='a"b', second="\u00e9\u4e2d")
    return m


def size_limits():
    a = size.SizeLimit()
    getattr(a, "none").SetInParent()
    b = size.SizeLimit(bytes=1 << 40)
    return [a, b]


def local_users():
    return [user.LocalUser(name="kestrad"), user.LocalUser(uid=-1), user.LocalUser(name="x", uid=1 << 40)]


def lua_chunks():
    return [lua.LuaChunk(buffer=b"return {}\x00\xff"), lua.LuaChunk(file="/etc/kestrad/smtp.lua")]


def passwords():
    return [
        pw.Password(type=pw.Password.HMAC, secret_key="k\x01"),
        pw.Password(type=pw.Password.PLAIN, password="p"),
        pw.SmtpPassword(type=pw.SmtpPassword.NONE),
    ]


def root_app_info():
    m = app.AppInfo(app=app.APP_ROOT, pid=1, config_revision=7, suspended=False)
    m.Extensions[app.root_info].installed_app.add(app=app.APP_CANTOD)
    m.Extensions[app.root_info].installed_app.add(app=app.APP_KESTRAD)
    return m


def other_app_info():
    # A row the daemon never produces, the one without a display text.
    return app.AppInfo(app=app.APP_TEST, pid=4242, exit_code=err.EC_APP_CRASHED, exit_time=1 << 33)


def exe_info():
    return app.AppExeInfo(version="1.0.0", install_time=1700000000, modification_time=1700000001,
                          exe_size=123456, exe_md5=bytes(range(16)), exe_owner=b"root")


def kestrad_app_info():
    m = appinfo.KestradAppInfo(scan_state=0, zxs_state=0, antispam_state=err.EC_LINK_DISCONNECTED,
                               dnsxl_state=0, milter_state=0, spamd_state=err.EC_NAME_ALREADY_IN_USE,
                               rspamd_state=0, smtp_state=err.EC_PERMISSION_DENIED)
    return m


def app_info_extension():
    m = app.AppInfo(app=app.APP_KESTRAD, pid=99)
    m.Extensions[appinfo.kestrad_info].CopyFrom(kestrad_app_info())
    return m


def kestrad_app_stat():
    m = appstat.KestradAppStat(clients=3)
    for fe in ("native", "milter", "spamd", "rspamd", "smtp"):
        getattr(m, fe).base = 0
    m.smtp.SetInParent()
    setattr(m.smtp, "in", 5)
    m.smtp.out.passed = 2
    m.smtp.out.rejected.url = 1
    m.smtp.out.repacked.other = 1
    m.smtp.out.errors = 1
    return m


def app_stat_extension():
    m = app.AppStat(app=app.APP_KESTRAD, pid=99)
    m.Extensions[appstat.kestrad_stat].CopyFrom(kestrad_app_stat())
    return m


def mail_incident_viruses():
    m = inc.NetIncident(origin=app.APP_KESTRAD, origin_pid=321)
    mi = m.mail_incident
    mi.socket.address = "192.0.2.7"
    mi.socket.port = 25
    mi.mail_from = "a@example.org"
    mi.rcpt_to.extend(["b@example.org", "c@example.org"])
    r = mi.viruses.scan_report.add(object=b"part 1.2")
    r.virus.add(type=scan.SE_KNOWN_VIRUS, name="EICAR-Test-File")
    r.item.add(object=b"inner", error=scan.SE_PASSWORD_PROTECTED)
    mi.message_id = "<id@example.org>"
    mi.action = inc.MailIncident.REPACKED
    return m


def mail_incidents_other_reasons():
    a = inc.NetIncident(origin=app.APP_KESTRAD, origin_pid=1)
    a.mail_incident.url_categories.url_category.extend([3, 20])
    b = inc.NetIncident(origin=app.APP_KESTRAD, origin_pid=1)
    b.mail_incident.spam.SetInParent()
    b.mail_incident.action = inc.MailIncident.DELETED
    c = inc.NetIncident(origin=app.APP_KESTRAD, origin_pid=1)
    c.mail_incident.other.SetInParent()
    return [a, b, c]


def foreign_incidents():
    # Cases of other components: carried whole.
    a = inc.NetIncident(origin=app.APP_WEB_GATEWAY, origin_pid=2, origin_label="gw")
    a.connection.divert = inc.Connection.FORWARD
    a.connection.src_endpoint.address = "10.1.1.1"
    a.connection.src_endpoint.port = 40000
    a.connection.protocol = 4
    a.connection.sni_host = "example.com"
    a.http_block.url = "http://example.com/"
    a.http_block.direction = inc.HttpBlock.RESPONSE
    a.http_block.bytes_passed_over = 1 << 35
    a.http_block.category = 1
    b = inc.NetIncident(origin=app.APP_NET_FILTER, origin_pid=3)
    b.connection_block.SetInParent()
    return [a, b]


def full_config():
    m = cfg.KestradConfig(log_level=log.LOG_LEVEL_NOTICE, spool_dir="/var/spool/kestrad", hostname="mx.example",
                          scan_timeout=30000, heuristic_analysis=True, spf_check_timeout=20000, spf_void_limit=2,
                          smtp_require_tls=cfg.KestradConfig.IF_SUPPORTED,
                          smtp_timeout_action=cfg.KestradConfig.DISCARD, bcc_timeout=60000,
                          tavrix_sample_run_time=1 << 40, actual_socket="/var/run/kestrad/native.sock",
                          use_tavrix=True, tavrix_api_key="secret")
    m.log.type = log.Log.FILE
    m.log.path = "/var/log/kestrad.log"
    m.actual_log.type = log.Log.SYSLOG
    m.actual_log.facility = log.Log.MAIL
    m.report_languages.item.extend(["en", "de"])
    m.repack_password.type = pw.Password.HMAC
    m.repack_password.secret_key = "k"
    m.run_as_user.name = "kestrad"
    getattr(m.max_size_to_extract, "none").SetInParent()
    m.smtp_socket.socket.add(local="/run/kestrad/smtp")
    m.smtp_socket.socket.add(ip=sock.IPSocket(address="127.0.0.1", port=10025))
    m.smtp_sender_relay.ip.address = "127.0.0.1"
    m.smtp_sender_relay.ip.port = 10026
    m.smtp_hook.buffer = b"function smtp_hook(ctx) return {} end"
    m.milter_hook.file = "/etc/kestrad/milter.lua"
    m.bcc_reporter_password.type = pw.SmtpPassword.PLAIN
    m.bcc_reporter_password.password = "p"
    m.rspamd_rule_set8.CopyFrom(rule_set())
    m.tavrix_platforms.item.append("win10")
    return m


def config_extension():
    m = app.AppConfig(app=app.APP_KESTRAD)
    m.Extensions[cfg.kestrad_config].hostname = "mx.example"
    return m


def config_with_unknown_field():
    # Field numbers the schema does not list travel with the message.
    m = cfg.KestradConfig()
    m.ParseFromString(cfg.KestradConfig(hostname="h").SerializeToString() + b"\xc0\xb8\x02\x07")
    return m


def outgoing_messages():
    out = [ipc.Kestrad2QuoradMessage(tag=ipc.Kestrad2QuoradMessage.GET_CONFIG_REQUEST),
           ipc.Kestrad2QuoradMessage(tag=ipc.Kestrad2QuoradMessage.GET_MAIL_QUARANTINE_KESTRAD_REQUEST)]
    m = ipc.Kestrad2QuoradMessage(tag=ipc.Kestrad2QuoradMessage.MY_INFO_NOTIFICATION, config_revision=12)
    m.info.CopyFrom(kestrad_app_info())
    out.append(m)
    m = ipc.Kestrad2QuoradMessage(tag=ipc.Kestrad2QuoradMessage.MY_STAT_NOTIFICATION)
    m.stat.CopyFrom(kestrad_app_stat())
    out.append(m)
    m = ipc.Kestrad2QuoradMessage(tag=ipc.Kestrad2QuoradMessage.MY_INCIDENTS_NOTIFICATION)
    m.incident.add().CopyFrom(mail_incident_viruses())
    out.append(m)
    return out


def incoming_messages():
    m = ipc.Quorad2KestradMessage(tag=ipc.Quorad2KestradMessage.GET_CONFIG_RESPONSE, config_revision=5)
    m.config.CopyFrom(full_config())
    m.control.app = app.APP_KESTRAD
    m.control.suspended = False
    a = ipc.Quorad2KestradMessage(tag=ipc.Quorad2KestradMessage.GET_LIRVEX_RESPONSE)
    a.error.code = err.EC_NOT_INSTALLED
    a.error.what = "lirvex is not installed"
    b = ipc.Quorad2KestradMessage(tag=ipc.Quorad2KestradMessage.GET_OSTRAV_RESPONSE, socket_path="/run/ostrav.sock")
    return [m, a, b]


def appinfo_notification():
    m = ipc.Quorad2KestradMessage(tag=ipc.Quorad2KestradMessage.APPINFO_NOTIFICATION)
    m.appinfo.add().CopyFrom(other_app_info())
    m.appinfo.add().CopyFrom(root_app_info())
    return m


ROWS = [
    Row("AnySocket local", any_socket_local),
    Row("AnySocket ip", any_socket_ip),
    Row("OptionalIPSocket absent and present", optional_socket),
    Row("IPSocketAnyPort", lambda: sock.IPSocketAnyPort(address="0.0.0.0", port=65535)),
    Row("IPList", ip_list),
    Row("IPList empty members", empty_ip_list),
    Row("UrlCategory list with 20", value_lists),
    Row("StringPairList quotes and UTF-8", pair_lists),
    Row("SizeLimit none and bytes", size_limits),
    Row("LocalUser", local_users),
    Row("LuaChunk bytes and file", lua_chunks),
    Row("Password and SmtpPassword", passwords),
    Row("RuleSet with lists", rule_set),
    Row("AppInfo root_info", root_app_info, NO_JSON),
    Row("AppInfo row without display text", other_app_info),
    Row("AppExeInfo", exe_info),
    Row("ComponentControl", lambda: app.ComponentControl(app=app.APP_KESTRAD, suspended=True)),
    Row("KestradAppInfo", kestrad_app_info),
    Row("AppInfo kestrad_info", app_info_extension, NO_JSON),
    Row("KestradAppStat", kestrad_app_stat),
    Row("AppStat kestrad_stat", app_stat_extension, NO_JSON),
    Row("NetIncident viruses", mail_incident_viruses),
    Row("NetIncident other reasons", mail_incidents_other_reasons),
    Row("NetIncident foreign cases", foreign_incidents),
    Row("KestradConfig", full_config),
    Row("AppConfig kestrad_config", config_extension, NO_JSON),
    Row("KestradConfig unknown field", config_with_unknown_field, ("binary",)),
    Row("Kestrad2QuoradMessage", outgoing_messages),
    Row("Quorad2KestradMessage", incoming_messages),
    Row("Quorad2KestradMessage appinfo", appinfo_notification, NO_JSON),
]

BAD_ROWS = [
    # tag 4 is no Quorad2KestradMessage tag: the closed enum leaves the
    # required tag unset.
    BadRow("quorad tag outside enum", ipc.Quorad2KestradMessage, b"\x08\x04"),
    BadRow("quorad tag outside enum (text)", ipc.Quorad2KestradMessage, "tag: 4", "text"),
    BadRow("quorad without tag", ipc.Quorad2KestradMessage, b"\x10\x05"),
    BadRow("daemon tag 7 unused", ipc.Kestrad2QuoradMessage, b"\x08\x07"),
    BadRow("appinfo record lacks required", ipc.Quorad2KestradMessage,
           ipc.Quorad2KestradMessage(tag=20).SerializeToString() + b"\x2a\x03\xc0\x3e\x2a"),
    BadRow("KestradAppInfo lacks required", appinfo.KestradAppInfo, b"\x08\x00"),
    BadRow("KestradAppInfo state outside ErrorCode", appinfo.KestradAppInfo,
           b"\x08\x00\x10\x00\x18\xc8\x01\x20\x00\x28\x00\x30\x00\x38\x00"),
    BadRow("NetIncident without pid", inc.NetIncident, b"\x08\x2a"),
    BadRow("SmtpPassword HMAC", pw.SmtpPassword, b"\x08\x03"),
    BadRow("Password without type", pw.Password, b"\x12\x01x"),
    BadRow("IPList without addr_list", lst.IPList, b"\x0a\x00"),
    BadRow("IPNetwork without mask (text)", lst.IPNetworkList, 'network { address: "10.0.0.0" }', "text"),
    BadRow("AnySocket ip without port", sock.AnySocket, b"\x12\x03\x0a\x01x"),
    BadRow("ComponentControl without suspended", app.ComponentControl, b"\x08\x2a"),
]


def load_more_rows():
    here = os.path.dirname(os.path.abspath(__file__))
    rows, bad = [], []
    for path in sorted(glob.glob(os.path.join(here, "roundtrip_rows_*.py"))):
        name = os.path.splitext(os.path.basename(path))[0]
        spec = importlib.util.spec_from_file_location(name, path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        # Plain tuples are accepted, so a rows file needs nothing from here.
        rows += [r if isinstance(r, Row) else Row(*r) for r in getattr(mod, "ROWS", [])]
        bad += [r if isinstance(r, BadRow) else BadRow(*r) for r in getattr(mod, "BAD_ROWS", [])]
    return rows, bad


def echo(tool, type_name, fmt_in, fmt_out, data):
    if isinstance(data, str):
        data = data.encode()
    p = subprocess.run([tool, type_name, fmt_in, fmt_out], input=data, capture_output=True, timeout=30)
    return p.returncode, p.stdout, p.stderr.decode(errors="replace")


def python_parse(cls, form, data):
    m = cls()
    if form == "binary":
        m.ParseFromString(data)
    elif form == "text":
        text_format.Parse(data.decode() if isinstance(data, bytes) else data, m)
    else:
        json_format.Parse(data.decode() if isinstance(data, bytes) else data, m)
    return m


def check_row(tool, row, msg):
    """Returns a list of failure texts for one message of a row."""
    failures = []
    cls = type(msg)
    name = msg.DESCRIPTOR.full_name
    want_bytes = msg.SerializeToString()
    python_forms = {
        "binary": want_bytes,
        "text": text_format.MessageToString(msg).encode(),
        "json": json_format.MessageToJson(msg).encode() if "json" in row.formats else None,
    }
    for form in row.formats:
        # Python's form parsed by C++ gives the same bytes.
        rc, out, errtext = echo(tool, name, form, "binary", python_forms[form])
        if rc != 0:
            failures.append(f"{row.name}: C++ refused Python {form} of {name}: {errtext.strip()}")
            continue
        if out != want_bytes:
            failures.append(f"{row.name}: {form} -> binary: got {out.hex()}, want {want_bytes.hex()}")
        # C++'s form parsed by Python gives the same message.
        rc, out, errtext = echo(tool, name, "binary", form, want_bytes)
        if rc != 0:
            failures.append(f"{row.name}: C++ could not write {form} of {name}: {errtext.strip()}")
            continue
        try:
            back = python_parse(cls, form, out)
        except Exception as e:  # any codec error is a disagreement to report
            failures.append(f"{row.name}: Python refused C++ {form} of {name}: {e}")
            continue
        if back.SerializeToString() != want_bytes:
            failures.append(f"{row.name}: C++ {form} read by Python: got {back}, want {msg}")
    return failures


def check_bad_row(tool, row):
    failures = []
    name = row.type.DESCRIPTOR.full_name
    rc, _, errtext = echo(tool, name, row.form, "binary", row.data)
    if rc != 2:
        failures.append(f"{row.name}: C++ exit status {rc}, want 2 (refused)")
    # Python's parsers do not check required fields themselves; a Python peer
    # must ask IsInitialized(), as done here.
    try:
        msg = python_parse(row.type, row.form, row.data)
        if msg.IsInitialized():
            failures.append(f"{row.name}: Python accepted what must be refused: {msg}")
    except Exception:
        pass
    return failures


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 1
    tool = sys.argv[1]
    assert api_implementation.Type() == "python", api_implementation.Type()
    more_rows, more_bad = load_more_rows()
    failures = []
    count = 0
    for row in ROWS + more_rows:
        built = row.build()
        for msg in built if isinstance(built, list) else [built]:
            failures += check_row(tool, row, msg)
            count += 1
    for row in BAD_ROWS + more_bad:
        failures += check_bad_row(tool, row)
        count += 1
    # The tool itself must refuse what it does not know.
    rc, _, _ = echo(tool, "zx.NoSuchMessage", "binary", "binary", b"")
    if rc != 1:
        failures.append(f"unknown type: exit status {rc}, want 1")
    for f in failures:
        print("FAIL", f)
    print(f"{count} messages checked, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
