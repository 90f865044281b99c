"""The built forwarder between real clients and a real authoritative server (knotd), on loopback."""

import os
import random
import signal
import socket
import time
import unittest

import dns.flags
import dns.message
import dns.rcode
import dns.rrset

import harness
from harness import LOOPBACK, query, read_frame, frame, same_answer, tcp, udp


class Forwarding(harness.Env):
    def setUp(self):
        super().setUp()
        self.knot = self.start_knot()
        self.tw = self.start_tarnwick([f"{LOOPBACK}:{self.knot.port}"])

    def test_answers_equal_the_upstreams(self):
        cases = [("www.example.test", "A"), ("www.example.test", "AAAA"), ("mail.example.test", "MX"),
                 ("alias.example.test", "A"), ("txt.example.test", "TXT"), ("_dns._udp.example.test", "SRV"),
                 ("www.example.test", "MX"), ("nope.example.test", "A"), ("example.test", "SOA")]
        for name, rdtype in cases:
            for edns in (False, True):
                with self.subTest(name=name, type=rdtype, edns=edns):
                    direct = udp(query(name, rdtype, use_edns=edns), self.knot.port)
                    for transport in (udp, tcp):
                        q = query(name, rdtype, use_edns=edns)
                        got = transport(q, self.tw.port)
                        self.assertEqual(got.id, q.id)
                        self.assertTrue(got.flags & dns.flags.QR)
                        self.assertTrue(same_answer(got, direct), f"{transport.__name__}: {got} != {direct}")

    def test_big_answer_truncated_over_udp_whole_over_tcp(self):
        q = query("big.example.test", "A")
        wire_q = q.to_wire()
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(5)
        with s:
            s.sendto(wire_q, (LOOPBACK, self.tw.port))
            wire, _ = s.recvfrom(65535)
        self.assertLessEqual(len(wire), 512)
        r = dns.message.from_wire(wire)
        self.assertEqual(r.id, q.id)
        self.assertTrue(r.flags & dns.flags.TC)
        # The client's retry over TCP gets every record.
        full = tcp(query("big.example.test", "A"), self.tw.port)
        self.assertFalse(full.flags & dns.flags.TC)
        self.assertEqual(len(full.answer), 1)
        self.assertEqual(len(full.answer[0]), 60)

        # With EDNS0 1232 the whole answer fits and is not truncated.
        r = udp(query("big.example.test", "A", use_edns=True, payload=1232), self.tw.port)
        self.assertFalse(r.flags & dns.flags.TC)
        self.assertEqual(len(r.answer[0]), 60)

    def test_pipelined_tcp_queries_both_answered(self):
        qs = [query("www.example.test", "A", qid=101), query("mail.example.test", "MX", qid=102)]
        with socket.create_connection((LOOPBACK, self.tw.port), timeout=5) as s:
            s.sendall(b"".join(frame(q.to_wire()) for q in qs))
            got = {m.id: m for m in (read_frame(s), read_frame(s))}
        self.assertEqual(set(got), {101, 102})
        self.assertEqual(str(got[101].answer[0][0]), "192.0.2.1")
        self.assertEqual(got[102].answer[0].rdtype, dns.rdatatype.MX)

    def test_silent_tcp_client_is_dropped(self):
        with socket.create_connection((LOOPBACK, self.tw.port), timeout=5) as s:
            start = time.monotonic()
            self.assertEqual(s.recv(1), b"")  # closed by the server, long before the 5 s timeout
            self.assertLess(time.monotonic() - start, 4.5)

    def test_random_datagram_is_logged_and_next_query_answered(self):
        rnd = random.Random(7)
        junk = bytes(rnd.randrange(256) for _ in range(37))
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        with s:
            s.sendto(b"\x12", (LOOPBACK, self.tw.port))
            s.sendto(junk, (LOOPBACK, self.tw.port))
        r = udp(query("www.example.test"), self.tw.port)
        self.assertEqual(str(r.answer[0][0]), "192.0.2.1")
        self.assertTrue(self.tw.proc.wait_for_log("invalid msg"), self.tw.output())

    def test_sigterm_exits_zero(self):
        udp(query("www.example.test"), self.tw.port)
        self.tw.proc.signal(signal.SIGTERM)
        self.assertEqual(self.tw.proc.wait(10), 0)
        self.assertIn("terminated, exiting", self.tw.output())

    def test_sigint_exits_zero(self):
        self.tw.proc.signal(signal.SIGINT)
        self.assertEqual(self.tw.proc.wait(10), 0)
        self.assertIn("interrupt, exiting", self.tw.output())

    def test_bad_input_does_not_stop_good_queries(self):
        target = (LOOPBACK, self.tw.port)
        rnd = random.Random(11)
        # Half-open connections: silent, or stopping inside a frame.
        half_open = []
        for i in range(50):
            c = socket.create_connection(target, timeout=5)
            if i % 2:
                c.sendall(b"\x00")
            half_open.append(c)
        # Clients that pipeline queries for a big answer and never read.
        deaf = []
        for _ in range(10):
            c = socket.create_connection(target, timeout=5)
            c.setblocking(False)
            burst = b"".join(frame(query("big.example.test", "A", qid=i).to_wire()) for i in range(200))
            try:
                c.sendall(burst)
            except BlockingIOError:
                pass
            deaf.append(c)
        # A bounded flood of malformed datagrams.
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(3000):
            s.sendto(bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 64))), target)
        s.close()

        for i in range(20):
            r = udp(query("www.example.test"), self.tw.port, timeout=5)
            self.assertEqual(str(r.answer[0][0]), "192.0.2.1")
        r = tcp(query("www.example.test", "AAAA"), self.tw.port)
        self.assertEqual(str(r.answer[0][0]), "2001:db8::1")
        for c in half_open + deaf:
            c.close()
        self.assertTrue(self.tw.proc.alive())

    def test_memory_stays_bounded_under_a_flood(self):
        target = (LOOPBACK, self.tw.port)
        udp(query("www.example.test"), self.tw.port)
        before = harness.rss_kib(self.tw.pid)
        rnd = random.Random(3)
        wire_ok = query("www.example.test").to_wire()
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setblocking(False)
        sent = answered = 0
        # Paced bursts, half of them malformed, bounded in count and time.
        deadline = time.monotonic() + 30
        for i in range(40000):
            if time.monotonic() > deadline:
                break
            pkt = wire_ok if i % 2 else bytes(rnd.randrange(256) for _ in range(24))
            try:
                s.sendto(pkt, target)
                sent += 1
            except BlockingIOError:
                pass
            if i % 200 == 199:
                time.sleep(0.04)
            try:
                while True:
                    s.recv(65535)
                    answered += 1
            except BlockingIOError:
                pass
        s.close()
        # Once the backlog has drained the server answers as before.
        r = harness.poll(lambda: udp(query("www.example.test"), self.tw.port, timeout=2), attempts=10)
        self.assertTrue(r, "no answer after the flood")
        self.assertEqual(str(r.answer[0][0]), "192.0.2.1")
        after = harness.rss_kib(self.tw.pid)
        print(f"\nRSS before {before} KiB, after {sent} datagrams ({answered} answers seen) {after} KiB", flush=True)
        self.assertLess(after, before + 128 * 1024)


class ScriptedUpstream(harness.Env):
    """Upstreams whose delays and rcodes the test decides."""

    def test_unreachable_or_silent_upstream_gives_servfail_within_the_deadline(self):
        silent = self.start_scripted(lambda q: (0, None))
        closed_port = harness.free_port()
        for name, upstream in (("closed port", f"{LOOPBACK}:{closed_port}"),
                               ("silent server", f"{LOOPBACK}:{silent.port}")):
            with self.subTest(upstream=name):
                tw = self.start_tarnwick([upstream])
                start = time.monotonic()
                r = udp(query("www.example.test"), tw.port, timeout=10)
                self.assertEqual(r.rcode(), dns.rcode.SERVFAIL)
                self.assertLess(time.monotonic() - start, 7.0)

    def test_upstream_rcode_passes_through(self):
        def behaviour(q):
            r = dns.message.make_response(q)
            r.set_rcode(dns.rcode.REFUSED)
            return 0, r

        up = self.start_scripted(behaviour)
        tw = self.start_tarnwick([f"{LOOPBACK}:{up.port}"])
        self.assertEqual(udp(query("refused.example.test"), tw.port).rcode(), dns.rcode.REFUSED)

    def test_pipelined_tcp_faster_answer_first(self):
        def behaviour(q):
            r = dns.message.make_response(q)
            name = q.question[0].name.to_text()
            r.answer.append(dns.rrset.from_text(name, 60, "IN", "A", "192.0.2.9"))
            return (1.0 if name.startswith("slow.") else 0), r

        up = self.start_scripted(behaviour)
        tw = self.start_tarnwick([f"{LOOPBACK}:{up.port}"])
        with socket.create_connection((LOOPBACK, tw.port), timeout=5) as s:
            s.sendall(frame(query("slow.example.test", qid=1).to_wire()) +
                      frame(query("fast.example.test", qid=2).to_wire()))
            first, second = read_frame(s), read_frame(s)
        self.assertEqual((first.id, second.id), (2, 1))


class StartUp(harness.Env):
    def test_udp_port_in_use_fails(self):
        taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        taken.bind((LOOPBACK, 0))
        self.later(taken.close)
        port = taken.getsockname()[1]
        tw = self.start_tarnwick([f"{LOOPBACK}:9"], port=port, wait_ready=False)
        self.assertEqual(tw.proc.wait(10), 1)
        out = tw.output()
        self.assertIn("failed to listen on udp socket, ", out)
        self.assertNotIn("listening on tcp socket", out)


if __name__ == "__main__":
    unittest.main()
