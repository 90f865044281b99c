"""Signals that must not end the forwarder, and log outputs that fail or stall.

Each test puts knotd behind the built binary and checks that queries are still answered after the
signal arrives or while the log output is broken.
"""

import fcntl
import os
import signal
import subprocess
import termios
import threading
import unittest

import harness
from harness import LOOPBACK


def answered(port, name="www.example.test"):
    r = harness.udp(harness.query(name), port, timeout=2.0)
    return r.answer


class PipedTarnwick:
    """The binary with its standard output on a pipe the test controls and its standard error in a
    file; stopped by its PID and waited on."""

    def __init__(self, workdir, upstream, extra_args=()):
        self.err_path = os.path.join(workdir, "piped.err")
        for attempt in range(harness.START_ATTEMPTS):
            self.port = harness.free_port()
            with open(self.err_path, "wb") as err:
                self.proc = subprocess.Popen(
                    [harness.tarnwick_bin(), "-s", f"{LOOPBACK}:{self.port}", "--upstream", upstream, *extra_args],
                    stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL, cwd=workdir)
            # Ready once it answers; its own "server started" line is on the pipe.
            if harness.poll(lambda: self.proc.poll() is not None or answered(self.port)) and self.proc.poll() is None:
                return
            self.stop()
            if not (harness.port_taken(self.errors()) and attempt + 1 < harness.START_ATTEMPTS):
                raise RuntimeError(f"tarnwick did not start: {self.errors()}")

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def errors(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        if self.proc.stdout and not self.proc.stdout.closed:
            self.proc.stdout.close()
        return self.proc.returncode


class Signals(harness.Env):
    def setUp(self):
        super().setUp()
        self.knot = self.start_knot()
        self.upstream = f"{LOOPBACK}:{self.knot.port}"

    def start_piped(self, extra_args):
        t = PipedTarnwick(self.workdir, self.upstream, extra_args)
        self.later(t.stop)
        return t

    def assert_no_sanitizer_report(self, t):
        # A sanitizer build reports on standard error, which the harness does not see here.
        for marker in harness.SANITIZER_MARKERS:
            self.assertNotIn(marker, t.errors())

    def test_each_signal_leaves_it_serving(self):
        t = self.start_tarnwick([self.upstream])
        # signal, the line it leaves (None: nothing is logged)
        cases = [
            (signal.SIGHUP, 'no log file to reopen\t{"signal": "SIGHUP"}'),
            (signal.SIGUSR1, 'ignoring signal\t{"signal": "SIGUSR1"}'),
            (signal.SIGUSR2, 'ignoring signal\t{"signal": "SIGUSR2"}'),
            (signal.SIGPIPE, None),
        ]
        for sig, line in cases:
            with self.subTest(signal=sig.name):
                os.kill(t.pid, sig)
                if line:
                    self.assertTrue(t.proc.wait_for_log(line), t.output())
                self.assertTrue(answered(t.port))
                self.assertTrue(t.proc.alive())
        # Each signal was taken once: one line each, and SIGPIPE left none.
        out = t.output()
        for _, line in cases[:3]:
            self.assertEqual(out.count(line), 1, out)
        # The termination signals still end it the usual way.
        self.assertEqual(t.stop(), 0)
        self.assertIn("terminated, exiting", t.output())

    def test_hangup_after_rotation_writes_a_fresh_file(self):
        logdir = os.path.join(self.workdir, "logs")
        os.mkdir(logdir)
        path = os.path.join(logdir, "tarnwick.log")
        t = self.start_tarnwick([self.upstream], extra_args=["-v", "--log-file", path], wait_ready=False)

        def text(p):
            with open(p, "rb") as f:
                return f.read().decode(errors="replace")

        self.assertTrue(harness.poll(lambda: "server started" in text(path)), t.output())
        self.assertTrue(answered(t.port, "www.example.test"))

        # The rotation's move, then the signal: later lines go to a new file at the same path.
        rotated = path + ".1"
        os.rename(path, rotated)
        os.kill(t.pid, signal.SIGHUP)
        self.assertTrue(harness.poll(lambda: "reopened the log file" in text(path)), text(rotated))
        self.assertTrue(answered(t.port, "ns.example.test"))
        self.assertTrue(harness.poll(lambda: "ns.example.test" in text(path)), text(path))
        fresh, old = text(path), text(rotated)
        self.assertIn(f'{{"signal": "SIGHUP", "file": "{path}"}}', fresh)
        self.assertIn("server started", old)
        self.assertIn("www.example.test", old)
        self.assertNotIn("server started", fresh)
        self.assertNotIn("ns.example.test", old)
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o755 & ~current_umask())

        # A path that cannot be opened any more: the error goes to the file still open, and
        # serving goes on.
        moved = logdir + ".gone"
        os.rename(logdir, moved)
        os.kill(t.pid, signal.SIGHUP)
        still_open = os.path.join(moved, "tarnwick.log")
        self.assertTrue(harness.poll(lambda: "cannot reopen the log file" in text(still_open)), text(still_open))
        self.assertIn("No such file or directory", text(still_open))
        self.assertTrue(answered(t.port))
        self.assertTrue(t.proc.alive())

    def test_stdout_read_by_head_that_exits(self):
        # tarnwick -v ... | head -n1: head takes the first line and exits, and every later line
        # (each query writes debug lines) meets a closed pipe.
        t = self.start_piped(["-v"])
        head_out = os.path.join(self.workdir, "head.out")
        with open(head_out, "wb") as out:
            head = subprocess.Popen(["head", "-n1"], stdin=t.proc.stdout, stdout=out)
        t.proc.stdout.close()
        self.assertEqual(head.wait(timeout=10), 0)
        with open(head_out) as f:
            self.assertIn("tarnwick ver:", f.read())

        for i in range(200):
            self.assertTrue(answered(t.port), i)
        self.assertTrue(t.alive())
        # The loss is reported once on standard error, not once per line.
        self.assertTrue(harness.poll(lambda: "log lines lost" in t.errors()), t.errors())
        self.assertIn('"error": "Broken pipe"', t.errors())
        self.assertEqual(t.errors().count("log lines lost"), 1, t.errors())
        self.assertEqual(t.stop(), 0)
        self.assert_no_sanitizer_report(t)

    def test_stdout_pipe_nobody_reads(self):
        t = self.start_piped(["-v"])
        # About 300 bytes of debug lines per query: the 64 KiB pipe is full after a few hundred.
        n = 3000
        for i in range(n):
            self.assertTrue(answered(t.port), i)
        # Far more was logged than the pipe holds, and the pipe is full (its 16 pages are taken,
        # some only in part).
        fd = t.proc.stdout.fileno()
        self.assertGreater(unread(fd), 32768)
        self.assertTrue(t.alive())

        # Once someone reads, the held lines come out whole, up to the last query's.
        q = harness.query("ns.example.test")
        q.id = 4321
        self.assertTrue(harness.udp(q, t.port).answer)
        got = bytearray()
        done = threading.Event()

        def reader():
            while not done.is_set():
                chunk = os.read(fd, 65536)
                if not chunk:
                    return
                got.extend(chunk)

        th = threading.Thread(target=reader, daemon=True)
        th.start()
        self.assertTrue(harness.poll(lambda: b"ns.example.test. IN A 4321" in got, attempts=200), len(got))
        self.assertEqual(t.stop(), 0)
        done.set()
        th.join(timeout=10)
        lines = bytes(got).decode(errors="replace").splitlines()
        self.assertGreater(len(lines), n)
        for line in lines:
            self.assertRegex(line, r"^\d{4}-\d\d-\d\dT[^\t]+\t(debug|info|warn)\t")
        self.assert_no_sanitizer_report(t)


def unread(fd):
    """Bytes waiting in a pipe."""
    buf = fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0")
    return int.from_bytes(buf, "little")


def current_umask():
    old = os.umask(0)
    os.umask(old)
    return old


if __name__ == "__main__":
    unittest.main()
