"""The response cache kept in a real redis-server: hits, sharing between processes, and Redis
trouble (down, silent, odd values) that never costs a query. Everything on loopback."""

import os
import re
import socket
import subprocess
import threading
import time
import unittest

import dns.message
import dns.rcode
import dns.rrset

import harness
from harness import LOOPBACK, poll, query, udp


def redis_warnings(out):
    return [line for line in out.splitlines() if "\twarn\t" in line and "redis" in line]


class Redis:
    """redis-server on 127.0.0.1 (plain TCP, a unix socket, and TLS when a certificate is given)."""

    def __init__(self, workdir, port=None, tls=None, requirepass=None):
        self.exe = harness.require_program("redis-server")
        self.port = port or harness.free_port()
        self.dir = os.path.join(workdir, f"redis-{self.port}")
        os.makedirs(self.dir, exist_ok=True)
        self.sock = os.path.join(self.dir, "redis.sock")
        self.tls_port = harness.free_port() if tls else None
        self.args = [self.exe, "--bind", LOOPBACK, "--port", str(self.port), "--unixsocket", self.sock,
                     "--unixsocketperm", "700", "--save", "", "--appendonly", "no", "--dir", self.dir]
        if requirepass:
            self.args += ["--requirepass", requirepass]
        if tls:
            cert, key, ca = tls
            self.args += ["--tls-port", str(self.tls_port), "--tls-cert-file", cert, "--tls-key-file", key,
                          "--tls-ca-cert-file", ca, "--tls-auth-clients", "no"]
        self.requirepass = requirepass
        self.proc = None
        self.start()

    def start(self):
        self.proc = harness.Process(self.args, self.dir, f"redis-{int(time.time() * 1000)}")
        if not poll(lambda: self._ping()):
            out = self.proc.output()
            self.proc.stop()
            raise RuntimeError(f"redis-server did not start: {out}")

    def _ping(self):
        return self.cmd("PING") == b"PONG"

    def cmd(self, *args, db=0):
        before = [("AUTH", self.requirepass)] if self.requirepass else []
        return harness.redis_command(self.port, *args, before=before + [("SELECT", db)])

    def stop(self):
        if self.proc:
            self.proc.stop()
            self.proc = None


def make_cert(workdir):
    """A test CA and a server certificate for 127.0.0.1 it signed: (cert, key, ca)."""
    openssl = harness.require_program("openssl")
    p = lambda n: os.path.join(workdir, n)  # noqa: E731
    run = lambda *a: subprocess.run([openssl, *a], check=True, capture_output=True, cwd=workdir)  # noqa: E731
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "30",
        "-subj", "/CN=Test CA", "-keyout", p("ca.key"), "-out", p("ca.pem"),
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=redis.test",
        "-keyout", p("key.pem"), "-out", p("srv.csr"))
    with open(p("srv.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:redis.test,IP:127.0.0.1\n")
    run("x509", "-req", "-in", p("srv.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
        "-days", "30", "-extfile", p("srv.ext"), "-out", p("cert.pem"))
    return p("cert.pem"), p("key.pem"), p("ca.pem")


class RedisCache(harness.Env):
    def setUp(self):
        super().setUp()
        self.asked = []  # names the upstream was asked for

        def behaviour(q):
            self.asked.append(str(q.question[0].name))
            r = dns.message.make_response(q)
            if q.question[0].rdtype == dns.rdatatype.A:
                ttl = 3 if str(q.question[0].name).startswith("short") else 300
                r.answer.append(dns.rrset.from_text(q.question[0].name, ttl, "IN", "A", "192.0.2.55"))
            return 0, r

        self.up = self.start_scripted(behaviour)

    def start_redis(self, **kw):
        r = Redis(self.workdir, **kw)
        self.later(r.stop)
        return r

    def forwarder(self, url, extra=()):
        return self.start_tarnwick([f"{LOOPBACK}:{self.up.port}"], extra_args=["--redis-cache", url, *extra])

    def asked_for(self, name):
        return self.asked.count(name.rstrip(".") + ".")

    def ask(self, tw, name, timeout=2.0):
        r = udp(query(name), tw.port, timeout=timeout)
        self.assertEqual(r.rcode(), dns.rcode.NOERROR)
        self.assertEqual(str(r.answer[0][0]), "192.0.2.55")
        return r

    def wait_stored(self, redis, n=1, db=0):
        self.assertTrue(poll(lambda: redis.cmd("DBSIZE", db=db) >= n, 50), "the entry never reached Redis")

    def test_hits_through_redis_shared_by_two_processes(self):
        redis = self.start_redis()
        url = f"redis://{LOOPBACK}:{redis.port}/0"
        a = self.forwarder(url)
        self.ask(a, "shared.example.test")
        self.wait_stored(redis)
        # The stored value: two big-endian times, then the packed response.
        key = redis.cmd("KEYS", "*")[0]
        value = redis.cmd("GET", key)
        stored, expires = int.from_bytes(value[0:8], "big", signed=True), int.from_bytes(value[8:16], "big")
        self.assertLessEqual(abs(stored - time.time()), 5)
        self.assertEqual(expires - stored, 300)
        self.assertEqual(dns.message.from_wire(value[16:]).answer[0][0].address, "192.0.2.55")
        self.assertGreater(redis.cmd("PTTL", key), 290000)

        r = self.ask(a, "shared.example.test")
        self.assertLessEqual(r.answer[0].ttl, 300)
        b = self.forwarder(url)
        self.ask(b, "shared.example.test")
        self.assertEqual(self.asked_for("shared.example.test"), 1)
        for t in (a, b):
            self.assertEqual(redis_warnings(t.output()), [])

    def test_memory_tier_in_front_of_redis(self):
        redis = self.start_redis()
        url = f"redis://{LOOPBACK}:{redis.port}/0"
        a = self.forwarder(url)
        b = self.forwarder(url, ["--redis-local-cache", "100"])
        for name in ("tier.example.test", "short.example.test"):
            self.ask(a, name)
        self.wait_stored(redis, 2)
        # b finds both in Redis and keeps them in memory, with the times they had there.
        for name in ("tier.example.test", "short.example.test"):
            self.ask(b, name)
            self.assertEqual(self.asked_for(name), 1, name)
        redis.stop()
        r = self.ask(b, "tier.example.test")
        self.assertEqual(self.asked_for("tier.example.test"), 1, "served from memory with Redis gone")
        self.assertLessEqual(r.answer[0].ttl, 300)
        # Past its TTL the memory tier holds nothing: the short entry is asked upstream again.
        time.sleep(3.5)
        self.ask(b, "short.example.test")
        self.assertEqual(self.asked_for("short.example.test"), 2)

    def test_parallel_clients_all_hit(self):
        redis = self.start_redis()
        tw = self.forwarder(f"redis://{LOOPBACK}:{redis.port}")
        names = [f"p{i}.example.test" for i in range(20)]
        for n in names:
            self.ask(tw, n)
        self.wait_stored(redis, len(names))
        errors = []

        def client(k):
            try:
                for j in range(30):
                    r = udp(query(names[(k + j) % len(names)]), tw.port, timeout=2.0)
                    if r.rcode() != dns.rcode.NOERROR or str(r.answer[0][0]) != "192.0.2.55":
                        errors.append(str(r))
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=client, args=(k,)) for k in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=30)
        self.assertEqual(errors, [])
        # Every one of the 480 answers came from Redis.
        self.assertEqual(len(self.asked), len(names))
        self.assertEqual(redis_warnings(tw.output()), [])

    def test_redis_killed_under_load_then_back(self):
        redis = self.start_redis()
        tw = self.forwarder(f"redis://{LOOPBACK}:{redis.port}")
        self.ask(tw, "warm.example.test")
        self.wait_stored(redis)
        redis.stop()

        # A bounded load while Redis is gone: every query answered, each lookup a miss.
        failures = 0
        deadline = time.monotonic() + 10
        for i in range(150):
            if time.monotonic() > deadline:
                break
            try:
                self.ask(tw, "warm.example.test" if i % 2 else f"n{i}.example.test")
            except Exception:  # noqa: BLE001 - counted below
                failures += 1
            time.sleep(0.01)
        self.assertEqual(failures, 0)
        self.assertGreaterEqual(self.asked_for("warm.example.test"), 75)
        out = tw.output()
        self.assertEqual(out.count("redis temporarily disabled"), 1, out)
        self.assertEqual(out.count("redis get"), 1, out)
        waits = [float(w) for w in re.findall(r'redis ping failed\t\{.*?"next_ping": "([0-9.]+)s"', out)]
        self.assertGreaterEqual(len(waits), 1, out)
        self.assertTrue(1.1 <= waits[0] < 2.1, waits)
        for prev, cur in zip(waits, waits[1:]):
            self.assertTrue(prev + 1 <= cur < prev + 2 or cur == 30, waits)

        # Back on the same port: the cache is used again without a restart.
        redis.start()

        def cached_again():
            self.ask(tw, "again.example.test")
            before = self.asked_for("again.example.test")
            time.sleep(0.1)
            self.ask(tw, "again.example.test")
            return self.asked_for("again.example.test") == before

        self.assertTrue(poll(cached_again, 100, 0.1), tw.output())
        self.assertEqual(tw.output().count("redis temporarily disabled"), 1)

    def test_silent_redis_costs_at_most_the_get_limit(self):
        silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        silent.bind((LOOPBACK, 0))
        silent.listen(64)  # connections complete in the backlog; nothing is ever read or written
        self.later(silent.close)
        tw = self.forwarder(f"redis://{LOOPBACK}:{silent.getsockname()[1]}")
        for i in range(20):
            # Well inside the client's limit: the GET gives up after its own 50 ms.
            self.ask(tw, f"s{i}.example.test", timeout=1.0)
        out = tw.output()
        self.assertEqual(out.count("redis temporarily disabled"), 1, out)
        self.assertRegex(out, r"redis get\t.*context deadline exceeded")

    def test_odd_values_are_misses(self):
        redis = self.start_redis()
        tw = self.forwarder(f"redis://{LOOPBACK}:{redis.port}")
        self.ask(tw, "odd.example.test")
        self.wait_stored(redis)
        key = redis.cmd("KEYS", "*")[0]

        self.assertEqual(redis.cmd("SET", key, b"0123456789"), b"OK")
        self.ask(tw, "odd.example.test")
        self.assertTrue(tw.proc.wait_for_log("redis data unpack error"))
        self.assertIn('"error": "b is too short"', tw.output())
        # That miss stores the fresh answer in the background; wait for it, or its SET could land
        # after the list below and turn the next lookup into a hit.
        self.assertTrue(poll(lambda: len(redis.cmd("GET", key) or b"") > 16, 50),
                        "the fresh answer never reached Redis")

        redis.cmd("DEL", key)
        redis.cmd("RPUSH", key, b"x")
        self.ask(tw, "odd.example.test")
        self.assertTrue(tw.proc.wait_for_log("WRONGTYPE"))
        self.assertEqual(self.asked_for("odd.example.test"), 3)
        self.assertTrue(tw.proc.alive())

    def test_tls_unix_and_password(self):
        cert, key, ca = make_cert(self.workdir)
        plain = self.start_redis(tls=(cert, key, ca))
        locked = self.start_redis(requirepass="e2e-s3cret")
        cases = [
            ("tls", f"rediss://{LOOPBACK}:{plain.tls_port}", ["--ca", ca], plain, 0),
            ("unix", f"unix://{plain.sock}?db=3", [], plain, 3),
            ("password", f"redis://:e2e-s3cret@{LOOPBACK}:{locked.port}/1", [], locked, 1),
        ]
        for name, url, extra, redis, db in cases:
            with self.subTest(name):
                tw = self.forwarder(url, extra)
                qname = f"{name}.example.test"
                self.ask(tw, qname)
                self.wait_stored(redis, db=db)
                self.ask(tw, qname)
                self.assertEqual(self.asked_for(qname), 1)
                self.assertEqual(redis_warnings(tw.output()), [])
                self.assertNotIn("e2e-s3cret", tw.output())
                redis.cmd("FLUSHALL")

    def test_tls_needs_a_trusted_certificate(self):
        cert, key, ca = make_cert(self.workdir)
        redis = self.start_redis(tls=(cert, key, ca))
        tw = self.forwarder(f"rediss://{LOOPBACK}:{redis.tls_port}")  # system roots only
        self.ask(tw, "untrusted.example.test")
        self.assertTrue(tw.proc.wait_for_log("certificate verify failed"), tw.output())
        self.ask(tw, "untrusted.example.test")
        self.assertEqual(self.asked_for("untrusted.example.test"), 2)

    def test_bad_urls_stop_the_start(self):
        cases = [
            ("ftp://h", "invalid redis url, redis: invalid URL scheme: ftp"),
            ("redis://h/1/2", "invalid redis url, redis: invalid URL path: /1/2"),
            ("redis://:pw-not-shown@h?nope=1", "invalid redis url, redis: unexpected option: nope"),
            ("redis+cluster://", "invalid redis url, redis: cluster URL without a host"),
            ("redis+cluster://:pw-not-shown@127.0.0.1:7000,,127.0.0.1:7001",
             "invalid redis url, redis: empty seed address in cluster URL"),
            ("rediss+cluster://127.0.0.1:7x", "invalid redis url, redis: invalid port: 7x"),
            ("redis+cluster://:pw-not-shown@127.0.0.1:7000/3",
             "invalid redis url, redis: a cluster has only database 0, not 3"),
            ("redis+sentinel://:pw-not-shown@127.0.0.1:26379",
             "invalid redis url, redis: sentinel URL without a master name"),
            ("redis+sentinel:///mymaster", "invalid redis url, redis: sentinel URL without a host"),
            ("redis+sentinel://127.0.0.1:2x/mymaster", "invalid redis url, redis: invalid port: 2x"),
            ("rediss+sentinel://u:pw-not-shown@127.0.0.1:26379/mymaster",
             "invalid redis url, redis: rediss+sentinel:// (TLS to a Sentinel-named master) is not supported"),
        ]
        for url, want in cases:
            with self.subTest(url):
                t = harness.Tarnwick(self.workdir, [f"{LOOPBACK}:{self.up.port}"],
                                     extra_args=["--redis-cache", url], wait_ready=False)
                self.later(t.stop)
                self.assertEqual(t.proc.wait(10), 1)
                self.assertIn(want, t.output())
                self.assertNotIn("pw-not-shown", t.output())


if __name__ == "__main__":
    unittest.main()
