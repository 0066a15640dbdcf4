"""The shipped example configurations load as they are, and the README's
recipes work as written: scripts/setup-example prepares a fresh tree for
examples/kestrad.conf (and what it would leave missing is named in one
error), the example hooks behind a private Postfix as a milter over TCP and
over a UNIX socket (0660, reached through the daemon user's group) and as an
after-queue content filter, spamc and rspamc against the spamd and rspamd
entrances, swaks to the BCC entrance, and the check before a reload. Only
what ties them to one machine is changed: port numbers, the tree below /,
the account."""

import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import SOURCE, KestradRun, base_config  # noqa: E402
from postfix_harness import PostfixInstance  # noqa: E402
from smtp_road_support import free_port, wait_listening, wait_until  # noqa: E402

EXAMPLES = os.path.join(SOURCE, "examples")
README = os.path.join(SOURCE, "README.md")
SETUP = os.path.join(SOURCE, "scripts", "setup-example")
MASTER = "/usr/lib/postfix/sbin/master"
NOBODY = 65534


def recipes():
    """{name: [lines]} of the README's code blocks marked <!-- recipe: NAME -->."""
    with open(README) as f:
        text = f.read()
    found = {}
    for m in re.finditer(r"<!-- recipe: ([^>]+?) -->\n```\n(.*?)```", text, re.S):
        found[m.group(1)] = m.group(2).splitlines()
    return found


def throwaway_user(test):
    name = "ks-ex-%d-%d" % (os.getpid(), len(test._cleanups))
    subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name], check=True)
    test.addCleanup(subprocess.run, ["userdel", name], check=False)
    return name


class Machine:
    """Where the examples' fixed ports and paths land in a test: a fresh tree
    below a directory of its own, prepared by scripts/setup-example unless
    set_up is false. With user None the configuration names no run_as_user
    (the daemon keeps ours)."""

    def __init__(self, user=None, set_up=True, extra_ports=()):
        self.dir = tempfile.mkdtemp(prefix="ks-examples-")
        os.chmod(self.dir, 0o755)
        self.user = user
        self.ports = {port: free_port() for port in (10025, 10026, 10030) + tuple(extra_ports)}
        self.replacements = {}
        if set_up:
            r = subprocess.run(["/bin/bash", SETUP, "--root", self.dir, "--user", user or ""],
                               capture_output=True, text=True, timeout=60)
            if r.returncode != 0:
                raise AssertionError("setup-example: %s%s" % (r.stdout, r.stderr))
        self.sockets = os.path.join(self.dir, "run", "kestrad")

    def apply(self, text):
        for fixed, there in self.replacements.items():
            text = text.replace(fixed, there)
        for top in ("/etc/kestrad", "/run/kestrad", "/var/spool/kestrad", "/var/lib/kestrad"):
            text = re.sub(r"(?<![\w/.-])%s(?=[/\s\"]|$)" % re.escape(top), self.dir + top, text, flags=re.M)
        if self.user is None:
            text = text.replace('run_as_user { name: "kestrad" }', "")
        else:
            text = text.replace('run_as_user { name: "kestrad" }', 'run_as_user { name: "%s" }' % self.user)
        for fixed, port in self.ports.items():
            text = re.sub(r"\b%d\b" % fixed, str(port), text)
        return text

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def example_config(machine, name="kestrad.conf", extra=()):
    with open(os.path.join(EXAMPLES, name)) as f:
        return machine.apply(f.read() + "\n" + "\n".join(extra) + "\n")


def example_daemon(machine, name="kestrad.conf", extra=()):
    # Below the machine's tree (0755): a daemon that changes user reaches its run directory.
    workdir = tempfile.mkdtemp(prefix="quorad-", dir=machine.dir)
    os.chmod(workdir, 0o755)
    daemon = KestradRun(example_config(machine, name, extra), args=["--with-standins"], workdir=workdir)
    try:
        daemon.wait_for(": Ready for service", timeout=30)
    except Exception:
        daemon.close()
        raise
    return daemon


def connect_as(uid, gid, path):
    """Connects to a UNIX socket as another user; returns the error text or "connected"."""
    r = subprocess.run([sys.executable, "-c", "import socket, sys\n"
                        "s = socket.socket(socket.AF_UNIX)\n"
                        "try:\n    s.connect(sys.argv[1]); print('connected')\n"
                        "except OSError as e:\n    print(e.strerror)\n", path],
                       capture_output=True, text=True, timeout=30,
                       preexec_fn=lambda: (os.setgroups([]), os.setgid(gid), os.setuid(uid)))
    return r.stdout.strip() or r.stderr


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
                # No run_as_user: the daemon keeps the user it was started as.
                with open("/proc/%d/status" % daemon.daemon_pid()) as f:
                    uids = [line.split()[1:] for line in f if line.startswith("Uid:")][0]
                self.assertEqual(uids, [str(os.getuid())] * 4)

    def test_example_hooks_compile(self):
        hooks = sorted(name for name in os.listdir(EXAMPLES) if name.endswith(".lua"))
        self.assertIn("spamd_report_hook.lua", hooks)
        self.assertIn("rspamd_hook.lua", hooks)
        for name in hooks:
            with self.subTest(name):
                r = subprocess.run(["luac5.3", "-p", os.path.join(EXAMPLES, name)], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)


@unittest.skipUnless(os.getuid() == 0, "needs root to create accounts")
class FreshMachine(unittest.TestCase):
    """examples/kestrad.conf on a tree that scripts/setup-example has not prepared."""

    def test_everything_missing_is_named_in_one_error(self):
        machine = Machine(user="ks-ex-nobody-%d" % os.getpid(), set_up=False)
        self.addCleanup(machine.close)
        with KestradRun(example_config(machine), args=["--with-standins"]) as daemon:
            self.assertEqual(daemon.wait_exit(timeout=30), 102, daemon.output())
            self.assertEqual(daemon.count("Cannot apply configuration"), 1, daemon.output())
            line = daemon.lines[daemon.find("Cannot apply configuration")]
            d = machine.dir
            for want in ('user "ks-ex-nobody-%d" (run_as_user)' % os.getpid(),
                         "%s/var/spool (directory of spool_dir)" % d,
                         "%s/var/lib (directory of var_lib_dir)" % d,
                         "%s/run/kestrad (directory of milter_socket %s/run/kestrad/milter.sock)" % (d, d),
                         "%s/etc/kestrad/smtp_hook.lua (smtp_hook)" % d,
                         "%s/etc/kestrad/milter_hook.lua (milter_hook)" % d):
                self.assertIn(want, line)

    def test_setup_script_prepares_what_the_example_needs(self):
        user = throwaway_user(self)
        machine = Machine(user=user)
        self.addCleanup(machine.close)
        daemon = example_daemon(machine)
        self.addCleanup(daemon.close)
        with open("/proc/%d/status" % daemon.daemon_pid()) as f:
            uids = [line.split()[1:] for line in f if line.startswith("Uid:")][0]
        self.assertEqual(uids, [str(pwd.getpwnam(user).pw_uid)] * 4)
        # Run again, the script keeps what is there.
        hook = os.path.join(machine.dir, "etc", "kestrad", "smtp_hook.lua")
        with open(hook, "a") as f:
            f.write("-- edited\n")
        subprocess.run(["/bin/bash", SETUP, "--root", machine.dir, "--user", user], check=True, capture_output=True)
        with open(hook) as f:
            self.assertTrue(f.read().endswith("-- edited\n"))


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
            # Copies are decided by the sandbox alone: without it they would be retried for ever.
            ("BCC without the sandbox", 'bcc_socket { socket { ip { address: "127.0.0.1" port: 0 } } }\n'
             'bcc_report_recipient_address: "soc@example.org"\n',
             "bcc_socket listens but use_tavrix is false"),
        )
        for name, extra, want in rows:
            with self.subTest(name):
                with KestradRun(base_config(extra)) as daemon:
                    status = daemon.wait_exit(timeout=20)
                    self.assertEqual(status, 102, daemon.output())
                    self.assertIsNotNone(daemon.find(want), daemon.output())


class RecipeTest(unittest.TestCase):
    """A machine prepared by scripts/setup-example and the README's recipes."""

    user = None
    extra_ports = ()

    def setUp(self):
        self.recipes = recipes()
        self.machine = Machine(user=self.user, extra_ports=self.extra_ports)
        self.addCleanup(self.machine.close)

    def lines(self, name):
        self.assertIn(name, self.recipes, "README has no recipe %r" % name)
        return [self.machine.apply(line) for line in self.recipes[name]]

    def daemon(self, *recipes):
        extra = [line for name in recipes for line in self.lines(name)]
        daemon = example_daemon(self.machine, extra=extra)
        self.addCleanup(daemon.close)
        return daemon

    def run_command(self, name, **kwargs):
        """The recipe's one command, run from the top of the checkout."""
        (command,) = self.lines(name)
        return subprocess.run(["/bin/sh", "-c", command], cwd=SOURCE, capture_output=True, text=True, timeout=120,
                              **kwargs)


@unittest.skipUnless(os.path.exists(MASTER), "postfix is not installed")
@unittest.skipUnless(os.getuid() == 0, "needs root to create accounts")
class PostfixRecipes(RecipeTest):
    def setUp(self):
        # The daemon's own account; Postfix's user joins its group as the README says.
        self.user = throwaway_user(self)
        super().setUp()
        command = self.lines("milter-unix group")[0].replace("kestrad", self.user)
        subprocess.run(["/bin/sh", "-c", command], check=True, capture_output=True)
        self.addCleanup(subprocess.run, ["gpasswd", "-d", "postfix", self.user], capture_output=True)
        self.daemon = example_daemon(self.machine)
        self.addCleanup(self.daemon.close)

    def postfix(self, main_cf):
        postfix = PostfixInstance(main_cf=main_cf)
        self.addCleanup(postfix.close)
        return postfix

    def test_milter_socket_is_for_the_daemon_group_only(self):
        path = os.path.join(self.machine.sockets, "milter.sock")
        st = os.lstat(path)
        account = pwd.getpwnam(self.user)
        self.assertEqual((st.st_mode & 0o777, st.st_uid, st.st_gid), (0o660, account.pw_uid, account.pw_gid))
        self.assertEqual(connect_as(NOBODY, NOBODY, path), "Permission denied")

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


class FilterRecipes(RecipeTest):
    """spamc and rspamc against the example hooks, which pass on the verdict of
    the anti-spam stand-in (--with-standins)."""

    extra_ports = (783, 11333)

    def test_spamd_and_rspamd(self):
        daemon = self.daemon("spamd kestrad.conf", "rspamd kestrad.conf")
        wait_listening(self.machine.ports[783])
        wait_listening(self.machine.ports[11333])
        for name, spam_status in (("spamd", 1), ("rspamd", 0)):
            with self.subTest(name):
                r = self.run_command(name + " check")
                self.assertEqual(r.returncode, spam_status, r.stdout + r.stderr + daemon.output())
                for want in self.recipes[name + " output"]:
                    self.assertIn(want, r.stdout)


@unittest.skipUnless(os.getuid() == 0, "the sandbox and relay peers need ports 443, 25 and 53")
class BccRecipe(RecipeTest):
    extra_ports = (10028,)

    def test_malicious_copy_gives_a_report(self):
        from bcc_test import SECRET, Peers, check_report
        peers = Peers()
        self.addCleanup(peers.close)
        self.machine.replacements.update({
            '"sandbox.example.org"': '"sandbox.bcc.test"', '"relay.example.org"': '"relay.bcc.test"',
            '"/etc/ssl/certs"': '"%s"' % peers.ca, '"/etc/resolv.conf"': '"%s"' % peers.resolv_conf,
            '"security@example.org"': '"soc@bcc.test"', '"kestrad@example.org"': '"kestrad@filter.bcc.test"',
            '"a-long-random-secret"': '"%s"' % SECRET})
        daemon = self.daemon("bcc kestrad.conf")
        wait_listening(self.machine.ports[10028])
        r = self.run_command("bcc check")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        wait_until("a report at the relay", lambda: len(peers.reports()) == 1, 60, daemon.output)
        check_report(peers.reports()[0], "KESTRAD-SANDBOX-MALWARE", peers.dir)

    def test_smtp_hook_repacks_executables_with_a_recoverable_password(self):
        """The example smtp_hook behind the BCC recipe's settings (an HMAC
        archive password, no report_languages): every executable leaf is
        repacked, with or without Content-Disposition, and the notice shows
        the quarantine id from which the archive's password is derived."""
        from bcc_test import SECRET, Peers
        from email.message import EmailMessage
        from smtp_road_support import Sink
        import base64, email, email.policy, hashlib, hmac, io, smtplib, zipfile
        peers = Peers()
        self.addCleanup(peers.close)
        sink = Sink(port=self.machine.ports[10026])
        self.addCleanup(sink.close)
        self.machine.replacements.update({
            '"sandbox.example.org"': '"sandbox.bcc.test"', '"relay.example.org"': '"relay.bcc.test"',
            '"/etc/ssl/certs"': '"%s"' % peers.ca, '"/etc/resolv.conf"': '"%s"' % peers.resolv_conf,
            '"a-long-random-secret"': '"%s"' % SECRET})
        daemon = self.daemon("bcc kestrad.conf")
        wait_listening(self.machine.ports[10025])
        program = b"MZ\x90\x00 an executable"

        def leaf(maintype, subtype, **params):
            part = EmailMessage()
            part.set_content(program, maintype=maintype, subtype=subtype, cte="base64", disposition=None,
                             params=params)
            del part["Content-Disposition"]
            return part

        def attachment(filename, maintype="application", subtype="octet-stream"):
            part = EmailMessage()
            part.set_content(program, maintype=maintype, subtype=subtype, filename=filename)
            return part

        def named_apart(filename, name):
            part = attachment(filename, "application", "pdf")
            part.set_param("name", name)
            return part

        forwarded = EmailMessage()
        forwarded["Subject"] = "inner"
        forwarded.set_content("see attached")
        forwarded.add_attachment(leaf("application", "x-msdownload", name="inner.exe"))
        # (name, part, what the archive holds: the part, the whole message
        # (a part that is no attachment takes the message with it), nothing)
        rows = [
            ("typed executable without Content-Disposition",
             leaf("application", "x-msdownload", name="invoice.exe"), "whole"),
            ("octet-stream named .exe without Content-Disposition",
             leaf("application", "octet-stream", name="invoice.exe"), "whole"),
            ("upper-case type and name", leaf("Application", "X-MSDownload", name="INVOICE.EXE"), "whole"),
            ("RFC 2231 file name", attachment("rechnung-\u00fc.exe"), "part"),
            ("trailing dot and space", attachment("invoice.exe. "), "part"),
            ("script named .js", attachment("run.js", "text", "plain"), "part"),
            ("inside a forwarded message", None, "whole"),
            ("a PDF", attachment("report.pdf", "application", "pdf"), None),
            ("a PDF by its filename, an executable by its name", named_apart("report.pdf", "report.exe"), "part"),
        ]
        for i, (name, part, _) in enumerate(rows):
            msg = EmailMessage()
            msg["From"], msg["To"], msg["Subject"] = "alice@example.org", "bob@example.org", "row %d" % i
            msg.set_content("hello")
            if part is None:
                msg.add_attachment(forwarded)
            else:
                msg.make_mixed()
                msg.attach(part)
            with smtplib.SMTP("127.0.0.1", self.machine.ports[10025], timeout=60) as client:
                client.send_message(msg)
        dumps = sink.wait_count(len(rows), 90, daemon.output)
        relayed = {}
        for dump in dumps:
            m = email.message_from_bytes(dump.message, policy=email.policy.default)
            relayed[m["Subject"]] = m
        for i, (name, _, repacked) in enumerate(rows):
            with self.subTest(name):
                m = relayed["row %d" % i]
                self.assertEqual(m["X-Kestrad-Checked"], "%d part(s) repacked" % (repacked is not None))
                if not repacked:
                    self.assertNotIn(program, m.as_bytes())
                    continue
                summary, archive = m.get_payload()[0], m.get_payload()[-1]
                notice = summary.get_payload()[0].get_content()
                found = re.search(r"quarantine ID when you ask for it: (\d{6})\n", notice)
                self.assertIsNotNone(found, notice)
                password = base64.b64encode(hmac.new(SECRET.encode(), found.group(1).encode(),
                                                     hashlib.sha256).digest())[:8]
                with zipfile.ZipFile(io.BytesIO(archive.get_content())) as z:
                    z.setpassword(password)
                    entries = [z.read(info) for info in z.infolist()]
                    if repacked == "part":
                        self.assertEqual(entries, [program])
                    else:
                        self.assertEqual(z.namelist(), ["original_message.eml"])
                        self.assertIn(base64.b64encode(program), entries[0])
                # The executable left the message itself.
                self.assertNotIn(base64.b64encode(program), m.as_bytes())


class ReloadCheck(RecipeTest):
    """The check the README gives before a reload finds the mistake that would end the daemon."""

    def test_syntax_error_is_found_before_the_reload(self):
        daemon = example_daemon(self.machine)
        self.addCleanup(daemon.close)
        self.assertEqual(self.run_command("reload check").returncode, 0)
        with open(os.path.join(self.machine.dir, "etc", "kestrad", "milter_hook.lua"), "a") as f:
            f.write("\nfunction broken(\n")
        r = self.run_command("reload check")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("milter_hook.lua", r.stderr)
        # What the check spares: the same mistake reloaded ends the daemon.
        daemon.signal(1)
        self.assertEqual(daemon.wait_exit(timeout=30), 102, daemon.output())
        self.assertIsNotNone(daemon.find("Cannot apply configuration"), daemon.output())

if __name__ == "__main__":
    unittest.main()
