"""The shipped example configurations load as they are, and the README's
recipes work as written: scripts/setup-example prepares a fresh tree for
examples/kestrad.conf (and what it would leave missing is named in one
error), the example hooks behind a private Postfix as a milter over TCP and
over a UNIX socket (0660, reached through the daemon user's group) and as an
after-queue content filter, spamc and rspamc against the spamd and rspamd
entrances, swaks to the BCC entrance, and the check before a reload. Only
what ties them to one machine is changed: port numbers, the tree below /,
the account."""

import email
import email.policy
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import BUILD, SOURCE, KestradRun, base_config  # noqa: E402
from postfix_harness import PostfixInstance  # noqa: E402
from smtp_road_support import free_port, wait_listening, wait_until  # noqa: E402
from standin_process import own_loopback_net, unused_user_name  # noqa: E402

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
    name = unused_user_name("ks-ex")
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
        fixed = (10025, 10026, 10030) + tuple(extra_ports)
        # A port drawn for one fixed port is never another fixed port: the
        # README's own port may be taken by a suite running beside this one.
        self.ports = {}
        for port in fixed:
            while (drawn := free_port()) in fixed:
                pass
            self.ports[port] = drawn
        self.replacements = {}
        if set_up:
            r = subprocess.run(["/bin/bash", SETUP, "--root", self.dir, "--user", user or ""],
                               capture_output=True, text=True, timeout=60)
            if r.returncode != 0:
                raise AssertionError("setup-example: %s%s" % (r.stdout, r.stderr))
        self.sockets = os.path.join(self.dir, "run", "kestrad")
        # The stand-in's run directory: KestradRun puts it below its work directory.
        self.workdir = os.path.join(self.dir, "quorad")
        self.run_dir = os.path.join(self.workdir, "run")
        self.replacements["/var/lib/kestrad-standins"] = self.run_dir

    def apply(self, text):
        for fixed, there in self.replacements.items():
            text = text.replace(fixed, there)
        for top in ("/etc/kestrad", "/run/kestrad", "/var/spool/kestrad", "/var/lib/kestrad"):
            text = re.sub(r"(?<![\w/.-])%s(?=[/\s\"]|$)" % re.escape(top), self.dir + top, text, flags=re.M)
        if self.user is None:
            text = text.replace('run_as_user { name: "kestrad" }', "")
        else:
            text = text.replace('run_as_user { name: "kestrad" }', 'run_as_user { name: "%s" }' % self.user)
        # One pass: a port put in for one fixed port is not replaced again.
        if self.ports:
            pattern = r"\b(%s)\b" % "|".join(str(p) for p in self.ports)
            text = re.sub(pattern, lambda m: str(self.ports[int(m.group(1))]), text)
        return text

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def example_config(machine, name="kestrad.conf", extra=()):
    with open(os.path.join(EXAMPLES, name)) as f:
        return machine.apply(f.read() + "\n" + "\n".join(extra) + "\n")


def example_daemon(machine, name="kestrad.conf", extra=()):
    # Below the machine's tree (0755): a daemon that changes user reaches its run directory.
    os.makedirs(machine.workdir, mode=0o755, exist_ok=True)
    daemon = KestradRun(example_config(machine, name, extra), args=["--with-standins"], workdir=machine.workdir)
    try:
        daemon.wait_for(": Ready for service", timeout=30)
    except Exception:
        daemon.close()
        raise
    return daemon


class ReadmeCommand(KestradRun):
    """A command of the README run as written from the top of the checkout
    (ports and paths moved), its output collected as KestradRun does."""

    def __init__(self, command, workdir):
        if BUILD != os.path.join(SOURCE, "build"):
            command = command.replace("standins/quorad ", "standins/quorad --build %s " % BUILD, 1)
        self.dir, self.own_dir = workdir, False
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(["/bin/sh", "-c", "exec " + command], cwd=SOURCE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()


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
        nobody = unused_user_name("ks-ex-nobody")
        machine = Machine(user=nobody, set_up=False)
        self.addCleanup(machine.close)
        # Logging to a file, as an installation would: the line must be there.
        log = os.path.join(machine.dir, "kestrad.log")
        config = example_config(machine).replace("log { type: STDERR show_timestamp: true }",
                                                 'log { type: FILE path: "%s" }' % log)
        self.assertIn(log, config)
        with KestradRun(config, args=["--with-standins"]) as daemon:
            self.assertEqual(daemon.wait_exit(timeout=30), 102, daemon.output())
            with open(log) as f:
                lines = [line for line in f if "Cannot apply configuration" in line]
            self.assertEqual(len(lines), 1, daemon.output())
            line = lines[0]
            d = machine.dir
            for want in ('user "%s" (run_as_user)' % nobody,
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


@unittest.skipUnless(shutil.which("systemd-tmpfiles"), "systemd-tmpfiles is not installed")
class SocketDirectoryAtBoot(unittest.TestCase):
    def test_setup_entry_makes_the_socket_directory_again(self):
        # /run is a tmpfs: after a reboot only the tmpfiles.d entry brings the directory back.
        machine = Machine(user=None)
        self.addCleanup(machine.close)
        entry = os.path.join(machine.dir, "etc", "tmpfiles.d", "kestrad.conf")
        with open(entry) as f:
            self.assertEqual(f.read(), "d /run/kestrad 0755 root root -\n")
        os.rmdir(machine.sockets)
        r = subprocess.run(["systemd-tmpfiles", "--create", "--root=" + machine.dir, entry], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        st = os.stat(machine.sockets)
        self.assertEqual((st.st_uid, st.st_mode & 0o777), (0, 0o755))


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


@unittest.skipUnless(os.getuid() == 0, "the sandbox stand-in listens on port 443")
class BccRecipe(RecipeTest):
    extra_ports = (10028,)

    def test_malicious_copy_gives_a_report(self):
        from bcc_test import RECIPIENT, REPORTER, SECRET, check_report
        # The recipe's loopback sandbox, on a loopback network of this test's own (443 is fixed).
        sandbox = own_loopback_net() + ".2"
        self.machine.replacements.update({
            'tavrix_api_address: "127.0.0.1"': 'tavrix_api_address: "%s"' % sandbox,
            '"security@example.org"': '"%s"' % RECIPIENT, '"kestrad@example.org"': '"%s"' % REPORTER,
            '"a-long-random-secret"': '"%s"' % SECRET})
        daemon = self.daemon("bcc kestrad.conf")
        wait_listening(self.machine.ports[10028])
        self.assertIsNotNone(daemon.find("sandbox stand-in pid"), daemon.output())
        r = self.run_command("bcc check")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        nexthop = os.path.join(self.machine.run_dir, "nexthop")
        wait_until("a report at the next-hop stand-in",
                   lambda: os.path.exists(os.path.join(nexthop, "0001.eml")), 120, daemon.output)
        listed = self.run_command("bcc report")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn("0001.eml", listed.stdout.split())
        with open(os.path.join(nexthop, "0001.eml"), "rb") as f:
            report = email.message_from_bytes(f.read(), policy=email.policy.default)
        check_report(report, "KESTRAD-SANDBOX-MALWARE", self.machine.dir)
        self.assertIsNone(daemon.find("Driver error"), daemon.output())


def free_privileged_port():
    """A free TCP port below 1024, which only root may bind."""
    for port in range(900, 1000):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise unittest.SkipTest("no free port below 1024")


def send_as_an_mta(port, sender, recipient, message):
    """Sends until the message is taken, as an MTA would: a temporary refusal
    (the queue link of a daemon that just started) is tried again."""
    import smtplib
    deadline = time.monotonic() + 60
    while True:
        try:
            with smtplib.SMTP("127.0.0.1", port, timeout=60) as client:
                client.sendmail(sender, [recipient], message)
            return
        except smtplib.SMTPResponseException as e:
            if not 400 <= e.smtp_code < 500 or time.monotonic() > deadline:
                raise
        time.sleep(0.5)


@unittest.skipUnless(os.getuid() == 0, "needs root to create accounts")
class ExampleCommand(RecipeTest):
    """The README's commands of "Running the example configuration", as written."""

    def setUp(self):
        self.user = throwaway_user(self)
        super().setUp()
        # What an administrator edits: the copy setup-example installed, here with ports and paths moved.
        self.conf = os.path.join(self.machine.dir, "etc", "kestrad", "kestrad.conf")
        with open(self.conf) as f:
            text = f.read()
        with open(os.path.join(EXAMPLES, "kestrad.conf")) as f:
            self.assertEqual(text, f.read(), "setup-example installs a copy of the example")
        with open(self.conf, "w") as f:
            f.write(self.machine.apply(text))
        os.makedirs(self.machine.run_dir, mode=0o755, exist_ok=True)

    def start(self):
        (command,) = self.lines("example start")
        for option in ("--run-dir", "--restart", "--with-standins"):
            self.assertIn(option, command)
        run = ReadmeCommand(command, self.machine.workdir)
        self.addCleanup(run.close)
        run.wait_for(": Ready for service", timeout=60)
        self.assertIsNone(run.find("is temporary"), run.output())
        return run

    def test_every_readme_command_of_the_stand_in_keeps_its_queue_and_restarts(self):
        with open(README) as f:
            commands = [line for line in f if re.search(r"(^|\s)standins/quorad ", line)]
        self.assertTrue(commands)
        for line in commands:
            with self.subTest(line.strip()):
                self.assertIn("--run-dir", line)
                self.assertIn("--restart", line)

    def test_queued_mail_survives_a_restart(self):
        run = self.start()
        smtp_port, relay_port = self.machine.ports[10025], self.machine.ports[10026]
        wait_listening(smtp_port)
        # Acknowledged while the next hop is down.
        send_as_an_mta(smtp_port, "alice@example.org", "bob@example.org", "Subject: across a restart\r\n\r\nkept\r\n")
        run.wait_for("Deferring", timeout=60)
        entries = subprocess.run(["/bin/sh", "-c", self.lines("queue list")[0]], cwd=SOURCE, capture_output=True,
                                 text=True, timeout=60)
        self.assertEqual(entries.returncode, 0, entries.stderr)
        self.assertRegex(entries.stdout, r"entry \d+ .*rcpt=bob@example.org")
        # Ctrl-C, and the same command again.
        run.signal(signal.SIGINT)
        self.assertEqual(run.wait_exit(timeout=60), 107, run.output())
        again = self.start()
        hop = os.path.join(self.machine.dir, "hop")
        nexthop = subprocess.Popen(["/usr/bin/python3", os.path.join(SOURCE, "standins", "nexthop"), "--listen",
                                    "127.0.0.1:%d" % relay_port, "--dir", hop], stdout=subprocess.DEVNULL)
        self.addCleanup(nexthop.wait)
        self.addCleanup(nexthop.terminate)
        # Due at the example's retry interval (60 s) after the deferral; the
        # stand-in renames the message into place after its envelope.
        wait_until("the message at the next hop", lambda: os.path.exists(os.path.join(hop, "0001.eml")), 180,
                   again.output)
        with open(os.path.join(hop, "0001.eml"), "rb") as f:
            self.assertIn(b"Subject: across a restart", f.read())

    def test_queued_entry_is_listed_and_removed(self):
        run = self.start()
        wait_listening(self.machine.ports[10025])
        send_as_an_mta(self.machine.ports[10025], "alice@example.org", "poison@example.org",
                       "Subject: poison\r\n\r\nx\r\n")
        run.wait_for("Deferring", timeout=60)
        listed = self.run_command("queue list")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertRegex(listed.stdout, r"^entry 1 .*rcpt=poison@example.org")
        removed = self.run_command("queue remove")
        self.assertEqual((removed.returncode, removed.stdout), (0, "removed entry 1\n"), removed.stderr)
        self.assertEqual(self.run_command("queue list").stdout, "")
        again = self.run_command("queue remove")
        self.assertEqual(again.returncode, 1)
        self.assertIn("no entry 1", again.stderr)
        self.assertIsNone(run.proc.poll(), run.output())

    def test_entrance_added_with_sighup_comes_back_with_the_others(self):
        run = self.start()
        # Below 1024, as the recipe's 783: the daemon, no longer root, must restart to bind it.
        self.machine.ports[783] = free_privileged_port()
        with open(self.conf, "a") as f:
            f.write("\n" + "\n".join(self.lines("spamd kestrad.conf")) + "\n")
        mark = len(run.lines)
        r = self.run_command("reload add")
        self.assertEqual(r.returncode, 0, r.stderr)
        run.wait_for("Will restart for config changes to take effect", start=mark, timeout=60)
        again = run.wait_for("quorad: restarting the daemon (restart 1)", start=mark, timeout=60)
        run.wait_for(": Ready for service", start=again, timeout=60)
        for port in (self.machine.ports[10025], self.machine.ports[10030], self.machine.ports[783]):
            wait_listening(port, timeout=30)
        self.assertTrue(os.path.exists(os.path.join(self.machine.sockets, "milter.sock")))
        check = self.run_command("spamd check")
        self.assertEqual(check.returncode, 1, check.stdout + check.stderr + run.output())
        self.assertIn("10.0/5.0", check.stdout)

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
