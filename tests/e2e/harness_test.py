"""The e2e harness on a machine shared with other suites: a drawn port is
held until the test ends, so no other test draws it; a sink never shares its
port with another listener (smtp-sink's SO_REUSEPORT would deal our mail out
to a stranger); closing a daemon that does not stop ends it and fails."""

import os
import signal
import socket
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standin_process  # noqa: E402
from kestrad_run import KestradRun, base_config  # noqa: E402
from smtp_road_support import SMTP_SINK, Sink  # noqa: E402
from standin_process import PortTaken, free_port, wait_until  # noqa: E402


def listener(port, reuse):
    """A socket listening on loopback port; reuse sets SO_REUSEADDR first."""
    s = socket.socket()
    if reuse:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(4)
    return s


def foreign_sink(port):
    """smtp-sink on port, as another test's sink would be."""
    proc = subprocess.Popen([SMTP_SINK, "-u", "postfix", "127.0.0.1:%d" % port, "16"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    standin_process.wait_sole_listener(port, proc.pid, lambda: proc.poll() is not None, what="smtp-sink")
    return proc


def gone(pid):
    """True once pid is no process, or only a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


class Ports(unittest.TestCase):
    def test_a_drawn_port_is_held_for_servers_only(self):
        port = free_port()
        # Another test's draw is a plain bind: it fails while we hold the port.
        with socket.socket() as s:
            self.assertRaises(OSError, s.bind, ("127.0.0.1", port))
        self.assertNotIn(port, {free_port() for _ in range(200)})
        # A server that sets SO_REUSEADDR, as kestrad and smtp-sink do, listens there.
        with listener(port, reuse=True), socket.create_connection(("127.0.0.1", port), 10):
            pass

    def test_own_loopback_net_passes_over_a_claimed_one(self):
        saved = standin_process._net
        self.addCleanup(setattr, standin_process, "_net", saved)
        standin_process._net = None
        first = standin_process.own_loopback_net()
        claim = standin_process._net  # held on, as another test's process holds its own
        # A process whose id leads to the same network finds it claimed.
        standin_process._net = None
        second = standin_process.own_loopback_net()
        self.assertNotEqual(second, first)
        self.assertEqual(standin_process.own_loopback_net(), second)
        claim[1].close()


class SinkPort(unittest.TestCase):
    def test_a_sink_listens_alone(self):
        """A sink never starts on a port another process listens on: refused
        where the port was given, drawn again where it was drawn."""
        cases = [
            # name, what listens on the taken port, the port given to Sink
            ("smtp-sink on the given port", "sink", True),
            ("a plain server on the given port", "server", True),
            ("smtp-sink on the drawn port", "sink", False),
            ("a plain server on the drawn port", "server", False),
        ]
        for name, taker, given in cases:
            with self.subTest(name):
                taken = free_port()
                if taker == "sink":
                    proc = foreign_sink(taken)
                    self.addCleanup(proc.wait)
                    self.addCleanup(proc.kill)
                else:
                    self.addCleanup(listener(taken, reuse=True).close)
                if given:
                    with self.assertRaises(PortTaken):
                        Sink(port=taken).close()
                    continue
                draws = iter([taken])
                real = standin_process.free_port
                standin_process.free_port = lambda: next(draws, None) or real()
                try:
                    sink = Sink()
                finally:
                    standin_process.free_port = real
                self.addCleanup(sink.close)
                self.assertNotEqual(sink.port, taken)
                self.assertTrue(standin_process.listening_sockets(sink.port)
                                <= standin_process.socket_inodes(sink.proc.pid))

    def test_a_restarted_sink_keeps_its_port_to_itself(self):
        """While a sink is stopped its port stays held: no other test's
        draw gets it, and the sink takes it up again alone."""
        with Sink() as sink:
            sink.stop()
            with socket.socket() as s:
                self.assertRaises(OSError, s.bind, ("127.0.0.1", sink.port))
            sink.start()
            self.assertEqual(standin_process.listening_sockets(sink.port),
                             standin_process.listening_sockets(sink.port) & standin_process.socket_inodes(sink.proc.pid))


class Close(unittest.TestCase):
    def closing(self, run, grace):
        """run.close(grace) in a thread; its exception, or None. A close that
        does not return within a generous bound fails the test."""
        got = []

        def close():
            try:
                run.close(grace)
                got.append(None)
            except AssertionError as e:
                got.append(e)
        t = threading.Thread(target=close, daemon=True)
        t.start()
        t.join(grace + 240)
        self.assertFalse(t.is_alive(), "close() did not return")
        return got[0]

    def test_close_ends_a_daemon_that_does_not_stop(self):
        cases = [
            # name, what happens to the stand-in before close
            ("the stand-in waits for its daemon", None),
            ("the daemon outlives the stand-in", signal.SIGKILL),
        ]
        for name, to_standin in cases:
            with self.subTest(name):
                run = KestradRun(base_config(), args=["--with-standins"])
                try:
                    run.wait_for(": Ready for service", timeout=60)
                    writers = run.output_writers()
                    daemon = run.daemon_pid()
                    self.assertIn(daemon, writers)
                    self.assertGreater(len(writers), 2, "the stand-in, the daemon and the sibling stand-ins")
                    os.kill(daemon, signal.SIGSTOP)
                    if to_standin is not None:
                        run.proc.send_signal(to_standin)
                        run.proc.wait()
                except BaseException:
                    run.close()
                    raise
                error = self.closing(run, grace=5)
                self.assertIsNotNone(error, "close() of a frozen daemon did not fail")
                self.assertIn("killed", str(error))
                self.assertIn("(pid %d)" % daemon, str(error))
                for pid in writers:
                    wait_until(lambda: gone(pid), 60, "pid %d to end" % pid)

    def test_close_of_a_daemon_that_stops_passes(self):
        run = KestradRun(base_config(), args=["--with-standins"])
        run.wait_for(": Ready for service", timeout=60)
        self.assertIsNone(self.closing(run, grace=60))
        self.assertIn("kestrad exited with status", run.output())


if __name__ == "__main__":
    unittest.main()
