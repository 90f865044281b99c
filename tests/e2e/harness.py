"""Shared pieces of the end-to-end tests: free ports, child processes stopped by PID, knotd as the
authoritative upstream, the tarnwick binary, and a small scripted DNS server.

Everything listens on loopback only. Every wait is a bounded poll.
"""

import contextlib
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype

HERE = os.path.dirname(os.path.abspath(__file__))
ZONE_FILE = os.path.normpath(os.path.join(HERE, "..", "fixtures", "example.test.zone"))
LOOPBACK = "127.0.0.1"
SANITIZER_MARKERS = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer")


def require_program(name):
    """The absolute path of a peer program, or a clean skip when it is not installed."""
    path = shutil.which(name) or next(
        (p for p in (f"/usr/sbin/{name}", f"/usr/bin/{name}") if os.access(p, os.X_OK)), None)
    if not path:
        raise unittest.SkipTest(f"{name} is not installed")
    return path


def tarnwick_bin():
    path = os.environ.get("TARNWICK_BIN")
    if not path:
        build = os.environ.get("TARNWICK_BUILD", os.path.join(HERE, "..", "..", "build"))
        path = os.path.join(build, "tarnwick")
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"tarnwick binary not built at {path}")
    return path


def free_port():
    """A port that is free on 127.0.0.1 for both UDP and TCP right now."""
    for _ in range(100):
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        t.bind((LOOPBACK, 0))
        port = t.getsockname()[1]
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            u.bind((LOOPBACK, port))
        except OSError:
            continue
        finally:
            u.close()
            t.close()
        return port
    raise RuntimeError("no free port found")


def port_taken(text):
    """Whether a peer's output says its listening port was taken by someone else first.

    A port from free_port() is only free when it is picked: other processes on the machine (other
    tests, outgoing connections) may bind it before the peer does, so starting a peer on one retries.
    """
    return "address already in use" in text.lower()


START_ATTEMPTS = 5


def poll(pred, attempts=100, interval=0.1):
    """Calls pred until it returns a true value or the attempts run out; returns the last value."""
    v = None
    for _ in range(attempts):
        try:
            v = pred()
        except Exception:  # noqa: BLE001 - a not-yet-ready peer raises all kinds of errors
            v = None
        if v:
            return v
        time.sleep(interval)
    return v


def query(name, rdtype="A", use_edns=False, payload=1232, qid=None):
    q = dns.message.make_query(name, rdtype, use_edns=0 if use_edns else False, payload=payload)
    if qid is not None:
        q.id = qid
    return q


def udp(q, port, timeout=5.0):
    return dns.query.udp(q, LOOPBACK, port=port, timeout=timeout, ignore_unexpected=True)


def tcp(q, port, timeout=5.0):
    return dns.query.tcp(q, LOOPBACK, port=port, timeout=timeout)


def frame(wire):
    return struct.pack("!H", len(wire)) + wire


def read_frame(sock):
    """One length-prefixed message from a stream socket, or None at end of stream."""
    def exact(n):
        b = b""
        while len(b) < n:
            chunk = sock.recv(n - len(b))
            if not chunk:
                return None
            b += chunk
        return b

    head = exact(2)
    if head is None:
        return None
    body = exact(struct.unpack("!H", head)[0])
    return None if body is None else dns.message.from_wire(body)


def same_answer(a, b):
    """Two responses carry the same rcode, flags that matter and the same record sets."""
    return (a.rcode() == b.rcode() and sorted(map(str, a.answer)) == sorted(map(str, b.answer))
            and sorted(map(str, a.authority)) == sorted(map(str, b.authority)))


def make_pki(d, host, ca_cn_prefix=""):
    """A CA and a server certificate for host and 127.0.0.1, plus an unrelated CA, made in d."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)

    with open(os.path.join(d, "srv.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                f"extendedKeyUsage=serverAuth\nsubjectAltName=DNS:{host},IP:127.0.0.1\n")
    for tag in ("ca", "other-ca"):
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "3650",
            "-subj", f"/CN={ca_cn_prefix}{tag}", "-keyout", f"{tag}.key", "-out", f"{tag}.pem",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", f"/CN={host}",
        "-keyout", "key.pem", "-out", "srv.csr")
    run("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "3650",
        "-extfile", "srv.ext", "-out", "cert.pem")
    return {k: os.path.join(d, v) for k, v in
            (("ca", "ca.pem"), ("other_ca", "other-ca.pem"), ("cert", "cert.pem"), ("key", "key.pem"))}


def tcp_connections(pid, port):
    """The local ports of the established TCP connections that process pid holds to port, from /proc.

    Counting the server side instead would also count a stray process that shares the port: a
    port picked free can be taken by another test's server before ours binds it."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    out = set()
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(path) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, remote, state, inode = fields[1], fields[2], fields[3], fields[9]
                    if state == "01" and inode in inodes and int(remote.rsplit(":", 1)[1], 16) == port:
                        out.add(int(local.rsplit(":", 1)[1], 16))
        except FileNotFoundError:
            pass
    return out


def redis_command(port, *args, timeout=2.0, before=()):
    """One Redis command over a fresh TCP connection, after the commands in before (AUTH, SELECT);
    the decoded reply (bytes, int, list, None, or an Exception for an error reply)."""
    def enc(cmd):
        parts = [x if isinstance(x, bytes) else str(x).encode() for x in cmd]
        return b"*%d\r\n" % len(parts) + b"".join(b"$%d\r\n%s\r\n" % (len(a), a) for a in parts)

    with socket.create_connection((LOOPBACK, port), timeout=timeout) as s:
        s.sendall(b"".join(enc(c) for c in [*before, args]))
        f = s.makefile("rb")

        def read():
            line = f.readline().rstrip(b"\r\n")
            kind, rest = line[:1], line[1:]
            if kind == b"+":
                return rest
            if kind == b"-":
                return Exception(rest.decode())
            if kind == b":":
                return int(rest)
            if kind == b"$":
                n = int(rest)
                return None if n < 0 else f.read(n + 2)[:-2]
            if kind == b"*":
                return [read() for _ in range(int(rest))]
            raise RuntimeError(f"bad reply {line!r}")

        for _ in before:
            read()
        return read()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


class Process:
    """A child process with its output in files; stopped by its own PID and waited on."""

    def __init__(self, args, workdir, name, env=None):
        self.name = name
        self.out_path = os.path.join(workdir, f"{name}.out")
        self.err_path = os.path.join(workdir, f"{name}.err")
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(args, stdout=self._out, stderr=self._err, stdin=subprocess.DEVNULL,
                                     cwd=workdir, env=env)
        self.pid = self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def signal(self, sig):
        if self.alive():
            os.kill(self.pid, sig)

    def wait(self, timeout=10.0):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, timeout=5.0):
        if self.alive():
            self.proc.terminate()
            if self.wait(timeout) is None:
                self.proc.kill()
                self.proc.wait(timeout=timeout)
        self._out.close()
        self._err.close()
        return self.proc.returncode

    def output(self):
        """Standard output and standard error so far, as text."""
        for f in (self._out, self._err):
            if not f.closed:
                f.flush()
        with open(self.out_path, "rb") as o, open(self.err_path, "rb") as e:
            return o.read().decode(errors="replace") + e.read().decode(errors="replace")

    def wait_for_log(self, text, attempts=100, interval=0.1):
        return poll(lambda: text in self.output(), attempts, interval)


class Knot:
    """knotd serving the example.test fixture zone on 127.0.0.1 (or addr), on a free port (or port)."""

    def __init__(self, workdir, addr=LOOPBACK, port=None):
        knotd = require_program("knotd")
        self.addr = addr
        self.dir = os.path.join(workdir, f"knot-{addr}")
        os.makedirs(self.dir, exist_ok=True)
        attempts = START_ATTEMPTS if port is None else 1
        for attempt in range(attempts):
            if self._start(knotd, port, attempt == attempts - 1):
                return

    def _start(self, knotd, port, last):
        self.port = port or free_port()
        conf = os.path.join(self.dir, "knotd.conf")
        with open(conf, "w") as f:
            f.write(
                "server:\n"
                f"    listen: {self.addr}@{self.port}\n"
                f"    rundir: {self.dir}\n"
                "log:\n"
                "  - target: stderr\n"
                "    any: warning\n"
                "database:\n"
                f"    storage: {self.dir}\n"
                "zone:\n"
                "  - domain: example.test\n"
                f"    file: {ZONE_FILE}\n"
                f"    storage: {self.dir}\n"
                "    zonefile-sync: -1\n"
                "    journal-content: none\n")
        self.proc = Process([knotd, "-c", conf], self.dir, f"knotd-{self.port}")
        ok = poll(lambda: dns.query.udp(query("www.example.test"), self.addr, port=self.port, timeout=0.5,
                                        ignore_unexpected=True).answer
                  or port_taken(self.proc.output()))
        out = self.proc.output()
        if ok and not port_taken(out):
            return True
        self.proc.stop()
        if port_taken(out) and not last:
            return False
        raise RuntimeError(f"knotd did not become ready: {out}")

    def stop(self):
        return self.proc.stop()


class Tarnwick:
    """The binary under test, listening on a free port of 127.0.0.1 and forwarding to upstreams."""

    def __init__(self, workdir, upstreams, extra_args=(), port=None, wait_ready=True):
        # A port of our own choosing is tried again with another one when it was taken meanwhile;
        # one the caller chose is its business.
        attempts = START_ATTEMPTS if port is None and wait_ready else 1
        for attempt in range(attempts):
            self.port = port or free_port()
            args = [tarnwick_bin(), "-s", f"{LOOPBACK}:{self.port}"]
            for u in upstreams:
                args += ["--upstream", u]
            args += list(extra_args)
            env = dict(os.environ)
            # Under AddressSanitizer a small quarantine keeps freed memory reusable, so memory figures
            # stay meaningful; other builds ignore the variable.
            env.setdefault("ASAN_OPTIONS", "quarantine_size_mb=16")
            self.proc = Process(args, workdir, f"tarnwick-{self.port}", env=env)
            if not wait_ready:
                return
            if poll(lambda: "server started" in self.proc.output() or not self.proc.alive()) and self.proc.alive():
                return
            out = self.proc.output()
            self.proc.stop()
            if not (port_taken(out) and attempt + 1 < attempts):
                raise RuntimeError(f"tarnwick did not start: {out}")

    @property
    def pid(self):
        return self.proc.pid

    def output(self):
        return self.proc.output()

    def stop(self):
        return self.proc.stop()


def _wire(resp):
    return bytes(resp) if isinstance(resp, (bytes, bytearray)) else resp.to_wire()


class ScriptedDNS:
    """A small DNS server on UDP and TCP whose answers a test controls.

    behaviour(query) returns (delay_seconds, response_or_None); None sends nothing. A response is a
    dnspython message or raw wire bytes (for messages dnspython will not build). behaviour may also
    return a list of such pairs: they are sent in order, each delay counted from the one before.
    With with_transport, behaviour is called as behaviour(query, "udp" or "tcp").
    """

    def __init__(self, behaviour, with_transport=False):
        self.behaviour = behaviour
        self.with_transport = with_transport
        self.queries = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        # Bound while held, so no other process can take the port in between.
        for _ in range(100):
            self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.tcp.bind((LOOPBACK, 0))
            self.port = self.tcp.getsockname()[1]
            self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                self.udp.bind((LOOPBACK, self.port))
                break
            except OSError:
                self.udp.close()
                self.tcp.close()
        else:
            raise RuntimeError("no free port found")
        self.udp.settimeout(0.2)
        self.tcp.listen(64)
        self.tcp.settimeout(0.2)
        self._threads = [threading.Thread(target=self._serve_udp, daemon=True),
                         threading.Thread(target=self._serve_tcp, daemon=True)]
        for t in self._threads:
            t.start()

    def _answer(self, wire, transport):
        """The (delay, response) pairs to send for one query."""
        try:
            q = dns.message.from_wire(wire)
        except Exception:  # noqa: BLE001
            return []
        with self._lock:
            self.queries.append(q)
        steps = self.behaviour(q, transport) if self.with_transport else self.behaviour(q)
        return steps if isinstance(steps, list) else [steps]

    def _serve_udp(self):
        while not self._stop.is_set():
            try:
                wire, peer = self.udp.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._reply_udp, args=(wire, peer), daemon=True).start()

    def _send_steps(self, steps, send):
        """Sends each response of steps after its delay; False once stopped or the send failed."""
        for delay, resp in steps:
            if self._stop.wait(delay):
                return False
            if resp is None:
                continue
            try:
                send(_wire(resp))
            except OSError:
                return False
        return True

    def _reply_udp(self, wire, peer):
        self._send_steps(self._answer(wire, "udp"), lambda b: self.udp.sendto(b, peer))

    def _serve_tcp(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.tcp.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._conn, args=(conn,), daemon=True).start()

    def _conn(self, conn):
        conn.settimeout(5)
        with conn:
            while not self._stop.is_set():
                try:
                    head = conn.recv(2)
                    if len(head) < 2:
                        return
                    n = struct.unpack("!H", head)[0]
                    wire = b""
                    while len(wire) < n:
                        chunk = conn.recv(n - len(wire))
                        if not chunk:
                            return
                        wire += chunk
                except OSError:
                    return
                if not self._send_steps(self._answer(wire, "tcp"), lambda b: conn.sendall(frame(b))):
                    return

    def stop(self):
        self._stop.set()
        self.udp.close()
        self.tcp.close()
        for t in self._threads:
            t.join(timeout=2)


@contextlib.contextmanager
def one_cpu():
    """Processes started inside run on one CPU: the forwarder then has one serving thread, whose
    UDP socket takes every datagram and whose upstreams serve every query."""
    mask = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(mask)})
    try:
        yield
    finally:
        os.sched_setaffinity(0, mask)


class Env(unittest.TestCase):
    """A test case with a temporary directory and a list of things to stop, newest first."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="tarnwick-e2e-")
        self._stops = []
        self._tarnwicks = []

    def tearDown(self):
        for stop in reversed(self._stops):
            try:
                stop()
            except Exception:  # noqa: BLE001 - keep stopping the rest
                pass
        # A sanitizer build of the binary reports races and memory errors on its standard error.
        reports = [t.output() for t in self._tarnwicks]
        shutil.rmtree(self.workdir, ignore_errors=True)
        for out in reports:
            for marker in SANITIZER_MARKERS:
                if marker in out:
                    i = out.index(marker)
                    self.fail(f"sanitizer report from tarnwick:\n{out[i:i + 4000]}")

    def later(self, stop):
        self._stops.append(stop)

    def start_knot(self):
        k = Knot(self.workdir)
        self.later(k.stop)
        return k

    def start_tarnwick(self, upstreams, **kw):
        t = Tarnwick(self.workdir, upstreams, **kw)
        self.later(t.stop)
        self._tarnwicks.append(t)
        return t

    def start_scripted(self, behaviour, **kw):
        s = ScriptedDNS(behaviour, **kw)
        self.later(s.stop)
        return s
