"""The metrics endpoint of the built binary, scraped by a real Prometheus and checked by promtool."""

import json
import os
import re
import socket
import subprocess
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

import dns.rcode

import harness
from harness import LOOPBACK, query, tcp, udp


def http_get(port, path, method="GET", timeout=5.0):
    """(status, content type, body) of one request to 127.0.0.1:port."""
    req = urllib.request.Request(f"http://{LOOPBACK}:{port}{path}", method=method)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.headers.get("Content-Type"), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read().decode()


class Metrics(harness.Env):
    def setUp(self):
        super().setUp()
        self.prometheus = harness.require_program("prometheus")
        self.promtool = harness.require_program("promtool")
        self.knot = self.start_knot()

    def write(self, name, content):
        path = os.path.join(self.workdir, name)
        with open(path, "w") as f:
            f.write(content)
        return path

    def start(self, upstreams, *extra):
        """A forwarder serving metrics on a port of its own choosing; returns it and that port."""
        tw = self.start_tarnwick(upstreams, extra_args=["--metrics", f"{LOOPBACK}:0", *extra])
        m = re.search(r"serving metrics on \S+ \(port (\d+)\)", tw.output())
        self.assertIsNotNone(m, tw.output())
        return tw, int(m.group(1))

    def start_prometheus(self, targets):
        port = harness.free_port()
        conf = self.write("prometheus.yml",
                          "global:\n"
                          "  scrape_interval: 1s\n"
                          "  scrape_timeout: 1s\n"
                          "scrape_configs:\n"
                          "  - job_name: tarnwick\n"
                          "    static_configs:\n"
                          f"      - targets: [{', '.join(repr(t) for t in targets)}]\n")
        data = os.path.join(self.workdir, "tsdb")
        p = harness.Process([self.prometheus, f"--config.file={conf}", f"--storage.tsdb.path={data}",
                             f"--web.listen-address={LOOPBACK}:{port}"], self.workdir, "prometheus")
        self.later(p.stop)
        ready = harness.poll(lambda: http_get(port, "/-/ready", timeout=1)[0] == 200, attempts=150)
        self.assertTrue(ready, p.output()[-3000:])
        return port

    def prom_value(self, port, expr):
        """The value of an instant query with one result, or None while it has none."""
        q = urllib.parse.urlencode({"query": expr})
        status, _, body = http_get(port, f"/api/v1/query?{q}")
        if status != 200:
            return None
        result = json.loads(body)["data"]["result"]
        if len(result) != 1:
            return None
        return float(result[0]["value"][1])

    def test_prometheus_scrapes_counts_that_match_the_queries(self):
        hosts = self.write("hosts.txt", "myhost.example.test 192.0.2.99\n")
        black = self.write("black.txt", "domain:blocked.example.test\n")
        knot_up = f"{LOOPBACK}:{self.knot.port}"
        tw, mport = self.start([knot_up], "--cache", "1024", "--hosts", hosts, "--blacklist-domain", black)
        # An upstream nobody listens on: every exchange fails, and the clients get SERVFAIL.
        dead_port = harness.free_port()
        dead_up = f"{LOOPBACK}:{dead_port}"
        dead, dport = self.start([dead_up])

        sent = [
            ("www.example.test", "A", "udp", dns.rcode.NOERROR),  # a miss, then three hits
            ("www.example.test", "A", "udp", dns.rcode.NOERROR),
            ("www.example.test", "A", "udp", dns.rcode.NOERROR),
            ("www.example.test", "A", "udp", dns.rcode.NOERROR),
            ("mail.example.test", "MX", "udp", dns.rcode.NOERROR),
            ("nowhere.example.test", "A", "udp", dns.rcode.NXDOMAIN),  # from knotd
            ("myhost.example.test", "A", "udp", dns.rcode.NOERROR),  # from the hosts file
            ("myhost.example.test", "A", "tcp", dns.rcode.NOERROR),
            ("x.blocked.example.test", "AAAA", "udp", dns.rcode.NXDOMAIN),  # from the blacklist
            ("txt.example.test", "TXT", "tcp", dns.rcode.NOERROR),
            ("_dns._udp.example.test", "SRV", "udp", dns.rcode.NOERROR),
            ("www.example.test", "HINFO", "udp", dns.rcode.NOERROR),  # no such record: NOERROR, empty
        ]
        for name, rdtype, transport, rcode in sent:
            r = (tcp if transport == "tcp" else udp)(query(name, rdtype), tw.port)
            self.assertEqual(r.rcode(), rcode, (name, rdtype))
        for i in range(3):
            self.assertEqual(udp(query(f"d{i}.example.test"), dead.port).rcode(), dns.rcode.SERVFAIL)

        status, ctype, body = http_get(mport, "/metrics")
        self.assertEqual((status, ctype), (200, "text/plain; version=0.0.4; charset=utf-8"))
        lint = subprocess.run([self.promtool, "check", "metrics"], input=body.encode(), capture_output=True,
                              timeout=30)
        self.assertEqual((lint.returncode, lint.stdout + lint.stderr), (0, b""))

        pport = self.start_prometheus([f"{LOOPBACK}:{mport}", f"{LOOPBACK}:{dport}"])
        inst = f'instance="{LOOPBACK}:{mport}"'
        dinst = f'instance="{LOOPBACK}:{dport}"'
        want = {
            f'tarnwick_queries_total{{transport="udp",{inst}}}': 10,
            f'tarnwick_queries_total{{transport="tcp",{inst}}}': 2,
            f'tarnwick_queries_by_type_total{{type="A",{inst}}}': 7,
            f'tarnwick_queries_by_type_total{{type="AAAA",{inst}}}': 1,
            f'tarnwick_queries_by_type_total{{type="other",{inst}}}': 1,
            f'tarnwick_answers_total{{rcode="NOERROR",{inst}}}': 10,
            f'tarnwick_answers_total{{rcode="NXDOMAIN",{inst}}}': 2,
            f'tarnwick_answers_by_source_total{{source="hosts",{inst}}}': 2,
            f'tarnwick_answers_by_source_total{{source="blacklist",{inst}}}': 1,
            f'tarnwick_answers_by_source_total{{source="cache",{inst}}}': 3,
            f'tarnwick_answers_by_source_total{{source="upstream",{inst}}}': 6,
            f'tarnwick_cache_hits_total{{{inst}}}': 3,
            f'tarnwick_cache_misses_total{{{inst}}}': 6,
            f'tarnwick_cache_entries{{{inst}}}': 6,
            f'tarnwick_upstream_queries_total{{upstream="udp://{knot_up}",{inst}}}': 6,
            f'sum by (upstream) (tarnwick_upstream_errors_total{{upstream="udp://{knot_up}",{inst}}})': 0,
            f'tarnwick_upstream_latency_seconds_count{{upstream="udp://{knot_up}",{inst}}}': 6,
            f'tarnwick_upstream_latency_seconds_bucket{{upstream="udp://{knot_up}",le="+Inf",{inst}}}': 6,
            f'tarnwick_tcp_connections{{{inst}}}': 0,
            f'tarnwick_build_info{{{inst}}}': 1,
            # The dead upstream: each exchange failed, and each client got the handler's SERVFAIL.
            f'tarnwick_upstream_queries_total{{upstream="udp://{dead_up}",{dinst}}}': 3,
            f'tarnwick_upstream_errors_total{{upstream="udp://{dead_up}",kind="connection",{dinst}}}': 3,
            f'tarnwick_upstream_latency_seconds_count{{upstream="udp://{dead_up}",{dinst}}}': 0,
            f'tarnwick_answers_total{{rcode="SERVFAIL",{dinst}}}': 3,
            f'tarnwick_answers_by_source_total{{source="servfail",{dinst}}}': 3,
        }
        # Every counter is scraped within a few intervals; a value that never arrives fails here.
        got = {}
        for expr, value in want.items():
            harness.poll(lambda e=expr, v=value: got.__setitem__(e, self.prom_value(pport, e)) or got[e] == v,
                         attempts=150)
        self.assertEqual(got, {e: float(v) for e, v in want.items()})
        # CPU time comes in clock ticks: a quiet process may not have used one yet.
        self.assertGreaterEqual(self.prom_value(pport, f"process_cpu_seconds_total{{{inst}}}"), 0)
        for expr in ("process_resident_memory_bytes", "process_virtual_memory_bytes", "process_open_fds",
                     "process_max_fds"):
            self.assertGreater(self.prom_value(pport, f"{expr}{{{inst}}}"), 0, expr)
        start = self.prom_value(pport, f"process_start_time_seconds{{{inst}}}")
        self.assertLess(abs(start - time.time()), 600)

    def test_http_endpoint(self):
        tw, port = self.start([f"{LOOPBACK}:{self.knot.port}"])
        self.assertEqual(http_get(port, "/health")[::2], (200, "ok\n"))
        self.assertEqual(http_get(port, "/nothing")[0], 404)
        self.assertEqual(http_get(port, "/metrics", method="POST")[0], 405)
        # Keep-alive: two requests on one connection.
        with socket.create_connection((LOOPBACK, port), timeout=5) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            data = b""
            for _ in range(20):
                if data.count(b"HTTP/1.1 200") == 2 and data.endswith(b"ok\n"):
                    break
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            self.assertEqual(data.count(b"HTTP/1.1 200"), 2, data)
        # A request past the size bound is not read to its end: the connection closes, unanswered.
        with socket.create_connection((LOOPBACK, port), timeout=5) as s:
            try:
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 65536 + b"\r\n\r\n")
            except (BrokenPipeError, ConnectionResetError):
                pass
            try:
                self.assertEqual(s.recv(4096), b"")
            except ConnectionResetError:
                pass
        # DNS still answered, and the endpoint still serves.
        self.assertEqual(udp(query("www.example.test"), tw.port).rcode(), dns.rcode.NOERROR)
        self.assertEqual(http_get(port, "/health")[0], 200)

    def test_split_wins_and_open_tcp_connections(self):
        local = self.write("local.txt", "full:www.example.test\n")
        knot_up = f"{LOOPBACK}:{self.knot.port}"
        tw, port = self.start([], "--local-upstream", knot_up, "--remote-upstream", knot_up, "--local-domain", local)

        def sample(line):
            return harness.poll(lambda: line in http_get(port, "/metrics")[2].splitlines())

        for name in ("www.example.test", "www.example.test", "mail.example.test"):
            self.assertEqual(udp(query(name), tw.port).rcode(), dns.rcode.NOERROR)
        self.assertTrue(sample('tarnwick_split_answers_total{side="local"} 2'))
        self.assertTrue(sample('tarnwick_split_answers_total{side="remote"} 1'))
        self.assertTrue(sample('tarnwick_answers_by_source_total{source="upstream"} 3'))
        # A connection held open counts until it closes.
        with socket.create_connection((LOOPBACK, tw.port), timeout=5) as s:
            s.sendall(harness.frame(query("www.example.test").to_wire()))
            self.assertEqual(harness.read_frame(s).rcode(), dns.rcode.NOERROR)
            self.assertTrue(sample("tarnwick_tcp_connections 1"))
        self.assertTrue(sample("tarnwick_tcp_connections 0"))

    def test_bad_address_or_port_in_use_is_fatal(self):
        held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        held.bind((LOOPBACK, 0))
        held.listen(1)
        self.later(held.close)
        taken = f"{LOOPBACK}:{held.getsockname()[1]}"
        for addr, want in ((taken, "in use"), ("nowhere:9153", "must be an IP address"), ("127.0.0.1", "host:port"),
                           ("127.0.0.1:99999", "invalid port")):
            with self.subTest(addr=addr):
                tw = self.start_tarnwick([f"{LOOPBACK}:{self.knot.port}"], extra_args=["--metrics", addr],
                                         wait_ready=False)
                self.assertIsNotNone(tw.proc.wait(10))
                self.assertNotEqual(tw.proc.proc.returncode, 0)
                self.assertIn(f"failed to serve metrics, metrics address {addr}: ", tw.output())
                self.assertIn(want, tw.output())


if __name__ == "__main__":
    unittest.main()
