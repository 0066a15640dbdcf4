"""A private Postfix 3.7 instance for end-to-end tests, run from its own
configuration directory on loopback ports, with smtp-sink as its next hop:

    with PostfixInstance(milter_port=port) as postfix:
        r = postfix.swaks("--to", "b@sink.test", "--header", "Subject: hi")
        mail = postfix.wait_delivered(1)[0]

The instance relays every recipient domain to the sink, which writes one
file per received message. Mail is fed with swaks (or smtp-source, for the
benchmarks) to postfix.smtp_port. Its log goes to a file (postlogd), read
with log(). Needs root: the master process starts as root and drops to the
postfix user.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time
from standin_process import closed_files, free_port, start_listener  # noqa: E402,F401

SWAKS = "/usr/bin/swaks"
SMTP_SINK = "/usr/sbin/smtp-sink"
SMTP_SOURCE = "/usr/sbin/smtp-source"
POSTFIX = "/usr/sbin/postfix"


def wait_port(port, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


class PostfixInstance:
    def __init__(self, milter_port=None, milter_socket=None, main_cf=(), sink_args=()):
        """milter_port or milter_socket (a UNIX path) names the filter;
        main_cf adds "name = value" lines."""
        self.dir = tempfile.mkdtemp(prefix="ks-postfix-")
        os.chmod(self.dir, 0o755)  # the postfix user works below it
        self.conf = os.path.join(self.dir, "conf")
        self.queue = os.path.join(self.dir, "queue")
        self.data = os.path.join(self.dir, "data")
        self.sink_dir = os.path.join(self.dir, "sink")
        self.maillog = os.path.join(self.dir, "maillog")
        for d in (self.conf, self.queue, self.data, self.sink_dir):
            os.makedirs(d)
        shutil.chown(self.data, "postfix", "postfix")
        self.smtp_port = free_port()
        # The sink writes its files as the postfix user.
        shutil.chown(self.sink_dir, "postfix", "postfix")
        self.sink, self.sink_port = start_listener(
            lambda port: [SMTP_SINK, "-u", "postfix", "-d", os.path.join(self.sink_dir, "%H%M%S.")] + list(sink_args)
            + ["127.0.0.1:%d" % port, "100"], what="smtp-sink", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        lines = [
            "compatibility_level = 3.6",
            "queue_directory = " + self.queue,
            "data_directory = " + self.data,
            "command_directory = /usr/sbin",
            "daemon_directory = /usr/lib/postfix/sbin",
            "meta_directory = /etc/postfix",
            "shlib_directory = /usr/lib/postfix",
            "mail_owner = postfix",
            "setgid_group = postdrop",
            "myhostname = mta.test",
            "mydomain = test",
            "myorigin = mta.test",
            "mydestination =",
            "inet_interfaces = 127.0.0.1",
            "inet_protocols = ipv4",
            "mynetworks = 127.0.0.0/8",
            "smtpd_relay_restrictions = permit_mynetworks, reject",
            "relay_domains =",
            "relayhost = [127.0.0.1]:%d" % self.sink_port,
            "smtp_tls_security_level = none",
            "smtpd_tls_security_level = none",
            "maillog_file = " + self.maillog,
            "maillog_file_prefixes = " + self.dir,
            "biff = no",
            "alias_maps =",
            "alias_database =",
            "local_recipient_maps =",
            "append_dot_mydomain = no",
            "smtputf8_enable = no",
            "milter_default_action = tempfail",
            # Deliver at once, try again soon: the tests wait on the sink.
            "queue_run_delay = 1s",
            "minimal_backoff_time = 1s",
            "maximal_backoff_time = 2s",
            "in_flow_delay = 0",
            "default_destination_rate_delay = 0",
        ]
        if milter_port is not None:
            lines.append("smtpd_milters = inet:127.0.0.1:%d" % milter_port)
        elif milter_socket is not None:
            lines.append("smtpd_milters = unix:" + milter_socket)
        lines += list(main_cf)
        with open(os.path.join(self.conf, "main.cf"), "w") as f:
            f.write("\n".join(lines) + "\n")
        with open("/etc/postfix/master.cf") as f:
            master = f.read()
        # Our own SMTP listener instead of port 25; everything else as shipped.
        master = "\n".join(l for l in master.splitlines() if not l.startswith("smtp      inet"))
        master += "\n127.0.0.1:%d inet n - n - - smtpd\n" % self.smtp_port
        with open(os.path.join(self.conf, "master.cf"), "w") as f:
            f.write(master)
        self.postfix("check")
        self.postfix("start")
        wait_port(self.smtp_port)

    def postfix(self, *args):
        r = subprocess.run([POSTFIX, "-c", self.conf] + list(args), capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise RuntimeError("postfix %s: %s%s" % (" ".join(args), r.stdout, r.stderr))
        return r

    def swaks(self, *args, sender="a@client.test", to="b@sink.test"):
        """Runs swaks against the instance; returns (exit status, transcript)."""
        argv = [SWAKS, "--server", "127.0.0.1", "--port", str(self.smtp_port), "--from", sender,
                "--to", to, "--helo", "client.test", "--timeout", "30"] + list(args)
        r = subprocess.run(argv, capture_output=True, text=True, timeout=120)
        return r.returncode, r.stdout + r.stderr

    def smtp_source(self, *args):
        argv = [SMTP_SOURCE] + list(args) + ["127.0.0.1:%d" % self.smtp_port]
        return subprocess.run(argv, capture_output=True, text=True, timeout=600)

    def delivered(self):
        """The messages the sink has received whole, oldest first, as text."""
        out = []
        for path in sorted(closed_files(self.sink_dir, self.sink.pid), key=os.path.getmtime):
            with open(path, errors="replace") as f:
                out.append(f.read())
        return out

    def wait_delivered(self, n, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            got = self.delivered()
            if len(got) >= n:
                return got
            if time.monotonic() > deadline:
                raise AssertionError("%d of %d messages delivered; log:\n%s" % (len(got), n, self.log()))
            time.sleep(0.1)

    def log(self):
        try:
            with open(self.maillog, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        try:
            self.postfix("stop")
        except RuntimeError:
            pass
        if self.sink.poll() is None:
            self.sink.terminate()
            self.sink.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def start_behind_postfix(config_text, port):
    """The daemon ready with its milter on loopback `port`, and a Postfix
    that passes its mail through that milter; nothing is left running when
    either fails to start."""
    from kestrad_run import start_ready
    daemon = start_ready(config_text, waits=["Milter: Listening at 127.0.0.1:%d" % port])
    try:
        return daemon, PostfixInstance(milter_port=port)
    except Exception:
        daemon.close()
        raise
