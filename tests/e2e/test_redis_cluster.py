"""The response cache kept in a real Redis Cluster (three masters, three replicas, on loopback):
answers shared by several forwarders, keys spread over the masters, and a master killed or slots
resharded under load without a failed query."""

import os
import re
import shutil
import subprocess
import signal
import tempfile
import threading
import time
import unittest
import urllib.request

import dns.rcode

import harness
from harness import LOOPBACK, poll, query, udp

NODE_TIMEOUT_MS = 1000


class RedisCluster:
    """Six redis-server processes in cluster mode, joined by redis-cli --cluster create."""

    def __init__(self, workdir, nodes=6):
        self.exe = harness.require_program("redis-server")
        self.cli_exe = harness.require_program("redis-cli")
        self.dir = os.path.join(workdir, "cluster")
        os.makedirs(self.dir, exist_ok=True)
        self.procs = {}
        try:
            self._form(nodes)
        except Exception:
            self.stop()
            raise

    def _form(self, nodes):
        for _ in range(nodes):
            self._start(harness.free_port())
        for port in self.procs:
            if not poll(lambda p=port: self.cmd(p, "PING") == b"PONG", 50):
                raise RuntimeError(f"redis-server {port} did not start: {self.procs[port].output()}")
        out = self.cli("--cluster", "create", *[f"{LOOPBACK}:{p}" for p in self.procs],
                       "--cluster-replicas", "1", "--cluster-yes")
        if "[OK] All 16384 slots covered" not in out:
            raise RuntimeError(f"cluster create failed: {out}")
        # Every node agrees, and every master's replica has its data, so a failover loses nothing.
        ready = poll(lambda: all(b"cluster_state:ok" in self.cmd(p, "CLUSTER", "INFO") for p in self.procs)
                     and all(b"state=online" in self.cmd(p, "INFO", "replication") for p in self.masters()), 200)
        if not ready:
            raise RuntimeError("the cluster never became ok")

    def _start(self, port):
        conf = os.path.join(self.dir, f"nodes-{port}.conf")
        # The bus port too, or it would be port + 10000, which may be taken or out of range.
        args = [self.exe, "--bind", LOOPBACK, "--port", str(port), "--cluster-port", str(harness.free_port()),
                "--cluster-enabled", "yes",
                "--cluster-config-file", conf, "--cluster-node-timeout", str(NODE_TIMEOUT_MS),
                "--cluster-require-full-coverage", "no", "--appendonly", "no", "--save", "", "--dir", self.dir]
        self.procs[port] = harness.Process(args, self.dir, f"redis-{port}")

    def cmd(self, port, *args):
        return harness.redis_command(port, *args)

    def cli(self, *args, timeout=120):
        p = harness.Process([self.cli_exe, *args], self.dir, f"redis-cli-{time.monotonic_ns()}")
        if p.wait(timeout) is None:
            p.stop()
            raise RuntimeError(f"redis-cli {args[:2]} did not finish: {p.output()}")
        p.stop()
        return p.output()

    def nodes(self, via=None):
        """CLUSTER NODES of a live node: {port: (id, flags, slots)} with slots as (first, last) pairs."""
        via = via or next(p for p, proc in self.procs.items() if proc.alive())
        out = {}
        for line in self.cmd(via, "CLUSTER", "NODES").decode().splitlines():
            f = line.split()
            port = int(f[1].split("@")[0].rsplit(":", 1)[1])
            slots = [tuple(int(x) for x in s.split("-")) if "-" in s else (int(s), int(s))
                     for s in f[8:] if not s.startswith("[")]
            out[port] = (f[0], f[2], slots)
        return out

    def masters(self, via=None):
        """Ports of the masters that serve slots and have not failed, by lowest slot."""
        ms = [(min(s)[0], p) for p, (_, flags, s) in self.nodes(via).items()
              if "master" in flags and "fail" not in flags and s]
        return [p for _, p in sorted(ms)]

    def kill(self, port):
        """SIGKILL: the node is gone at once, as on a crash."""
        self.procs[port].signal(signal.SIGKILL)
        self.procs[port].wait(10)

    def keys(self, port):
        return self.cmd(port, "KEYS", "*")

    def stop(self):
        for p in self.procs.values():
            p.stop()


def wire_name(name):
    return b"".join(bytes([len(label)]) + label.encode() for label in name.rstrip(".").split(".")) + b"\0"


class RedisClusterCache(harness.Env):
    """One cluster for the whole class (it takes a few seconds to form); the test that kills a
    master runs last."""

    @classmethod
    def setUpClass(cls):
        harness.require_program("redis-server")
        harness.require_program("redis-cli")
        cls.clusterdir = tempfile.mkdtemp(prefix="tarnwick-e2e-cluster-")
        cls.cluster = None
        try:
            cls.cluster = RedisCluster(cls.clusterdir)
        except Exception:
            cls.tearDownClass()
            raise
        cls.seed = cls.cluster.masters()[0]

    @classmethod
    def tearDownClass(cls):
        if cls.cluster:
            cls.cluster.stop()
        shutil.rmtree(cls.clusterdir, ignore_errors=True)

    def setUp(self):
        super().setUp()
        for p in self.cluster.masters():
            self.cluster.cmd(p, "FLUSHALL")
        self.knot = self.start_knot()

    def forwarder(self, url=None, extra=()):
        url = url or f"redis+cluster://{LOOPBACK}:{self.seed}"
        return self.start_tarnwick([f"{LOOPBACK}:{self.knot.port}"], extra_args=["--redis-cache", url, *extra])

    def metered(self):
        """A forwarder that serves metrics, and the port it serves them on."""
        tw = self.forwarder(extra=["--metrics", f"{LOOPBACK}:0"])
        m = re.search(r"serving metrics on \S+ \(port (\d+)\)", tw.output())
        self.assertIsNotNone(m, tw.output())
        return tw, int(m.group(1))

    def node_metrics(self, port):
        """The /metrics body, and {(metric, node): value summed over the other labels} of the Redis nodes."""
        with urllib.request.urlopen(f"http://{LOOPBACK}:{port}/metrics", timeout=5) as r:
            body = r.read().decode()
        out = {}
        for m in re.finditer(r'^(tarnwick_redis_node_\w+)\{node="[^"]*:(\d+)"[^}]*\} (\S+)$', body, re.M):
            k = (m.group(1), int(m.group(2)))
            out[k] = out.get(k, 0) + float(m.group(3))
        return body, out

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
        """Asks every name once and waits until Redis has them all; {name: master port}."""
        for n in names:
            ok, _ = self.ask(tw, n)
            self.assertTrue(ok, n)
        total = lambda: sum(self.cluster.cmd(p, "DBSIZE") for p in self.cluster.masters())  # noqa: E731
        self.assertTrue(poll(lambda: total() == len(names), 100), f"{total()} of {len(names)} stored")
        where = {}
        for p in self.cluster.masters():
            for k in self.cluster.keys(p):
                for n in names:
                    if wire_name(n) in k:
                        where[n] = p
        self.assertEqual(len(where), len(names))
        return where

    @property
    def full_ttl(self):
        if not hasattr(self, "_full_ttl"):
            r = udp(query("ttl-probe.example.test"), self.knot.port)
            self._full_ttl = r.authority[0].ttl
        return self._full_ttl

    def load(self, tw, names, stop, results, max_rounds=400):
        """Asks every name in turn until stop is set (or max_rounds); appends (time, name, ok, hit)."""
        for _ in range(max_rounds):
            if stop.is_set():
                return
            for n in names:
                ok, hit = self.ask(tw, n)
                results.append((time.monotonic(), n, ok, hit))
            time.sleep(0.02)

    def start_load(self, tw, names):
        stop, results = threading.Event(), []
        t = threading.Thread(target=self.load, args=(tw, names, stop, results), daemon=True)
        t.start()

        def finish():
            stop.set()
            t.join(timeout=30)
            self.assertFalse(t.is_alive())
            return results

        self.later(stop.set)
        return finish

    def redis_warnings(self, tw):
        return [line for line in tw.output().splitlines() if "\twarn\t" in line and "redis" in line]

    def test_1_answers_shared_by_three_forwarders_and_spread_over_the_masters(self):
        (a, mport), b, c = self.metered(), self.forwarder(), self.forwarder()
        names = [f"shared{i}.example.test" for i in range(30)]
        where = self.warm(a, names)
        # Every master holds some of them.
        self.assertEqual(set(where.values()), set(self.cluster.masters()))
        # Each master in the metrics: in use, and sent commands.
        body, nodes = self.node_metrics(mport)
        for p in self.cluster.masters():
            self.assertEqual(nodes.get(("tarnwick_redis_node_up", p)), 1, body)
            self.assertGreater(nodes.get(("tarnwick_redis_node_commands_total", p), 0), 0, body)
            self.assertEqual(nodes.get(("tarnwick_redis_node_errors_total", p)), 0, body)
        promtool = shutil.which("promtool")
        if promtool:
            lint = subprocess.run([promtool, "check", "metrics"], input=body.encode(), capture_output=True, timeout=30)
            self.assertEqual((lint.returncode, lint.stdout + lint.stderr), (0, b""))
        # The value: two big-endian times and the packed answer, expiring with it.
        key = self.cluster.keys(where[names[0]])[0]
        self.assertGreater(self.cluster.cmd(where[names[0]], "PTTL", key), 0)

        # With the upstream gone, the other two answer every name from the cluster.
        self.knot.stop()
        time.sleep(1.1)  # so that a hit shows a TTL counted down
        for tw in (b, c):
            for n in names:
                self.assertEqual(self.ask(tw, n), (True, True), n)
        for tw in (a, b, c):
            self.assertEqual(self.redis_warnings(tw), [])

    def test_2_resharding_under_load_fails_no_query(self):
        tw = self.forwarder()
        names = [f"reshard{i}.example.test" for i in range(150)]
        where = self.warm(tw, names)
        src, dst = self.cluster.masters()[0], self.cluster.masters()[1]
        nodes = self.cluster.nodes()
        moving = 1500  # the source's first slots, which hold some of the names
        first = min(nodes[src][2])[0]
        moved = [n for n in names if where[n] == src
                 and self.cluster.cmd(src, "CLUSTER", "KEYSLOT", self.key_of(src, n)) < first + moving]
        self.assertGreater(len(moved), 3)
        time.sleep(1.1)

        finish = self.start_load(tw, names)
        out = self.cluster.cli("--cluster", "reshard", f"{LOOPBACK}:{src}", "--cluster-from", nodes[src][0],
                               "--cluster-to", nodes[dst][0], "--cluster-slots", str(moving), "--cluster-yes")
        time.sleep(0.5)
        results = finish()
        self.assertIn("Moving slot", out)
        self.assertEqual([r for r in results if not r[2]], [], "failed queries")
        # Every name is found where it now lives: the MOVED replies were followed, and the entries
        # moved with their slots are hits.
        for n in names:
            self.assertEqual(self.ask(tw, n), (True, True), n)
        for n in moved:
            self.assertIsNotNone(self.key_of(dst, n), n)
        self.assertEqual(self.redis_warnings(tw), [])
        self.assertIn("redis cluster slot map", tw.output())

    def key_of(self, port, name):
        return next((k for k in self.cluster.keys(port) if wire_name(name) in k), None)

    def test_3_master_killed_under_load_costs_only_its_slots(self):
        tw, mport = self.metered()
        names = [f"kill{i}.example.test" for i in range(60)]
        where = self.warm(tw, names)
        victim = self.seed  # the only node the forwarder was told of: the rest were discovered
        lost = {n for n in names if where[n] == victim}
        kept = set(names) - lost
        self.assertTrue(lost and kept)
        time.sleep(1.1)

        finish = self.start_load(tw, names)
        time.sleep(0.3)
        killed_at = time.monotonic()
        self.cluster.kill(victim)
        # The cluster's own failover: a replica of the victim becomes master of its slots.
        promoted = poll(lambda: victim not in self.cluster.masters() and len(self.cluster.masters()) == 3, 150)
        self.assertTrue(promoted, "no failover")
        failover_at = time.monotonic()
        # Hits again for the lost names, within seconds of the failover.
        self.assertTrue(poll(lambda: all(self.ask(tw, n) == (True, True) for n in lost), 100), tw.output())
        back_at = time.monotonic()
        results = finish()

        self.assertEqual([r for r in results if not r[2]], [], "failed queries")
        # The other masters' names hit all along; the victim's missed for a while.
        self.assertEqual([r for r in results if r[1] in kept and not r[3]], [], "misses on masters that stayed")
        self.assertTrue(any(r[1] in lost and not r[3] and r[0] > killed_at for r in results))
        self.assertLess(back_at - failover_at, 5)
        # The killed master's failed commands are its own in the metrics.
        body, nodes = self.node_metrics(mport)
        self.assertGreater(nodes.get(("tarnwick_redis_node_errors_total", victim), 0), 0, body)
        out = tw.output()
        self.assertEqual(out.count("redis node temporarily disabled"), 1, out)
        self.assertNotIn("redis temporarily disabled", out)


if __name__ == "__main__":
    unittest.main()
