"""End to end: an smtp_hook that checks SPF and DKIM and adds the
Authentication-Results field, with nsd on its own loopback address serving
the SPF records and the DKIM key, swaks in front and a sink as the next hop.
The field that arrives parses with python3-authres; an SPF fail and a forged
signature each get the verdict the hook asks for. A scripted name server
that fails or stays silent shows that a failed look-up is temperror and
that a fail stands when its explanation comes too late. Behind unbound in
front of nsd, CNAMEs to names without the asked type read as NODATA, as
pyspf and dkimpy read them."""

import base64
import os
import re
import shutil
import smtplib
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import authres
import dkim
import dns.resolver
import spf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dns.rcode  # noqa: E402
import dns.rdatatype  # noqa: E402
from dns_peers import Misbehaving, answer, nsd_conf, unbound_conf, wait_port  # noqa: E402
from kestrad_run import KestradRun, base_config  # noqa: E402
from smtp_hook_test import Sink, lua_string  # noqa: E402
from standin_process import own_loopback_net  # noqa: E402
from postfix_harness import PostfixInstance  # noqa: E402
from smtp_server_test import free_port  # noqa: E402

NSD = own_loopback_net() + ".1"  # port 53
ZONE = "auth.test"

HOOK = r'''
local zarnex = require "zarnex"
function @NAME@(ctx)
  local m = ctx.message
  local spf = ctx.spf.from.status
  local signed = #m.dkim.signature > 0
  local valid = m.dkim.has_valid_signature()
  zarnex.info("verdicts spf=" .. spf .. " dkim=" .. (valid and valid.result.type or "none"))
  if spf == "fail" then return { action = "@SPF_FAIL@", incident = "spf fail" } end
  if signed and not valid then return { action = "tempfail", incident = "forged signature" } end
  local field = ctx.gen.authentication_results_header_field()
  return { action = "accept", modifications = { added_fields = { field } } }
end
'''


def hook(name, spf_fail):
    return HOOK.replace("@NAME@", name).replace("@SPF_FAIL@", spf_fail)


def make_key(directory):
    key = os.path.join(directory, "dkim.pem")
    subprocess.run(["openssl", "genrsa", "-out", key, "2048"], check=True, capture_output=True)
    der = subprocess.run(["openssl", "rsa", "-in", key, "-pubout", "-outform", "DER"], check=True,
                         capture_output=True).stdout
    with open(key, "rb") as f:
        return f.read(), base64.b64encode(der).decode()


def txt(text):
    """A TXT record's text in 255-byte character-strings."""
    return " ".join('"%s"' % text[i:i + 255] for i in range(0, len(text), 255))


ZONE_STATE = {}


def setUpModule():
    d = tempfile.mkdtemp(prefix="ks-auth-")
    ZONE_STATE["dir"] = d
    ZONE_STATE["private"], public = make_key(d)
    ZONE_STATE["public"] = public
    zone = """$ORIGIN auth.test.
$TTL 300
@       SOA ns.auth.test. admin.auth.test. 1 3600 600 86400 300
@       NS ns
ns      A {ns}
good    TXT "v=spf1 ip4:127.0.0.1 -all"
bad     TXT "v=spf1 ip4:192.0.2.1 -all"
sel._domainkey.good TXT {key}
""".format(ns=NSD, key=txt("v=DKIM1; k=rsa; p=" + public))
    with open(os.path.join(d, "auth.zone"), "w") as f:
        f.write(zone)
    conf = os.path.join(d, "nsd.conf")
    with open(conf, "w") as f:
        f.write(nsd_conf(d, NSD, [(ZONE, "auth.zone")]))
    ZONE_STATE["resolv"] = os.path.join(d, "resolv.conf")
    with open(ZONE_STATE["resolv"], "w") as f:
        f.write("nameserver %s\noptions timeout:2\noptions attempts:1\n" % NSD)
    ZONE_STATE["nsd"] = subprocess.Popen(["/usr/sbin/nsd", "-d", "-c", conf], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.STDOUT)
    try:
        wait_port(NSD)
    except Exception:
        tearDownModule()
        raise


def tearDownModule():
    nsd = ZONE_STATE.get("nsd")
    if nsd is not None:
        nsd.terminate()
        try:
            nsd.wait(timeout=5)
        except subprocess.TimeoutExpired:
            nsd.kill()
            nsd.wait()
    shutil.rmtree(ZONE_STATE["dir"], ignore_errors=True)


def make_message(sender, subject, sign=False, forge=False):
    text = ("From: <%s>\r\nTo: <to@example.org>\r\nSubject: %s\r\nMessage-ID: <%s@auth.test>\r\n\r\n"
            "hello from the test\r\n" % (sender, subject, subject.replace(" ", "-"))).encode()
    if sign:
        text = dkim.sign(text, b"sel", b"good.auth.test", ZONE_STATE["private"],
                         include_headers=[b"from", b"to", b"subject"]) + text
    if forge:
        text = text.replace(b"hello from the test", b"hello from someone else")
    return text


def write_message(data):
    fd, path = tempfile.mkstemp(dir=ZONE_STATE["dir"], suffix=".eml")
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    return path


def parse_field(test, head):
    found = re.findall(r"(?m)^(Authentication-Results:[^\r\n]*(?:\r?\n[ \t][^\r\n]*)*)", head)
    test.assertEqual(len(found), 1, head)
    try:
        return authres.AuthenticationResultsHeader.parse(found[0])
    except authres.core.SyntaxError as e:
        test.fail("%s: %r" % (e, found[0]))


def check_pass_field(test, parsed):
    test.assertEqual(parsed.authserv_id, "mx.kestrad.test")
    results = {(r.method, r.result) for r in parsed.results}
    test.assertEqual(results, {("spf", "pass"), ("dkim", "pass")}, str(parsed))
    props = {(r.method, p.type + "." + p.name): p.value for r in parsed.results for p in r.properties}
    test.assertEqual(props[("spf", "smtp.mailfrom")], "from@good.auth.test")
    test.assertEqual(props[("dkim", "header.d")], "good.auth.test")
    test.assertEqual(props[("dkim", "header.s")], "sel")


def start_smtp_daemon(cls, resolv, extra="", hook_text=None):
    """The daemon behind an SMTP entrance whose hook discards (or runs
    hook_text), relaying to a sink, its resolver reading resolv; extra adds
    configuration lines."""
    cls.sink = Sink()
    cls.port = free_port()
    config = base_config(
        'hostname: "mx.kestrad.test"\n'
        'dns_resolver_conf_path: "%s"\n'
        '%s'
        'smtp_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
        'smtp_sender_relay { ip { address: "127.0.0.1" port: %d } }\n'
        'smtp_retry_interval: 600000\n'
        'smtp_require_tls: NEVER\n'
        'smtp_hook { buffer: %s }\n' % (resolv, extra, cls.port, cls.sink.port,
                                         lua_string(hook_text or hook("smtp_hook", "discard"))))
    cls.daemon = KestradRun(config, args=["--with-standins"])
    cls.daemon.wait_for(": Ready for service", timeout=20)


class AuthHook(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sink = None
        cls.daemon = None
        try:
            start_smtp_daemon(cls, ZONE_STATE["resolv"])
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.daemon:
            cls.daemon.close()
        if cls.sink:
            cls.sink.close()

    def send(self, sender, data):
        start = len(self.daemon.lines)
        path = write_message(data)
        out = subprocess.run(["swaks", "--server", "127.0.0.1:%d" % self.port, "--helo", "client.auth.test",
                              "--from", sender, "--to", "to@example.org", "--data", "@" + path,
                              "--suppress-data"], capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return start

    def relayed(self, marker, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            got = [t for t in self.sink.transactions() if marker.encode() in t[2]]
            if got or time.monotonic() > deadline:
                return got
            time.sleep(0.05)

    def test_signed_pass_carries_the_field(self):
        self.send("from@good.auth.test", make_message("from@good.auth.test", "signed pass", sign=True))
        got = self.relayed("Subject: signed pass")
        self.assertEqual(len(got), 1, self.daemon.output()[-3000:])
        check_pass_field(self, parse_field(self, got[0][2].partition(b"\r\n\r\n")[0].decode()))

    def test_spf_fail_is_discarded(self):
        start = self.send("from@bad.auth.test", make_message("from@bad.auth.test", "spf fail"))
        self.daemon.wait_for(re.compile(r"Lua: verdicts spf=fail "), start)
        self.daemon.wait_for(re.compile(r"SMTP client [a-z0-9-]{20}: DISCARD message ID "), start)
        self.assertEqual(self.relayed("Subject: spf fail", timeout=0.5), [])

    def test_forged_signature_is_deferred(self):
        start = self.send("from@good.auth.test",
                          make_message("from@good.auth.test", "forged", sign=True, forge=True))
        self.daemon.wait_for(re.compile(r"Lua: verdicts spf=pass dkim=none"), start)
        self.daemon.wait_for(re.compile(r"SMTP client [a-z0-9-]{20}: TEMPFAIL message ID "), start)
        self.assertEqual(self.relayed("Subject: forged", timeout=0.5), [])


SCRIPTED = own_loopback_net() + ".2"

# What the scripted name server answers, by (name, type); ANY for every type.
# A number is that response code with no records; LATE is an answer sent
# 8 s after the query: after the check's 3 s, before the resolver's first
# 10 s try runs out, so that no query is left in flight when the daemon stops.
LATE = "late"
SCRIPT = {
    ("afail.auth.test", "TXT"): [("TXT", '"v=spf1 a:broken.auth.test -all"')],
    ("mxfail.auth.test", "TXT"): [("TXT", '"v=spf1 mx:broken.auth.test -all"')],
    ("agone.auth.test", "TXT"): [("TXT", '"v=spf1 a:gone.auth.test -all"')],
    ("slowexp.auth.test", "TXT"): [("TXT", '"v=spf1 exp=why.auth.test -all"')],
    ("broken.auth.test", "ANY"): dns.rcode.SERVFAIL,
    ("formerr.auth.test", "TXT"): dns.rcode.FORMERR,
    ("why.auth.test", "ANY"): LATE,
}


def scripted(request, peer):
    q = request.question[0]
    name = q.name.to_text().rstrip(".").lower()
    rtype = dns.rdatatype.to_text(q.rdtype)
    for key in ((name, rtype), (name, "ANY")):
        if key in SCRIPT:
            got = SCRIPT[key]
            if got is LATE:
                late = threading.Timer(8, AuthDnsFailures.server.udp.sendto,
                                       (answer(request, ("TXT", '"too late"')), peer))
                late.daemon = True
                late.start()
                return []
            if isinstance(got, list):
                return [answer(request, *got)]
            return [answer(request, rcode=got)]
    known = {n for n, _ in SCRIPT}
    return [answer(request, rcode=dns.rcode.NOERROR if name in known else dns.rcode.NXDOMAIN)]


class AuthDnsFailures(unittest.TestCase):
    """SPF through the SMTP hook against the scripted name server, with the
    resolver's default settings (4 tries, 10 s apart) and a 3 s check."""

    @classmethod
    def setUpClass(cls):
        cls.sink = None
        cls.daemon = None
        cls.server = None
        try:
            cls.server = Misbehaving(SCRIPTED, udp=scripted)
            resolv = os.path.join(ZONE_STATE["dir"], "resolv-scripted.conf")
            with open(resolv, "w") as f:
                f.write("nameserver %s\n" % SCRIPTED)
            start_smtp_daemon(cls, resolv, 'spf_check_timeout: 3000\n')
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.daemon:
            cls.daemon.close()
        if cls.sink:
            cls.sink.close()
        if cls.server:
            cls.server.close()

    def test_failed_lookups_and_a_silent_explanation(self):
        cases = [
            ("explanation answered after the check's time", "from@slowexp.auth.test", "fail"),
            ("a look-up fails", "from@afail.auth.test", "temperror"),
            ("mx look-up fails", "from@mxfail.auth.test", "temperror"),
            ("a name does not exist", "from@agone.auth.test", "fail"),
            # RFC 7208 section 4.4: every code but 0 and 3 is temperror.
            ("the record's server answers FORMERR", "from@formerr.auth.test", "temperror"),
        ]
        for name, sender, want in cases:
            with self.subTest(name):
                start = len(self.daemon.lines)
                path = write_message(make_message(sender, name))
                out = subprocess.run(["swaks", "--server", "127.0.0.1:%d" % self.port, "--helo",
                                      "client.auth.test", "--from", sender, "--to", "to@example.org", "--data",
                                      "@" + path, "--suppress-data"], capture_output=True, text=True, timeout=60)
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                i = self.daemon.wait_for(re.compile(r"Lua: verdicts spf=\w+ "), start, timeout=30)
                self.assertRegex(self.daemon.lines[i], r"Lua: verdicts spf=%s " % want)


CN_NSD = own_loopback_net() + ".3"
CN_UNBOUND = own_loopback_net() + ".4"
CN_ZONE = """$ORIGIN cn.test.
$TTL 300
@       SOA ns.cn.test. admin.cn.test. 1 3600 600 86400 300
@       NS ns
ns      A {ns}
v4host  A 192.0.2.4
v6host  AAAA 2001:db8::6
alias   CNAME v4host
alias6  CNAME v6host
mxhost  MX 10 alias.cn.test.
s1      TXT "v=spf1 a:alias.cn.test -all"
s2      TXT "v=spf1 a:alias6.cn.test ip4:127.0.0.1 -all"
s3      TXT "v=spf1 mx:mxhost.cn.test -all"
k       TXT "v=spf1 ip4:127.0.0.1 -all"
live._domainkey.k  CNAME live.keys
gone._domainkey.k  CNAME gone.keys
nx._domainkey.k    CNAME nx.keys
live.keys  TXT {key}
gone.keys  A 192.0.2.9
"""

CN_HOOK = r'''
local zarnex = require "zarnex"
function smtp_hook(ctx)
  local signature = ctx.message.dkim.signature[1]
  local dkim = "unsigned"
  if signature then
    local r = signature.result
    dkim = r.type .. " (" .. r.comment .. ")"
  end
  zarnex.info("cname verdicts spf=" .. ctx.spf.from.status .. " dkim=" .. dkim)
  return { action = "discard" }
end
'''


class AuthThroughCnames(unittest.TestCase):
    """SPF and DKIM through the daemon's resolver and unbound in front of
    nsd, where names are CNAMEs to names without the asked type (RFC 2308
    section 2.2: NODATA), each verdict against pyspf or dkimpy asking the
    same unbound."""

    @classmethod
    def setUpClass(cls):
        cls.sink = None
        cls.daemon = None
        cls.procs = []
        d = cls.dir = tempfile.mkdtemp(prefix="ks-auth-cn-")
        try:
            with open(os.path.join(d, "cn.zone"), "w") as f:
                f.write(CN_ZONE.format(ns=CN_NSD, key=txt("v=DKIM1; k=rsa; p=" + ZONE_STATE["public"])))
            for name, text in (("nsd.conf", nsd_conf(d, CN_NSD, [("cn.test", "cn.zone")])),
                               ("unbound.conf", unbound_conf(d, CN_UNBOUND, [("cn.test", CN_NSD)]))):
                with open(os.path.join(d, name), "w") as f:
                    f.write(text)
            for argv, address in ((["/usr/sbin/nsd", "-d", "-c", os.path.join(d, "nsd.conf")], CN_NSD),
                                  (["/usr/sbin/unbound", "-d", "-c", os.path.join(d, "unbound.conf")], CN_UNBOUND)):
                proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
                cls.procs.append(proc)
                wait_port(address, proc=proc)
            resolv = os.path.join(d, "resolv.conf")
            with open(resolv, "w") as f:
                f.write("nameserver %s\noptions timeout:2\noptions attempts:1\n" % CN_UNBOUND)
            start_smtp_daemon(cls, resolv, hook_text=CN_HOOK)
        except Exception:
            cls.tearDownClass()
            raise
        resolver = dns.resolver.Resolver(configure=False)
        resolver.nameservers = [CN_UNBOUND]
        resolver.lifetime = 10
        dns.resolver.default_resolver = resolver

    @classmethod
    def tearDownClass(cls):
        if cls.daemon:
            cls.daemon.close()
        if cls.sink:
            cls.sink.close()
        for proc in cls.procs:
            proc.terminate()
            proc.wait()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def verdicts(self, client, sender, data):
        """The hook's verdicts for a message from client (XFORWARD ADDR)."""
        start = len(self.daemon.lines)
        with smtplib.SMTP("127.0.0.1", self.port, timeout=60) as c:
            c.ehlo("client.cn.test")
            code, reply = c.docmd("XFORWARD", "ADDR=" + ("IPV6:" + client if ":" in client else client))
            self.assertEqual(code, 250, reply)
            c.sendmail(sender, ["to@example.org"], data)
        i = self.daemon.wait_for(re.compile(r"Lua: cname verdicts "), start, timeout=60)
        return re.search(r"spf=(\w+) dkim=(.*)$", self.daemon.lines[i]).groups()

    def test_spf_through_cnames_agrees_with_pyspf(self):
        cases = [
            ("a: CNAME to an A-only host, IPv6 client", "2001:db8::99", "from@s1.cn.test", "fail"),
            ("a: CNAME to an AAAA-only host, then ip4", "127.0.0.1", "from@s2.cn.test", "pass"),
            ("mx: exchange is a CNAME, IPv6 client", "2001:db8::99", "from@s3.cn.test", "fail"),
            ("TXT asked of a CNAME", "127.0.0.1", "from@alias.cn.test", "none"),
        ]
        for name, client, sender, want in cases:
            with self.subTest(name):
                peer = spf.check2(i=client, s=sender, h="client.cn.test")[0]
                self.assertEqual(peer, want, "pyspf")
                got, _ = self.verdicts(client, sender, make_message(sender, name))
                self.assertEqual(got, peer)

    def test_dkim_keys_through_cnames_agree_with_dkimpy(self):
        cases = [
            ("key reached through a CNAME", "live", True, "pass ()"),
            ("CNAME to a name without the key", "gone", False, "permerror (no key for signature)"),
            ("CNAME to no name", "nx", False, "permerror (no key for signature)"),
        ]
        for name, selector, verified, want in cases:
            with self.subTest(name):
                text = ("From: <from@k.cn.test>\r\nTo: <to@example.org>\r\nSubject: %s\r\n\r\nkey\r\n"
                        % name).encode()
                text = dkim.sign(text, selector.encode(), b"k.cn.test", ZONE_STATE["private"],
                                 include_headers=[b"from", b"to", b"subject"]) + text
                self.assertEqual(bool(dkim.verify(text)), verified, "dkimpy")
                spf_status, got = self.verdicts("127.0.0.1", "from@k.cn.test", text)
                self.assertEqual((spf_status, got), ("pass", want))


class AuthMilterHook(unittest.TestCase):
    """The same checks through the milter entrance behind a private Postfix."""

    @classmethod
    def setUpClass(cls):
        cls.postfix = None
        cls.port = free_port()
        config = base_config(
            'hostname: "mx.kestrad.test"\n'
            'dns_resolver_conf_path: "%s"\n'
            'milter_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
            'milter_hook { buffer: %s }\n' % (ZONE_STATE["resolv"], cls.port,
                                               lua_string(hook("milter_hook", "reject"))))
        cls.daemon = KestradRun(config, args=["--with-standins"])
        try:
            cls.daemon.wait_for(": Ready for service", timeout=20)
            cls.daemon.wait_for("Milter: Listening at 127.0.0.1:%d" % cls.port)
            cls.postfix = PostfixInstance(milter_port=cls.port)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.postfix:
            cls.postfix.close()
        cls.daemon.close()

    def send(self, sender, data):
        start = len(self.daemon.lines)
        rc, out = self.postfix.swaks("--data", "@" + write_message(data), sender=sender, to="to@sink.test")
        return rc, out, start

    def delivered(self, marker, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            got = [m for m in self.postfix.delivered() if marker in m]
            if got or time.monotonic() > deadline:
                return got
            time.sleep(0.1)

    def test_signed_pass_carries_the_field(self):
        rc, out, _ = self.send("from@good.auth.test", make_message("from@good.auth.test", "milter pass", sign=True))
        self.assertEqual(rc, 0, out)
        got = self.delivered("Subject: milter pass")
        self.assertEqual(len(got), 1, self.postfix.log())
        check_pass_field(self, parse_field(self, got[0].partition("\n\n")[0]))

    def test_spf_fail_and_forged_signature(self):
        cases = [
            ("spf fail", "from@bad.auth.test", False, False, "550 5.7.1"),
            ("forged", "from@good.auth.test", True, True, "451 4.7.1"),
        ]
        for subject, sender, sign, forge, reply in cases:
            rc, out, _ = self.send(sender, make_message(sender, "milter " + subject, sign=sign, forge=forge))
            self.assertNotEqual(rc, 0, subject)
            self.assertIn(reply, out, subject)
        time.sleep(0.5)
        self.assertEqual(self.delivered("Subject: milter spf fail", timeout=0.1), [])
        self.assertEqual(self.delivered("Subject: milter forged", timeout=0.1), [])


if __name__ == "__main__":
    unittest.main()
