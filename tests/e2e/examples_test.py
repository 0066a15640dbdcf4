"""The shipped example configurations load as they are, and the README's
Postfix lines work as written: examples/kestrad.conf with its example hooks
behind a private Postfix, as a milter over TCP and over a UNIX socket and as
an after-queue content filter. Only what ties them to one machine is
changed: port numbers, the socket and spool directories, the account."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import SOURCE, KestradRun, base_config  # noqa: E402
from postfix_harness import PostfixInstance  # noqa: E402
from smtp_road_support import free_port, wait_listening  # noqa: E402

EXAMPLES = os.path.join(SOURCE, "examples")
README = os.path.join(SOURCE, "README.md")
MASTER = "/usr/lib/postfix/sbin/master"


def recipes():
    """{name: [lines]} of the README's code blocks marked <!-- recipe: NAME -->."""
    with open(README) as f:
        text = f.read()
    found = {}
    for m in re.finditer(r"<!-- recipe: ([^>]+?) -->\n```\n(.*?)```", text, re.S):
        found[m.group(1)] = m.group(2).splitlines()
    return found


class Machine:
    """Where the examples' fixed ports and paths land in a test."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ks-examples-")
        os.chmod(self.dir, 0o755)
        self.ports = {10025: free_port(), 10026: free_port(), 10030: free_port()}
        self.sockets = os.path.join(self.dir, "sockets")
        os.makedirs(self.sockets)
        os.chmod(self.sockets, 0o777)  # Postfix's smtpd connects as the postfix user

    def apply(self, text):
        text = text.replace("/etc/kestrad/", EXAMPLES + "/")
        text = text.replace("/run/kestrad/", self.sockets + "/")
        text = text.replace('"/var/spool/kestrad"', '"%s/spool"' % self.dir)
        text = text.replace('"/var/lib/kestrad"', '"%s/lib"' % self.dir)
        text = text.replace('run_as_user { name: "kestrad" }', "run_as_user { uid: %d }" % os.getuid())
        for fixed, port in self.ports.items():
            text = re.sub(r"\b%d\b" % fixed, str(port), text)
        return text

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def example_daemon(machine, name="kestrad.conf"):
    with open(os.path.join(EXAMPLES, name)) as f:
        config = machine.apply(f.read())
    # The stand-in keeps the log on its own output; the example logs to stderr anyway.
    daemon = KestradRun(config, args=["--with-standins"])
    try:
        daemon.wait_for(": Ready for service", timeout=20)
    except Exception:
        daemon.close()
        raise
    return daemon


class ExampleConfigurations(unittest.TestCase):
    def test_every_example_configuration_loads(self):
        for name in sorted(os.listdir(EXAMPLES)):
            if not name.endswith(".conf") or name == "demo.conf":  # the demo's has its own test
                continue
            with self.subTest(name):
                machine = Machine()
                self.addCleanup(machine.close)
                daemon = example_daemon(machine, name)
                self.addCleanup(daemon.close)
                for port in machine.ports.values():
                    if daemon.find(":%d" % port) is not None:
                        wait_listening(port)
                self.assertIsNone(daemon.find("Cannot apply configuration"), daemon.output())

    def test_example_hooks_compile(self):
        for name in ("smtp_hook.lua", "milter_hook.lua"):
            with self.subTest(name):
                r = subprocess.run(["luac5.3", "-p", os.path.join(EXAMPLES, name)], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)


class ConfigurationErrors(unittest.TestCase):
    """A configuration the daemon refuses says which field and which value."""

    def test_each_error_names_its_field(self):
        rows = (
            ("host name as address", 'smtp_socket { socket { ip { address: "localhost" port: 2525 } } }\n'
             'smtp_hook { buffer: "function smtp_hook(c) return {action=\\"accept\\"} end" }\n',
             'smtp_socket: address "localhost" is not an IP address'),
            ("port out of range", 'milter_socket { socket { ip { address: "127.0.0.1" port: 70000 } } }\n'
             'milter_hook { buffer: "function milter_hook(c) return {action=\\"accept\\"} end" }\n',
             "milter_socket: port 70000 is out of range"),
            ("listening without a hook", 'smtp_socket { socket { ip { address: "127.0.0.1" port: 2525 } } }\n',
             "smtp_hook has neither file nor buffer"),
        )
        for name, extra, want in rows:
            with self.subTest(name):
                with KestradRun(base_config(extra)) as daemon:
                    status = daemon.wait_exit(timeout=20)
                    self.assertEqual(status, 102, daemon.output())
                    self.assertIsNotNone(daemon.find(want), daemon.output())


@unittest.skipUnless(os.path.exists(MASTER), "postfix is not installed")
class PostfixRecipes(unittest.TestCase):
    def setUp(self):
        self.recipes = recipes()
        self.machine = Machine()
        self.addCleanup(self.machine.close)
        self.daemon = example_daemon(self.machine)
        self.addCleanup(self.daemon.close)

    def lines(self, name):
        self.assertIn(name, self.recipes, "README has no recipe %r" % name)
        return [self.machine.apply(line) for line in self.recipes[name]]

    def postfix(self, main_cf):
        postfix = PostfixInstance(main_cf=main_cf)
        self.addCleanup(postfix.close)
        return postfix

    def test_milter(self):
        for recipe in ("milter-tcp main.cf", "milter-unix main.cf"):
            with self.subTest(recipe):
                postfix = self.postfix(self.lines(recipe))
                status, out = postfix.swaks("--header", "Subject: recipe")
                self.assertEqual(status, 0, out)
                mail = postfix.wait_delivered(1)[0]
                self.assertIn("X-Kestrad-Checked: 1 part(s)", mail)
                # The example hook refuses outside mail to the internal list.
                status, out = postfix.swaks(to="all-staff@example.org")
                self.assertIn("5.7.1 internal list", out)
                postfix.close()

    def test_content_filter(self):
        postfix = self.postfix(self.lines("content-filter main.cf"))
        with open(os.path.join(postfix.conf, "master.cf"), "a") as f:
            f.write("\n" + "\n".join(self.lines("content-filter master.cf")) + "\n")
        postfix.postfix("reload")
        wait_listening(self.machine.ports[10026], timeout=20)
        status, out = postfix.swaks("--header", "Subject: recipe", "--helo", "origin.example")
        self.assertEqual(status, 0, out)
        mail = postfix.wait_delivered(1)[0]
        self.assertIn("X-Kestrad-Checked: 0 part(s) repacked", mail)
        # Through the filter and back: Kestrad's hop lies between Postfix's two.
        self.assertRegex(mail, r"Received: from mail\.example\.org \(localhost \[127\.0\.0\.1\]\)\s+by mta\.test")


if __name__ == "__main__":
    unittest.main()
