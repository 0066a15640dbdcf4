"""The resolver against real name servers (nsd authoritative, unbound
recursive over a stub zone) and against dnspython servers that misbehave:
every record type, truncation then TCP, fail-over, spoofed answers, broken
answers; and the daemon's handling of its resolver file."""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dns.message  # noqa: E402
import dns.rcode  # noqa: E402
import dns.rrset  # noqa: E402

from dns_peers import LOOKUP, NET, DnsPeers, Misbehaving, TXT_COUNT, answer, framed  # noqa: E402
from kestrad_run import KestradRun, base_config  # noqa: E402
from native_client import NativeClient  # noqa: E402
from smtp_hook_test import lua_string  # noqa: E402
from smtp_server_test import free_port  # noqa: E402
from standin_process import closed_files, wait_until  # noqa: E402

from google.protobuf import text_format  # noqa: E402
import rules_pb2  # noqa: E402

SILENT = NET + ".0"     # sorts before every other server
ODD = NET + ".9"        # the misbehaving server of each case
OTHER = NET + ".99"     # a spoofer's address
SINK = NET + ".25"      # local.kestrad.test


class RealServersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peers = DnsPeers()

    @classmethod
    def tearDownClass(cls):
        cls.peers.close()

    def test_record_types(self):
        cases = [
            # (type, name, code, items)
            ("a", "host.kestrad.test", "0", ["192.0.2.10", "192.0.2.11"]),
            ("a", "HOST.Kestrad.Test.", "0", ["192.0.2.10", "192.0.2.11"]),
            ("a", "nope.kestrad.test", "3", []),
            ("aaaa", "host.kestrad.test", "0", ["2001:db8::10"]),
            ("aaaa", "onlya.kestrad.test", "0", []),
            ("mx", "mail.kestrad.test", "0",
             ["five.kestrad.test.", "first.kestrad.test.", "second.kestrad.test.", "big.kestrad.test."]),
            ("txt", "spf.kestrad.test", "0", ["v=spf1 -all"]),
            ("txt", "empty.kestrad.test", "0", [""]),
            ("a", "host.kestrad.test..", "1", []),  # an empty label: refused at once
            ("ptr", "10.2.0.192.in-addr.arpa", "0", ["host.kestrad.test."]),
        ]
        for server in (DnsPeers.NSD, DnsPeers.UNBOUND):
            for rtype, name, code, items in cases:
                with self.subTest(server=server, name=name, type=rtype):
                    got = self.peers.lookup(rtype, name, servers=[server])[name]
                    self.assertEqual(got[0], code, "got %s, want %s" % (got, code))
                    if rtype == "a" or (rtype == "mx" and server == DnsPeers.UNBOUND):
                        # unbound shuffles the records of a set: only the
                        # preference order is fixed.
                        self.assertEqual(sorted(got[1]), sorted(items))
                        if rtype == "mx":
                            self.assertEqual((got[1][0], got[1][-1]), (items[0], items[-1]))
                    else:
                        self.assertEqual(got[1], items)

    def test_cname_chains(self):
        # www is a CNAME of host; alias of www: both servers put the chain in
        # one answer, which is followed to the addresses.
        for server in (DnsPeers.NSD, DnsPeers.UNBOUND):
            for name in ("www.kestrad.test", "alias.kestrad.test"):
                with self.subTest(server=server, name=name):
                    code, items, _ = self.peers.lookup("a", name, servers=[server])[name]
                    self.assertEqual((code, sorted(items)), ("0", ["192.0.2.10", "192.0.2.11"]))

    def test_cname_to_a_name_without_the_type(self):
        # Both servers follow toa to onlya, which has an A record only, and
        # give the zone's SOA: NODATA for the other types (RFC 2308 section
        # 2.2). out leaves the zone: nsd gives the bare CNAME, which would
        # need a restart beyond the default limit.
        cases = [
            # (servers, type, name, code, items)
            ("both", "a", "toa.kestrad.test", "0", ["192.0.2.20"]),
            ("both", "aaaa", "toa.kestrad.test", "0", []),
            ("both", "txt", "toa.kestrad.test", "0", []),
            ("both", "mx", "toa.kestrad.test", "0", []),
            ("nsd", "aaaa", "out.kestrad.test", "2", []),
        ]
        for servers, rtype, name, code, items in cases:
            for server in (DnsPeers.NSD, DnsPeers.UNBOUND) if servers == "both" else (DnsPeers.NSD,):
                with self.subTest(server=server, name=name, type=rtype):
                    got = self.peers.lookup(rtype, name, servers=[server])[name]
                    self.assertEqual(got[:2], (code, items))

    def test_truncated_answers_are_asked_again_over_tcp(self):
        for server in (DnsPeers.NSD, DnsPeers.UNBOUND):
            with self.subTest(server=server):
                code, items, _ = self.peers.lookup("txt", "big.kestrad.test", servers=[server])["big.kestrad.test"]
                self.assertEqual(code, "0")
                self.assertEqual(len(items), TXT_COUNT)

    def test_host_addresses(self):
        got = self.peers.lookup("host", "host.kestrad.test", "nope.kestrad.test", servers=[DnsPeers.UNBOUND])
        code, items, _ = got["host.kestrad.test"]
        self.assertEqual(code, "system:0")
        self.assertEqual(sorted(items), ["192.0.2.10", "192.0.2.11", "2001:db8::10"])
        self.assertEqual(got["nope.kestrad.test"][0], "asio.netdb:3")

    def test_silent_server_fails_over_to_the_next(self):
        silent = self.peers.misbehaving(SILENT)
        try:
            got = self.peers.lookup("a", "host.kestrad.test", servers=[DnsPeers.NSD, SILENT],
                                    options="options timeout:1\noptions attempts:1\n")["host.kestrad.test"]
        finally:
            silent.close()
            self.peers.servers.remove(silent)
        self.assertEqual(got[0], "0")
        self.assertEqual(silent.requests, 2, "asked twice (attempts 1) before the next server")
        self.assertGreaterEqual(got[2], 1900)
        self.assertLess(got[2], 4000)


def real_answer(request):
    return answer(request, ("A", "192.0.2.1"))


def spoofer(kind):
    def udp(request, peer):
        fake = dns.message.make_response(request)
        fake.answer = [dns.rrset.from_text(request.question[0].name, 60, "IN", "A", "203.0.113.66")]
        out = []
        if kind == "id":
            fake.id = (request.id + 1) & 0xFFFF
            out.append(fake.to_wire())
        elif kind == "the id alone":
            out.append(struct.pack("!H", request.id))
        elif kind == "compression loop":
            out.append(compression_loop(request, peer)[0])
        elif kind == "another owner":
            # One answer that also speaks for another name: only the asked
            # name's record is taken.
            both = dns.message.make_response(request)
            both.answer = [dns.rrset.from_text("other.kestrad.test.", 60, "IN", "A", "203.0.113.66"),
                           dns.rrset.from_text(request.question[0].name, 60, "IN", "A", "192.0.2.1")]
            return [both.to_wire()]
        elif kind == "question":
            q = dns.message.make_query("other.kestrad.test.", "A")
            q.id = request.id
            wrong = dns.message.make_response(q)
            wrong.answer = [dns.rrset.from_text("other.kestrad.test.", 60, "IN", "A", "203.0.113.66")]
            out.append(wrong.to_wire())
        else:
            address = OTHER if kind == "address" else ODD
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((address, 0))
            out.append((s, fake.to_wire()))
        out.append(real_answer(request))
        return out
    return udp


def trailing(request, peer):
    return [real_answer(request) + b"\x00\x01"]


def compression_loop(request, peer):
    wire = bytearray(answer(request))
    at = len(wire)
    wire[7] = 1  # one answer: an owner name that points at itself
    wire += struct.pack("!HHHIH", 0xC000 | at, 1, 1, 60, 4) + bytes([192, 0, 2, 1])
    return [bytes(wire)]


def servfail(request, peer):
    return [answer(request, rcode=dns.rcode.SERVFAIL)]


def refused(request, peer):
    return [answer(request, rcode=dns.rcode.REFUSED)]


def notimp(request, peer):
    return [answer(request, rcode=dns.rcode.NOTIMP)]


def truncated(request, peer):
    return [answer(request, truncated=True)]


def tcp_unknown_id(request, conn):
    r = dns.message.make_response(request)
    r.id = (request.id + 7) & 0xFFFF
    conn.sendall(framed(r.to_wire()))
    time.sleep(0.2)
    return False


def tcp_close_mid_answer(request, conn):
    conn.sendall(framed(real_answer(request))[:9])
    return False


def tcp_empty_answer(request, conn):
    conn.sendall(b"\x00\x00")
    time.sleep(0.2)
    return False


def tcp_close_after_answer(request, conn):
    conn.sendall(framed(real_answer(request)))
    return False


def close_waits(address):
    """TCP connections to address port 53 that the server has closed while
    this machine's end is still open (CLOSE_WAIT in /proc/net/tcp)."""
    remote = "%08X:0035" % struct.unpack("<I", socket.inet_aton(address))[0]
    with open("/proc/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return sum(1 for row in rows if row[2] == remote and row[3] == "08")


class MisbehavingServersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peers = DnsPeers(unbound=False)

    @classmethod
    def tearDownClass(cls):
        cls.peers.close()

    def run_case(self, udp=None, tcp=None, servers=None):
        server = self.peers.misbehaving(ODD, udp, tcp)
        try:
            return self.peers.lookup("a", "case.kestrad.test", servers=servers or [ODD],
                                     options="options timeout:1\noptions attempts:0\n")["case.kestrad.test"]
        finally:
            server.close()
            self.peers.servers.remove(server)

    def test_spoofed_answers_are_ignored(self):
        for kind in ("id", "port", "address", "question", "the id alone", "compression loop", "another owner"):
            with self.subTest(spoof=kind):
                code, items, ms = self.run_case(udp=spoofer(kind))
                self.assertEqual((code, items), ("0", ["192.0.2.1"]))
                self.assertLess(ms, 900, "the real answer was taken at once")

    def test_broken_answers_fail_within_the_time_limit(self):
        # A malformed datagram is ignored and the query times out; a TCP
        # answer that cannot be used fails the server. Each reaches the caller
        # as Server Failure (2), never as a format error, which SPF would
        # read as the server's word that the domain has no record.
        cases = [
            ("trailing bytes", trailing, None, "2"),
            ("compression loop", compression_loop, None, "2"),
            ("SERVFAIL", servfail, None, "2"),
            ("TCP answer with an unknown id", truncated, tcp_unknown_id, "2"),
            ("TCP answer of length 0", truncated, tcp_empty_answer, "2"),
            ("TCP closed mid-answer", truncated, tcp_close_mid_answer, "2"),
            ("silence", None, None, "2"),
        ]
        for name, udp, tcp, want in cases:
            with self.subTest(case=name):
                code, items, ms = self.run_case(udp=udp, tcp=tcp)
                self.assertEqual((code, items), (want, []))
                self.assertLess(ms, 3000)

    def test_a_server_that_closes_after_every_tcp_answer(self):
        # The second look-up's query meets the connection closed after the
        # first answer and goes out again on a fresh one.
        server = self.peers.misbehaving(ODD, truncated, tcp_close_after_answer)
        try:
            got = self.peers.lookup("a", "one.kestrad.test", "two.kestrad.test", "three.kestrad.test",
                                    servers=[ODD], options="options timeout:2\noptions attempts:0\n")
        finally:
            server.close()
            self.peers.servers.remove(server)
        for name in ("one.kestrad.test", "two.kestrad.test", "three.kestrad.test"):
            self.assertEqual(got[name][:2], ("0", ["192.0.2.1"]), name)

    def test_broken_first_server_moves_to_the_next(self):
        # nsd has the name; the odd server sorts after it, so put nsd second
        # by giving the odd one the lower address.
        for name, udp in (("SERVFAIL", servfail), ("REFUSED", refused), ("NOTIMP", notimp),
                          ("trailing bytes", trailing), ("compression loop", compression_loop)):
            with self.subTest(case=name):
                server = self.peers.misbehaving(SILENT, udp)
                try:
                    got = self.peers.lookup("a", "host.kestrad.test", servers=[SILENT, DnsPeers.NSD])["host.kestrad.test"]
                finally:
                    server.close()
                    self.peers.servers.remove(server)
                self.assertEqual(got[0], "0")
                self.assertEqual(server.requests, 1)


class IdleTcpConnectionTest(unittest.TestCase):
    """unbound closes a TCP connection that stays idle past its
    tcp-idle-timeout; the resolver keeps it and finds out on the next query
    that needs TCP (a TXT set over 512 bytes), which must still succeed."""

    def test_a_connection_unbound_closed_while_idle_is_replaced(self):
        with DnsPeers(unbound_options="    tcp-idle-timeout: 500\n") as peers:
            conf = peers.conf([DnsPeers.UNBOUND], "options timeout:5\noptions attempts:0\n")
            proc = subprocess.Popen([LOOKUP, "--conf", conf, "txt", "-"], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)
            try:
                def ask():
                    proc.stdin.write("big.kestrad.test\n")
                    proc.stdin.flush()
                    return proc.stdout.readline().split(" ")

                first = ask()
                self.assertEqual((first[1], int(first[2])), ("0", TXT_COUNT), first)
                # Wait for unbound's close to reach the kept connection.
                end = time.time() + 60
                while close_waits(DnsPeers.UNBOUND) == 0 and time.time() < end:
                    time.sleep(0.05)
                self.assertGreater(close_waits(DnsPeers.UNBOUND), 0, "unbound never closed the idle connection")
                second = ask()
                self.assertEqual((second[1], int(second[2])), ("0", TXT_COUNT), second)
            finally:
                proc.stdin.close()
                proc.wait(timeout=30)


SEND_HOST = os.path.join(os.environ.get("KS_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build")),
                         "tests", "smtp_send_host")


class SmtpSenderHostTest(unittest.TestCase):
    """The SMTP sender delivers to port 25 of a host name resolved through
    unbound; local.kestrad.test is SINK, where smtp-sink listens."""

    def test_delivery_to_a_named_host(self):
        with DnsPeers() as peers:
            spool = os.path.join(peers.dir, "sink")
            os.mkdir(spool)
            sink = subprocess.Popen(["/usr/sbin/smtp-sink", "-u", "root", "-d", spool + "/%M.", SINK + ":25", "10"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
            try:
                for _ in range(100):
                    try:
                        socket.create_connection((SINK, 25), timeout=0.5).close()
                        break
                    except OSError:
                        time.sleep(0.05)
                conf = peers.conf([DnsPeers.UNBOUND], "options timeout:2\n")
                cases = [
                    ("local.kestrad.test", "delivered"),
                    ("LOCAL.kestrad.test.", "delivered"),
                    ("nope.kestrad.test",
                     "error: Cannot resolve nope.kestrad.test: A non-recoverable error occurred during database lookup"),
                ]
                for host, want in cases:
                    with self.subTest(host=host):
                        out = subprocess.run([SEND_HOST, conf, host], capture_output=True, text=True,
                                             timeout=90).stdout.strip()
                        self.assertEqual(out, want)
                wait_until(lambda: len(closed_files(spool, sink.pid)) >= 2, 10, "two messages at the sink")
                files = closed_files(spool, sink.pid)
                self.assertEqual(len(files), 2, files)
                for path in files:
                    with open(path, "rb") as f:
                        self.assertIn(b"Subject: to a named host", f.read())
            finally:
                sink.terminate()
                sink.wait()


class ExitWithALookupInFlightTest(unittest.TestCase):
    """SIGTERM while a look-up waits on the first of two silent name servers
    (the resolver's defaults: 4 tries 10 s apart per server), for each owner
    of a resolver: the block-list engine of the native check entrance, and
    the daemon's resolver behind an SMTP hook's SPF check. The look-up is
    dropped; moving it on to the second server would hold the exit (and the
    MTA's filter) for its time-outs there."""

    FIRST, SECOND = NET + ".7", NET + ".8"  # in the order they are asked

    def run_case(self, extra, start_lookup):
        first = Misbehaving(self.FIRST)
        second = Misbehaving(self.SECOND)
        work = tempfile.mkdtemp(prefix="ks-e2e-dns-exit-")
        try:
            resolv = os.path.join(work, "resolv.conf")
            with open(resolv, "w") as f:
                f.write("nameserver %s\nnameserver %s\n" % (self.FIRST, self.SECOND))
            with KestradRun(base_config('dns_resolver_conf_path: "%s"\n' % resolv + extra),
                            args=["--with-standins"]) as run:
                run.wait_for(": Ready for service", timeout=30)
                client = start_lookup(run)
                try:
                    wait_until(lambda: first.requests > 0, 30, "the first server asked")
                    started = time.monotonic()
                    run.signal(signal.SIGTERM)
                    self.assertEqual(run.wait_exit(timeout=120), 107, run.output()[-3000:])
                    took = time.monotonic() - started
                finally:
                    client.close()
            self.assertEqual(second.requests, 0, "the look-up moved on to the second server")
            self.assertLess(took, 30, "the exit waited %.1f s" % took)
        finally:
            first.close()
            second.close()
            shutil.rmtree(work, ignore_errors=True)

    def test_block_list_lookup(self):
        rule = ('condition { src_ip_dnsxl_in_list { item { zone: "bl.kestrad.test" mask: 4294967295 '
                'value: 2130706436 } } } action { add_header { name: "X-Listed" value: "yes" } }')

        def start(run):
            client = NativeClient(os.path.join(run.dir, "native.sock"))
            client.send_check(1, b"From: a@example.org\r\nSubject: listed?\r\n\r\nbody\r\n",
                              text_format.Parse("rule { %s }" % rule, rules_pb2.RuleSet()),
                              socket_address=("192.0.2.10", 25))
            return client

        self.run_case('actual_socket: "@DIR@/native.sock"\n', start)

    def test_spf_check_of_an_smtp_hook(self):
        hook = ('local zarnex = require "zarnex"\n'
                'function smtp_hook(ctx)\n'
                '  zarnex.info("spf " .. ctx.spf.from.status)\n'
                '  return { action = "accept" }\n'
                'end\n')
        port = free_port()
        extra = ('smtp_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
                 'smtp_sender_relay { ip { address: "127.0.0.1" port: %d } }\n'
                 'smtp_require_tls: NEVER\n'
                 'smtp_hook { buffer: %s }\n' % (port, free_port(), lua_string(hook)))

        def start(run):
            run.wait_for("SMTP: Listening", timeout=30)
            return subprocess.Popen(["swaks", "--server", "127.0.0.1:%d" % port, "--from", "a@spf.kestrad.test",
                                     "--to", "b@example.org", "--timeout", "120"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        class Swaks:
            def __init__(self, proc):
                self.proc = proc

            def close(self):
                self.proc.kill()
                self.proc.wait()

        self.run_case(extra, lambda run: Swaks(start(run)))


class DaemonResolverFileTest(unittest.TestCase):
    def start(self, files):
        work = tempfile.mkdtemp(prefix="ks-e2e-dns-")
        for name, text in files.items():
            with open(os.path.join(work, name), "w") as f:
                f.write(text)
        return KestradRun(base_config('dns_resolver_conf_path: "@DIR@/resolv.conf"\n'), workdir=work), work

    def test_unusable_resolver_files_fail_the_configuration(self):
        cases = [
            # Found with the other missing paths before any service applies.
            ("missing file", {},
             re.compile(r"Missing on this machine: .*/resolv\.conf \(dns_resolver_conf_path\)")),
            ("no name server", {"resolv.conf": "# nameserver 127.0.0.1\nnameserver [::1]\noptions timeout:1\n"},
             re.compile(r"Cannot load DNS configuration \(dns_resolver_conf_path\): .*/resolv\.conf: "
                        r"No nameservers configured")),
        ]
        for name, files, pattern in cases:
            run, work = self.start(files)
            with self.subTest(name), run:
                self.assertIsNotNone(run.wait_for(pattern, timeout=15), run.output())
                self.assertEqual(run.wait_exit(), 102)
            shutil.rmtree(work, ignore_errors=True)

    def test_the_file_is_read_again_on_every_configuration(self):
        run, work = self.start({"resolv.conf": "nameserver %s\n" % DnsPeers.NSD})
        with run:
            self.assertIsNotNone(run.wait_for(": Ready for service", timeout=15), run.output())
            with open(os.path.join(work, "resolv.conf"), "w") as f:
                f.write("options timeout:1\n")
            mark = len(run.lines)
            run.signal(signal.SIGHUP)
            self.assertIsNotNone(run.wait_for("No nameservers configured", start=mark, timeout=15), run.output())
            self.assertEqual(run.wait_exit(), 102)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
