"""Start-up of the real binary: options, configuration file, log layout, signals."""

import os
import queue
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("TARNWICK_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "tarnwick"))
BIN = os.path.abspath(BIN)

TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}"
# time, level, logger name (only when named), caller, message, JSON fields (only when there are any)
LINE = re.compile(TIME + r"\t(?P<level>debug|info|warn|error|fatal)(\t(?P<logger>[A-Za-z0-9_.-]+))?"
                  r"\t(?P<caller>[A-Za-z0-9_]+/[A-Za-z0-9_]+\.cpp:\d+)\t(?P<msg>[^\t\n]+)(\t(?P<fields>\{.*\}))?$")


def message(line):
    m = LINE.match(line.rstrip("\n"))
    assert m, "not a log line: %r" % line
    return m.group("msg")

# What --gen-config writes with no flags set; the unit tests of the writer compare with it too.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "gen-config-defaults.yaml")) as f:
    DEFAULTS = f.read()


# The last line of a successful start; lines logged after a signal arrives would race with it.
READY = "server started"


def free_port():
    """A port free on 127.0.0.1 for both UDP and TCP when picked (the server binds both)."""
    for _ in range(100):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            t.bind(("127.0.0.1", 0))
            port = t.getsockname()[1]
            try:
                u.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port found")


def serving_args():
    """Arguments that let the serving routine start fully, on loopback only."""
    return ["-s", "127.0.0.1:%d" % free_port(), "--upstream", "127.0.0.1:%d" % free_port()]


def read(path):
    with open(path) as f:
        return f.read()


def run(args, cwd=None, timeout=30):
    return subprocess.run([BIN] + args, cwd=cwd, capture_output=True, text=True, timeout=timeout)


class Server:
    """The binary running in the foreground, with its output read line by line."""

    def __init__(self, args, cwd):
        self.proc = subprocess.Popen([BIN] + args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.lines = queue.Queue()
        self.out, self.err = [], []
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.out), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, self.err), daemon=True)]
        for r in self.readers:
            r.start()

    def _read(self, stream, into):
        for line in stream:
            into.append(line)
            self.lines.put(line)

    def wait_for(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.2)
            except queue.Empty:
                if self.proc.poll() is not None and self.lines.empty():
                    break
                continue
            if text in line:
                return line
        raise AssertionError("no line with %r; stdout=%r stderr=%r" % (text, self.out, self.err))

    def stop(self, sig, timeout=30):
        self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        for r in self.readers:
            r.join(timeout=10)
        return rc

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for r in self.readers:
            r.join(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.close()
        self.tmp.cleanup()

    def start(self, args, cwd=None):
        s = Server(args, cwd or self.dir)
        self.servers.append(s)
        return s

    def start_serving(self, args, cwd=None, log=None, before=None):
        """Starts the server with serving_args() after args and waits until it serves.

        The ports are free only when picked, so a start that loses one to another process is tried
        again with fresh ones; before() runs ahead of every attempt. With log, start-up is followed
        in that file instead of on standard output.
        """
        for attempt in range(5):
            if before:
                before()
            s = self.start(args + serving_args(), cwd)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                text = read(log) if log and os.path.exists(log) else "".join(s.out)
                if READY in text:
                    return s
                if s.proc.poll() is not None:
                    break
                time.sleep(0.05)
            s.close()
            text = "".join(s.out) + "".join(s.err) + (read(log) if log and os.path.exists(log) else "")
            if "Address already in use" not in text or attempt == 4:
                raise AssertionError("server did not start: %r" % text)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_signals_exit_zero_and_layout(self):
        for sig, name in ((signal.SIGTERM, "terminated"), (signal.SIGINT, "interrupt")):
            with self.subTest(signal=name):
                s = self.start_serving(["--dir", self.dir], cwd="/")
                self.assertEqual(s.stop(sig), 0)
                out = "".join(s.out)
                self.assertEqual("".join(s.err), "")
                lines = out.splitlines()
                for line in lines:
                    self.assertRegex(line, LINE)
                msgs = [message(l) for l in lines]
                self.assertEqual(msgs[0], "changed the working directory to " + self.dir)
                self.assertIn("tarnwick ver: 1.4.0", msgs)
                self.assertTrue(any(re.fullmatch(r"arch: amd64, os: linux, g\+\+ \d+\.\d+\.\d+", m) for m in msgs),
                                msgs)
                self.assertEqual(msgs[-1], name + ", exiting")
                self.assertIn("\tinfo\tapp/", lines[-1])

    def test_service_mode_runs_until_terminated(self):
        s = self.start_serving(["-S", "--service", "install"])
        self.assertEqual(s.stop(signal.SIGTERM), 0)
        self.assertEqual("".join(s.err), "")

    def test_fatal_goes_to_stderr(self):
        r = run(["--dir", self.dir, "--config", "missing.yaml"], cwd="/")
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stdout, "^" + TIME + r"\tinfo\tapp/options\.cpp:\d+\tchanged the working directory to ")
        self.assertRegex(r.stderr, "^" + TIME + r"\tfatal\tapp/options\.cpp:\d+\tfailed to load configuration file: "
                         r"open missing\.yaml: No such file or directory\n$")

    def test_log_file_appends_and_takes_later_lines(self):
        log = os.path.join(self.dir, "x.log")
        s = self.start_serving(["--dir", self.dir, "--log-file", "x.log"], cwd="/", log=log,
                               before=lambda: self.write("x.log", "existing line\n"))
        self.assertEqual(s.stop(signal.SIGTERM), 0)
        # Only the line made before the file was opened is on stdout.
        self.assertEqual(len(s.out), 1, s.out)
        self.assertIn("changed the working directory to " + self.dir, s.out[0])
        self.assertEqual(s.err, [])
        text = read(log)
        self.assertTrue(text.startswith("existing line\n"))
        lines = text.splitlines()[1:]
        for line in lines:
            self.assertRegex(line, LINE)
        self.assertIn("\ttarnwick ver: 1.4.0", lines[0])
        self.assertTrue(lines[-1].endswith("\tterminated, exiting"))

        r = run(["--log-file", "/nonexistent/x.log"] + serving_args())
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, r"\tfatal\t[^\t]+\tcannot open log file: open /nonexistent/x\.log: "
                         r"No such file or directory\n$")

    def test_gen_config_byte_for_byte(self):
        r = run(["--dir", self.dir, "--gen-config", "out.yaml", "-s", "127.0.0.1:5353", "--upstream",
                 "127.0.0.1:5300", "--upstream", "tcp://127.0.0.1:5301", "--config", "does-not-exist.yaml",
                 "--service", "start", "-S", "--local-latency", "70"], cwd="/")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        got = read(os.path.join(self.dir, "out.yaml"))
        want = (DEFAULTS.replace('server_addr: ""', 'server_addr: "127.0.0.1:5353"')
                .replace("\nupstream: []\n", '\nupstream:\n  - "127.0.0.1:5300"\n  - "tcp://127.0.0.1:5301"\n')
                .replace("local_latency: 50", "local_latency: 70")
                .replace('working_dir: ""', 'working_dir: "%s"' % self.dir))
        self.assertEqual(got, want)

        # Existing files are truncated; a path that cannot be opened is fatal.
        r = run(["--gen-config", os.path.join(self.dir, "out.yaml")])
        self.assertEqual(r.returncode, 0)
        self.assertEqual(read(os.path.join(self.dir, "out.yaml")), DEFAULTS)
        r = run(["--gen-config", os.path.join(self.dir, "no", "x.yaml")])
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, r"\tfatal\t[^\t]+\topen .*/no/x\.yaml: No such file or directory\n$")

    def test_config_file_over_flags(self):
        # The file's log_file and working_dir win over the flags; the second directory change is
        # relative to the first.
        os.mkdir(os.path.join(self.dir, "sub"))
        os.mkdir(os.path.join(self.dir, "sub", "data"))
        self.write("sub/c.yaml", "log_file: from-file.log\nworking_dir: data\nconfig: other.yaml\nservice: stop\n"
                   "unknown: 1\n")
        path = os.path.join(self.dir, "sub", "data", "from-file.log")
        s = self.start_serving(["--dir", "sub", "--config", "c.yaml", "--log-file", "from-flag.log"], log=path)
        self.assertIn("arch: ", read(path))
        self.assertEqual(s.stop(signal.SIGTERM), 0)
        msgs = [message(l) for l in s.out]
        ignored = [f'unknown key "{k}" in the configuration file is ignored' for k in ("config", "service", "unknown")]
        self.assertEqual(msgs, ["changed the working directory to sub"] + ignored
                         + ["changed the working directory to data"])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "sub", "from-flag.log")))

    def test_bad_configuration_files(self):
        cases = [
            ("malformed", "server_addr: [unclosed\n"),
            ("wrong kind", "cache_size: lots\n"),
            ("list for text", "server_addr: [a, b]\n"),
            ("text for list", "upstream: 127.0.0.1:5300\n"),
        ]
        for name, text in cases:
            with self.subTest(name):
                self.write("bad.yaml", text)
                r = run(["--config", "bad.yaml"] + serving_args(), cwd=self.dir)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                self.assertRegex(r.stderr, r"^" + TIME + r"\tfatal\t[^\t]+\tfailed to parse configuration file: .+\n$")

    def test_server_address_without_a_port(self):
        # Refused before any socket or lookup: no port, an empty one, or a bare IPv6 literal.
        for addr in ("127.0.0.1", "127.0.0.1:", "::1", "[::1]", "a:b:53"):
            with self.subTest(addr=addr):
                r = run(["-s", addr, "--upstream", "127.0.0.1:%d" % free_port()], cwd=self.dir)
                self.assertEqual(r.returncode, 1)
                self.assertRegex(r.stderr, r"\tfatal\t[^\t]+\tfailed to listen on udp socket, listen udp "
                                 + re.escape(addr) + r": missing port in address\n$")

    def test_server_address_of_an_ipv6_literal_without_brackets(self):
        # "::1:PORT" is taken at its last colon: it listens on ::1.
        port = free_port()
        srv = Server(["-s", "::1:%d" % port, "--upstream", "127.0.0.1:%d" % free_port()], cwd=self.dir)
        try:
            srv.wait_for("server started")
            socket.create_connection(("::1", port), timeout=5).close()
        finally:
            srv.stop(signal.SIGTERM)

    def test_command_line_errors(self):
        cases = [
            (["--bogus"], "bogus"),
            (["--service", "reload"], "reload"),
            (["--cache", "x"], "cache"),
        ]
        for args, word in cases:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                self.assertIn(word, r.stderr)

    def test_help_and_version(self):
        r = run(["--help"])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "")
        for text in ("Show this help message", "Local latency in milliseconds", "50",
                     "install,uninstall,start,stop,restart", "Generate a configuration file to the given path"):
            self.assertIn(text, r.stdout)
        self.assertNotIn("Run as a system service", r.stdout)

        # --version wins over everything and comes before any directory change or file write.
        r = run(["-s", ":53", "--dir", "/nonexistent", "--gen-config", "v.yaml", "--version", "--bogus-later"],
                cwd=self.dir)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", r.stderr))  # a parse error still comes first
        r = run(["-s", ":53", "--dir", "/nonexistent", "--gen-config", "v.yaml", "--version"], cwd=self.dir)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "1.4.0\n", ""))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "v.yaml")))

    def test_directory_errors(self):
        r = run(["--dir", "/nonexistent/x"] + serving_args())
        self.assertEqual(r.returncode, 1)
        self.assertIn("\tfailed to change the current working directory: chdir /nonexistent/x: "
                      "No such file or directory\n", r.stderr)
        # --cd2exe wins over --dir.
        s = self.start_serving(["--cd2exe", "--dir", "/nonexistent/x"])
        self.assertEqual(s.stop(signal.SIGTERM), 0)
        self.assertIn("changed the working directory to " + os.path.dirname(os.path.realpath(BIN)) + "\n", s.out[0])

    @unittest.skipIf(os.path.exists("/etc/systemd/system/tarnwick.service"), "a tarnwick unit is installed here")
    def test_start_when_not_installed(self):
        r = run(["--service", "start"])
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, r"\tfatal\t[^\t]+\tstart: the service tarnwick is not installed")


if __name__ == "__main__":
    unittest.main()
