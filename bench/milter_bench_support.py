"""Pieces of bench/milter: OpenDKIM in verify mode as the C milter to compare
with, a process's CPU time, and the benchmark's message."""

import base64
import os
import subprocess
import time

from postfix_harness import wait_port

OPENDKIM = "/usr/sbin/opendkim"


class OpenDkim:
    """OpenDKIM verifying only, in the foreground, on TCP loopback."""

    def __init__(self, port, workdir):
        self.conf = os.path.join(workdir, "opendkim.conf")
        with open(self.conf, "w") as f:
            f.write("Mode v\n"
                    "Socket inet:%d@127.0.0.1\n"
                    "Syslog no\n"
                    "Background no\n"
                    "AutoRestart no\n" % port)
        self.log = open(os.path.join(workdir, "opendkim.log"), "w+")
        self.proc = subprocess.Popen([OPENDKIM, "-f", "-x", self.conf], stdout=self.log, stderr=subprocess.STDOUT)
        try:
            wait_port(port)
        except RuntimeError:
            self.close()
            raise RuntimeError("opendkim did not start: " + self.output())

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def cpu_times(pid):
    """(user, system) time of a process (all its threads), in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15; fields[0] here is field 3.
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def cpu_seconds(pid):
    """User plus system time of a process (all its threads), in seconds."""
    return sum(cpu_times(pid))


def lua_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def multipart_message():
    """About 4 KiB: a text part, its HTML alternative and a base64 attachment."""
    text = "".join("Line %d of the plain text part, with some words to carry.\n" % i for i in range(20))
    html = "<html><body>\n" + "".join("<p>Paragraph %d of the <b>HTML</b> part.</p>\n" % i
                                      for i in range(20)) + "</body></html>\n"
    blob = bytes((i * 7 + 3) % 256 for i in range(1200))
    attachment = base64.encodebytes(blob).decode()
    return ("From: Sender <a@client.test>\n"
            "To: Receiver <b@sink.test>\n"
            "Subject: milter benchmark\n"
            "Date: Mon, 21 Dec 2026 12:00:00 +0000\n"
            "Message-ID: <bench@client.test>\n"
            "MIME-Version: 1.0\n"
            'Content-Type: multipart/mixed; boundary="outer"\n'
            "\n"
            "--outer\n"
            'Content-Type: multipart/alternative; boundary="inner"\n'
            "\n"
            "--inner\n"
            "Content-Type: text/plain; charset=utf-8\n"
            "\n" + text +
            "--inner\n"
            "Content-Type: text/html; charset=utf-8\n"
            "\n" + html +
            "--inner--\n"
            "--outer\n"
            'Content-Type: application/octet-stream; name="data.bin"\n'
            'Content-Disposition: attachment; filename="data.bin"\n'
            "Content-Transfer-Encoding: base64\n"
            "\n" + attachment +
            "--outer--\n")
