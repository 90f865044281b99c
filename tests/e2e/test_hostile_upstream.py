"""A hostile upstream: answers that do not answer the query are never relayed and never cached.

The scripted upstream first answers every query for a name with a wrong answer carrying the
address 6.6.6.6, then turns honest (192.0.2.1). The forwarder runs with its cache on: the client
must get the real answer or SERVFAIL, never 6.6.6.6, and the next query must reach the upstream
again, since nothing from the wrong answers was cached.
"""

import collections
import concurrent.futures
import socket
import struct
import threading
import unittest

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset

import harness
from harness import LOOPBACK, query, tcp, udp

POISON = "6.6.6.6"
REAL = "192.0.2.1"
# Well past the forwarder's own limit for a query (5 s), which a dropped answer leaves it waiting.
CLIENT_TIMEOUT = 12.0

# An OPT record: root owner, payload 1232, no extended rcode or flags, no options.
OPT_RR = bytes.fromhex("00 0029 04d0 00000000 0000")


def response(q, address, qname=None, rdtype="A", rdclass="IN", qid=None):
    """A response to q (or to the same query for another name, type or class) with one record."""
    name = qname or q.question[0].name
    asked = dns.message.make_query(name, rdtype, rdclass)
    asked.id = q.id if qid is None else qid
    asked.flags = q.flags
    r = dns.message.make_response(asked)
    r.use_edns(False)
    rd = "::6" if rdtype == "AAAA" else address
    r.answer.append(dns.rrset.from_text(name, 300, "IN", rdtype, rd))
    return r


def real(q):
    return response(q, REAL)


def poisoned(q):
    return response(q, POISON)


def with_opcode(wire, opcode):
    b = bytearray(wire)
    b[2] = (b[2] & 0x87) | (opcode << 3)
    return bytes(b)


def with_two_opts(wire):
    """The message with two OPT records added to its additional section."""
    b = bytearray(wire)
    arcount = struct.unpack("!H", b[10:12])[0]
    b[10:12] = struct.pack("!H", arcount + 2)
    return bytes(b) + OPT_RR + OPT_RR


def no_question(q):
    r = poisoned(q)
    r.question = []
    return r


def qr_clear(q):
    r = poisoned(q)
    r.flags &= ~dns.flags.QR
    return r


def truncated(q):
    r = dns.message.make_response(q)
    r.flags |= dns.flags.TC
    return r


# name -> (schemes it runs over, what the hostile upstream sends: behaviour(q, transport))
WRONG = {
    "other-name": (("udp", "tcp"), lambda q, t: (0, response(q, POISON, qname="evil.example."))),
    "other-type": (("udp", "tcp"), lambda q, t: (0, response(q, POISON, rdtype="AAAA"))),
    "other-class": (("udp", "tcp"), lambda q, t: (0, response(q, POISON, rdclass="CH"))),
    "no-question": (("udp", "tcp"), lambda q, t: (0, no_question(q))),
    "qr-clear": (("udp", "tcp"), lambda q, t: (0, qr_clear(q))),
    "notify-opcode": (("udp", "tcp"), lambda q, t: (0, with_opcode(poisoned(q).to_wire(), 4))),
    "two-opts": (("udp", "tcp"), lambda q, t: (0, with_two_opts(poisoned(q).to_wire()))),
    # Over UDP the answer is truncated; the retry over TCP gets an answer with another id.
    "tc-then-wrong-id": (("udp",), lambda q, t: (0, truncated(q)) if t == "udp" else
                         (0, response(q, POISON, qid=(q.id + 1) & 0xFFFF))),
}


def addresses(r):
    return sorted(rd.address for rrset in r.answer if rrset.rdtype in (dns.rdatatype.A, dns.rdatatype.AAAA)
                  for rd in rrset)


class HostileUpstreamTest(harness.Env):
    def start(self, scheme, hostile, extra=()):
        """An upstream that answers a name with hostile[name](q, transport) until self.honest is
        set, then for real (truncated over UDP for the names that go on to TCP), and the forwarder."""
        self.seen = collections.Counter()  # (first label, transport) -> queries
        self.honest = threading.Event()
        lock = threading.Lock()

        def behaviour(q, transport):
            label = q.question[0].name.labels[0].decode()
            with lock:
                self.seen[(label, transport)] += 1
            if not self.honest.is_set() and label in hostile:
                return hostile[label](q, transport)
            if label.startswith("tc-") and transport == "udp":
                return (0, truncated(q))
            return (0, real(q))

        self.up = self.start_scripted(behaviour, with_transport=True)
        self.tw = self.start_tarnwick([f"{scheme}://{LOOPBACK}:{self.up.port}"], extra_args=["--cache", "1024", *extra])

    def ask_all(self, names):
        """One query for each name, all at once (a dropped answer costs its query the whole limit).
        Each gives its answer, or the exception that stood in for one (a relayed malformed answer
        does not parse)."""
        def ask(n):
            try:
                return udp(query(f"{n}.hostile.test."), self.tw.port, CLIENT_TIMEOUT)
            except Exception as e:  # noqa: BLE001 - reported by the case's own check
                return e

        with concurrent.futures.ThreadPoolExecutor(len(names)) as pool:
            futures = {n: pool.submit(ask, n) for n in names}
            return {n: f.result() for n, f in futures.items()}

    def check_table(self, scheme):
        cases = {n: f for n, (schemes, f) in WRONG.items() if scheme in schemes}
        self.start(scheme, cases)
        transport = "udp" if scheme == "udp" else "tcp"
        first = self.ask_all(cases)
        for name, r in first.items():
            with self.subTest(case=name, query="first"):
                self.assertIsInstance(r, dns.message.Message)
                self.assertGreaterEqual(self.seen[(name, transport)], 1)
                self.assertNotIn(POISON, addresses(r))
                self.assertEqual(r.rcode(), dns.rcode.SERVFAIL)
        before = dict(self.seen)
        self.honest.set()
        second = self.ask_all(cases)
        for name, r in second.items():
            with self.subTest(case=name, query="second"):
                self.assertIsInstance(r, dns.message.Message)
                self.assertGreater(self.seen[(name, transport)], before[(name, transport)],
                                   "the second query reached the upstream: nothing was cached")
                self.assertEqual(r.rcode(), dns.rcode.NOERROR)
                self.assertEqual(addresses(r), [REAL])

    def test_wrong_answers_over_udp(self):
        self.check_table("udp")

    def test_wrong_answers_over_tcp(self):
        self.check_table("tcp")

    def test_spoofed_answers_before_the_real_one_over_udp(self):
        # Whoever races the upstream sends wrong answers first: they are dropped, the real answer
        # that follows is taken and cached, and only it is served afterwards.
        def spoofed(q, transport):
            return [(0, response(q, POISON, qname="evil.example.")), (0, no_question(q)), (0, qr_clear(q)),
                    (0, with_two_opts(poisoned(q).to_wire())), (0, response(q, POISON, rdtype="AAAA")),
                    (0.3, real(q))]

        self.start("udp", {"spoofed": spoofed}, extra=["-v"])
        r = udp(query("spoofed.hostile.test."), self.tw.port, CLIENT_TIMEOUT)
        self.assertEqual(r.rcode(), dns.rcode.NOERROR)
        self.assertEqual(addresses(r), [REAL])
        again = udp(query("spoofed.hostile.test."), self.tw.port, CLIENT_TIMEOUT)
        self.assertEqual(addresses(again), [REAL])
        self.assertEqual(self.seen[("spoofed", "udp")], 1, "the real answer came from the cache")
        # Each is counted and logged at debug level (a few lines a second at most).
        self.assertTrue(harness.poll(lambda: "question name differs" in self.tw.output()), self.tw.output()[-2000:])
        self.assertIn("upstream answer rejected", self.tw.output())

    def test_client_query_with_two_opts_is_refused_as_invalid(self):
        # A client's query with two OPT records is malformed: it is never forwarded, and the
        # forwarder goes on serving.
        self.start("udp", {})
        bad = with_two_opts(query("twice.hostile.test.").to_wire())
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(1.0)
            s.sendto(bad, (LOOPBACK, self.tw.port))
            with self.assertRaises(socket.timeout):
                s.recvfrom(65535)
        with socket.create_connection((LOOPBACK, self.tw.port), timeout=5) as s:
            s.sendall(harness.frame(bad))
            self.assertIsNone(harness.read_frame(s), "the connection is closed without an answer")
        self.assertEqual(sum(n for (label, _), n in self.seen.items() if label == "twice"), 0)
        r = tcp(query("after.hostile.test."), self.tw.port)
        self.assertEqual(addresses(r), [REAL])


if __name__ == "__main__":
    unittest.main()
