"""One connection pool per upstream for the whole process: with four serving threads, a DoH or
DoT upstream with max_conns=2 carries a burst of 200 concurrent queries over at most two
connections, and a query seconds after another reuses its idle connection whichever thread takes
it. Knot Resolver serves DoH and DoT with a test PKI; connections are counted on its side with ss.
Everything listens on loopback."""

import os
import re
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import dns.message
import dns.rcode

import harness
from harness import LOOPBACK, poll

FATAL = re.compile(r"\tfatal\t[^\t]+\t(?P<msg>[^\t\n]+)")
BURST = 200


def peer_ports(port):
    """The client ports of the TCP connections established to port on 127.0.0.1, seen by ss."""
    out = subprocess.run(["ss", "-tnH", "state", "established", f"( sport = :{port} )"], capture_output=True,
                         text=True, timeout=5, check=True).stdout
    ports = set()
    for line in out.splitlines():
        fields = line.split()
        # Recv-Q Send-Q Local:Port Peer:Port
        if len(fields) >= 4 and fields[2] == f"{LOOPBACK}:{port}":
            ports.add(int(fields[3].rsplit(":", 1)[1]))
    return ports


class Kresd:
    """Knot Resolver answering every name under example.test with 192.0.2.1, over DoH and DoT."""

    def __init__(self, workdir, pki):
        kresd = harness.require_program("kresd")
        self.doh_port, self.dot_port = harness.free_port(), harness.free_port()
        d = os.path.join(workdir, f"kres-{self.doh_port}")
        os.makedirs(d)
        conf = os.path.join(d, "kresd.conf")
        with open(conf, "w") as f:
            f.write(f"""log_target('stderr')
log_level('notice')
trust_anchors.remove('.')
for _, m in ipairs({{'ta_update', 'ta_signal_query', 'priming', 'detect_time_skew',
                    'detect_time_jump', 'ta_sentinel'}}) do modules.unload(m) end
cache.open(10 * MB, 'lmdb://{d}/cache')
net.tls('{pki["cert"]}', '{pki["key"]}')
net.listen('127.0.0.1', {self.doh_port}, {{ kind = 'doh2' }})
net.listen('127.0.0.1', {self.dot_port}, {{ kind = 'tls' }})
policy.add(policy.suffix(policy.ANSWER({{
  [kres.type.A] = {{ rdata = kres.str2ip('192.0.2.1'), ttl = 300 }},
}}, true), policy.todnames({{'example.test.'}})))
policy.add(policy.all(policy.DENY))
""")
        self.proc = harness.Process([kresd, "-n", "-c", conf, d], d, "kresd")
        if not poll(self._listening):
            out = self.proc.output()
            self.proc.stop()
            raise RuntimeError(f"kresd did not become ready: {out}")

    def _listening(self):
        out = subprocess.run(["ss", "-tlnH", f"( sport = :{self.doh_port} or sport = :{self.dot_port} )"],
                             capture_output=True, text=True, timeout=5).stdout
        return len(out.splitlines()) >= 2

    def stop(self):
        return self.proc.stop()


def burst(port, names, timeout=10.0):
    """Sends one query per name at once, each from its own UDP socket (so the kernel spreads them
    over the serving threads); returns the answers by name, waiting at most timeout in all."""
    socks, want = {}, {}
    try:
        for name in names:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setblocking(False)
            q = dns.message.make_query(name, "A")
            socks[s.fileno()] = (s, name)
            want[s.fileno()] = q
        for fd, (s, _) in socks.items():
            s.sendto(want[fd].to_wire(), (LOOPBACK, port))
        answers = {}
        deadline = time.monotonic() + timeout
        pending = set(socks)
        while pending and time.monotonic() < deadline:
            ready, _, _ = select.select(list(pending), [], [], max(0.0, deadline - time.monotonic()))
            for fd in ready:
                s, name = socks[fd]
                r = dns.message.from_wire(s.recv(65535))
                if r.id == want[fd].id:
                    answers[name] = r
                    pending.discard(fd)
        return answers
    finally:
        for s, _ in socks.values():
            s.close()


class Pools(harness.Env):
    @classmethod
    def setUpClass(cls):
        cls.pki_dir = tempfile.mkdtemp(prefix="tarnwick-pools-pki-")
        cls.pki = harness.make_pki(cls.pki_dir, "dns.test")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pki_dir, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.kresd = Kresd(self.workdir, self.pki)
        self.later(self.kresd.stop)

    def upstreams(self):
        return [("doh", f"https://127.0.0.1:{self.kresd.doh_port}/dns-query", self.kresd.doh_port),
                ("dot", f"tls://127.0.0.1:{self.kresd.dot_port}", self.kresd.dot_port)]

    def start(self, url):
        # No cache: every query of the burst goes to the upstream.
        return self.start_tarnwick([url], extra_args=["--threads", "4", "--ca", self.pki["ca"], "--cache", "0"])

    def test_burst_from_every_thread_stays_within_max_conns(self):
        """200 concurrent queries are all answered over at most max_conns=2 connections."""
        for kind, url, port in self.upstreams():
            with self.subTest(kind=kind):
                tw = self.start(url + "?max_conns=2")
                seen, stop = set(), threading.Event()

                def watch():
                    while not stop.is_set():
                        seen.update(peer_ports(port))
                        stop.wait(0.01)

                watcher = threading.Thread(target=watch)
                watcher.start()
                try:
                    for rnd in range(3):
                        names = [f"q{rnd}-{i}.{kind}.example.test." for i in range(BURST)]
                        answers = burst(tw.port, names)
                        self.assertEqual(len(answers), BURST, f"round {rnd}: {BURST - len(answers)} unanswered")
                        self.assertTrue(all(r.rcode() == dns.rcode.NOERROR and r.answer for r in answers.values()))
                finally:
                    stop.set()
                    watcher.join(timeout=10)
                seen.update(peer_ports(port))
                self.assertGreaterEqual(len(seen), 1)
                self.assertLessEqual(len(seen), 2, f"connections seen by the server: {sorted(seen)}")
                tw.stop()

    def test_idle_connection_is_reused_by_any_thread(self):
        """A query 3.5 s after another goes over the same connection, from whichever thread."""
        for kind, url, port in self.upstreams():
            with self.subTest(kind=kind):
                tw = self.start(url)
                first = burst(tw.port, [f"first.{kind}.example.test."])
                self.assertEqual(len(first), 1)
                self.assertTrue(poll(lambda: len(peer_ports(port)) == 1))
                before = peer_ports(port)
                time.sleep(3.5)
                # One query at a time from fresh sockets: the kernel hands them to different threads.
                for i in range(8):
                    self.assertEqual(len(burst(tw.port, [f"later{i}.{kind}.example.test."])), 1)
                self.assertEqual(peer_ports(port), before)
                tw.stop()

    def test_bad_max_conns_is_a_fatal_start_up_line(self):
        url = f"https://127.0.0.1:{self.kresd.doh_port}/dns-query"
        for value in ("0", "1025", "-2", "two", ""):
            with self.subTest(value=value):
                text = f"{url}?max_conns={value}"
                p = harness.Process([harness.tarnwick_bin(), "-s", f"{LOOPBACK}:{harness.free_port()}",
                                     "--upstream", text], self.workdir, "tarnwick-bad")
                rc = p.wait(timeout=20)
                p.stop()
                self.assertEqual(rc, 1)
                with open(p.err_path, errors="replace") as f:
                    fatal = [m.group("msg") for m in FATAL.finditer(f.read())]
                self.assertEqual(len(fatal), 1, fatal)
                self.assertIn(f"invalid upstream address [{text}], invalid max_conns arg, \"{value}\"", fatal[0])


if __name__ == "__main__":
    unittest.main()
