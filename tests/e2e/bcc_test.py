"""The BCC entrance end to end: swaks sends blind copies to the daemon, the
sandbox stand-in analyses them, and a copy found malicious comes back as a
report mail at smtp-sink (the report's next hop is a name that the daemon's
own resolver looks up), which Python's email module parses and whose archive
unzip opens with the password derived from the digits the report shows. A
clean copy and the daemon's own report are discarded. The sandbox is also
reached through tinyproxy, and a proxy that closes the connection fails the
analysis in time. With two platforms whose verdicts differ, every task
counts, and the reports reach a next hop that refuses bare LF. A copy under
analysis when the daemon and the sandbox restart is analysed again, or, when
the sandbox cannot keep its sample, removed from the queue with one line.
Reports for a next hop that never greets wait in the queue past the bound
of deliveries under way, each sent once when it answers.

    bcc_test.py Backlog | Reports | Resume | Proxy | Platforms | Restart
"""

import base64
import email
import email.policy
import hashlib
import hmac
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import dns.message
import dns.rcode
import dns.rrset

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import SOURCE, KestradRun, base_config  # noqa: E402
from smtp_road_support import free_port, text_string, wait_listening, wait_until  # noqa: E402
from standin_process import closed_files, own_loopback_net  # noqa: E402

PYTHON = "/usr/bin/python3"
SANDBOX = os.path.join(SOURCE, "standins", "sandbox")
NEXTHOP = os.path.join(SOURCE, "standins", "nexthop")
SMTP_SINK = "/usr/sbin/smtp-sink"
TINYPROXY = "/usr/bin/tinyproxy"
SECRET = "bcc-hmac-key"
REPORTER = "kestrad@filter.bcc.test"
RECIPIENT = "soc@bcc.test"

# The sandbox listens on port 443, the report's next hop on 25 and the name
# server on 53.
NET = own_loopback_net()
NAMESERVER, SANDBOX_ADDRESS, RELAY_ADDRESS = NET + ".1", NET + ".2", NET + ".3"
ZONE = {"sandbox.bcc.test.": SANDBOX_ADDRESS, "relay.bcc.test.": RELAY_ADDRESS}


class NameServer:
    """Answers A questions for the names of ZONE; NXDOMAIN for any other."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((NAMESERVER, 53))
        self.sock.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                wire, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                query = dns.message.from_wire(wire)
            except Exception:
                continue
            reply = dns.message.make_response(query)
            reply.flags |= dns.flags.AA | dns.flags.RA
            question = query.question[0]
            name = question.name.to_text().lower()
            if name in ZONE and question.rdtype == dns.rdatatype.A:
                reply.answer.append(dns.rrset.from_text(question.name, 60, "IN", "A", ZONE[name]))
            elif name not in ZONE:
                reply.set_rcode(dns.rcode.NXDOMAIN)
            self.sock.sendto(reply.to_wire(), peer)

    def close(self):
        self.running = False
        self.sock.close()
        self.thread.join(2)


def make_certificates(directory):
    """A test CA and a sandbox certificate for its name and address."""
    def run(*argv):
        subprocess.run(argv, check=True, capture_output=True)
    ca, ca_key = os.path.join(directory, "ca.pem"), os.path.join(directory, "ca.key")
    cert, key = os.path.join(directory, "sandbox.pem"), os.path.join(directory, "sandbox.key")
    csr, ext = os.path.join(directory, "sandbox.csr"), os.path.join(directory, "ext.cnf")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=bcc-test-ca",
        "-keyout", ca_key, "-out", ca)
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=sandbox.bcc.test", "-keyout", key,
        "-out", csr)
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:sandbox.bcc.test,IP:%s\n" % SANDBOX_ADDRESS)
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
        "-sha256", "-extfile", ext, "-out", cert)
    return ca, cert, key


class Peers:
    """The name server, the sandbox stand-in and smtp-sink (one dump file per
    transaction) for one run."""

    def __init__(self, sandbox_args=("--progress-steps", "1"), strict_relay=False, relay_greets=True):
        self.dir = tempfile.mkdtemp(prefix="ks-bcc-")
        os.chmod(self.dir, 0o755)
        self.sink_dir = os.path.join(self.dir, "sink")
        os.mkdir(self.sink_dir)
        os.chmod(self.sink_dir, 0o777)  # smtp-sink drops to the postfix user
        self.ca, self.cert, self.key = make_certificates(self.dir)
        self.resolv_conf = os.path.join(self.dir, "resolv.conf")
        with open(self.resolv_conf, "w") as f:
            f.write("nameserver %s\noptions timeout:1 attempts:2\n" % NAMESERVER)
        self.procs = []
        self.names = NameServer()
        self.start_sandbox(sandbox_args)
        if not relay_greets:
            self.nexthop_dir = os.path.join(self.dir, "nexthop")
            self.nexthop = self.start_nexthop(["--no-greeting"])
        elif strict_relay:
            # The next-hop stand-in as RFC 5321 reads mail: no bare LF or CR,
            # no line over 1,000 octets.
            self.nexthop_dir = os.path.join(self.dir, "nexthop")
            self.nexthop = self.start_nexthop(["--strict"])
        else:
            self.sink = self.spawn([SMTP_SINK, "-u", "postfix", "-d", self.sink_dir + "/%H%M%S.",
                                    RELAY_ADDRESS + ":25", "64"])
        wait_listening_at(RELAY_ADDRESS, 25)

    def start_nexthop(self, args):
        """The next-hop stand-in at the report's address, its lines read into nexthop_lines."""
        nexthop = self.spawn([PYTHON, NEXTHOP, "--listen", RELAY_ADDRESS + ":25", "--dir", self.nexthop_dir] + args,
                             stdout=subprocess.PIPE)
        line = nexthop.stdout.readline()
        if "listening at" not in line:
            raise AssertionError("next-hop stand-in did not start: %r" % line)
        self.nexthop_lines = []
        threading.Thread(target=self.read_nexthop, args=(nexthop,), daemon=True).start()
        return nexthop

    def stop_nexthop(self):
        stop(self.nexthop)
        self.procs.remove(self.nexthop)
        self.nexthop.stdout.close()

    def start_sandbox(self, args):
        self.sandbox = self.spawn([PYTHON, SANDBOX, "--listen", SANDBOX_ADDRESS + ":443", "--cert", self.cert,
                                   "--key", self.key] + list(args), stdout=subprocess.PIPE)
        line = self.sandbox.stdout.readline()
        if "listening at" not in line:
            raise AssertionError("sandbox stand-in did not start: %r" % line)

    def restart_sandbox(self, args):
        """A new sandbox at the same address: it knows no sample of the old one."""
        stop(self.sandbox)
        self.sandbox.stdout.close()
        self.procs.remove(self.sandbox)
        self.start_sandbox(args)

    def read_nexthop(self, nexthop):
        for line in nexthop.stdout:
            self.nexthop_lines.append(line.rstrip("\n"))

    def stored(self):
        """The messages the next-hop stand-in stored, oldest first, as parsed mail."""
        out = []
        if os.path.isdir(self.nexthop_dir):
            for name in sorted(os.listdir(self.nexthop_dir)):
                if name.endswith(".eml"):
                    with open(os.path.join(self.nexthop_dir, name), "rb") as f:
                        out.append(email.message_from_bytes(f.read(), policy=email.policy.default))
        return out

    def spawn(self, argv, stdout=subprocess.DEVNULL):
        proc = subprocess.Popen(argv, stdout=stdout, stderr=subprocess.STDOUT, text=True)
        self.procs.append(proc)
        return proc

    def dumps(self):
        """The dump files of smtp-sink, oldest first, that it has finished."""
        out = []
        for path in sorted(closed_files(self.sink_dir, self.sink.pid), key=os.path.getmtime):
            with open(path, "rb") as f:
                data = f.read()
            # smtp-sink's own X- lines and Received field come first.
            head, _, rest = data.partition(b"\nReceived: ")
            lines = rest.split(b"\n", 3)
            if len(lines) > 3:
                out.append((head, lines[3]))
        return out

    def reports(self):
        """The messages that reached smtp-sink, oldest first, as parsed mail."""
        return [email.message_from_bytes(message, policy=email.policy.default) for _, message in self.dumps()]

    def envelopes(self):
        """(MAIL FROM argument, [RCPT TO arguments]) of each transaction, oldest first."""
        out = []
        for head, _ in self.dumps():
            head = head.decode("latin-1")
            fields = [line.partition(": ") for line in head.splitlines()]
            out.append(([v for n, _, v in fields if n == "X-Mail-Args"][0],
                        [v for n, _, v in fields if n == "X-Rcpt-Args"]))
        return out

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            if proc.stdout:
                proc.stdout.close()
        self.names.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def wait_listening_at(address, port, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection((address, port), 0.5).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise AssertionError("nothing listens on %s:%d" % (address, port))
            time.sleep(0.05)


def daemon_config(peers, bcc_port, api_address="sandbox.bcc.test", proxy_url=""):
    config = base_config(
        'hostname: "filter.bcc.test"\n'
        'bcc_socket { socket { ip { address: "127.0.0.1" port: %d } } }\n'
        'bcc_reporter_address: "%s"\n'
        'bcc_report_recipient_address: "%s"\n'
        'bcc_smtp_server: "relay.bcc.test"\n'
        'bcc_timeout: 30000\n'
        'smtp_require_tls: NEVER\n'
        'smtp_retry_interval: 1000\n'
        'use_tavrix: true\n'
        'tavrix_api_address: "%s"\n'
        'tavrix_proxy_url: %s\n'
        'ca_path: %s\n'
        'templates_dir: %s\n'
        'dns_resolver_conf_path: %s\n'
        'repack_password { type: HMAC secret_key: "%s" }\n'
        % (bcc_port, REPORTER, RECIPIENT, api_address, text_string(proxy_url), text_string(peers.ca),
           text_string(os.path.join(SOURCE, "templates")), text_string(peers.resolv_conf), SECRET))
    return config


def swaks(port, body, sender="alice@example.org", rcpt="bob@example.org"):
    r = subprocess.run(["swaks", "--server", "127.0.0.1:%d" % port, "--from", sender, "--to", rcpt,
                        "--h-Subject", "blind copy", "--body", body, "--silent", "2"],
                       capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError("swaks: status %d\n%s%s" % (r.returncode, r.stdout, r.stderr))


def check_report(report, marker, workdir, verdict="malware"):
    """The report's headers, parts and archive; returns the copy it carries.
    verdict: one the summary must show, or None."""
    assert report["From"] == REPORTER, report["From"]
    assert report["To"] == RECIPIENT, report["To"]
    assert report["Subject"] == "Sandbox report: a dangerous message was found", report["Subject"]
    assert report.get_content_type() == "multipart/mixed", report.get_content_type()
    summary, archive = report.get_payload()
    assert summary.get_content_type() == "multipart/alternative"
    assert summary["Content-Description"] == "Zarnex summary"
    plain, html = summary.get_payload()
    text = plain.get_content()
    assert "Envelope sender: alice@example.org" in text, text
    assert verdict is None or "verdict " + verdict in text, text
    assert "alice@example.org" in html.get_content()
    assert archive.get_content_type() == "application/zip"
    assert archive.get_filename() == "message.zip"
    digits = re.search(r"quote it when you ask for the password: (\d{6})", text)
    assert digits, text
    password = base64.b64encode(hmac.new(SECRET.encode(), digits.group(1).encode(),
                                         hashlib.sha256).digest()).decode()[:8]
    path = os.path.join(workdir, "message.zip")
    with open(path, "wb") as f:
        f.write(archive.get_content())
    wrong = subprocess.run(["unzip", "-P", "not-it", "-p", path, "message.eml"], capture_output=True)
    assert wrong.returncode != 0 or marker.encode() not in wrong.stdout, "opened without its password"
    opened = subprocess.run(["unzip", "-P", password, "-p", path, "message.eml"], capture_output=True)
    assert opened.returncode == 0, opened.stderr
    copy = opened.stdout
    assert marker.encode() in copy, copy
    assert b"Subject: blind copy" in copy, copy
    return copy


def test_reports():
    with Peers() as peers:
        bcc_port = free_port()
        with KestradRun(daemon_config(peers, bcc_port), args=["--with-standins"]) as run:
            run.wait_for(": Ready for service", timeout=20)
            wait_listening(bcc_port)
            assert run.find("Bcc: Listening at 127.0.0.1:%d" % bcc_port) is not None, run.output()

            # A malicious copy: one report.
            swaks(bcc_port, "attachment: KESTRAD-SANDBOX-MALWARE")
            wait_until("a report at the sink", lambda: len(peers.reports()) == 1, 30, run.output)
            check_report(peers.reports()[0], "KESTRAD-SANDBOX-MALWARE", peers.dir)
            mail, rcpts = peers.envelopes()[0]
            assert REPORTER in mail and len(rcpts) == 1 and RECIPIENT in rcpts[0], (mail, rcpts)
            mark = len(run.lines)

            # A clean copy and the daemon's own report: nothing.
            swaks(bcc_port, "nothing to see here")
            swaks(bcc_port, "KESTRAD-SANDBOX-MALWARE in a report", sender=REPORTER.upper(), rcpt=RECIPIENT)
            run.wait_for('"bcc_status":"BCC_ACCEPT"', mark, timeout=30)  # the clean copy's event
            run.wait_for("Message was discarded before its body was received", mark, timeout=30)
            assert run.count("Tavrix: upload sample", mark) == 1, "the report was analysed"
            time.sleep(1.5)  # a report sent meanwhile would have settled
            assert len(peers.reports()) == 1, "a report for a clean copy or for a report"

            # A suspicious copy after them: the next report.
            swaks(bcc_port, "KESTRAD-SANDBOX-SUSPICIOUS")
            wait_until("a second report", lambda: len(peers.reports()) == 2, 30, run.output)
            assert "verdict suspicious" in peers.reports()[1].get_payload()[0].get_payload()[0].get_content()


def test_resume():
    """A report that cannot be sent stays queued as BCC_ACCEPTED; a restarted
    daemon sends it without analysing the copy again."""
    with Peers() as peers:
        sink = peers.procs[-1]
        stop(sink)
        workdir = tempfile.mkdtemp(prefix="ks-bcc-run-")
        try:
            bcc_port = free_port()
            config = daemon_config(peers, bcc_port)
            with KestradRun(config, args=["--with-standins"], workdir=workdir) as run:
                run.wait_for(": Ready for service", timeout=20)
                wait_listening(bcc_port)
                swaks(bcc_port, "KESTRAD-SANDBOX-MALWARE, reported later")
                run.wait_for("Deferring due to send error: ", timeout=30)
                run.signal(15)
                run.wait_exit(20)
            peers.sink = peers.spawn([SMTP_SINK, "-u", "postfix", "-d", peers.sink_dir + "/%H%M%S.",
                                      RELAY_ADDRESS + ":25", "64"])
            wait_listening_at(RELAY_ADDRESS, 25)
            with KestradRun(config, args=["--with-standins"], workdir=workdir) as run:
                run.wait_for(": Ready for service", timeout=20)
                wait_until("the queued report at the sink", lambda: len(peers.reports()) == 1, 30, run.output)
                check_report(peers.reports()[0], "reported later", peers.dir)
                assert run.find("Tavrix: upload sample") is None, "the copy was analysed again"
        finally:
            shutil.rmtree(workdir, ignore_errors=True)


class ClosingProxy:
    """Accepts every connection and closes it at once."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            conn.close()

    def close(self):
        self.sock.close()


def start_tinyproxy(directory, connect_ports=(443,)):
    port = free_port()
    conf = os.path.join(directory, "tinyproxy-%d.conf" % port)
    with open(conf, "w") as f:
        f.write("Port %d\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Connect\n"
                "LogFile \"%s/tinyproxy-%d.log\"\nPidFile \"%s/tinyproxy-%d.pid\"\n"
                % (port, directory, port, directory, port))
        for p in connect_ports:
            f.write("ConnectPort %d\n" % p)
    proc = subprocess.Popen([TINYPROXY, "-d", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listening(port, proc=proc)
    return proc, port, os.path.join(directory, "tinyproxy-%d.log" % port)


def stop(proc):
    proc.terminate()
    proc.wait(10)


def test_proxy():
    with Peers() as peers:
        # tinyproxy resolves the API host itself, with the system's resolver:
        # the address literal (the certificate's IP name) keeps it off DNS.
        proxy, proxy_port, proxy_log = start_tinyproxy(peers.dir)
        refusing, refusing_port, _ = start_tinyproxy(peers.dir, connect_ports=(8443,))
        closing = ClosingProxy()
        try:
            bcc_port = free_port()
            url = "http://127.0.0.1:%d" % proxy_port
            with KestradRun(daemon_config(peers, bcc_port, api_address=SANDBOX_ADDRESS, proxy_url=url),
                            args=["--with-standins"]) as run:
                run.wait_for(": Ready for service", timeout=20)
                wait_listening(bcc_port)
                swaks(bcc_port, "KESTRAD-SANDBOX-MALWARE through the proxy")
                wait_until("a report through the proxy", lambda: len(peers.reports()) == 1, 30, run.output)
                check_report(peers.reports()[0], "KESTRAD-SANDBOX-MALWARE", peers.dir)
                with open(proxy_log) as f:
                    tunnel = f.read()
                assert "CONNECT" in tunnel and SANDBOX_ADDRESS in tunnel, tunnel

                # A proxy that refuses the tunnel (403) and one that closes the
                # connection: the analysis fails within seconds, the copy stays
                # queued, nothing is reported and the daemon carries on.
                # The proxy's refusal surfaces in the TLS handshake that follows it;
                # a closing proxy reads as end of stream or, when the close
                # races a write, as a reset.
                for name, port, error in (("refusing", refusing_port, re.compile(r"Check .*: Driver error: ")),
                                          ("closing", closing.port, re.compile(r"Check .*: Driver error: (end of stream|Connection reset by peer)"))):
                    mark = len(run.lines)
                    run.write_config(daemon_config(peers, bcc_port, api_address=SANDBOX_ADDRESS,
                                                   proxy_url="http://127.0.0.1:%d" % port))
                    run.signal(1)
                    run.wait_for(": Ready for service", mark, timeout=20)
                    started = time.monotonic()
                    mark = len(run.lines)
                    swaks(bcc_port, "KESTRAD-SANDBOX-MALWARE via the %s proxy" % name)
                    run.wait_for(error, mark, timeout=15)
                    assert time.monotonic() - started < 15, name
                    assert len(peers.reports()) == 1, "%s proxy: a report went out" % name
                assert closing.accepted > 0, "the closing proxy was never asked"
        finally:
            closing.close()
            stop(refusing)
            stop(proxy)


def test_platforms():
    """Two platforms (the stand-in offers win10 and win7; the configuration
    takes all) whose verdicts differ: any dangerous task brings a report,
    and the report reaches a next hop that refuses bare LF."""
    rows = (
        # name, body, report due, analysis-gap line
        ("first malware", "KESTRAD-SANDBOX-MALWARE-ON-win10", True, None),
        ("second malware", "KESTRAD-SANDBOX-MALWARE-ON-win7", True, None),
        ("second suspicious", "KESTRAD-SANDBOX-NEUTRAL KESTRAD-SANDBOX-SUSPICIOUS-ON-win7", True, None),
        ("both neutral", "KESTRAD-SANDBOX-NEUTRAL", False, None),
        ("one failed", "KESTRAD-SANDBOX-FAIL-ON-win7", False,
         re.compile(r"Copy partly analysed: no verdict from task \d+$")),
        ("none with a verdict", "KESTRAD-SANDBOX-NOVERDICT-ON-win10 KESTRAD-SANDBOX-FAIL-ON-win7", False,
         re.compile(r"Copy not analysed: no verdict from tasks \d+, \d+$")),
    )
    with Peers(strict_relay=True) as peers:
        bcc_port = free_port()
        with KestradRun(daemon_config(peers, bcc_port), args=["--with-standins"]) as run:
            run.wait_for(": Ready for service", timeout=20)
            wait_listening(bcc_port)
            reports = 0
            for name, body, report_due, gap in rows:
                mark = len(run.lines)
                swaks(bcc_port, body + " (" + name + ")")
                if report_due:
                    reports += 1
                    wait_until("%s: a report at the strict next hop" % name,
                               lambda: len(peers.stored()) == reports, 30,
                               lambda: run.output() + "\n" + "\n".join(peers.nexthop_lines))
                    check_report(peers.stored()[-1], body, peers.dir, verdict=None)
                else:
                    run.wait_for('"bcc_status":"BCC_ACCEPT"', mark, timeout=30)
                if gap is not None:
                    run.wait_for(gap, mark, timeout=30)
                found = run.find(re.compile(r"Check \S+: Copy (partly |not )?analysed"), mark)
                assert gap is not None or found is None, "%s: %s" % (name, run.lines[found])
            assert not any("refused" in line for line in peers.nexthop_lines), peers.nexthop_lines
            assert len(peers.stored()) == 3, "a report for a copy without a dangerous verdict"


def test_restart():
    """The daemon and the sandbox restart while a copy is under analysis: the
    sandbox knows no sample of before. The copy is uploaded again and
    reported; when the new sandbox cannot keep the sample either, the copy is
    removed from the queue with one line and is not tried again. A sandbox
    that restarts alone while it analyses a copy: the next try uploads the
    copy again and reports it."""
    # Under analysis: progress for much longer than the test runs.
    long_analysis = ["--progress-steps", "100000"]
    rows = (
        # name, the sandbox's arguments, the new sandbox's (None: the daemon
        # is not restarted either), what ends the copy
        ("analysed again", long_analysis, ["--progress-steps", "1"], "report"),
        ("cannot be analysed", long_analysis, ["--progress-steps", "1", "--fault", "forget"], "removed"),
        ("the sandbox alone restarts", ["--progress-steps", "2", "--fault", "restart-once"], None, "report"),
        # The daemon restarts again while the sample uploaded again is
        # analysed: that sample and its analysis serve the next start.
        ("uploaded again, then kept", long_analysis, long_analysis + ["--first-id", "1000"], "kept"),
    )
    for name, args, new_args, want in rows:
        with Peers(sandbox_args=args) as peers:
            workdir = tempfile.mkdtemp(prefix="ks-bcc-run-")
            try:
                bcc_port = free_port()
                config = daemon_config(peers, bcc_port)
                if new_args is not None:
                    with KestradRun(config, args=["--with-standins"], workdir=workdir) as run:
                        run.wait_for(": Ready for service", timeout=20)
                        wait_listening(bcc_port)
                        swaks(bcc_port, "KESTRAD-SANDBOX-MALWARE under analysis (%s)" % name)
                        run.wait_for("Tavrix: subscribe to progress", timeout=30)
                        run.signal(15)
                        run.wait_exit(20)
                    peers.restart_sandbox(new_args)
                with KestradRun(config, args=["--with-standins"], workdir=workdir) as run:
                    run.wait_for(": Ready for service", timeout=20)
                    if new_args is None:
                        wait_listening(bcc_port)
                        swaks(bcc_port, "KESTRAD-SANDBOX-MALWARE under analysis (%s)" % name)
                    run.wait_for("uploading the sample again", timeout=30)
                    if want == "kept":
                        run.wait_for("Tavrix: subscribe to progress", run.find("uploading the sample again"),
                                     timeout=30)
                        run.signal(15)
                        run.wait_exit(20)
                        with KestradRun(config, args=["--with-standins"], workdir=workdir) as again:
                            again.wait_for(": Ready for service", timeout=20)
                            again.wait_for("Tavrix: subscribe to progress", timeout=30)
                            assert again.find("Tavrix: upload sample") is None, again.output()
                        continue
                    if want == "report":
                        wait_until("%s: the report" % name, lambda: len(peers.reports()) == 1, 30, run.output)
                        check_report(peers.reports()[0], "under analysis", peers.dir)
                        assert run.find("removed from the queue") is None, run.output()
                        if new_args is None:
                            # The try the restart ended is logged, not lost.
                            assert run.find(re.compile(r"Check \S+: Driver error: .*no such analysis")) is not None, \
                                run.output()
                        continue
                    removed = run.wait_for(re.compile(
                        r"Check \S+: Copy not analysed, removed from the queue: .*no such sample"), timeout=30)
                    copy = re.search(r"Check (\S+):", run.lines[removed]).group(1)
                    # Two copies after it, analysed to their end: by then a
                    # copy still queued would have been tried again.
                    peers.restart_sandbox(["--progress-steps", "1"])
                    for body in ("nothing to see here", "nothing to see here either"):
                        mark = len(run.lines)
                        swaks(bcc_port, body)
                        run.wait_for('"bcc_status":"BCC_ACCEPT"', mark, timeout=30)
                    assert run.count("Copy not analysed, removed from the queue") == 1, run.output()
                    assert run.count("uploading the sample again") == 1, run.output()
                    assert run.find("Check %s: Driver error" % copy) is None, "tried again:\n" + run.output()
                    assert len(peers.reports()) == 0
            finally:
                shutil.rmtree(workdir, ignore_errors=True)


def test_backlog():
    """Reports for a next hop that takes TCP and never greets: past the bound
    of deliveries waiting for a connection a fresh copy's report goes back to
    the queue and lets go of its files, and each report is sent once when the
    next hop answers."""
    bound = 200  # max_queued_deliveries
    count = bound + 200
    with Peers(relay_greets=False) as peers:
        bcc_port = free_port()
        message = os.path.join(peers.dir, "copy.eml")
        with open(message, "w") as f:
            f.write("From: alice@example.org\r\nTo: bob@example.org\r\nSubject: blind copy\r\n\r\n"
                    "attachment: KESTRAD-SANDBOX-MALWARE\r\n")
        with KestradRun(daemon_config(peers, bcc_port).replace("LOG_LEVEL_DEBUG", "LOG_LEVEL_NOTICE"),
                        args=["--with-standins"]) as run:
            run.wait_for(": Ready for service", timeout=20)
            wait_listening(bcc_port)
            pid = run.daemon_pid()
            r = subprocess.run(["/usr/sbin/smtp-source", "-s", "20", "-m", str(count), "-F", message,
                                "-f", "alice@example.org", "-t", "bob@example.org", "127.0.0.1:%d" % bcc_port],
                               capture_output=True, text=True, timeout=240)
            assert r.returncode == 0, r.stdout + r.stderr
            past = "deliveries wait for the next hop; the entry waits in the queue"
            wait_until("the copies past the bound back in the queue", lambda: run.count(past) >= count - bound, 180,
                       lambda: "%d past the bound\n%s" % (run.count(past), run.output()[-3000:]))
            held = len(os.listdir("/proc/%d/fd" % pid))
            # A report file for each delivery under way (from the sessions
            # and, as they come back, from the queue feed, each bounded), a
            # socket for each of the sender's connections.
            assert held < 600, "%d open descriptors for %d reports" % (held, count)
            for unwanted in ("Too many open files", "Cannot update entry"):
                assert run.find(unwanted) is None, run.output()

            peers.stop_nexthop()
            peers.nexthop = peers.start_nexthop([])
            wait_until("every report at the next hop", lambda: len(peers.stored()) >= count, 240,
                       lambda: "%d stored" % len(peers.stored()))
            time.sleep(2.5)  # past one more retry interval: nothing is sent twice
            assert len(peers.stored()) == count, len(peers.stored())


GROUPS = {"Backlog": test_backlog, "Reports": test_reports, "Resume": test_resume, "Proxy": test_proxy, "Platforms": test_platforms,
          "Restart": test_restart}

if __name__ == "__main__":
    for group in sys.argv[1:] or sorted(GROUPS):
        GROUPS[group]()
        print("%s: ok" % group)
