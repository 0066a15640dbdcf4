"""Round-trip rows for the sibling-daemon, mail-queue, statistics, block-list
and native-check schemas; loaded by roundtrip_test.py."""
from collections import namedtuple

import antispam_client_ipc_pb2 as ase
import cantod_kestrad_ipc_pb2 as cantod
import dnsxl_pb2 as dnsxl
import error_pb2 as err
import event_pb2 as ev
import kestrad_client_ipc_pb2 as native
import lirvex_client_ipc_pb2 as lx
import mail_quarantine_entry_pb2 as mqe
import mail_quarantine_kestrad_ipc_pb2 as mq
import ostrav_client_ipc_pb2 as ov
import protocol_info_pb2 as pinfo
import scan_report_pb2 as scan
import selvad_client_ipc_pb2 as sv
import spam_report_pb2 as spam

# Same shapes as the rows of roundtrip_test.py.
Row = namedtuple("Row", "name build formats", defaults=(("binary", "text", "json"),))
BadRow = namedtuple("BadRow", "name type data form", defaults=("binary",))


def queue_entry():
    m = mqe.Entry(session_id="s-1", message_size=1 << 33, next_access_ts=1700000000, attempts=3,
                  received_ts=1699999999)
    m.smtp_connect.helo = "client.example"
    m.smtp_connect.address = "2001:db8::7"
    m.smtp_connect.port = 40025
    m.smtp_connect.proto = "ESMTPS"
    m.smtp_sender.sender = ""  # the null sender is a present, empty address
    m.smtp_sender.esmtp.extend(["SIZE=123", "BODY=8BITMIME"])
    m.smtp_recipient.add(recipient="a@example.org")
    m.smtp_recipient.add(recipient="b@example.org", esmtp=["NOTIFY=NEVER"])
    u = m.url.add(url="http://example.com/x", legal_url="http://legal.example/")
    u.category.extend([3, 20])
    p = m.mime_part.add(path="1.2", scan_report=b"\x0a\x03abc\xff")
    s = p.tavrix_sample.add(id="sample-1")
    s.analysis.add(params='{"platform":"win10"}', id="a-1")
    s.analysis.add(params="{}", id="a-2")
    return m


def queue_requests():
    put = mq.Kestrad2MailQuarantineMessage(tag=mq.Kestrad2MailQuarantineMessage.PUT_ENTRY_REQUEST, serial=1,
                                           status=mqe.SMTP_FRESH)
    put.entry.CopyFrom(queue_entry())
    update = mq.Kestrad2MailQuarantineMessage(tag=mq.Kestrad2MailQuarantineMessage.UPDATE_ENTRY_REQUEST,
                                              serial=2, entry_id=(1 << 64) - 1)
    update.entry_update.status = mqe.BCC_ACCEPTED
    update.entry_update.attempts = 0
    update.entry_update.smtp_recipient.add(recipient="c@example.org")
    listing = mq.Kestrad2MailQuarantineMessage(tag=mq.Kestrad2MailQuarantineMessage.GET_ENTRY_IDS_REQUEST,
                                               serial=4294967295, status=mqe.SMTP_ACCEPTED, limit=100,
                                               next_access_ts=0)
    subscribe = mq.Kestrad2MailQuarantineMessage(tag=mq.Kestrad2MailQuarantineMessage.SUBSCRIBE_TO_QUEUE_CHANGES)
    return [put, update, listing, subscribe]


def queue_replies():
    ids = mq.MailQuarantine2KestradMessage(tag=mq.MailQuarantine2KestradMessage.GET_ENTRY_IDS_RESPONSE, serial=4)
    ids.queue_key_list.add(entry_id=7, next_access_ts=1700000000)
    ids.queue_key_list.add(entry_id=8, next_access_ts=0)
    flush = mq.MailQuarantine2KestradMessage(tag=mq.MailQuarantine2KestradMessage.QUEUE_CHANGE_NOTIFICATION,
                                             status=mqe.BCC_FRESH)
    store = mq.MailQuarantine2KestradMessage(tag=mq.MailQuarantine2KestradMessage.STORE_STATE_NOTIFICATION,
                                             store_path=b"/var/spool/mq\xff")
    alarm = mq.MailQuarantine2KestradMessage(tag=mq.MailQuarantine2KestradMessage.ALARM, serial=2)
    alarm.error.code = err.EC_PROTOCOL_VIOLATION
    return [ids, flush, store, alarm]


def nested_scan_report():
    r = scan.ScanReport(object=b"message", size=1 << 40, cured=True, heuristic_analysis=False,
                        user_time=0.5, system_time=0.25, se_version="1", fork_pid=1)
    r.archive.type = scan.SE_MAIL
    r.archive.name = "message.eml"
    r.packer.append("upx")
    r.packer_type.extend([1, 2])
    inner = r.item.add(object=b"part", error=scan.SE_UNEXPECTED_ERROR)
    inner.virus.add(type=scan.SE_HACKTOOL, name="Tool")
    inner.item.add(object=b"deeper").virus.add(type=scan.SE_KNOWN_VIRUS, name="EICAR")
    return r


def ostrav_messages():
    hello = ov.ClientMessage(tag=ov.ClientMessage.HELLO, origin=42, origin_pid=1234, flow_control=True)
    request = ov.ClientMessage(tag=ov.ClientMessage.SCAN_REQUEST, job_id=0)
    request.scan_options.cure = True
    request.scan_options.max_size_to_extract = (1 << 64) - 1  # explicitly the default
    request.scan_options.threat_hash.extend([ov.SHA1, ov.SHA256])
    chunk = ov.ClientMessage(tag=ov.ClientMessage.DATA_CHUNK, job_id=4294967295, data=b"")
    report = ov.ServerMessage(tag=ov.ServerMessage.SCAN_RESPONSE, job_id=1)
    report.scan_report.CopyFrom(nested_scan_report())
    window = ov.ServerMessage(tag=ov.ServerMessage.ADJUST_WINDOW, window_change=-32768)
    return [hello, request, chunk, report, window]


def spam_report():
    r = spam.SpamReport(details="GTUBE", version="engine 1")
    r.score.state = spam.SP_SCAM
    r.score.score = -(1 << 40)
    return r


def antispam_messages():
    upload = ase.ClientMessage(tag=ase.ClientMessage.UPLOAD_FILE, serial=3, file_start=0, file_end=1 << 33)
    ask = ase.ClientMessage(tag=ase.ClientMessage.GET_SPAM_REPORT_REQUEST, serial=3)
    ask.protocol_info.CopyFrom(pinfo.ProtocolInfo(helo="h", inet="192.0.2.1", mailfrom="a@b",
                                                  rcptto=["c@d", "e@f"]))
    answer = ase.ServerMessage(tag=ase.ServerMessage.GET_SPAM_REPORT_RESPONSE, serial=3)
    answer.spam_report.CopyFrom(spam_report())
    return [upload, ask, answer]


def lookup_messages():
    url = lx.ClientMessage(tag=lx.ClientMessage.CHECK_URL_REQUEST, serial=1)
    url.decoded_url.path = "/a b"
    url.decoded_url.host = "example.com"
    url.decoded_url.parameters.add(name="q")
    url.decoded_url.parameters.add(name="x", value="")
    url.addresses.ip.add(address="2001:db8::1")
    result = lx.ServerMessage(tag=lx.ServerMessage.CHECK_URL_RESPONSE, serial=1)
    result.url_result.error = err.EC_OK
    result.url_result.categories.extend([17, 1])
    result.url_result.piracy_legal_url = "http://legal.example/"
    check = sv.ClientMessage(tag=sv.ClientMessage.CHECK_REQUEST, serial=2, lookup_type=sv.LOOKUP_LDAP,
                             lookup_tag="t", user="", check="v")
    found = sv.ServerMessage(tag=sv.ServerMessage.LOOKUP_RESPONSE, serial=2, data=[b"a", b"\x00\xff"])
    checked = sv.ServerMessage(tag=sv.ServerMessage.CHECK_RESPONSE, serial=3, result=False)
    return [url, result, check, found, checked]


def mail_event():
    m = ev.MailEvent(interface=ev.MailEvent.SMTP, scan_start=1700000000000, smtp_status=ev.MailEvent.SMTP_TEMPFAIL,
                     repacked=False, sender_ip="192.0.2.9", mail_from="a@example.org",
                     rcpt_to=["b@example.org"], size=2048, incident_text="hook error", error_message="x")
    m.spam_report.CopyFrom(spam_report())
    p = m.mime_part.add(path="1", content_type="multipart/mixed", decoded_part_size=0)
    p.scan_report.object = b"1"
    p.url.add(url="http://example.com/", host="example.com", category=[6])
    p.tavrix_task.add(platform="win10", verdict="", error=True)
    p.tavrix_task.add(platform="linux", verdict="malicious", maliciousness=100)
    return m


def statistics_link():
    out = cantod.Kestrad2CantoDMessage(tag=cantod.Kestrad2CantoDMessage.EVENT_NOTIFICATION)
    out.event.CopyFrom(mail_event())
    return out


def event_envelopes():
    envelope = ev.Event(tag=ev.EVENT_MAIL, event_id=1, timestamp=2, is_incident=True, is_accepted=False)
    envelope.Extensions[ev.mail_event].CopyFrom(
        ev.MailEvent(interface=ev.MailEvent.MILTER, scan_start=1, milter_status=ev.MailEvent.MILTER_REJECT))
    crash = ev.Event(tag=ev.EVENT_UNEXPECTED_APP_TERMINATION, event_id=3, timestamp=4, is_incident=False,
                     is_accepted=True)
    crash.Extensions[ev.unexpected_app_termination].CopyFrom(
        ev.UnexpectedAppTermination(app=42, pid=-1, exit_code=err.EC_BAD_CONFIG, version="1.0.0"))
    return [envelope, crash]


def native_request():
    m = native.ClientMessage(tag=native.ClientMessage.CHECK, serial=9, helostring="h", envelope_from="",
                             envelope_rcpt=["x@y"], data=b"Subject: t\r\n\r\nbody\xff", block_unchecked=True,
                             internal=False, scan_timeout=30000, max_compression_ratio=0)
    m.socket.address = "::1"
    m.socket.port = 25
    r = m.rule_set.rule.add()
    r.condition.add(negative=True).header_match.item.append("^subject: .*viagra")
    r.condition.add().src_ip_dnsxl_in_list.item.add(zone="zen.example", mask=0, value=0)
    c = r.action.change_header
    c.name = "Subject"
    c.value_components.add(literal="[spam] ")
    c.value_components.add().original_value.SetInParent()
    m.rule_set.rule.add().action.set_unwrap_ssl = False
    m.rule_set.variable.add().total_spam_score = 0.75
    m.rule_set.variable.add().src_ip_dnsxl_report.CopyFrom(
        dnsxl.DNSxLReport(zone="z", resource="10.2.0.192", record=[2130706434]))
    return m


def native_answers():
    ready = native.ServerMessage(tag=native.ServerMessage.READY, serial=9)
    ready.mime_scan_report.match.add(spam_score=0.75)
    ready.mime_scan_report.match.add().src_ip.address = "192.0.2.10"
    h = ready.mime_scan_report.header_report.add(name="subject")
    h.match.add().header_regex.item.append("x")
    part = ready.mime_scan_report.nested_report.add(index="2")
    leaf = part.nested_report.add(index="1", name="a.exe", content_type="application/octet-stream")
    leaf.match.add().virus.item.add(type=scan.SE_KNOWN_VIRUS, name="EICAR")
    leaf.match.add().url_category.item.extend([3])
    leaf.match.add().dnsxl.CopyFrom(dnsxl.DNSxLReport(zone="z", resource="r"))
    empty = native.ServerMessage(tag=native.ServerMessage.READY, serial=1)
    empty.mime_scan_report.SetInParent()
    alarm = native.ServerMessage(tag=native.ServerMessage.ALARM, serial=2)
    alarm.error.code = err.EC_PROTOCOL_VIOLATION
    alarm.error.what = "empty check: serial=2"
    return [ready, empty, alarm]


ROWS = [
    Row("mq.Entry full", queue_entry),
    Row("mail queue requests", queue_requests),
    Row("mail queue replies", queue_replies),
    Row("ostrav messages", ostrav_messages),
    Row("anti-spam messages", antispam_messages),
    Row("lirvex and selvad messages", lookup_messages),
    Row("statistics link", statistics_link),
    # The C++ JSON reader does not resolve extensions.
    Row("event envelope extensions", event_envelopes, ("binary", "text")),
    Row("native check request", native_request),
    Row("native check answers", native_answers),
]

BAD_ROWS = [
    # SpamState has no 4: the required state is left unset.
    BadRow("spam state 4", spam.SpamScore, b"\x08\x04\x10\x01"),
    BadRow("spam state 4 (text)", spam.SpamScore, "state: 4 score: 1", "text"),
    BadRow("queue request tag 7", mq.Kestrad2MailQuarantineMessage, b"\x08\x07"),
    BadRow("queue key without time", mq.MailQuarantine2KestradMessage, b"\x08\x05\xf2\x01\x02\x08\x01"),
    BadRow("ostrav tag 6", ov.ServerMessage, b"\x08\x06"),
    BadRow("mail event without scan_start", ev.MailEvent, b"\x10\x04"),
    BadRow("cantod event lacks required", cantod.Kestrad2CantoDMessage, b"\x08\x01\x52\x02\x10\x04"),
    BadRow("url result code outside ErrorCode", lx.UrlResult, b"\x08\xc8\x01"),
    BadRow("native without serial", native.ClientMessage, b"\x08\x01"),
    BadRow("native rule without action", native.ClientMessage, b"\x08\x01\x10\x01\x1a\x02\x0a\x00"),
]
