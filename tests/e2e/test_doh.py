"""DNS over HTTPS through the built forwarder: Knot Resolver and dnsdist over HTTP/2, dnsdist
behind Caddy over HTTP/1.1, microsocks as a SOCKS5 proxy, and a small scripted HTTP/2 server for
the faults no real server produces on demand. Everything listens on loopback."""

import base64
import contextlib
import os
import socket
import ssl
import subprocess
import threading
import time
import unittest
import urllib.parse

import dns.message
import dns.rcode
import dns.rrset

import harness
from harness import LOOPBACK, poll, query, same_answer, tcp, udp

CASES = [("www.example.test", "A"), ("www.example.test", "AAAA"), ("www.example.test", "MX"),
         ("short-ttl.example.test", "A"), ("servfail.example.test", "A"), ("refused.example.test", "A"),
         ("nope.example.test", "A")]


class OneSocket:
    """A UDP client that keeps its socket: all its queries come from one address and port."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def __call__(self, q, timeout=10.0):
        self.sock.settimeout(timeout)
        self.sock.sendto(q.to_wire(), (LOOPBACK, self.port))
        while True:
            r = dns.message.from_wire(self.sock.recvfrom(65535)[0])
            if r.id == q.id:
                return r

    def close(self):
        self.sock.close()


def doh_get(port, name, rdtype="A", http2=True):
    """A DoH answer from a server directly, with curl, for readiness checks."""
    q = dns.message.make_query(name, rdtype)
    q.id = 0
    b64 = base64.urlsafe_b64encode(q.to_wire()).rstrip(b"=").decode()
    out = subprocess.run(["curl", "-sS", "-k", "--http2" if http2 else "--http1.1", "-o", "-",
                          f"https://127.0.0.1:{port}/dns-query?dns={b64}"], capture_output=True, timeout=5)
    return dns.message.from_wire(out.stdout) if out.returncode == 0 and out.stdout else None


class Kresd:
    def __init__(self, workdir, pki):
        kresd = harness.require_program("kresd")
        self.port, self.dns_port = harness.free_port(), harness.free_port()
        d = os.path.join(workdir, f"kres-{self.port}")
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
net.listen('127.0.0.1', {self.port}, {{ kind = 'doh2' }})
net.listen('127.0.0.1', {self.dns_port}, {{ kind = 'dns' }})
local A, AAAA = kres.type.A, kres.type.AAAA
policy.add(policy.domains(policy.ANSWER({{
  [A]    = {{ rdata = kres.str2ip('192.0.2.1'),   ttl = 300 }},
  [AAAA] = {{ rdata = kres.str2ip('2001:db8::1'), ttl = 300 }},
}}, true), policy.todnames({{'www.example.test.'}})))
policy.add(policy.domains(policy.ANSWER({{
  [A] = {{ rdata = kres.str2ip('192.0.2.7'), ttl = 5 }},
}}, true), policy.todnames({{'short-ttl.example.test.'}})))
policy.add(policy.suffix(policy.DROP,   policy.todnames({{'servfail.example.test.'}})))
policy.add(policy.suffix(policy.REFUSE, policy.todnames({{'refused.example.test.'}})))
policy.add(policy.all(policy.DENY))
""")
        self.proc = harness.Process([kresd, "-n", "-c", conf, d], d, "kresd")
        if not poll(lambda: doh_get(self.port, "www.example.test")):
            out = self.proc.output()
            self.proc.stop()
            raise RuntimeError(f"kresd did not become ready: {out}")

    def stop(self):
        return self.proc.stop()


class Dnsdist:
    def __init__(self, workdir, pki):
        dnsdist = harness.require_program("dnsdist")
        self.port, self.dns_port, self.http_port = harness.free_port(), harness.free_port(), harness.free_port()
        d = os.path.join(workdir, f"dnsdist-{self.port}")
        os.makedirs(d)
        conf = os.path.join(d, "dnsdist.conf")
        with open(conf, "w") as f:
            f.write(f"""setSecurityPollSuffix('')
setLocal('127.0.0.1:{self.dns_port}')
addDOHLocal('127.0.0.1:{self.port}', '{pki["cert"]}', '{pki["key"]}', '/dns-query')
addDOHLocal('127.0.0.1:{self.http_port}', nil, nil, '/dns-query')
addAction(QNameRule('www.example.test.'), SpoofAction({{'192.0.2.1', '2001:db8::1'}}, {{ttl = 300}}))
addAction(QNameRule('www.example.test.'), NegativeAndSOAAction(false, 'example.test.', 60, 'ns.example.test.', 'hostmaster.example.test.', 1, 3600, 600, 86400, 60))
addAction(QNameRule('short-ttl.example.test.'), SpoofAction({{'192.0.2.7'}}, {{ttl = 5}}))
addAction(makeRule('servfail.example.test.'), RCodeAction(DNSRCode.SERVFAIL))
addAction(makeRule('refused.example.test.'), RCodeAction(DNSRCode.REFUSED))
addAction(AllRule(), NegativeAndSOAAction(true, 'example.test.', 30, 'ns.example.test.', 'hostmaster.example.test.', 1, 3600, 600, 86400, 30))
""")
        self.proc = harness.Process([dnsdist, "--supervised", "--disable-syslog", "-C", conf], d, "dnsdist")
        if not poll(lambda: doh_get(self.port, "www.example.test")):
            out = self.proc.output()
            self.proc.stop()
            raise RuntimeError(f"dnsdist did not become ready: {out}")

    def stop(self):
        return self.proc.stop()


class CaddyH1:
    """Caddy offering only HTTP/1.1 by ALPN, in front of dnsdist's plain-HTTP DoH port."""

    def __init__(self, workdir, pki, backend_port):
        caddy = harness.require_program("caddy")
        self.port = harness.free_port()
        d = os.path.join(workdir, f"caddy-{self.port}")
        os.makedirs(d)
        self.access_log = os.path.join(d, "access.log")
        conf = os.path.join(d, "Caddyfile")
        with open(conf, "w") as f:
            f.write(f"""{{
\tadmin off
\tauto_https off
\tskip_install_trust
\tstorage file_system {d}/data
\tservers {{
\t\tprotocols h1
\t}}
}}

https://127.0.0.1:{self.port}, https://doh.test:{self.port} {{
\tbind 127.0.0.1
\ttls {pki["cert"]} {pki["key"]}
\tlog {{
\t\toutput file {self.access_log}
\t}}
\thandle /dns-query {{
\t\treverse_proxy 127.0.0.1:{backend_port}
\t}}
\thandle {{
\t\trespond 404
\t}}
}}
""")
        env = dict(os.environ, HOME=d, XDG_DATA_HOME=f"{d}/data", XDG_CONFIG_HOME=f"{d}/config")
        self.proc = harness.Process([caddy, "run", "--adapter", "caddyfile", "--config", conf], d, "caddy", env=env)
        if not poll(lambda: doh_get(self.port, "www.example.test", http2=False)):
            out = self.proc.output()
            self.proc.stop()
            raise RuntimeError(f"caddy did not become ready: {out}")

    def protos(self):
        try:
            with open(self.access_log) as f:
                return {p for p in ("HTTP/1.1", "HTTP/2.0", "HTTP/3.0") for line in f if f'"proto":"{p}"' in line}
        except FileNotFoundError:
            return set()

    def stop(self):
        return self.proc.stop()


class Microsocks:
    def __init__(self, workdir):
        prog = harness.require_program("microsocks")
        self.port = harness.free_port()
        self.proc = harness.Process([prog, "-i", LOOPBACK, "-p", str(self.port)], workdir, f"socks-{self.port}")
        if not poll(lambda: socket.create_connection((LOOPBACK, self.port), timeout=0.5).close() or True):
            self.proc.stop()
            raise RuntimeError("microsocks did not start")

    def stop(self):
        return self.proc.stop()


class ScriptedH2:
    """A DoH server over HTTP/2 whose answer depends on the query's first label: "status503"
    gives 503 with an empty body, "garbage" 200 with a body that is not DNS, "big" 200 with a body
    over 65,535 bytes (a valid answer followed by padding), "silent" nothing at all; anything else
    a proper answer with 192.0.2.1. It records every request path and counts connections."""

    def __init__(self, pki):
        try:
            import h2.config
            import h2.connection
            import h2.events
        except ImportError:
            raise unittest.SkipTest("python3-h2 is not installed")
        self._h2 = (h2.config, h2.connection, h2.events)
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(pki["cert"], pki["key"])
        self.ctx.set_alpn_protocols(["h2"])
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((LOOPBACK, 0))
        self.sock.listen(64)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.paths = []
        self.connections = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                raw, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self.connections += 1
            t = threading.Thread(target=self._serve, args=(raw,), daemon=True)
            self._threads.append(t)
            t.start()

    def _respond(self, path):
        qs = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
        b64 = qs["dns"][0]
        q = dns.message.from_wire(base64.urlsafe_b64decode(b64 + "=" * (-len(b64) % 4)))
        label = q.question[0].name.labels[0].decode()
        r = dns.message.make_response(q)
        r.answer.append(dns.rrset.from_text(q.question[0].name, 300, "IN", "A", "192.0.2.1"))
        if label == "status503":
            return 503, b""
        if label == "garbage":
            return 200, b"this is not a dns message"
        if label == "big":
            return 200, r.to_wire() + b"\0" * 70000
        if label == "silent":
            return None, None
        return 200, r.to_wire()

    def _serve(self, raw):
        config, connection, events = self._h2
        try:
            s = self.ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        s.settimeout(0.2)
        conn = connection.H2Connection(config=config.H2Configuration(client_side=False, header_encoding="utf-8"))
        conn.initiate_connection()
        pending = {}  # stream id -> body bytes still to send
        with s:
            s.sendall(conn.data_to_send())
            while not self._stop.is_set():
                try:
                    data = s.recv(65535)
                except socket.timeout:
                    data = None
                except (OSError, ssl.SSLError):
                    return
                if data == b"":
                    return
                if data:
                    for ev in conn.receive_data(data):
                        if isinstance(ev, events.RequestReceived):
                            path = dict(ev.headers)[":path"]
                            with self._lock:
                                self.paths.append(path)
                            status, body = self._respond(path)
                            if status is None:
                                continue
                            hdrs = [(":status", str(status)), ("content-type", "application/dns-message")]
                            if not body:
                                conn.send_headers(ev.stream_id, hdrs, end_stream=True)
                            else:
                                conn.send_headers(ev.stream_id, hdrs)
                                pending[ev.stream_id] = body
                        elif isinstance(ev, events.StreamReset):
                            pending.pop(ev.stream_id, None)
                for sid in list(pending):
                    body = pending[sid]
                    try:
                        n = min(len(body), conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
                    except Exception:  # noqa: BLE001 - the stream is gone
                        pending.pop(sid)
                        continue
                    if n > 0:
                        conn.send_data(sid, body[:n], end_stream=(n == len(body)))
                        body = body[n:]
                        if body:
                            pending[sid] = body
                        else:
                            pending.pop(sid)
                try:
                    s.sendall(conn.data_to_send())
                except (OSError, ssl.SSLError):
                    return

    def stop(self):
        self._stop.set()
        self.sock.close()
        for t in self._threads:
            t.join(timeout=2)


class DoH(harness.Env):
    def setUp(self):
        super().setUp()
        self.pki = harness.make_pki(self.workdir, "doh.test", "Test ")

    def start(self, cls, *args):
        p = cls(self.workdir, self.pki, *args) if cls is not Microsocks else cls(self.workdir)
        self.later(p.stop)
        return p

    def tw(self, upstream, *extra, one_cpu=False):
        # Each serving thread has an HTTPS client of its own, and datagrams are dealt out to the
        # threads at random: a test of how queries share one client's connections runs one thread.
        with harness.one_cpu() if one_cpu else contextlib.nullcontext():
            return self.start_tarnwick([upstream], extra_args=["--ca", self.pki["ca"], *extra])

    def assert_same_as_direct(self, tw, dns_port):
        for name, rdtype in CASES:
            with self.subTest(name=name, type=rdtype):
                direct = udp(query(name, rdtype), dns_port)
                for transport in (udp, tcp):
                    q = query(name, rdtype)
                    got = transport(q, tw.port)
                    self.assertEqual(got.id, q.id)
                    self.assertTrue(same_answer(got, direct), f"{transport.__name__}: {got}\n!=\n{direct}")

    def test_kresd_over_http2_answers_as_kresd_does(self):
        k = self.start(Kresd)
        tw = self.tw(f"https://127.0.0.1:{k.port}/dns-query")
        self.assert_same_as_direct(tw, k.dns_port)

    def test_dnsdist_over_http2_and_http1(self):
        d = self.start(Dnsdist)
        tw = self.tw(f"https://127.0.0.1:{d.port}/dns-query")
        self.assert_same_as_direct(tw, d.dns_port)
        # Caddy offers only HTTP/1.1; its access log tells which protocol carried the requests.
        c = self.start(CaddyH1, d.http_port)
        tw1 = self.tw(f"https://doh.test:{c.port}/dns-query?netaddr=127.0.0.1:{c.port}")
        self.assert_same_as_direct(tw1, d.dns_port)
        self.assertEqual(c.protos(), {"HTTP/1.1"})

    def test_certificate_checks(self):
        k = self.start(Kresd)
        url = f"https://127.0.0.1:{k.port}/dns-query"
        by_name = f"https://doh.test:{k.port}/dns-query?netaddr=127.0.0.1:{k.port}"
        wrong_name = f"https://wrong.test:{k.port}/dns-query?netaddr=127.0.0.1:{k.port}"
        cases = [("right CA, IP in the URL", url, ["--ca", self.pki["ca"]], dns.rcode.NOERROR),
                 ("right CA, name from the URL's host", by_name, ["--ca", self.pki["ca"]], dns.rcode.NOERROR),
                 ("right CA, a name the certificate lacks", wrong_name, ["--ca", self.pki["ca"]], dns.rcode.SERVFAIL),
                 ("wrong CA", url, ["--ca", self.pki["other_ca"]], dns.rcode.SERVFAIL),
                 ("wrong CA, --insecure", url, ["--ca", self.pki["other_ca"], "--insecure"], dns.rcode.NOERROR)]
        for what, upstream, args, rcode in cases:
            with self.subTest(what):
                tw = self.start_tarnwick([upstream], extra_args=args)
                r = udp(query("www.example.test"), tw.port, timeout=10)
                self.assertEqual(r.rcode(), rcode)
                if rcode == dns.rcode.SERVFAIL:
                    self.assertTrue(tw.proc.wait_for_log("certificate verify failed"), tw.output())
                else:
                    self.assertEqual(str(r.answer[0][0]), "192.0.2.1")
                tw.stop()

    def test_concurrent_queries_share_one_http2_connection(self):
        k = self.start(Kresd)
        tw = self.tw(f"https://127.0.0.1:{k.port}/dns-query", one_cpu=True)
        s = OneSocket(tw.port).sock
        s.settimeout(10)
        self.later(s.close)
        qs = {i: query(f"n{i}.example.test", qid=1000 + i) for i in range(60)}
        qs.update({100 + i: query("www.example.test", qid=2000 + i) for i in range(20)})
        for q in qs.values():
            s.sendto(q.to_wire(), (LOOPBACK, tw.port))
        got = {}
        while len(got) < len(qs):
            r = dns.message.from_wire(s.recvfrom(65535)[0])
            got[r.id] = r
        self.assertEqual(set(got), {q.id for q in qs.values()})
        self.assertEqual(sum(r.rcode() == dns.rcode.NXDOMAIN for r in got.values()), 60)
        self.assertEqual(len(harness.tcp_connections(tw.proc.pid, k.port)), 1)

    def test_http2_through_socks5(self):
        k = self.start(Kresd)
        socks = self.start(Microsocks)
        tw = self.tw(f"https://127.0.0.1:{k.port}/dns-query?socks5=127.0.0.1:{socks.port}")
        r = udp(query("www.example.test", "AAAA"), tw.port, timeout=10)
        self.assertEqual(str(r.answer[0][0]), "2001:db8::1")
        self.assertTrue(socks.proc.wait_for_log(f"connected to 127.0.0.1:{k.port}"), socks.proc.output())

    def test_same_url_for_queries_that_differ_only_in_id(self):
        srv = ScriptedH2(self.pki)
        self.later(srv.stop)
        tw = self.tw(f"https://127.0.0.1:{srv.port}/dns-query")
        for qid in (1, 4242):
            r = udp(query("www.example.test", qid=qid), tw.port)
            self.assertEqual(r.id, qid)
            self.assertEqual(str(r.answer[0][0]), "192.0.2.1")
        self.assertEqual(len(srv.paths), 2)
        self.assertEqual(srv.paths[0], srv.paths[1])
        b64 = urllib.parse.parse_qs(urllib.parse.urlsplit(srv.paths[0]).query)["dns"][0]
        self.assertNotIn("=", b64)
        self.assertEqual(base64.urlsafe_b64decode(b64 + "=" * (-len(b64) % 4))[:2], b"\0\0")

    def test_faults_give_servfail_and_later_queries_work(self):
        srv = ScriptedH2(self.pki)
        self.later(srv.stop)
        tw = self.tw(f"https://127.0.0.1:{srv.port}/dns-query", one_cpu=True)
        client = OneSocket(tw.port)
        self.later(client.close)
        cases = [("status503.example.test", "bad http status codes 503 with body []"),
                 ("garbage.example.test", "failed to unpack http body: "),
                 ("big.example.test", "failed to unpack http body: "),
                 ("silent.example.test", "context deadline exceeded")]
        for name, logged in cases:
            with self.subTest(name):
                start = time.monotonic()
                r = client(query(name))
                self.assertEqual(r.rcode(), dns.rcode.SERVFAIL)
                self.assertLess(time.monotonic() - start, 7.0)
                self.assertTrue(tw.proc.wait_for_log(logged), tw.output())
                r = client(query("www.example.test"))
                self.assertEqual(str(r.answer[0][0]), "192.0.2.1")
        self.assertTrue(tw.proc.alive())
        self.assertEqual(srv.connections, 1, tw.output())


if __name__ == "__main__":
    unittest.main()
