"""The response cache of the built forwarder, in front of a scripted upstream that counts queries."""

import contextlib
import math
import os
import socket
import threading
import time
import unittest

import dns.edns
import dns.flags
import dns.message
import dns.rcode
import dns.rrset

import harness
from harness import LOOPBACK, frame, query, read_frame, tcp, udp

FAKETIME_LIB = next((p for p in ("/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                                 "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1") if os.path.exists(p)), None)


def answer_with(ttls, rcode=dns.rcode.NOERROR, tc=False):
    """A behaviour answering every query with one A record per TTL (each its own RRset)."""
    def behaviour(q):
        r = dns.message.make_response(q)
        r.set_rcode(rcode)
        if tc:
            r.flags |= dns.flags.TC
        name = q.question[0].name
        for i, ttl in enumerate(ttls):
            owner = name if i == 0 else dns.name.from_text(f"r{i}", name)
            r.answer.append(dns.rrset.from_text(owner, ttl, "IN", "A", f"192.0.2.{i + 1}"))
        return 0, r
    return behaviour


def ttls_of(r):
    return [rrset.ttl for rrset in r.answer]


@contextlib.contextmanager
def environ(**kw):
    old = {k: os.environ.get(k) for k in kw}
    os.environ.update(kw)
    try:
        yield
    finally:
        for k, v in old.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


class Cache(harness.Env):
    def start(self, behaviour, *extra):
        self.up = self.start_scripted(behaviour)
        self.tw = self.start_tarnwick([f"{LOOPBACK}:{self.up.port}"], extra_args=["--cache", "1024", *extra])

    def upstream_count(self):
        with self.up._lock:
            return len(self.up.queries)

    def test_hit_lowers_ttls_by_the_seconds_passed(self):
        # Real clock, a short wait: a stored answer with TTLs 300 and 600 asked again some seconds
        # later comes back lowered by the whole seconds passed, with the new query's id.
        self.start(answer_with([300, 600]))
        t0 = time.monotonic()
        first = udp(query("age.example.", qid=1), self.tw.port)
        t1 = time.monotonic()
        self.assertEqual(ttls_of(first), [300, 600])
        time.sleep(2.3)
        t2 = time.monotonic()
        again = udp(query("age.example.", qid=0x4242), self.tw.port)
        t3 = time.monotonic()
        self.assertEqual(again.id, 0x4242)
        low, high = math.floor(t2 - t1), math.floor(t3 - t0)
        passed = 300 - ttls_of(again)[0]
        self.assertTrue(low <= passed <= high, f"{passed} s passed, expected between {low} and {high}")
        self.assertEqual(ttls_of(again), [300 - passed, 600 - passed])
        self.assertEqual(self.upstream_count(), 1)

    @unittest.skipUnless(FAKETIME_LIB, "libfaketime is not installed")
    def test_hit_100_seconds_later(self):
        # The forwarder's wall clock is moved 100 s ahead by libfaketime (its monotonic clock, which
        # times deadlines, is left alone); 0.7 s really pass as well, and that fraction is dropped.
        clock = os.path.join(self.workdir, "faketime")
        with open(clock, "w") as f:
            f.write("+0\n")
        self.up = self.start_scripted(answer_with([300, 600]))
        with environ(LD_PRELOAD=FAKETIME_LIB, FAKETIME_TIMESTAMP_FILE=clock, FAKETIME_NO_CACHE="1",
                     FAKETIME_DONT_FAKE_MONOTONIC="1", FAKETIME_DONT_RESET="1"):
            try:
                self.tw = self.start_tarnwick([f"{LOOPBACK}:{self.up.port}"], extra_args=["--cache", "1024"])
            except RuntimeError as e:
                if "AddressSanitizer" in str(e) or "ASan" in str(e):
                    self.skipTest("libfaketime cannot be preloaded into a sanitizer build")
                raise
        first = udp(query("later.example.", qid=7), self.tw.port)
        self.assertEqual(ttls_of(first), [300, 600])
        with open(clock, "w") as f:
            f.write("+100\n")
        time.sleep(0.7)
        again = udp(query("later.example.", qid=0x1234), self.tw.port)
        self.assertEqual(again.id, 0x1234)
        self.assertEqual(ttls_of(again), [200, 500])
        self.assertEqual(self.upstream_count(), 1, "the upstream sees no second query")

    def test_failures_and_truncated_answers_are_not_stored(self):
        cases = {"nx.example.": dict(rcode=dns.rcode.NXDOMAIN), "sf.example.": dict(rcode=dns.rcode.SERVFAIL),
                 "tc.example.": dict(tc=True), "ok.example.": {}}
        behaviours = {name: answer_with([300], **kw) for name, kw in cases.items()}
        self.start(lambda q: behaviours[q.question[0].name.to_text()](q))
        for name in cases:
            with self.subTest(name=name):
                before = self.upstream_count()
                udp(query(name), self.tw.port)
                per_query = self.upstream_count() - before
                self.assertGreater(per_query, 0)
                udp(query(name), self.tw.port)
                second = self.upstream_count() - before - per_query
                self.assertEqual(second, 0 if name == "ok.example." else per_query)

    def test_keys_ignore_the_id_but_not_rd_or_edns_options(self):
        self.start(answer_with([300]))
        udp(query("key.example.", qid=1), self.tw.port)
        udp(query("key.example.", qid=2), self.tw.port)
        tcp(query("key.example.", qid=3), self.tw.port)
        self.assertEqual(self.upstream_count(), 1, "queries that differ only in id share an entry")

        no_rd = query("key.example.", qid=4)
        no_rd.flags &= ~dns.flags.RD
        udp(no_rd, self.tw.port)
        self.assertEqual(self.upstream_count(), 2, "RD clear is another entry")

        plain_edns = query("key.example.", use_edns=True)
        udp(plain_edns, self.tw.port)
        self.assertEqual(self.upstream_count(), 3)
        cookie = dns.message.make_query("key.example.", "A", use_edns=0, payload=1232,
                                        options=[dns.edns.GenericOption(dns.edns.COOKIE, b"12345678")])
        udp(cookie, self.tw.port)
        self.assertEqual(self.upstream_count(), 4, "an EDNS0 option is another entry")
        cookie.id = 99
        udp(cookie, self.tw.port)
        self.assertEqual(self.upstream_count(), 4)

    def test_lazy_mode_answers_stale_at_once_with_one_refresh(self):
        state = {"delay": 0.0, "ttl": 1}

        def behaviour(q):
            _, r = answer_with([state["ttl"]])(q)
            return state["delay"], r

        self.start(behaviour, "--lazy-cache-ttl", "86400")
        first = udp(query("lazy.example."), self.tw.port)
        self.assertEqual(ttls_of(first), [1])
        time.sleep(1.3)  # past the answer's lifetime, well within the entry's
        state.update(delay=1.0, ttl=3600)

        # Many clients at once: each answered from the stale entry with TTL 30, long before the
        # slow refresh could have come back.
        results, errors = [], []

        def ask(i):
            try:
                start = time.monotonic()
                r = udp(query("lazy.example.", qid=1000 + i), self.tw.port, timeout=3)
                results.append((r, time.monotonic() - start, 1000 + i))
            except Exception as e:  # noqa: BLE001
                errors.append(e)

        threads = [threading.Thread(target=ask, args=(i,)) for i in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=10)
        self.assertEqual(errors, [])
        self.assertEqual(len(results), 20)
        for r, took, qid in results:
            self.assertEqual(r.id, qid)
            self.assertEqual(ttls_of(r), [30])
            self.assertLess(took, 0.9, "a stale answer does not wait for the upstream")

        self.assertTrue(harness.poll(lambda: self.upstream_count() == 2, attempts=30))
        time.sleep(1.3)  # the refresh's answer arrives and is stored
        fresh = udp(query("lazy.example."), self.tw.port)
        self.assertGreater(ttls_of(fresh)[0], 3000)
        self.assertEqual(self.upstream_count(), 2, "exactly one refresh reached the upstream")

    def test_refresh_survives_the_client_going_away(self):
        state = {"delay": 0.0, "ttl": 1}

        def behaviour(q):
            _, r = answer_with([state["ttl"]])(q)
            return state["delay"], r

        self.start(behaviour, "--lazy-cache-ttl", "86400", "--lazy-cache-reply-ttl", "7")
        udp(query("gone.example."), self.tw.port)
        time.sleep(1.3)
        state.update(delay=0.5, ttl=3600)

        # Over TCP, whose connection's end cancels the queries still running on it.
        s = socket.create_connection((LOOPBACK, self.tw.port), timeout=5)
        s.sendall(frame(query("gone.example.").to_wire()))
        stale = read_frame(s)
        s.close()
        self.assertEqual(ttls_of(stale), [7])

        self.assertTrue(harness.poll(lambda: self.upstream_count() == 2, attempts=30))
        time.sleep(1.0)
        fresh = udp(query("gone.example."), self.tw.port)
        self.assertGreater(ttls_of(fresh)[0], 3000, "the refresh finished and was stored")
        self.assertEqual(self.upstream_count(), 2)

    def test_failed_refresh_keeps_the_stale_entry(self):
        state = {"silent": False}

        def behaviour(q):
            if state["silent"]:
                return 0, None
            return answer_with([1])(q)

        self.start(behaviour, "--lazy-cache-ttl", "86400")
        udp(query("dead.example."), self.tw.port)
        time.sleep(1.3)
        state["silent"] = True  # the upstream stops answering: every refresh fails
        self.assertEqual(ttls_of(udp(query("dead.example."), self.tw.port)), [30])
        self.assertTrue(self.tw.proc.wait_for_log("failed to update lazy cache", attempts=100), self.tw.output())
        # The old entry is still there: answered stale again, and a new refresh starts.
        again = udp(query("dead.example.", qid=77), self.tw.port)
        self.assertEqual((again.id, ttls_of(again)), (77, [30]))
        self.assertTrue(harness.poll(lambda: self.upstream_count() >= 3, attempts=30))


class UnreadableEntry(harness.Env):
    def test_entry_that_no_longer_unpacks_gives_server_failure(self):
        # Only Redis lets bytes be changed under the forwarder: keep the stored and expiration
        # times in front, replace the packed answer by a message that claims a question it lacks.
        from test_redis_cache import Redis
        redis = Redis(self.workdir)
        self.later(redis.stop)
        up = self.start_scripted(answer_with([300]))
        tw = self.start_tarnwick([f"{LOOPBACK}:{up.port}"], extra_args=["--redis-cache", f"redis://{LOOPBACK}:{redis.port}"])
        self.assertEqual(udp(query("bad.example."), tw.port).rcode(), dns.rcode.NOERROR)
        self.assertTrue(harness.poll(lambda: redis.cmd("KEYS", "*")))
        key = redis.cmd("KEYS", "*")[0]
        value = redis.cmd("GET", key)
        broken = value[:16] + bytes.fromhex("1234818000010000000000000377")
        self.assertEqual(redis.cmd("SET", key, broken), b"OK")

        q = query("bad.example.", qid=0x5151)
        r = udp(q, tw.port)
        self.assertEqual(r.rcode(), dns.rcode.SERVFAIL)
        self.assertEqual(r.id, 0x5151)
        self.assertTrue(tw.proc.wait_for_log("failed to unpack cached data"), tw.output())
        self.assertEqual(len(up.queries), 1, "the forwarders do not run for it")
        self.assertTrue(tw.proc.alive())


if __name__ == "__main__":
    unittest.main()
