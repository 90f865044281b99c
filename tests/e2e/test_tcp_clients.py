"""What clients send that the forwarder must bear: answers too large for a plain frame, clients that
half-close their TCP connection, floods of invalid datagrams, and responses sent as queries."""

import ipaddress
import json
import socket
import struct
import time
import unittest

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset

import harness
from harness import LOOPBACK, frame, query, read_frame, tcp, udp

# 4000 A records of this name make a 64,037-byte answer with the owner names compressed, and
# 140,037 bytes without: more than a TCP frame holds.
HUGE = "huge12.example.test."
HUGE_RECORDS = 4000


class RawWire:
    """A response given as its bytes, for messages dnspython would not write as they are."""

    def __init__(self, wire):
        self.wire = wire

    def to_wire(self):
        return self.wire


def huge_records():
    addrs = [str(ipaddress.IPv4Address(0x0A000000 + i)) for i in range(HUGE_RECORDS)]
    return dns.rrset.from_text_list(HUGE, 60, "IN", "A", addrs)


def huge_answer(q):
    # Without OPT, and past the size the asker announced, which dnspython would otherwise hold to.
    r = dns.message.make_response(q)
    r.use_edns(False)
    r.answer.append(huge_records())
    return RawWire(r.to_wire(max_size=65535))


def srv_compressed_answer(q, count):
    """count SRV records whose targets are compression pointers to the question name: 20 bytes each
    on the wire, 39 each once the target is written out (SRV targets are not compressed on output)."""
    qname = q.question[0].name.to_wire()
    head = struct.pack("!HHHHHH", q.id, 0x8180, 1, count, 0, 0)
    question = qname + struct.pack("!HH", dns.rdatatype.SRV, 1)
    records = b"".join(b"\xc0\x0c" + struct.pack("!HHIHHHH", dns.rdatatype.SRV, 1, 60, 8, 0, 5, 1000 + i) + b"\xc0\x0c"
                       for i in range(count))
    return RawWire(head + question + records)


def truncating(behaviour):
    """A scripted behaviour that, over UDP, answers what does not fit 512 bytes with TC set and no
    records, as a server does that wants the client to ask again over TCP."""

    def over(q, transport):
        delay, resp = behaviour(q)
        if transport != "udp" or resp is None:
            return delay, resp
        out = resp.to_wire()
        if len(out) > 512:
            qid, flags = struct.unpack("!HH", out[:4])
            question_end = 12 + len(q.question[0].name.to_wire()) + 4
            out = struct.pack("!HHHHHH", qid, flags | dns.flags.TC, 1, 0, 0, 0) + out[12:question_end]
        return delay, out

    return over


def udp_raw(wire, port, timeout=5.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with s:
        s.settimeout(timeout)
        s.sendto(wire, (LOOPBACK, port))
        return s.recvfrom(65535)[0]


class LargeAnswers(harness.Env):
    def start_truncating(self, behaviour):
        return self.start_scripted(truncating(behaviour), with_transport=True)

    def test_huge_answer_reaches_tcp_clients_and_udp_clients_get_it_truncated(self):
        up = self.start_truncating(lambda q: (0, huge_answer(q)))
        self.assertEqual(len(huge_answer(query(HUGE)).to_wire()), 64037)
        # Through a UDP upstream, which retries over TCP after the truncated reply, and through a TCP one.
        for upstream in (f"{LOOPBACK}:{up.port}", f"tcp://{LOOPBACK}:{up.port}"):
            with self.subTest(upstream=upstream):
                tw = self.start_tarnwick([upstream])
                for size, edns in ((512, False), (1232, True)):
                    q = query(HUGE, use_edns=edns, payload=size)
                    wire = udp_raw(q.to_wire(), tw.port)
                    self.assertLessEqual(len(wire), size)
                    r = dns.message.from_wire(wire)
                    self.assertEqual(r.id, q.id)
                    self.assertTrue(r.flags & dns.flags.TC)
                    self.assertEqual(r.rcode(), dns.rcode.NOERROR)
                q = query(HUGE)
                r = tcp(q, tw.port)
                self.assertEqual(r.id, q.id)
                self.assertEqual(r.rcode(), dns.rcode.NOERROR)
                self.assertFalse(r.flags & dns.flags.TC)
                self.assertEqual(len(r.answer), 1)
                self.assertEqual(sorted(map(str, r.answer[0])), sorted(map(str, huge_records())))
                self.assertNotIn("too large to pack", tw.output())

    def test_answer_too_large_to_write_anew_passes_on_as_the_upstream_wrote_it(self):
        # 60,035 bytes from the upstream, 117,000 if written anew: passed on untouched, it is the
        # upstream's bytes with the client's id. (One that had to be written anew would become a
        # SERVFAIL: the server's unit tests cover that.)
        up = self.start_scripted(lambda q: (0, srv_compressed_answer(q, 3000)))
        tw = self.start_tarnwick([f"tcp://{LOOPBACK}:{up.port}"])
        q = query("_sip._tcp.example.test", "SRV")
        r = tcp(q, tw.port)
        self.assertEqual(r.id, q.id)
        self.assertEqual(r.rcode(), dns.rcode.NOERROR)
        self.assertEqual(r.question[0].name.to_text(), "_sip._tcp.example.test.")
        self.assertEqual(len(r.answer[0]), 3000)
        # A smaller answer of the same kind goes through whole.
        up2 = self.start_scripted(lambda q: (0, srv_compressed_answer(q, 100)))
        tw2 = self.start_tarnwick([f"tcp://{LOOPBACK}:{up2.port}"])
        r = tcp(query("_sip._tcp.example.test", "SRV"), tw2.port)
        self.assertEqual(r.rcode(), dns.rcode.NOERROR)
        self.assertEqual(len(r.answer[0]), 100)


class HalfClose(harness.Env):
    def setUp(self):
        super().setUp()
        self.knot = self.start_knot()
        self.tw = self.start_tarnwick([f"{LOOPBACK}:{self.knot.port}"])

    def test_half_closing_client_gets_every_answer_then_the_connection_closes(self):
        qs = [query("www.example.test", "A", qid=1), query("www.example.test", "AAAA", qid=2),
              query("mail.example.test", "MX", qid=3), query("txt.example.test", "TXT", qid=4),
              query("nope.example.test", "A", qid=5)]
        with socket.create_connection((LOOPBACK, self.tw.port), timeout=5) as s:
            s.sendall(b"".join(frame(q.to_wire()) for q in qs))
            s.shutdown(socket.SHUT_WR)
            got = {}
            for _ in qs:
                m = read_frame(s)
                self.assertIsNotNone(m, f"answers so far: {sorted(got)}")
                got[m.id] = m
            # Then the server ends the stream: nothing more comes.
            self.assertEqual(s.recv(1), b"")
        self.assertEqual(set(got), {1, 2, 3, 4, 5})
        for q in qs:
            direct = udp(query(q.question[0].name.to_text(), q.question[0].rdtype), self.knot.port)
            self.assertTrue(harness.same_answer(got[q.id], direct), f"{got[q.id]} != {direct}")


def invalid_msg_lines(out):
    return [line for line in out.splitlines() if "\tinvalid msg\t" in line]


def suppressed_total(lines):
    total = 0
    for line in lines:
        fields = json.loads(line.split("\t")[-1])
        total += fields.get("suppressed", 0)
    return total


class LogFloods(harness.Env):
    def test_flood_of_invalid_datagrams_writes_few_lines(self):
        up = self.start_scripted(lambda q: (0, dns.message.make_response(q)))
        tw = self.start_tarnwick([f"{LOOPBACK}:{up.port}"])
        junk = [b"\x01\x02\x03", b"\x00" * 11, struct.pack("!HHHHHH", 1, 0, 5, 0, 0, 0), b"\xff" * 40]
        count = 200_000
        target = (LOOPBACK, tw.port)
        start = time.monotonic()
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        with s:
            for i in range(count):
                s.sendto(junk[i & 3], target)
        # The server still answers, and has read what it was going to read of the flood.
        r = harness.poll(lambda: udp(query("after.example.test"), tw.port, timeout=2), attempts=10)
        self.assertTrue(r, "no answer after the flood")
        self.assertEqual(r.rcode(), dns.rcode.NOERROR)
        elapsed = time.monotonic() - start
        out = tw.output()
        lines = invalid_msg_lines(out)
        print(f"\n{count} invalid datagrams in {elapsed:.1f} s: {len(lines)} 'invalid msg' lines, "
              f"{suppressed_total(lines)} reported suppressed, {len(out)} bytes of log in all", flush=True)
        self.assertGreater(len(lines), 0)
        # At most a few a second, for every second of the clock the flood touched (and a few more for
        # the races the limiter allows at the turn of a second).
        self.assertLessEqual(len(lines), 5 * (int(elapsed) + 2) + 5)
        self.assertFalse(any('"msg"' in line for line in lines), "payload dumped at info level")
        self.assertTrue(tw.proc.alive())

    def test_queries_against_a_dead_upstream_write_few_lines(self):
        # Ports held bound but not listening: every connection to them is refused at once, and no
        # other process can take them meanwhile.
        dead = []
        for _ in range(2):
            held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            held.bind((LOOPBACK, 0))
            self.later(held.close)
            dead.append(f"tcp://{LOOPBACK}:{held.getsockname()[1]}")
        tw = self.start_tarnwick(dead)
        count = 2000
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(10)
        answered = 0
        start = time.monotonic()
        with s:
            # In batches, so that the answers of one fit the client's receive buffer.
            for batch in range(0, count, 100):
                for i in range(batch, batch + 100):
                    s.sendto(query(f"q{i}.example.test", qid=i).to_wire(), (LOOPBACK, tw.port))
                for _ in range(100):
                    r = dns.message.from_wire(s.recv(65535))
                    self.assertEqual(r.rcode(), dns.rcode.SERVFAIL)
                    answered += 1
        elapsed = time.monotonic() - start
        self.assertEqual(answered, count)
        out = tw.output()
        for kind in ("entry returned an err", "upstream failed"):
            lines = [line for line in out.splitlines() if f"\t{kind}\t" in line]
            print(f"\n{count} queries, {answered} SERVFAIL answers in {elapsed:.1f} s: {len(lines)} '{kind}' lines",
                  flush=True)
            self.assertGreater(len(lines), 0, kind)
            self.assertLessEqual(len(lines), 5 * (int(elapsed) + 2) + 5, kind)


def qr_set(name, qid):
    m = query(name, qid=qid)
    m.flags |= dns.flags.QR
    return m


class ResponsesAsQueries(harness.Env):
    def test_query_with_qr_set_is_dropped_and_never_forwarded(self):
        up = self.start_scripted(lambda q: (0, dns.message.make_response(q)))
        tw = self.start_tarnwick([f"{LOOPBACK}:{up.port}"])
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        with s:
            s.settimeout(5)
            s.sendto(qr_set("qr-udp.example.test", 1).to_wire(), (LOOPBACK, tw.port))
            s.sendto(query("ok-udp.example.test", qid=2).to_wire(), (LOOPBACK, tw.port))
            self.assertEqual(dns.message.from_wire(s.recv(65535)).id, 2)
            s.settimeout(1)
            with self.assertRaises(socket.timeout):
                s.recv(65535)
        with socket.create_connection((LOOPBACK, tw.port), timeout=5) as c:
            c.sendall(frame(qr_set("qr-tcp.example.test", 3).to_wire()) +
                      frame(query("ok-tcp.example.test", qid=4).to_wire()))
            self.assertEqual(read_frame(c).id, 4)
            c.settimeout(1)
            with self.assertRaises(socket.timeout):
                c.recv(1)
        asked = sorted(q.question[0].name.to_text() for q in list(up.queries))
        self.assertEqual(asked, ["ok-tcp.example.test.", "ok-udp.example.test."])


if __name__ == "__main__":
    unittest.main()
