"""The native check entrance with look-up and DNS block-list conditions:
directory lists asked of the look-up stand-in (its table in
standins/tables/selvad_lists) and block lists served by nsd on loopback with
the RFC 5782 test points, the daemon's resolver configuration naming that
nsd. Each rule set reduces to its answer for the fixture messages, and the
block-list reports come back as variables of the reduced rule set."""

import email
import email.policy
import ipaddress
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dns_peers import nsd_conf, wait_port  # noqa: E402
from kestrad_run import base_config, start_ready  # noqa: E402
from native_client import NativeClient  # noqa: E402

from google.protobuf import text_format  # noqa: E402
import error_pb2  # noqa: E402
import rules_pb2  # noqa: E402

NSD = "127.0.56.1"  # an address no other e2e test binds
EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
ADD = 'action { add_header { name: "X-Listed" value: "yes" } }'

SOA = """$TTL 300
@       SOA ns.kestrad.test. admin.kestrad.test. 1 3600 600 86400 300
@       NS ns.kestrad.test.
"""
# An address list: the RFC 5782 test entry, and 192.0.2.10 listed twice.
IP_ZONE = SOA + """2.0.0.127   A 127.0.0.2
10.2.0.192  A 127.0.0.4
10.2.0.192  A 127.0.0.10
"""
# A domain list: the test entries of both kinds, a registrable domain and
# an address literal written in a URL.
DOMAIN_ZONE = SOA + """2.0.0.127        A 127.0.0.2
test             A 127.0.0.2
listed-shop.com  A 127.0.1.2
1.2.0.192        A 127.0.1.3
"""
# A zone without the test entry: the engine must refuse it.
BROKEN_ZONE = SOA + "other A 127.0.0.2\n"


def num(address):
    return int(ipaddress.IPv4Address(address))


def mail(body, attachment=None, name="notes.bin"):
    head = b"From: a@example.org\r\nTo: b@example.com\r\nSubject: look-ups\r\nMIME-Version: 1.0\r\n"
    if attachment is None:
        return head + b"Content-Type: text/plain\r\n\r\n" + body + b"\r\n"
    return (head + b"Content-Type: multipart/mixed; boundary=\"S\"\r\n\r\n--S\r\nContent-Type: text/plain\r\n\r\n"
            + body + b"\r\n--S\r\nContent-Type: application/octet-stream\r\n"
            b"Content-Disposition: attachment; filename=\"" + name.encode() + b"\"\r\n\r\n"
            + attachment + b"\r\n--S--\r\n")


def rules(text):
    return text_format.Parse(text, rules_pb2.RuleSet())


def lookup(kind, request, negative=False):
    return 'condition { %s: "%s" %s }' % (kind, request, "negative: true" if negative else "")


def dnsxl(kind, *entries, negative=False):
    items = " ".join('item { zone: "%s" mask: %d value: %d }' % e for e in entries)
    return "condition { %s { %s } %s }" % (kind, items, "negative: true" if negative else "")


IP_LIST = ("bl.kestrad.test", 0xFFFFFFFF, num("127.0.0.4"))
IP_MISS = ("bl.kestrad.test", 0xFFFFFFFF, num("127.0.0.9"))
IP_LOW_BYTE = ("bl.kestrad.test", 0xFF, 10)
DOMAIN_LIST = ("dbl.kestrad.test", 0xFFFF0000, num("127.0.0.0"))
BROKEN_LIST = ("nolist.kestrad.test", 0, 0)

# What a row wants: the header added (the rule held) and a match recorded
# in the scan report. An inverted look-up holds without recording (the list
# it builds is not inverted: only a found address is a match), and an
# inverted URL-host list records a part match with no evidence to report.
HOLDS, HOLDS_UNRECORDED, FAILS = (True, True), (True, False), (False, False)


class NativeLookups(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dns_dir = tempfile.mkdtemp(prefix="ks-native-dns-")
        zones = []
        for zone, text in (("bl.kestrad.test", IP_ZONE), ("dbl.kestrad.test", DOMAIN_ZONE),
                           ("nolist.kestrad.test", BROKEN_ZONE)):
            with open(os.path.join(cls.dns_dir, zone + ".zone"), "w") as f:
                f.write("$ORIGIN %s.\n" % zone + text)
            zones.append((zone, zone + ".zone"))
        conf = os.path.join(cls.dns_dir, "nsd.conf")
        with open(conf, "w") as f:
            f.write(nsd_conf(cls.dns_dir, NSD, zones))
        resolv = os.path.join(cls.dns_dir, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver %s\noptions timeout:2 attempts:1\n" % NSD)
        log = open(os.path.join(cls.dns_dir, "nsd.out"), "w")
        cls.nsd = subprocess.Popen(["/usr/sbin/nsd", "-d", "-c", conf], stdout=log, stderr=subprocess.STDOUT)
        log.close()
        try:
            wait_port(NSD, proc=cls.nsd)
            cls.run_ = start_ready(base_config('actual_socket: "@DIR@/native.sock"\n'
                                               'dns_resolver_conf_path: "%s"\n' % resolv))
        except Exception:
            cls.stop_nsd()
            raise
        cls.path = os.path.join(cls.run_.dir, "native.sock")

    @classmethod
    def stop_nsd(cls):
        cls.nsd.terminate()
        try:
            cls.nsd.wait(5)
        except subprocess.TimeoutExpired:
            cls.nsd.kill()
            cls.nsd.wait()
        shutil.rmtree(cls.dns_dir, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        cls.run_.close()
        cls.stop_nsd()

    def fault(self, sibling, **faults):
        with open(os.path.join(self.run_.dir, "run", sibling + ".faults"), "w") as f:
            json.dump(faults, f)

    def reduce(self, rows):
        """Runs each row {name, message, rule set text, request fields,
        want (above), reports}; reports is (variable field, [(zone, resource,
        records)]) in any order, or None to skip that check."""
        with NativeClient(self.path) as c:
            for serial, (name, message, text, fields, want, reports) in enumerate(rows, 1):
                with self.subTest(name):
                    a = c.check(serial, message, rules(text), **fields)
                    self.assertEqual(a.tag, "READY", a.error)
                    shown = "%s\n%s" % (a.rule_set, a.report)
                    held, recorded = want
                    if held:
                        self.assertTrue(a.data, shown)
                        msg = email.message_from_bytes(a.data, policy=email.policy.default)
                        self.assertEqual(msg["X-Listed"], "yes")
                    else:
                        self.assertFalse(a.data, shown)
                        self.assertFalse(a.rule_set and a.rule_set.rule, shown)
                    self.assertEqual(bool(a.report.match or a.report.nested_report), recorded, shown)
                    if reports is not None:
                        field, want_reports = reports
                        got = sorted((v.zone, v.resource, sorted(v.record))
                                     for v in (getattr(x, field) for x in (a.rule_set.variable if a.rule_set else [])
                                               if x.WhichOneof("variable") == field))
                        self.assertEqual(got, sorted((z, r, sorted(rec)) for z, r, rec in want_reports), shown)

    def test_lookups_reduce(self):
        client = lambda address: {"socket_address": (address, 25)}  # noqa: E731
        text = mail(b"nothing to see")
        rows = [
            ("client in a looked-up network", text,
             "rule { %s %s }" % (lookup("src_ip_lookup", "AD@mail_clients"), ADD), client("192.0.2.10"), HOLDS, None),
            ("client listed as an address", text,
             "rule { %s %s }" % (lookup("src_ip_lookup", "AD@mail_clients"), ADD), client("198.51.100.7"), HOLDS, None),
            ("client outside the list", text,
             "rule { %s %s }" % (lookup("src_ip_lookup", "AD@mail_clients"), ADD), client("203.0.113.5"), FAILS, None),
            ("inverted, client outside the list", text,
             "rule { %s %s }" % (lookup("src_ip_lookup", "AD@mail_clients", negative=True), ADD),
             client("203.0.113.5"), HOLDS_UNRECORDED, None),
            ("empty list, inverted", text,
             "rule { %s %s }" % (lookup("src_ip_lookup", "ad@no_clients", negative=True), ADD),
             client("192.0.2.10"), HOLDS_UNRECORDED, None),
            ("directory name with blanks, prefix in mixed case", text,
             "rule { %s %s }" % (lookup("src_ip_lookup", "Ldap@cn=Mail Admins,dc=example"), ADD),
             client("203.0.113.9"), HOLDS, None),
            ("IPv6 client in a looked-up network", text,
             "rule { %s %s }" % (lookup("src_ip_lookup", "LDAP@cn=Mail Admins,dc=example"), ADD),
             client("2001:db8::25"), HOLDS, None),
            ("URL of a looked-up category", mail(b"play at http://casino.example/now"),
             "rule { %s %s }" % (lookup("url_category_lookup", "AD@gambling_sites"), ADD), {}, HOLDS, None),
            ("URL of another category", mail(b"friends at http://social.example/"),
             "rule { %s %s }" % (lookup("url_category_lookup", "AD@gambling_sites"), ADD), {}, FAILS, None),
            ("category names among other words", mail(b"friends at http://social.example/"),
             "rule { %s %s }" % (lookup("url_category_lookup", "LDAP@ou=blocked,dc=example"), ADD), {}, HOLDS, None),
            ("threat type looked up", mail(b"see attachment", attachment=EICAR, name="eicar.com"),
             "rule { %s %s }" % (lookup("threat_category_lookup", "AD@threat_types"), ADD), {}, HOLDS, None),
            ("no threat", mail(b"clean"),
             "rule { %s %s }" % (lookup("threat_category_lookup", "AD@threat_types"), ADD), {}, FAILS, None),
        ]
        self.reduce(rows)

    def test_block_lists_reduce(self):
        ip = "src_ip_dnsxl_report"
        host = "url_host_dnsxl_report"
        listed = [num("127.0.0.4"), num("127.0.0.10")]
        rows = [
            ("listed client", mail(b"hello"),
             "rule { %s %s }" % (dnsxl("src_ip_dnsxl_in_list", IP_LIST), ADD), {"socket_address": ("192.0.2.10", 25)},
             HOLDS, (ip, [("bl.kestrad.test", "192.0.2.10", listed)])),
            ("listed client, answer outside the mask", mail(b"hello"),
             "rule { %s %s }" % (dnsxl("src_ip_dnsxl_in_list", IP_MISS), ADD), {"socket_address": ("192.0.2.10", 25)},
             FAILS, (ip, [("bl.kestrad.test", "192.0.2.10", listed)])),
            ("client not listed: a report without records", mail(b"hello"),
             "rule { %s %s }" % (dnsxl("src_ip_dnsxl_in_list", IP_LIST), ADD), {"socket_address": ("192.0.2.20", 25)},
             FAILS, (ip, [("bl.kestrad.test", "192.0.2.20", [])])),
            ("second entry hits after the first missed", mail(b"hello"),
             "rule { %s %s }" % (dnsxl("src_ip_dnsxl_in_list", IP_MISS, IP_LOW_BYTE), ADD),
             {"socket_address": ("192.0.2.10", 25)}, HOLDS,
             (ip, [("bl.kestrad.test", "192.0.2.10", listed)] * 2)),
            ("first entry hits, the second is not asked", mail(b"hello"),
             "rule { %s %s }" % (dnsxl("src_ip_dnsxl_in_list", IP_LIST, IP_MISS), ADD),
             {"socket_address": ("192.0.2.10", 25)}, HOLDS, (ip, [("bl.kestrad.test", "192.0.2.10", listed)])),
            ("inverted, client not listed", mail(b"hello"),
             "rule { %s %s }" % (dnsxl("src_ip_dnsxl_in_list", IP_LIST, negative=True), ADD),
             {"socket_address": ("192.0.2.20", 25)}, HOLDS, (ip, [("bl.kestrad.test", "192.0.2.20", [])])),
            ("inverted, URL host not listed", mail(b"see http://www.clean-shop.com/"),
             "rule { %s %s }" % (dnsxl("url_host_dnsxl_in_list", DOMAIN_LIST, negative=True), ADD), {},
             HOLDS_UNRECORDED,
             (host, [("dbl.kestrad.test", "www.clean-shop.com", [])])),
            ("URL host under a listed domain", mail(b"buy at http://promo.listed-shop.com/deal"),
             "rule { %s %s }" % (dnsxl("url_host_dnsxl_in_list", DOMAIN_LIST), ADD), {}, HOLDS,
             (host, [("dbl.kestrad.test", "promo.listed-shop.com", [num("127.0.1.2")])])),
            ("URL with a listed address literal", mail(b"see http://192.0.2.1/x and http://clean-shop.com/"),
             "rule { %s %s }" % (dnsxl("url_host_dnsxl_in_list", DOMAIN_LIST), ADD), {}, HOLDS,
             (host, [("dbl.kestrad.test", "192.0.2.1", [num("127.0.1.3")]),
                     ("dbl.kestrad.test", "clean-shop.com", [])])),
            ("URL host not listed", mail(b"see http://www.clean-shop.com/"),
             "rule { %s %s }" % (dnsxl("url_host_dnsxl_in_list", DOMAIN_LIST), ADD), {}, FAILS,
             (host, [("dbl.kestrad.test", "www.clean-shop.com", [])])),
            ("URL only in a binary attachment: nothing asked", mail(b"no links", attachment=b"http://listed-shop.com/"),
             "rule { %s %s }" % (dnsxl("url_host_dnsxl_in_list", DOMAIN_LIST), ADD), {}, FAILS, (host, [])),
        ]
        self.reduce(rows)

    def test_rule_set_with_both_kinds(self):
        # Rule 1 needs a client of the directory list and a listed URL host
        # and rejects; rule 2 adds the header for a client on the address list.
        text = ("rule { %s %s action { reject {} } } rule { %s %s }"
                % (lookup("src_ip_lookup", "AD@mail_clients"), dnsxl("url_host_dnsxl_in_list", DOMAIN_LIST),
                   dnsxl("src_ip_dnsxl_in_list", IP_LIST), ADD))
        spam = mail(b"buy at http://promo.listed-shop.com/deal")
        clean = mail(b"see http://www.clean-shop.com/")
        # name, message, client, want: the answer's final action, header added
        rows = [
            ("listed host from a known client: rejected", spam, "192.0.2.10", "reject", False),
            ("clean host from a listed client: header", clean, "192.0.2.10", None, True),
            ("listed host from an unknown client: nothing", spam, "203.0.113.5", None, False),
        ]
        with NativeClient(self.path) as c:
            for serial, (name, message, address, final, header) in enumerate(rows, 1):
                with self.subTest(name):
                    a = c.check(serial, message, rules(text), socket_address=(address, 25))
                    self.assertEqual(a.tag, "READY", a.error)
                    left = list(a.rule_set.rule) if a.rule_set else []
                    shown = str(a.rule_set)
                    if final:
                        self.assertEqual(len(left), 1, shown)
                        self.assertFalse(left[0].condition, shown)
                        self.assertEqual(left[0].action.WhichOneof("action"), final, shown)
                    else:
                        self.assertFalse(left, shown)
                    self.assertEqual(bool(a.data), header, shown)
                    if header:
                        self.assertEqual(email.message_from_bytes(a.data)["X-Listed"], "yes")

    def test_failures_fail_the_check(self):
        # name, rule set, request fields, text of the error
        rows = [
            ("list the look-up daemon does not know",
             "rule { %s %s }" % (lookup("src_ip_lookup", "AD@no_such_list"), ADD), "SelvaD"),
            ("looked-up network that does not parse",
             "rule { %s %s }" % (lookup("src_ip_lookup", "AD@broken_nets"), ADD), "SelvaD"),
            ("look-up of a type rules cannot name",
             "rule { %s %s }" % (lookup("src_ip_lookup", "redis@blocked_domains"), ADD), "Cannot parse lookup type"),
            ("zone without the test entry",
             "rule { %s %s }" % (dnsxl("src_ip_dnsxl_in_list", BROKEN_LIST), ADD), "DNSXL"),
        ]
        with NativeClient(self.path) as c:
            for serial, (name, text, what) in enumerate(rows, 1):
                with self.subTest(name):
                    a = c.check(serial, mail(b"hello"), rules(text), socket_address=("192.0.2.10", 25),
                                block_unchecked=True)
                    self.assertEqual(a.tag, "ALARM")
                    self.assertIn(what, a.error.what)
                    # Without block_unchecked the failed rule is dropped.
                    a = c.check(100 + serial, mail(b"hello"), rules(text), socket_address=("192.0.2.10", 25))
                    self.assertEqual(a.tag, "READY", a.error)
                    self.assertFalse(a.data)
                    self.assertFalse(a.rule_set and a.rule_set.rule)

    def test_url_hosts_past_the_limit_fail_the_check(self):
        # 200 distinct URL hosts are asked of the block list; one more fails
        # the check instead of leaving the last unasked.
        limit = 200
        text = "rule { %s %s }" % (dnsxl("url_host_dnsxl_in_list", DOMAIN_LIST), ADD)

        def hosts(decoys):
            return (b"".join(b"http://d%d.clean-shop.com/\r\n" % i for i in range(decoys))
                    + b"http://promo.listed-shop.com/deal")

        with NativeClient(self.path, timeout=120) as c:
            a = c.check(1, mail(hosts(limit - 1)), rules(text), block_unchecked=True)
            self.assertEqual(a.tag, "READY", a.error)
            self.assertTrue(a.data, "the host at the limit was asked")
            mark = len(self.run_.lines)
            a = c.check(2, mail(hosts(limit)), rules(text), block_unchecked=True)
            self.assertEqual(a.tag, "ALARM", "%s %s" % (a.rule_set, a.report))
            self.assertEqual(a.error.code, error_pb2.EC_SCAN_LIMIT_REACHED)
            self.assertIn("hosts per message limit reached (%d)" % limit, a.error.what)
            self.run_.wait_for("hosts per message limit reached (%d)" % limit, mark)
            a = c.check(3, mail(hosts(limit)), rules(text))
            self.assertEqual(a.tag, "READY", a.error)
            self.assertFalse(a.rule_set and a.rule_set.rule)
            self.assertFalse(a.data)

    def test_cancel_while_the_lookup_waits(self):
        self.fault("selvad", delay_ms=1500)
        try:
            with NativeClient(self.path) as c:
                c.send_check(1, mail(b"slow"), rules("rule { %s %s }" % (lookup("src_ip_lookup", "AD@mail_clients"),
                                                                        ADD)),
                             socket_address=("192.0.2.10", 25))
                time.sleep(0.3)
                c.cancel(1)
                self.fault("selvad")
                a = c.check(2, mail(b"after"), rules("rule { %s %s }" % (dnsxl("src_ip_dnsxl_in_list", IP_LIST), ADD)),
                            socket_address=("192.0.2.10", 25))
                self.assertEqual((a.serial, a.tag), (2, "READY"))
                self.assertTrue(a.data)
                self.assertIsNone(c.answer_within(2.5), "an answer for the cancelled check")
        finally:
            self.fault("selvad")


if __name__ == "__main__":
    unittest.main()
