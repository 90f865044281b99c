"""The response cache kept in a master that Redis Sentinel watches (a master, a replica and three
sentinels on loopback): answers shared through the master, and a failover under load followed
without a restart and without a failed query."""

import os
import re
import shutil
import signal
import tempfile
import threading
import time
import unittest
import urllib.request

import dns.rcode

import harness
from harness import LOOPBACK, poll, query, redis_command as resp, udp

MASTER = "mymaster"


class SentinelSet:
    """redis-server as master and replica, and three redis-server --sentinel processes."""

    def __init__(self, workdir):
        self.exe = harness.require_program("redis-server")
        self.dir = os.path.join(workdir, "sentinel")
        os.makedirs(self.dir, exist_ok=True)
        self.servers, self.sentinels = {}, {}
        try:
            self._form()
        except Exception:
            self.stop()
            raise

    def _server(self, port, *extra):
        args = [self.exe, "--bind", LOOPBACK, "--port", str(port), "--save", "", "--appendonly", "no",
                "--dir", self.dir, *extra]
        self.servers[port] = harness.Process(args, self.dir, f"redis-{port}")

    def _form(self):
        self.master = harness.free_port()
        self.replica = harness.free_port()
        self._server(self.master)
        self._server(self.replica, "--replicaof", LOOPBACK, str(self.master))
        for port in self.servers:
            if not poll(lambda p=port: resp(p, "PING") == b"PONG", 50):
                raise RuntimeError(f"redis-server {port} did not start: {self.servers[port].output()}")
        for _ in range(3):
            port = harness.free_port()
            conf = os.path.join(self.dir, f"sentinel-{port}.conf")
            with open(conf, "w") as f:
                f.write(f"port {port}\nbind {LOOPBACK}\ndir {self.dir}\n"
                        f"sentinel monitor {MASTER} {LOOPBACK} {self.master} 2\n"
                        f"sentinel down-after-milliseconds {MASTER} 1000\n"
                        f"sentinel failover-timeout {MASTER} 5000\n")
            self.sentinels[port] = harness.Process([self.exe, conf, "--sentinel"], self.dir, f"sentinel-{port}")
        # Every sentinel knows the other two and the replica, so a failover can be agreed.
        ready = poll(lambda: all(self._knows_all(p) for p in self.sentinels), 200)
        if not ready:
            raise RuntimeError("the sentinels never found each other: "
                               + " ".join(s.output()[-500:] for s in self.sentinels.values()))

    def _knows_all(self, port):
        try:
            return (len(resp(port, "SENTINEL", "sentinels", MASTER)) == 2
                    and len(resp(port, "SENTINEL", "replicas", MASTER)) == 1)
        except OSError:
            return False

    def named_master(self):
        """The master's port as the first live sentinel names it."""
        for p, proc in self.sentinels.items():
            if proc.alive():
                r = resp(p, "SENTINEL", "get-master-addr-by-name", MASTER)
                return int(r[1])
        return None

    def kill(self, port):
        """SIGKILL: the server is gone at once, as on a crash."""
        self.servers[port].signal(signal.SIGKILL)
        self.servers[port].wait(10)

    def stop(self):
        for p in [*self.sentinels.values(), *self.servers.values()]:
            p.stop()


class RedisSentinelCache(harness.Env):
    """One set for the whole class (the sentinels take a few seconds to find each other); the
    test that kills the master runs last."""

    @classmethod
    def setUpClass(cls):
        harness.require_program("redis-server")
        cls.setdir = tempfile.mkdtemp(prefix="tarnwick-e2e-sentinel-")
        cls.set = None
        try:
            cls.set = SentinelSet(cls.setdir)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.set:
            cls.set.stop()
        shutil.rmtree(cls.setdir, ignore_errors=True)

    def setUp(self):
        super().setUp()
        resp(self.set.named_master(), "FLUSHALL")
        self.knot = self.start_knot()

    def forwarder(self, extra=(), url=None):
        # Two of the three sentinels: any that answers will do.
        s = list(self.set.sentinels)
        url = url or f"redis+sentinel://{LOOPBACK}:{s[0]},{LOOPBACK}:{s[1]}/{MASTER}"
        return self.start_tarnwick([f"{LOOPBACK}:{self.knot.port}"], extra_args=["--redis-cache", url, *extra])

    @property
    def full_ttl(self):
        if not hasattr(self, "_full_ttl"):
            self._full_ttl = udp(query("ttl-probe.example.test"), self.knot.port).authority[0].ttl
        return self._full_ttl

    def ask(self, tw, name):
        """(answered without failure, a hit): a hit comes from the cache with its TTL counted down;
        the names here are all NXDOMAIN, the SOA's TTL the one that counts."""
        try:
            r = udp(query(name), tw.port, timeout=2.0)
        except Exception:  # noqa: BLE001 - a timeout is a failed query
            return False, False
        if r.rcode() != dns.rcode.NXDOMAIN or not r.authority:
            return False, False
        return True, r.authority[0].ttl < self.full_ttl

    def warm(self, tw, names):
        """Asks every name once, waits until the master has them all, and until the replica has too."""
        self.full_ttl  # noqa: B018 - learned while the upstream is up
        for n in names:
            self.assertTrue(self.ask(tw, n)[0], n)
        master = self.set.named_master()
        self.assertTrue(poll(lambda: resp(master, "DBSIZE") == len(names), 100), tw.output())
        self.assertTrue(poll(lambda: resp(master, "WAIT", 1, 500) == 1, 20), "the replica lags")

    def redis_warnings(self, tw):
        return [line for line in tw.output().splitlines() if "\twarn\t" in line and "redis" in line]

    def test_1_answers_shared_through_the_master(self):
        a = self.forwarder(extra=["--metrics", f"{LOOPBACK}:0"])
        b = self.forwarder()
        names = [f"shared{i}.example.test" for i in range(20)]
        self.warm(a, names)
        # The current master is the node in the metrics, in use and sent commands.
        m = re.search(r"serving metrics on \S+ \(port (\d+)\)", a.output())
        self.assertIsNotNone(m, a.output())
        with urllib.request.urlopen(f"http://{LOOPBACK}:{m.group(1)}/metrics", timeout=5) as r:
            body = r.read().decode()
        node = f'node="{LOOPBACK}:{self.set.named_master()}"'
        self.assertRegex(body, rf"tarnwick_redis_node_up\{{{node}[^}}]*\}} 1\b")
        self.assertRegex(body, rf"tarnwick_redis_node_commands_total\{{{node}[^}}]*\}} [1-9]")

        # With the upstream gone, the second forwarder answers every name from the master.
        self.knot.stop()
        time.sleep(1.1)  # so that a hit shows a TTL counted down
        for n in names:
            self.assertEqual(self.ask(b, n), (True, True), n)
        for tw in (a, b):
            self.assertEqual(self.redis_warnings(tw), [])

    def test_1_dead_sentinel_is_passed_over_and_an_unknown_name_only_misses(self):
        live = next(iter(self.set.sentinels))
        dead = harness.free_port()
        tw = self.forwarder(url=f"redis+sentinel://{LOOPBACK}:{dead},{LOOPBACK}:{live}/{MASTER}")
        self.warm(tw, [f"passed{i}.example.test" for i in range(5)])
        # Sentinels that know no such master: every query is answered from upstream, one warning.
        lost = self.forwarder(url=f"redis+sentinel://{LOOPBACK}:{live}/nosuchmaster")
        for i in range(5):
            self.assertEqual(self.ask(lost, f"unknown{i}.example.test"), (True, False))
        self.assertTrue(poll(lambda: "redis sentinels name no master" in lost.output(), 50), lost.output())
        self.assertIn('no master named \\"nosuchmaster\\"', lost.output())
        time.sleep(1.2)  # more rounds of questions, no more warnings
        self.assertEqual(len(self.redis_warnings(lost)), 1, lost.output())

    def other(self, port):
        return next(p for p in self.set.servers if p != port)

    def test_2_master_demoted_by_a_failover_is_left(self):
        tw = self.forwarder()
        names = [f"demoted{i}.example.test" for i in range(10)]
        self.warm(tw, names)
        old = self.set.named_master()
        self.assertEqual(resp(next(iter(self.set.sentinels)), "SENTINEL", "failover", MASTER),
                         b"OK")
        new = self.other(old)
        self.assertTrue(poll(lambda: self.set.named_master() == new, 200), "no failover")
        # The old master still answers, as a replica: reads go on, the first write gets READONLY
        # and the forwarder asks the sentinels again. No query fails on the way.
        fresh = [f"fresh{i}.example.test" for i in range(10)]

        def stored_in_new():
            for n in fresh:
                self.assertTrue(self.ask(tw, n)[0], n)
            return resp(new, "DBSIZE") >= len(names) + len(fresh)

        self.assertTrue(poll(stored_in_new, 50), tw.output())
        self.assertRegex(tw.output(), rf'redis master in use.*"addr": "{LOOPBACK}:{new}"')
        # The old one is a replica again once the sentinels have told it so, for the next test.
        self.assertTrue(poll(lambda: resp(new, "WAIT", 1, 500) == 1, 40), "the old master never followed")

    def test_3_master_killed_under_load_fails_no_query(self):
        tw = self.forwarder()
        names = [f"failover{i}.example.test" for i in range(30)]
        self.warm(tw, names)
        old = self.set.named_master()
        new = self.other(old)
        time.sleep(1.1)

        stop, results = threading.Event(), []

        def load():
            for _ in range(2000):  # bounded: about a minute at most
                if stop.is_set():
                    return
                for n in names:
                    ok, hit = self.ask(tw, n)
                    results.append((time.monotonic(), n, ok, hit))
                time.sleep(0.02)

        t = threading.Thread(target=load, daemon=True)
        t.start()
        self.later(stop.set)
        time.sleep(0.3)
        killed_at = time.monotonic()
        self.set.kill(old)
        # The sentinels agree that it is down and promote the replica.
        self.assertTrue(poll(lambda: self.set.named_master() == new, 200), "no failover")
        named_at = time.monotonic()
        # Hits again from the new master, within seconds of the sentinels naming it.
        self.assertTrue(poll(lambda: all(self.ask(tw, n) == (True, True) for n in names), 100), tw.output())
        back_at = time.monotonic()
        stop.set()
        t.join(timeout=30)
        self.assertFalse(t.is_alive())

        self.assertEqual([r for r in results if not r[2]], [], "failed queries")
        self.assertTrue(any(not r[3] and r[0] > killed_at for r in results), "no miss while the master was gone")
        self.assertLess(back_at - named_at, 5)
        out = tw.output()
        self.assertEqual(out.count("redis master temporarily disabled"), 1, out)
        self.assertRegex(out, rf'redis master in use.*"addr": "{LOOPBACK}:{new}"')


if __name__ == "__main__":
    unittest.main()
