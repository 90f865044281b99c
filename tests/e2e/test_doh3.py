"""DNS over HTTPS over HTTP/3: the built forwarder with an https upstream and enable_http3=true, in
front of Caddy (HTTP/3) and a plain-HTTP DoH backend (dnsdist), on loopback."""

import base64
import os
import socket
import threading
import time
import unittest
import urllib.request

import dns.message
import dns.query
import dns.rcode

import harness
from harness import LOOPBACK, query, same_answer, udp


class DnsdistBackend:
    """dnsdist answering DoH over plain HTTP with a fixed table of answers."""

    def __init__(self, workdir):
        dnsdist = harness.require_program("dnsdist")
        for attempt in range(harness.START_ATTEMPTS):
            if self._start(dnsdist, workdir, attempt == harness.START_ATTEMPTS - 1):
                return

    def _start(self, dnsdist, workdir, last):
        self.port = harness.free_port()
        d = os.path.join(workdir, f"dnsdist-{self.port}")
        os.makedirs(d, exist_ok=True)
        conf = os.path.join(d, "dnsdist.conf")
        with open(conf, "w") as f:
            f.write(f"""setSecurityPollSuffix('')
setLocal('127.0.0.1:{harness.free_port()}')
addDOHLocal('127.0.0.1:{self.port}', nil, nil, '/dns-query')
addAction(QNameRule('www.example.test.'), SpoofAction({{'192.0.2.1', '2001:db8::1'}}, {{ttl = 300}}))
addAction(QNameRule('www.example.test.'), NegativeAndSOAAction(false, 'example.test.', 60, 'ns.example.test.', 'hostmaster.example.test.', 1, 3600, 600, 86400, 60))
addAction(QNameRule('short-ttl.example.test.'), SpoofAction({{'192.0.2.7'}}, {{ttl = 5}}))
addAction(makeRule('servfail.example.test.'), RCodeAction(DNSRCode.SERVFAIL))
addAction(makeRule('refused.example.test.'), RCodeAction(DNSRCode.REFUSED))
addAction(AllRule(), NegativeAndSOAAction(true, 'example.test.', 30, 'ns.example.test.', 'hostmaster.example.test.', 1, 3600, 600, 86400, 30))
""")
        self.proc = harness.Process([dnsdist, "--supervised", "--disable-syslog", "-C", conf], d, "dnsdist")
        if harness.poll(lambda: not self.proc.alive() or self.ask(query("www.example.test"))) and self.proc.alive():
            return True
        out = self.proc.output()
        self.proc.stop()
        if harness.port_taken(out) and not last:
            return False
        raise RuntimeError(f"dnsdist did not become ready: {out}")

    def ask(self, q):
        """The backend's own answer, over plain HTTP/1.1."""
        wire = q.to_wire()
        b64 = base64.urlsafe_b64encode(b"\0\0" + wire[2:]).rstrip(b"=").decode()
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/dns-query?dns={b64}", timeout=5) as r:
            return dns.message.from_wire(r.read())

    def stop(self):
        return self.proc.stop()


class CaddyH3:
    """Caddy serving HTTP/3 on 127.0.0.1 in front of the backend; restartable on the same port."""

    def __init__(self, workdir, pki, backend_port):
        self.caddy = harness.require_program("caddy")
        self.runs = 0
        for attempt in range(harness.START_ATTEMPTS):
            if self._configure_and_start(workdir, pki, backend_port, attempt == harness.START_ATTEMPTS - 1):
                return

    def _configure_and_start(self, workdir, pki, backend_port, last):
        self.port = harness.free_port()
        self.dir = os.path.join(workdir, f"caddy-{self.port}")
        os.makedirs(os.path.join(self.dir, "data"), exist_ok=True)
        self.access = os.path.join(self.dir, "access.log")
        self.conf = os.path.join(self.dir, "Caddyfile")
        with open(self.conf, "w") as f:
            f.write(f"""{{
\tadmin off
\tauto_https off
\tskip_install_trust
\tstorage file_system {self.dir}/data
\tservers {{
\t\tprotocols h1 h2 h3
\t}}
}}

https://:{self.port} {{
\tbind 127.0.0.1
\ttls {pki["cert"]} {pki["key"]}
\tlog {{
\t\toutput file {self.access}
\t}}
\thandle /dns-query {{
\t\treverse_proxy 127.0.0.1:{backend_port}
\t}}
\thandle {{
\t\trespond 404
\t}}
}}
""")
        return self.start(retry=not last)

    def start(self, retry=False):
        """Starts Caddy; with retry, a port taken meanwhile returns False instead of failing."""
        env = dict(os.environ, HOME=self.dir, XDG_DATA_HOME=os.path.join(self.dir, "data"),
                   XDG_CONFIG_HOME=self.dir)
        self.runs += 1
        self.proc = harness.Process([self.caddy, "run", "--adapter", "caddyfile", "--config", self.conf], self.dir,
                                    f"caddy-{self.runs}", env=env)
        # Logged once every listener is bound; a bind that fails ends the process instead.
        if harness.poll(lambda: "serving initial configuration" in self.proc.output() or not self.proc.alive()) \
                and self.proc.alive():
            return True
        out = self.proc.output()
        self.proc.stop()
        if retry and harness.port_taken(out):
            return False
        raise RuntimeError(f"caddy did not become ready: {out}")

    def stop(self):
        return self.proc.stop()

    def http3_requests(self):
        try:
            with open(self.access) as f:
                return f.read().count('"proto":"HTTP/3.0"')
        except FileNotFoundError:
            return 0


class SilentUDP:
    """A UDP socket on 127.0.0.1 that reads every datagram and answers none."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((LOOPBACK, 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.received = 0
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                self.sock.recv(65535)
                self.received += 1
            except socket.timeout:
                continue
            except OSError:
                return

    def stop(self):
        self._stop.set()
        self._t.join(timeout=2)
        self.sock.close()


class DoH3(harness.Env):
    def setUp(self):
        super().setUp()
        self.pki = harness.make_pki(self.workdir, "dns.test")
        self.backend = DnsdistBackend(self.workdir)
        self.later(self.backend.stop)
        self.caddy = CaddyH3(self.workdir, self.pki, self.backend.port)
        self.later(lambda: self.caddy.stop())

    def upstream(self, host="dns.test", netaddr=None):
        port = self.caddy.port
        netaddr = netaddr or f"127.0.0.1:{port}"
        return f"https://{host}:{port}/dns-query?enable_http3=true&netaddr={netaddr}"

    def test_answers_equal_the_peers(self):
        tw = self.start_tarnwick([self.upstream()], extra_args=["--ca", self.pki["ca"]])
        cases = [("www.example.test", "A"), ("www.example.test", "AAAA"), ("www.example.test", "MX"),
                 ("short-ttl.example.test", "A"), ("servfail.example.test", "A"), ("refused.example.test", "A"),
                 ("nope.example.test", "A")]
        for name, rdtype in cases:
            with self.subTest(name=name, type=rdtype):
                direct = self.backend.ask(query(name, rdtype))
                q = query(name, rdtype)
                got = udp(q, tw.port)
                self.assertEqual(got.id, q.id)
                self.assertTrue(same_answer(got, direct), f"{got} != {direct}")
        # Caddy writes an access line after the response has gone out, so the last one may lag.
        self.assertTrue(harness.poll(lambda: self.caddy.http3_requests() >= len(cases)), self.caddy.http3_requests())

    def test_certificate_checks(self):
        port = self.caddy.port
        cases = [("right CA, name from the URL's host", self.upstream(), ["--ca", self.pki["ca"]], dns.rcode.NOERROR),
                 ("right CA, IP from the URL's host", self.upstream("127.0.0.1"), ["--ca", self.pki["ca"]],
                  dns.rcode.NOERROR),
                 ("right CA, URL host the certificate does not name", self.upstream("127.0.0.2"),
                  ["--ca", self.pki["ca"]], dns.rcode.SERVFAIL),
                 ("wrong CA", self.upstream(), ["--ca", self.pki["other_ca"]], dns.rcode.SERVFAIL),
                 ("wrong CA, insecure", self.upstream(), ["--ca", self.pki["other_ca"], "--insecure"],
                  dns.rcode.NOERROR)]
        for name, up, args, rcode in cases:
            with self.subTest(case=name):
                tw = self.start_tarnwick([up], extra_args=args)
                r = udp(query("www.example.test"), tw.port, timeout=10)
                self.assertEqual(r.rcode(), rcode, f"{name}: port {port}: {r}")

    def test_server_restarted_between_queries(self):
        # One serving thread, so one HTTP/3 client, holding the connection the restart kills: each
        # serving thread has a client of its own, and datagrams are dealt out to the threads at random.
        with harness.one_cpu():
            tw = self.start_tarnwick([self.upstream()], extra_args=["--ca", self.pki["ca"], "-v"])
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((LOOPBACK, 0))
        self.later(sock.close)

        def ask(timeout=5.0):
            return dns.query.udp(query("www.example.test"), LOOPBACK, port=tw.port, timeout=timeout,
                                 ignore_unexpected=True, sock=sock)

        self.assertEqual(ask().rcode(), dns.rcode.NOERROR)
        self.caddy.stop()
        self.caddy.start()
        # The old connection is dead without a word from the server: the query that meets it runs
        # into the 5 s limit (SERVFAIL), which replaces the client, so at most one query fails and
        # every later one works on a new connection.
        rcodes = []
        for _ in range(8):
            start = time.monotonic()
            r = ask(timeout=10)
            self.assertLess(time.monotonic() - start, 7.0)
            rcodes.append(r.rcode())
            if r.rcode() == dns.rcode.NOERROR:
                self.assertEqual([str(x) for x in r.answer[0]], ["192.0.2.1"])
        self.assertLessEqual(rcodes.count(dns.rcode.SERVFAIL), 1, rcodes)
        self.assertEqual(rcodes[-1], dns.rcode.NOERROR)
        if dns.rcode.SERVFAIL in rcodes:
            self.assertTrue(tw.proc.wait_for_log("quic round trip closed"), tw.output()[-3000:])

    def test_silent_quic_server_gives_servfail(self):
        silent = SilentUDP()
        self.later(silent.stop)
        tw = self.start_tarnwick([self.upstream(netaddr=f"127.0.0.1:{silent.port}")],
                                 extra_args=["--ca", self.pki["ca"], "-v"])
        for _ in range(2):
            start = time.monotonic()
            r = udp(query("www.example.test"), tw.port, timeout=10)
            self.assertEqual(r.rcode(), dns.rcode.SERVFAIL)
            self.assertLess(time.monotonic() - start, 7.0)
        self.assertGreater(silent.received, 0)
        self.assertTrue(tw.proc.wait_for_log("quic round trip closed"), tw.output())
        self.assertTrue(tw.proc.alive())


if __name__ == "__main__":
    unittest.main()
