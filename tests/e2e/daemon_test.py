"""End to end: the real kestrad under the quorad stand-in starts, reloads,
stops, fails and ends with the statuses the control protocol defines."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestrad_run import KESTRAD, SOURCE, KestradRun, base_config  # noqa: E402

READY = ": Ready for service"


class StartReloadStop(unittest.TestCase):
    def test_start_reports_state_and_statistics(self):
        with KestradRun(base_config(), args=["--all-stats"]) as run:
            run.wait_for(READY)
            sent = run.wait_for("quorad: configuration revision 1 sent")
            run.wait_for("quorad: state revision=1 scan_state=EC_OK", start=sent)
            # Statistics once a second, whether or not anything was counted.
            first = run.wait_for("quorad: stat ", timeout=3)
            run.wait_for("quorad: stat ", start=first + 1, timeout=3)
            # From the second report on every front end carries its base.
            run.wait_for(re.compile(r"quorad: stat native\[base=0\] milter\[base=0\] spamd\[base=0\] "
                                    r"rspamd\[base=0\] smtp\[base=0\] clients=0"), timeout=3)

    def test_sighup_reloads_with_new_revision(self):
        with KestradRun(base_config()) as run:
            run.wait_for("quorad: state revision=1 ")
            # Same content: applied again, revision unchanged.
            run.signal(signal.SIGHUP)
            hup = run.wait_for("SIGHUP received, config will be ordered from QuoraD")
            run.wait_for(READY, start=hup)
            run.wait_for("quorad: state revision=1 ", start=hup)
            # Changed content: the next revision.
            run.write_config(base_config('hostname: "changed.example"\n'))
            run.signal(signal.SIGHUP)
            hup = run.wait_for("SIGHUP received", start=hup + 1)
            run.wait_for(READY, start=hup)
            applied = run.wait_for("quorad: state revision=2 ", start=hup)
            # A file that does not parse: reported, the last good one is sent again.
            # The stand-in's own line can come before the daemon's, which it relays.
            run.write_config("log_level: NO_SUCH_LEVEL\n")
            run.signal(signal.SIGHUP)
            hup = run.wait_for("SIGHUP received", start=hup + 1)
            run.wait_for("sending revision 2 again", start=applied + 1)
            run.wait_for("quorad: state revision=2 ", start=max(hup, applied + 1))
            run.signal(signal.SIGTERM)
            self.assertEqual(run.wait_exit(), 107)

    def test_two_sighups_two_applies(self):
        # Answers are delayed so that both requests are outstanding at once.
        with KestradRun(base_config(), args=["--delay-config", "1"]) as run:
            run.wait_for(READY)
            run.signal(signal.SIGHUP)
            first = run.wait_for("SIGHUP received")
            run.signal(signal.SIGHUP)
            run.wait_for("SIGHUP received", start=first + 1)
            ready = run.wait_for(READY, start=first)
            run.wait_for(READY, start=ready + 1)
            self.assertEqual(run.count("quorad: configuration revision 1 sent"), 3, run.output())

    def test_statistics_printed_only_when_changed(self):
        with KestradRun(base_config()) as run:
            run.wait_for(READY)
            # Reports each second: the first two differ and are printed; the
            # ones after equal the second and are not.
            second = run.wait_count("quorad: stat ", 2)
            time.sleep(2.5)
            self.assertEqual(run.count("quorad: stat ", second + 1), 0, run.output())

    def test_termination_while_configuration_pending(self):
        with KestradRun(base_config(), args=["--delay-config", "3"]) as run:
            # The daemon asks for its configuration only once its signal
            # handlers are in place.
            run.wait_for("quorad: configuration requested", timeout=30)
            run.signal(signal.SIGTERM)
            run.wait_for("Termination signal received, exiting...")
            self.assertEqual(run.wait_exit(), 107)
            self.assertIsNone(run.find(READY), "the pending configuration is never applied")

    def test_stand_in_removes_only_stale_sockets(self):
        import socket
        import tempfile
        with tempfile.TemporaryDirectory() as d:
            stale, live, plain = (os.path.join(d, n) for n in ("stale.sock", "live.sock", "plain.sock"))
            s = socket.socket(socket.AF_UNIX)
            s.bind(stale)
            s.close()  # the file stays, nothing listens
            listener = socket.socket(socket.AF_UNIX)
            listener.bind(live)
            listener.listen(1)
            open(plain, "w").close()
            lists = "milter_socket { %s }\n" % " ".join('socket { local: "%s" }' % p for p in (stale, live, plain))
            # Removal happens before the daemon starts; whether it can then
            # bind the other two is the milter service's business.
            with KestradRun(base_config(lists), workdir=d) as run:
                started = run.wait_for("quorad: started ")
                self.assertIsNotNone(run.find("quorad: removed stale socket " + stale), run.output())
                self.assertLess(run.find("quorad: removed stale socket "), started)
                self.assertFalse(os.path.lexists(stale))
                self.assertTrue(os.path.exists(live), "a socket somebody listens on stays")
                self.assertTrue(os.path.exists(plain), "only sockets are removed")
                self.assertEqual(run.count("quorad: removed stale socket "), 1)
            listener.close()

    def test_stand_in_without_run_dir_says_its_queue_is_temporary(self):
        import tempfile
        from kestrad_run import BUILD, PYTHON, QUORAD
        with tempfile.TemporaryDirectory() as d:
            config = os.path.join(d, "kestrad.conf")
            with open(config, "w") as f:
                f.write(base_config().replace("@DIR@", d) + 'tavrix_platforms { item: "All" }\n'
                        'tavrix_file_formats { item: "All" }\ndns_resolver_conf_path: "/etc/resolv.conf"\n')
            proc = subprocess.Popen([PYTHON, QUORAD, "--build", BUILD, config], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
            try:
                first = proc.stdout.readline()
                m = re.match(r"quorad: no --run-dir: the run directory (\S+) is temporary; the mail queue kept "
                             r"there is lost when the stand-in stops$", first.rstrip("\n"))
                self.assertIsNotNone(m, first)
                run_dir = m.group(1)
                self.assertTrue(os.path.exists(os.path.join(run_dir, "quorad.pid")))
                for line in proc.stdout:
                    if READY in line:
                        break
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(30), 107)
                self.assertFalse(os.path.exists(run_dir), "the temporary run directory is removed")
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                proc.stdout.close()

    def test_termination_signals_exit_107(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum.name), KestradRun(base_config()) as run:
                run.wait_for(READY)
                run.signal(signum)
                term = run.wait_for("Termination signal received, exiting...")
                run.wait_for("Exit with status 107 (Process terminated by signal)", start=term)
                run.wait_for("quorad: kestrad exited with status 107 (EC_APP_TERMINATED: "
                             "Process terminated by signal)", start=term)
                got = run.wait_exit()
                self.assertEqual(got, 107, "got %d, want 107\n%s" % (got, run.output()))


class Failures(unittest.TestCase):
    def test_apply_failures_exit_102(self):
        # The privilege service is applied after the state reporter, so its
        # failures follow a state record; a failure of the logger (applied
        # first) leaves none.
        cases = [
            # name, configuration, wanted error line, state record sent
            # Checked with the paths before any service applies: no state record yet.
            ("unknown user", base_config().replace("run_as_user { uid: %d }" % os.getuid(),
                                                   'run_as_user { name: "no-such-user-ks" }'),
             'Cannot apply configuration (revision 1): Missing on this machine: user "no-such-user-ks" (run_as_user)',
             False),
            ("uid of nobody", base_config(uid=2000123),
             "Cannot apply configuration (revision 1): getpwuid(2000123): ", True),
            ("empty spool directory", base_config().replace('spool_dir: "@DIR@/spool"', 'spool_dir: ""'),
             'Cannot apply configuration (revision 1): create_directory: No such file or directory', True),
            ("spool directory without parent", base_config().replace('"@DIR@/spool"', '"@DIR@/none/spool"'),
             "Cannot apply configuration (revision 1): Missing on this machine: @DIR@/none (directory of spool_dir)",
             False),
            ("log file that cannot be made", base_config('actual_log { type: FILE path: "@DIR@/none/k.log" }\n'),
             "Cannot apply configuration (revision 1): Missing on this machine: @DIR@/none (directory of actual_log)",
             False),
            ("log file that cannot be opened", base_config('actual_log { type: FILE path: "@DIR@" }\n'),
             "Cannot apply configuration (revision 1): Cannot create log", False),
            ("empty sandbox platform, sandbox off", base_config('tavrix_platforms { item: "" }\n'),
             "Cannot apply configuration (revision 1): TavrixPlatforms must not be empty", False),
            ("no sandbox file format", base_config('tavrix_file_formats { }\n'),
             "Cannot apply configuration (revision 1): TavrixFileFormats must not be empty", False),
        ]
        for name, config, want, state_sent in cases:
            with self.subTest(name), KestradRun(config) as run:
                run.wait_for(want.replace("@DIR@", run.dir))
                got = run.wait_exit()
                self.assertEqual(got, 102, "got %d, want 102\n%s" % (got, run.output()))
                self.assertIsNone(run.find(READY))
                self.assertEqual(run.find("quorad: state ") is not None, state_sent, run.output())

    def test_hmac_repacking_needs_its_notice_templates(self):
        # The notice shows the quarantine id the archive's password comes
        # from: without templates every repacked message would be deferred.
        hmac = 'repack_password { type: HMAC secret_key: "k" }\n'
        rows = [
            # name, configuration, wanted error after "Cannot apply configuration (revision N): "
            ("no templates_dir", hmac,
             "repack_password of type HMAC needs templates_dir: the repacker renders the notice"),
            ("templates_dir missing", hmac + 'templates_dir: "@DIR@/none"\n',
             "Missing on this machine: @DIR@/none (templates_dir)"),
        ]
        for name, extra, want in rows:
            with self.subTest(name + ", at start"), KestradRun(base_config(extra)) as run:
                run.wait_for("Cannot apply configuration (revision 1): " + want.replace("@DIR@", run.dir), timeout=30)
                self.assertEqual(run.wait_exit(), 102, run.output())
                self.assertIsNone(run.find(READY))
            with self.subTest(name + ", at reload"), KestradRun(base_config()) as run:
                run.wait_for(READY, timeout=30)
                run.write_config(base_config(extra))
                run.signal(signal.SIGHUP)
                hup = run.wait_for("SIGHUP received")
                run.wait_for("Cannot apply configuration (revision 2): " + want.replace("@DIR@", run.dir),
                             start=hup, timeout=30)
                self.assertEqual(run.wait_exit(), 102, run.output())
        templates = os.path.join(SOURCE, "templates")
        for name, extra in [("HMAC with templates", hmac + 'templates_dir: "%s"\n' % templates),
                            ("plain password without templates", 'repack_password { type: PLAIN password: "p" }\n')]:
            with self.subTest(name), KestradRun(base_config(extra)) as run:
                run.wait_for(READY, timeout=30)

    def test_missing_paths_named_in_one_line(self):
        # Each path the configuration names and the machine lacks, with its field.
        rows = [
            # configuration, wanted item
            ('actual_socket: "@DIR@/none/kestrad.sock"\n',
             "@DIR@/none (directory of actual_socket @DIR@/none/kestrad.sock)"),
            ('dns_resolver_conf_path: "@DIR@/none.conf"\n', "@DIR@/none.conf (dns_resolver_conf_path)"),
            ('ca_path: "@DIR@/none.pem"\n', "@DIR@/none.pem (ca_path)"),
            ('smtp_socket { socket { local: "@DIR@/gone/smtp.sock" } }\nsmtp_hook { file: "@DIR@/none.lua" }\n',
             "@DIR@/gone (directory of smtp_socket @DIR@/gone/smtp.sock)"),
            ("", "@DIR@/none.lua (smtp_hook)"),
            # The BCC reports need the templates.
            ('templates_dir: "@DIR@/templates"\nuse_tavrix: true\nbcc_report_recipient_address: "s@example.org"\n'
             'bcc_socket { socket { ip { address: "127.0.0.1" port: 0 } } }\n', "@DIR@/templates (templates_dir)"),
            ('log { type: FILE path: "@DIR@/logs/k.log" }\n', "@DIR@/logs (directory of log)"),
            # A newline, an ESC and a C1 control in a path stay inside the one line.
            ('spamd_socket { socket { local: "@DIR@/new\\nline\\033[2J\\302\\233/spamd.sock" } }\n'
             'spamd_report_hook { buffer: "function spamd_report_hook(c) return {} end" }\n',
             "@DIR@/new\\x0Aline\\x1B[2J\\xC2\\x9B (directory of spamd_socket @DIR@/new\\x0Aline\\x1B[2J\\xC2\\x9B/spamd.sock)"),
        ]
        config = base_config("".join(extra for extra, _ in rows))
        with KestradRun(config) as run:
            self.assertEqual(run.wait_exit(timeout=30), 102, run.output())
            self.assertEqual(run.count("Cannot apply configuration"), 1, run.output())
            line = run.lines[run.find("Cannot apply configuration")]
            self.assertIn("Cannot apply configuration (revision 1): Missing on this machine: ", line)
            for _, want in rows:
                with self.subTest(want):
                    self.assertIn(want.replace("@DIR@", run.dir), line)
        # Templates nobody reads are not asked for.
        with KestradRun(base_config('templates_dir: "@DIR@/templates"\n')) as run:
            run.wait_for(READY, timeout=30)

    def test_path_errors_name_field_and_path(self):
        # Paths that exist but cannot be used: each error names the field and the path.
        long_name = "@DIR@/" + "s" * 110 + ".sock"
        rows = [
            # name, configuration, wanted error (after "Cannot apply configuration (revision 1): ")
            ("socket path too long", 'milter_socket { socket { local: "%s" } }\n'
             'milter_hook { buffer: "function milter_hook(c) return {action=\\"accept\\"} end" }\n' % long_name,
             "milter_socket: socket path %s is longer than 107 bytes: File name too long" % long_name),
            ("native socket path too long", 'actual_socket: "%s"\n' % long_name,
             "actual_socket: socket path %s is longer than 107 bytes: File name too long" % long_name),
            ("socket path too long, with a newline", 'actual_socket: "%s\\nx"\n' % long_name,
             "actual_socket: socket path %s\\x0Ax is longer than 107 bytes: File name too long" % long_name),
            ("CA file with a newline in its name", 'ca_path: "@DIR@/kestrad.conf\\n"\n',
             "Missing on this machine: @DIR@/kestrad.conf\\x0A (ca_path)"),
            ("socket path taken by a file", 'milter_socket { socket { local: "@DIR@/kestrad.conf" } }\n'
             'milter_hook { buffer: "function milter_hook(c) return {action=\\"accept\\"} end" }\n',
             "milter_socket: Cannot bind to @DIR@/kestrad.conf: Address already in use"),
            ("native socket path taken by a file", 'actual_socket: "@DIR@/kestrad.conf"\n',
             "actual_socket: Cannot bind to @DIR@/kestrad.conf: Address already in use"),
            ("CA file that holds no certificate", 'ca_path: "@DIR@/kestrad.conf"\n',
             "ca_path @DIR@/kestrad.conf: load_verify_file: "),
            ("resolver file without name servers", 'dns_resolver_conf_path: "@DIR@/kestrad.conf"\n',
             "Cannot load DNS configuration (dns_resolver_conf_path): @DIR@/kestrad.conf: No nameservers configured"),
        ]
        for name, extra, want in rows:
            with self.subTest(name), KestradRun(base_config(extra)) as run:
                want = "Cannot apply configuration (revision 1): " + want.replace("@DIR@", run.dir)
                run.wait_for(want, timeout=30)
                self.assertEqual(run.wait_exit(), 102, run.output())

    def test_refused_reload_is_not_restarted(self):
        # A hook broken between two starts stays broken: with --restart the
        # stand-in says why the daemon ended and does not start it again.
        good = "function milter_hook(ctx) return { action = 'accept' } end\n"
        rows = [
            # name, hook file's new text, log lines, wanted reason (after "Cannot load milter hook: ")
            ("syntax error", "-- edited\nfunction milter_hook(ctx\n", "",
             "Cannot load file @HOOK@: @HOOK@:3: ')' expected near <eof>"),
            ("top level that loops", "while true do end\n" + good, "",
             "Cannot execute file @HOOK@: Script ran longer than 1000 ms without waiting"),
            ("syntax error, log in a file", "function milter_hook(\n",
             'actual_log { type: FILE path: "@DIR@/kestrad.log" }\n',
             "Cannot load file @HOOK@: @HOOK@:2: <name> or '...' expected near <eof>"),
        ]
        for name, broken, log, want in rows:
            extra = ('milter_socket { socket { ip { address: "127.0.0.1" port: 0 } } }\n'
                     'milter_hook { file: "@DIR@/milter_hook.lua" }\n' + log)
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                hook = os.path.join(d, "milter_hook.lua")
                with open(hook, "w") as f:
                    f.write(good)
                with KestradRun(base_config(extra), args=["--restart"], workdir=d) as run:
                    if log:
                        run.wait_for("quorad: state revision=1 ", timeout=30)
                    else:
                        run.wait_for(READY, timeout=30)
                    with open(hook, "w") as f:
                        f.write(broken)
                    run.signal(signal.SIGHUP)
                    self.assertEqual(run.wait_exit(timeout=60), 102, run.output())
                    want = "quorad: configuration refused: Cannot load milter hook: %s; not restarted" % (
                        want.replace("@HOOK@", hook))
                    self.assertIsNotNone(run.find(want), run.output())
                    self.assertIsNone(run.find("restarting the daemon"), run.output())

    def test_refusal_reaches_the_configured_log(self):
        # Under quorad standard error goes nowhere an administrator looks:
        # the refusal of a first start must be in the configured sink.
        missing = 'smtp_socket { socket { ip { address: "127.0.0.1" port: 0 } } }\nsmtp_hook { file: "@DIR@/none.lua" }\n'
        want = "Cannot apply configuration (revision 1): Missing on this machine: @DIR@/none.lua (smtp_hook)"
        with KestradRun(base_config(missing + 'actual_log { type: FILE path: "@DIR@/kestrad.log" }\n')) as run:
            self.assertEqual(run.wait_exit(timeout=30), 102, run.output())
            path = os.path.join(run.dir, "kestrad.log")
            self.assertTrue(os.path.exists(path), "no log file\n" + run.output())
            with open(path) as f:
                log = f.read()
            self.assertIn(want.replace("@DIR@", run.dir), log)
            self.assertIn("Exit with status 102", log)

    def test_refusal_reaches_syslog(self):
        import socket
        import tempfile
        from private_dev_log import PrivateDevLog
        with tempfile.TemporaryDirectory() as d:
            dev = PrivateDevLog(d)
            self.addCleanup(dev.close)
            if not dev.available():
                self.skipTest("no private mount namespace here")
            missing = ('smtp_socket { socket { ip { address: "127.0.0.1" port: 0 } } }\n'
                       'smtp_hook { file: "@DIR@/none.lua" }\n'
                       'actual_log { type: SYSLOG facility: MAIL ident: "ks-e2e" }\n')
            with KestradRun(base_config(missing), preexec=dev.enter) as run:
                self.assertEqual(run.wait_exit(timeout=30), 102, run.output())
                want = ("ks-e2e[%d]: Cannot apply configuration (revision 1): Missing on this machine: "
                        "%s/none.lua (smtp_hook)" % (run.daemon_pid(), run.dir))
                got = dev.read_until(want)
                self.assertIn(want, got, run.output())

    def test_restart_for_changed_store_path(self):
        # The store can move only in a new process: status 0, and with
        # --restart the stand-in starts the daemon again on the new path.
        for restart in (False, True):
            with self.subTest(restart=restart):
                args = ["--restart"] if restart else []
                with KestradRun(base_config(), args=args) as run:
                    run.wait_for(READY)
                    run.write_config(base_config().replace('"@DIR@/lib"', '"@DIR@/lib2"'))
                    run.signal(signal.SIGHUP)
                    run.wait_for("Store path changed, will restart for config changes to take effect")
                    run.wait_for("quorad: kestrad exited with status 0 (EC_OK: Success)")
                    if not restart:
                        self.assertEqual(run.wait_exit(), 0)
                        continue
                    again = run.wait_for("quorad: restarting the daemon (restart 1)")
                    run.wait_for(READY, start=again)
                    run.wait_for("quorad: state revision=2 ", start=again)
                    run.signal(signal.SIGTERM)
                    self.assertEqual(run.wait_exit(), 107)

    def test_suspension_exits_88(self):
        with KestradRun(base_config()) as run:
            run.wait_for(READY)
            run.signal(signal.SIGUSR1)
            run.wait_for("Component suspended, exiting...")
            run.wait_for("Exit with status 88")
            self.assertEqual(run.wait_exit(), 88)

    def test_closed_control_socket_exits_125(self):
        with KestradRun(base_config()) as run:
            run.wait_for(READY)
            run.signal(signal.SIGUSR2)
            # A read or a write (a statistics report) meets the closed link first.
            run.wait_for(re.compile(r"Error: QuoraD: (read|write) failed"))
            self.assertEqual(run.wait_exit(), 125)

    def test_bad_input_from_quorad(self):
        cases = [
            # fault, wanted error line, wanted status
            ("garbage", "QuoraD: zx.Quorad2KestradMessage: invalid message format", 125),
            ("unknown-tag", "QuoraD: zx.Quorad2KestradMessage: invalid message format", 125),
            ("zero-length", "QuoraD: invalid message size received", 125),
            ("oversize", "QuoraD: invalid message size received", 125),
            ("unsolicited", "QuoraD: GET_OSTRAV_RESPONSE", 11),
            ("empty-appinfo", "QuoraD: message zx.Quorad2KestradMessage tagged APPINFO_NOTIFICATION "
                              "does not have any appinfo", 12),
            ("no-config", "QuoraD: message zx.Quorad2KestradMessage tagged GET_CONFIG_RESPONSE "
                          "does not have field config set", 12),
        ]
        for fault, want, status in cases:
            with self.subTest(fault), KestradRun(base_config(), args=["--fault", fault]) as run:
                run.wait_for(want)
                got = run.wait_exit()
                self.assertEqual(got, status, "got %d, want %d\n%s" % (got, status, run.output()))


class Examples(unittest.TestCase):
    def test_example_configurations_parse(self):
        from google.protobuf import text_format
        import kestrad_config_pb2
        source = os.environ.get("KS_SOURCE_DIR", ".")
        for name in ("kestrad.conf", "demo.conf"):
            with self.subTest(name), open(os.path.join(source, "examples", name)) as f:
                text = (f.read().replace("@RUN@", "/tmp/run").replace("@UID@", "0")
                        .replace("@SRC@", source).replace("@SMTP_PORT@", "10025"))
                config = text_format.Parse(text, kestrad_config_pb2.KestradConfig())
                self.assertTrue(config.HasField("run_as_user"))
                self.assertTrue(config.spool_dir.startswith("/"))


class Standalone(unittest.TestCase):
    def test_monitor_variable(self):
        cases = [
            # name, COM_ZARNEX_MONITOR (None: unset), wanted status, wanted text
            ("unset", None, 1, "Cannot run standalone. See zarnex-kestrad(1) for details."),
            ("trailing letter", "5x", None, "COM_ZARNEX_MONITOR"),
            ("empty", "", None, "COM_ZARNEX_MONITOR"),
            ("beyond int", "99999999999", None, "COM_ZARNEX_MONITOR"),
            ("not a socket", "+0", None, "assign"),
        ]
        for name, value, status, want in cases:
            with self.subTest(name):
                env = dict(os.environ)
                env.pop("COM_ZARNEX_MONITOR", None)
                if value is not None:
                    env["COM_ZARNEX_MONITOR"] = value
                proc = subprocess.run([KESTRAD], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                      text=True, timeout=10)
                out = proc.stdout + proc.stderr
                self.assertIn(want, out)
                if status is None:
                    self.assertNotEqual(proc.returncode, 0, out)
                else:
                    self.assertEqual(proc.returncode, status, out)
                self.assertNotIn(READY, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
