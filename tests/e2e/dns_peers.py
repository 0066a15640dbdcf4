"""Name servers for the DNS end-to-end tests, each on its own loopback
address and port 53 (in a 127.x.y network of the test process's own): nsd
serving the test zones, unbound resolving them through a stub zone, and
small dnspython servers that misbehave on purpose.

    with DnsPeers() as peers:
        peers.lookup("a", "host.kestrad.test", servers=[peers.NSD])
"""

import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

import dns.flags
import dns.message
import dns.rcode
import dns.rrset

from standin_process import own_loopback_net

SOURCE = os.environ.get("KS_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.environ.get("KS_BINARY_DIR", os.path.join(SOURCE, "build"))
LOOKUP = os.path.join(BUILD, "tests", "dns_lookup")

NET = own_loopback_net()
ZONE = "kestrad.test."
TXT_COUNT = 40  # enough TXT records to overflow 512 bytes

ZONE_TEXT = """$ORIGIN kestrad.test.
$TTL 300
@       SOA ns.kestrad.test. admin.kestrad.test. 1 3600 600 86400 300
@       NS ns
ns      A {net}.1
host    A 192.0.2.10
host    A 192.0.2.11
host    AAAA 2001:db8::10
www     CNAME host
alias   CNAME www
mail    MX 10 first.kestrad.test.
mail    MX 5 five.kestrad.test.
mail    MX 10 second.kestrad.test.
mail    MX 40000 big.kestrad.test.
spf     TXT "v=spf1 " "-all"
empty   TXT ""
onlya   A 192.0.2.20
toa     CNAME onlya
out     CNAME host.elsewhere.test.
local   A {net}.25
big     TXT {big}
""".format(net=NET, big="\n        TXT ".join('"record %02d %s"' % (i, "x" * 20) for i in range(TXT_COUNT)))

REVERSE_TEXT = """$ORIGIN 2.0.192.in-addr.arpa.
$TTL 300
@       SOA ns.kestrad.test. admin.kestrad.test. 1 3600 600 86400 300
@       NS ns.kestrad.test.
10      PTR host.kestrad.test.
"""


def wait_port(address, timeout=10.0, proc=None):
    """Waits until a DNS server answers a TCP connect on port 53; gives up
    early when its process `proc` has ended."""
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection((address, 53), timeout=0.5):
                return
        except OSError:
            if proc is not None and proc.poll() is not None:
                break
            time.sleep(0.05)
    raise RuntimeError("nothing listens on %s port 53" % address)


def nsd_conf(directory, address, zones, logfile="nsd-server.log", verbosity=None):
    """The text of an nsd.conf for one nsd on `address` port 53 that keeps
    its state in `directory`; `zones` are (name, zone file) pairs."""
    text = """server:
    ip-address: {a}
    port: 53
    server-count: 1
    username: ""
    zonesdir: "{d}"
    database: ""
    zonelistfile: "{d}/zone.list"
    xfrdfile: "{d}/xfrd.state"
    xfrdir: "{d}"
    pidfile: "{d}/nsd.pid"
    logfile: "{d}/{log}"
""".format(a=address, d=directory, log=logfile)
    if verbosity is not None:
        text += "    verbosity: %d\n" % verbosity
    text += "remote-control:\n    control-enable: no\n"
    for name, zonefile in zones:
        text += 'zone:\n    name: "%s"\n    zonefile: "%s"\n' % (name, zonefile)
    return text


def unbound_conf(directory, address, stubs, options=""):
    """The text of an unbound.conf for one unbound on `address` port 53,
    resolving each (zone, server address) of `stubs` through that server
    and nothing else; `options` are more lines for its server: section."""
    text = """server:
    interface: {a}
    port: 53
    do-daemonize: no
    username: ""
    chroot: ""
    directory: "{d}"
    pidfile: "{d}/unbound.pid"
    use-syslog: no
    logfile: ""
    num-threads: 1
    module-config: "iterator"
    do-not-query-localhost: no
    access-control: 127.0.0.0/8 allow
    local-zone: "2.0.192.in-addr.arpa." nodefault
    local-zone: "test." nodefault
    msg-cache-size: 16m
    rrset-cache-size: 32m
    outgoing-range: 1024
    num-queries-per-thread: 4096
    so-rcvbuf: 4m
    so-sndbuf: 4m
{o}remote-control:
    control-enable: no
""".format(a=address, d=directory, o=options)
    for zone, server in stubs:
        text += 'stub-zone:\n    name: "%s"\n    stub-addr: %s\n' % (zone, server)
    return text


class Misbehaving:
    """A dnspython server on address:53 (UDP and TCP). udp(request, reply_to)
    and tcp(request, connection) decide what goes back."""

    def __init__(self, address, udp=None, tcp=None):
        self.address = address
        self.udp_handler = udp
        self.tcp_handler = tcp
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.udp.bind((address, 53))
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((address, 53))
        self.tcp.listen(16)
        self.requests = 0
        self.stopped = False
        for target in (self._serve_udp, self._serve_tcp):
            threading.Thread(target=target, daemon=True).start()

    def _serve_udp(self):
        while not self.stopped:
            try:
                data, peer = self.udp.recvfrom(65535)
            except OSError:
                return
            if self.stopped:  # woken by close()
                return
            self.requests += 1
            try:
                request = dns.message.from_wire(data)
            except Exception:
                continue
            for reply in (self.udp_handler(request, peer) if self.udp_handler else []):
                sender, wire = reply if isinstance(reply, tuple) else (self.udp, reply)
                sender.sendto(wire, peer)

    def _serve_tcp(self):
        while not self.stopped:
            try:
                conn, _ = self.tcp.accept()
            except OSError:
                return
            threading.Thread(target=self._tcp_session, args=(conn,), daemon=True).start()

    def _tcp_session(self, conn):
        with conn:
            while True:
                head = conn.recv(2)
                if len(head) < 2:
                    return
                (length,) = struct.unpack("!H", head)
                body = b""
                while len(body) < length:
                    chunk = conn.recv(length - len(body))
                    if not chunk:
                        return
                    body += chunk
                request = dns.message.from_wire(body)
                if not self.tcp_handler or self.tcp_handler(request, conn) is False:
                    return

    def close(self):
        self.stopped = True
        for s in (self.udp, self.tcp):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


def answer(request, *records, rcode=dns.rcode.NOERROR, truncated=False):
    r = dns.message.make_response(request)
    r.set_rcode(rcode)
    name = request.question[0].name
    for rdtype, text in records:
        r.answer.append(dns.rrset.from_text(name, 60, "IN", rdtype, text))
    if truncated:
        r.flags |= dns.flags.TC
    return r.to_wire()


def framed(wire):
    return struct.pack("!H", len(wire)) + wire


class DnsPeers:
    NSD = NET + ".1"
    UNBOUND = NET + ".2"

    def __init__(self, unbound=True, unbound_options=""):
        """unbound_options: more lines for unbound's server: section."""
        self.dir = tempfile.mkdtemp(prefix="ks-dns-")
        self.procs = []
        self.servers = []
        self._start_nsd()
        if unbound:
            self._start_unbound(unbound_options)

    def _write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def _start(self, argv, address):
        log = open(os.path.join(self.dir, os.path.basename(argv[0]) + ".log"), "w")
        proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(proc)
        wait_port(address)
        return proc

    def _start_nsd(self):
        self._write("kestrad.test.zone", ZONE_TEXT)
        self._write("reverse.zone", REVERSE_TEXT)
        conf = self._write("nsd.conf", nsd_conf(self.dir, self.NSD, [("kestrad.test", "kestrad.test.zone"),
                                                                   ("2.0.192.in-addr.arpa", "reverse.zone")],
                                                verbosity=1))
        self._start(["/usr/sbin/nsd", "-d", "-c", conf], self.NSD)

    def _start_unbound(self, options):
        stubs = [("kestrad.test", self.NSD), ("2.0.192.in-addr.arpa", self.NSD)]
        conf = self._write("unbound.conf", unbound_conf(self.dir, self.UNBOUND, stubs, options))
        self._start(["/usr/sbin/unbound", "-d", "-c", conf], self.UNBOUND)

    def misbehaving(self, address, udp=None, tcp=None):
        server = Misbehaving(address, udp, tcp)
        self.servers.append(server)
        return server

    def conf(self, servers, options=""):
        text = "".join("nameserver %s\n" % s for s in servers) + options
        return self._write("resolv-%d.conf" % len(os.listdir(self.dir)), text)

    def lookup(self, rtype, *names, servers, options="options timeout:2\noptions attempts:0\n", timeout=30):
        """Runs dns_lookup; returns {name: (code, [items], milliseconds)}."""
        out = subprocess.run([LOOKUP, "--conf", self.conf(servers, options), rtype] + list(names),
                             capture_output=True, text=True, timeout=timeout, check=True).stdout
        results = {}
        for line in out.splitlines():
            parts = line.split(" ")
            name, code, count, items, ms = parts[0], parts[1], int(parts[2]), " ".join(parts[3:-1]), int(parts[-1])
            results[name] = (code, items.split("|") if count else [], ms)
        return results

    def close(self):
        for server in self.servers:
            server.close()
        for proc in self.procs:
            proc.terminate()
        for proc in self.procs:
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
