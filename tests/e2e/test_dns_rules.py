"""DNS rules of the built forwarder, against scripted upstreams on loopback: a TTL with its top bit
set, how long negative answers stay in the cache, and when truncating to 512 bytes sets TC."""

import os
import socket
import struct
import time
import unittest

import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdatatype
import dns.rrset

import harness
from harness import LOOPBACK, poll, query, udp

TOP = 2 ** 31  # the smallest TTL with its top bit set
SECTIONS = ("answer", "authority", "additional")


def raw_rrs(wire):
    """(section, type, TTL) of every record of a message, read from the wire: a parser such as
    dnspython's reads a TTL with its top bit set as 0 itself, which would hide what was sent."""
    def skip_name(off):
        while True:
            n = wire[off]
            if n & 0xC0 == 0xC0:
                return off + 2
            off += 1 + n
            if n == 0:
                return off

    counts = struct.unpack("!4H", wire[4:12])
    off = 12
    for _ in range(counts[0]):
        off = skip_name(off) + 4
    out = []
    for section, count in zip(SECTIONS, counts[1:]):
        for _ in range(count):
            off = skip_name(off)
            rtype, _, ttl, rdlen = struct.unpack("!HHIH", wire[off:off + 10])
            out.append((section, rtype, ttl))
            off += 10 + rdlen
    return out


def raw_udp(q, port, timeout=5.0):
    """The reply to q as the bytes that came back."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.connect((LOOPBACK, port))
        s.send(q.to_wire())
        for _ in range(10):
            wire = s.recv(65535)
            if wire[:2] == q.to_wire()[:2]:
                return wire
        raise AssertionError("no reply with the query's id")


def answer(q, *ttls, rdtype="A"):
    """A response to q with one record of the question's name per TTL, each its own RRset."""
    r = dns.message.make_response(q)
    name = q.question[0].name
    for i, ttl in enumerate(ttls):
        owner = name if i == 0 else dns.name.from_text(f"r{i}", name)
        text = "10 mail.example." if rdtype == "MX" else f"192.0.2.{i + 1}"
        r.answer.append(dns.rrset.from_text(owner, ttl, "IN", rdtype, text))
    return r


def negative(q, soa_ttl, minimum, rcode=dns.rcode.NOERROR):
    """A no-data (or name-error) response to q whose SOA has the given TTL and MINIMUM."""
    r = dns.message.make_response(q)
    r.set_rcode(rcode)
    r.authority.append(dns.rrset.from_text("example.", soa_ttl, "IN", "SOA",
                                           f"ns.example. host.example. 1 7200 900 604800 {minimum}"))
    return r


def asked(server, name):
    want = dns.name.from_text(name)
    with server._lock:
        return sum(1 for q in server.queries if q.question and q.question[0].name == want)


class TopBitTTL(harness.Env):
    def test_clamp_reads_it_as_zero(self):
        # The client sees 0, or the minimum when there is one; never the maximum. The other record's
        # TTL of 7200 shows the clamp still works as before.
        up = self.start_scripted(lambda q: (0, answer(q, TOP, 7200, 2 ** 32 - 1)))
        cases = [([], (0, 7200, 0)),
                 (["--max-ttl", "3600"], (0, 3600, 0)),
                 (["--min-ttl", "30"], (30, 7200, 30)),
                 (["--max-ttl", "3600", "--min-ttl", "30"], (30, 3600, 30)),
                 (["--max-ttl", "10", "--min-ttl", "60"], (60, 60, 60))]
        for args, want in cases:
            with self.subTest(args=args):
                tw = self.start_tarnwick([f"{LOOPBACK}:{up.port}"], extra_args=args)
                rrs = raw_udp(query("top.example."), tw.port)
                self.assertEqual(tuple(ttl for _, _, ttl in raw_rrs(rrs)), want)
                tw.stop()

    def test_cache_does_not_keep_it(self):
        up = self.start_scripted(lambda q: (0, answer(q, TOP)))
        for lazy in (False, True):
            with self.subTest(lazy=lazy):
                extra = ["--cache", "1024"] + (["--lazy-cache-ttl", "86400"] if lazy else [])
                tw = self.start_tarnwick([f"{LOOPBACK}:{up.port}"], extra_args=extra)
                name = f"cached-{lazy}.example."
                first = raw_udp(query(name), tw.port)
                self.assertEqual(raw_rrs(first), [("answer", 1, 0)])
                udp(query(name), tw.port)
                # Lazy mode answers the stale entry at once and fetches a new one behind it.
                self.assertTrue(poll(lambda: asked(up, name) == 2, 50), f"asked {asked(up, name)} times")
                tw.stop()

    def test_cache_does_not_keep_it_where_no_clamp_runs(self):
        # In IP split mode an MX answer of the local group skips the TTL step and reaches the cache
        # as the upstream sent it.
        local = self.start_scripted(lambda q: (0, answer(q, TOP, rdtype="MX")))
        remote = self.start_scripted(lambda q: (0, answer(q, 60)))
        ipfile = os.path.join(self.workdir, "local-ip.txt")
        with open(ipfile, "w") as f:
            f.write("10.0.0.0/8\n")
        tw = self.start_tarnwick([], extra_args=["--local-upstream", f"{LOOPBACK}:{local.port}", "--remote-upstream",
                                                 f"{LOOPBACK}:{remote.port}", "--local-ip", ipfile,
                                                 "--cache", "1024"])
        for _ in range(2):
            r = udp(query("mx.split.example.", "MX"), tw.port)
            self.assertEqual(r.answer[0].rdtype, dns.rdatatype.MX)
        self.assertEqual(asked(local, "mx.split.example."), 2, "the second query reached the upstream")


class NegativeCaching(harness.Env):
    CASES = {"soa-ttl.example.": (2, 3600, dns.rcode.NOERROR),
             "minimum.example.": (3600, 2, dns.rcode.NOERROR),
             "nx.example.": (3600, 2, dns.rcode.NXDOMAIN)}

    def start(self, *extra):
        def behaviour(q):
            soa_ttl, minimum, rcode = self.CASES[q.question[0].name.to_text()]
            return 0, negative(q, soa_ttl, minimum, rcode)

        self.up = self.start_scripted(behaviour)
        return self.start_tarnwick([f"{LOOPBACK}:{self.up.port}"], extra_args=list(extra))

    def soa_ttl(self, r, rcode):
        self.assertEqual(r.rcode(), rcode)
        self.assertEqual(len(r.authority), 1)
        return r.authority[0].ttl

    def test_lives_for_its_negative_ttl(self):
        # A 2 s negative TTL, from the SOA's TTL or its MINIMUM: asked again after 1 s the answer
        # comes from the cache with no TTL past the entry's end; after 3 s it is fetched again.
        tw = self.start("--cache", "1024")
        t0 = time.monotonic()
        for name, (soa_ttl, _, rcode) in self.CASES.items():
            self.assertEqual(self.soa_ttl(udp(query(name), tw.port), rcode), soa_ttl)
        time.sleep(1)
        for name, (_, _, rcode) in self.CASES.items():
            # A stalled machine may have let the entries run out meanwhile.
            if time.monotonic() - t0 < 1.8:
                with self.subTest(name=name, after="1 s"):
                    self.assertLessEqual(self.soa_ttl(udp(query(name), tw.port), rcode), 2)
                    self.assertEqual(asked(self.up, name), 1, "served from the cache")
        time.sleep(max(0.0, 3 - (time.monotonic() - t0)))
        for name, (soa_ttl, _, rcode) in self.CASES.items():
            with self.subTest(name=name, after="3 s"):
                before = asked(self.up, name)
                self.assertEqual(self.soa_ttl(udp(query(name), tw.port), rcode), soa_ttl)
                self.assertEqual(asked(self.up, name), before + 1, "fetched again")

    def test_redis_keeps_it_as_long(self):
        from test_redis_cache import Redis
        redis = Redis(self.workdir)
        self.later(redis.stop)
        tw = self.start("--redis-cache", f"redis://{LOOPBACK}:{redis.port}/0")
        name, (soa_ttl, _, rcode) = "minimum.example.", self.CASES["minimum.example."]
        t0 = time.monotonic()
        self.soa_ttl(udp(query(name), tw.port), rcode)
        self.assertTrue(poll(lambda: redis.cmd("DBSIZE") == 1, 50), "the entry never reached Redis")
        key = redis.cmd("KEYS", "*")[0]
        value = redis.cmd("GET", key)
        stored, expires = (int.from_bytes(value[i:i + 8], "big", signed=True) for i in (0, 8))
        self.assertEqual(expires - stored, 2)
        self.assertLessEqual(redis.cmd("PTTL", key), 2000)
        if time.monotonic() - t0 < 0.5:
            # Redis keeps whole seconds of the stored time, so the entry may end up to 1 s early.
            self.assertLessEqual(self.soa_ttl(udp(query(name), tw.port), rcode), 2)
            self.assertEqual(asked(self.up, name), 1, "served from the cache")
        time.sleep(max(0.0, 3 - (time.monotonic() - t0)))
        before = asked(self.up, name)
        self.assertEqual(self.soa_ttl(udp(query(name), tw.port), rcode), soa_ttl)
        self.assertEqual(asked(self.up, name), before + 1, "fetched again")


class TruncationTC(harness.Env):
    SIG = "A 13 3 3600 20300101000000 20200101000000 12345 example. " + "QUJD" * 64  # 192 bytes

    def behaviour(self, q):
        name = q.question[0].name
        r = dns.message.make_response(q)
        if name.to_text() == "signed.example.":
            # Everything of the answer fits in 512 bytes; the signed glue does not.
            r.answer.append(dns.rrset.from_text(name, 300, "IN", "A", "192.0.2.1", "192.0.2.2"))
            r.authority.append(dns.rrset.from_text("example.", 300, "IN", "NS", "ns1.example.", "ns2.example."))
            for ns, addr in (("ns1.example.", "192.0.2.53"), ("ns2.example.", "192.0.2.54")):
                r.additional.append(dns.rrset.from_text(ns, 300, "IN", "A", addr))
                r.additional.append(dns.rrset.from_text(ns, 300, "IN", "RRSIG", self.SIG))
        else:
            r.answer.append(dns.rrset.from_text(name, 300, "IN", "A", *(f"192.0.2.{i}" for i in range(1, 41))))
        return 0, r

    def test_tc_only_when_answer_records_are_left_out(self):
        up = self.start_scripted(self.behaviour)
        tw = self.start_tarnwick([f"{LOOPBACK}:{up.port}"])
        full = self.behaviour(query("signed.example."))[1]
        self.assertGreater(len(full.to_wire()), 512)

        wire = raw_udp(query("signed.example."), tw.port)  # no EDNS: 512 bytes
        self.assertLessEqual(len(wire), 512)
        r = dns.message.from_wire(wire)
        self.assertFalse(r.flags & dns.flags.TC, "only additional records were left out")
        self.assertEqual(sorted(rd.address for rd in r.answer[0]), ["192.0.2.1", "192.0.2.2"])
        self.assertEqual(len(r.authority[0]), 2)
        self.assertLess(sum(len(s) for s in r.additional), 4)

        wire = raw_udp(query("many.example."), tw.port)
        self.assertLessEqual(len(wire), 512)
        r = dns.message.from_wire(wire)
        self.assertTrue(r.flags & dns.flags.TC, "answer records were left out")
        self.assertLess(len(r.answer[0]), 40)


if __name__ == "__main__":
    unittest.main()
