"""Reloading the configuration on SIGHUP, and --check-config, through the built binary with knotd
on loopback as the upstream."""

import os
import signal
import socket
import subprocess
import threading
import time
import unittest

import dns.rcode

import harness
from harness import LOOPBACK, query, udp
from test_hosts_blacklist import SMALL_GEOSITE, geosite
from test_redis_cache import Redis


def read_text(path):
    if not os.path.exists(path):
        return ""
    with open(path, errors="replace") as f:
        return f.read()


def first_a(resp):
    for rrset in resp.answer:
        for rr in rrset:
            if rr.rdtype == 1:
                return rr.address
    return None


class Load:
    """Clients that send UDP queries one after another for hosted and forwarded names and record
    what each got; bounded by a count and a time."""

    NAMES = ("hosted.example.test", "www.example.test")

    def __init__(self, port, clients=4, limit=20000, seconds=60.0):
        self.port = port
        self.results = []  # (send time, name, address or None, error)
        self.lock = threading.Lock()
        self.stop_flag = threading.Event()
        self.limit, self.seconds = limit, seconds
        self.threads = [threading.Thread(target=self._run, args=(i,), daemon=True) for i in range(clients)]
        for t in self.threads:
            t.start()

    def _run(self, i):
        end = time.monotonic() + self.seconds
        n = 0
        while not self.stop_flag.is_set() and n < self.limit and time.monotonic() < end:
            name = self.NAMES[(n + i) % len(self.NAMES)]
            sent = time.monotonic()
            try:
                r = udp(query(name), self.port, timeout=2.0)
                got, err = first_a(r), None if r.rcode() == dns.rcode.NOERROR else dns.rcode.to_text(r.rcode())
            except Exception as e:  # noqa: BLE001 - a lost query is what the test counts
                got, err = None, repr(e)
            with self.lock:
                self.results.append((sent, name, got, err))
            n += 1

    def stop(self):
        self.stop_flag.set()
        for t in self.threads:
            t.join(timeout=10)
        return self.results


class Reload(harness.Env):
    def setUp(self):
        super().setUp()
        self.knot = self.start_knot()
        self.upstream = f"{LOOPBACK}:{self.knot.port}"

    def write(self, name, content):
        path = os.path.join(self.workdir, name)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        return path

    def config(self, **keys):
        lines = [] if "upstream" in keys else [f"upstream: [\"{self.upstream}\"]"]
        for k, v in keys.items():
            if isinstance(v, list):
                lines.append(f"{k}: [{', '.join(repr(x) for x in v)}]")
            else:
                lines.append(f"{k}: {v}")
        return self.write("tarnwick.yaml", "\n".join(lines) + "\n")

    def start(self, *extra, wait_ready=True):
        return self.start_tarnwick([], extra_args=["--config", "tarnwick.yaml", *extra], wait_ready=wait_ready)

    def reload(self, t, line="configuration reloaded"):
        """Sends SIGHUP and waits for one more line with the given text; returns the output since."""
        before = t.output().count(line)
        t.proc.signal(signal.SIGHUP)
        self.assertTrue(harness.poll(lambda: t.output().count(line) > before), t.output())
        return t.output()

    def hosted(self, t):
        return first_a(udp(query("hosted.example.test"), t.port))

    def test_changed_hosts_under_load_loses_no_query(self):
        self.write("hosts.txt", "hosted.example.test 192.0.2.50\n")
        self.config(hosts=["hosts.txt"])
        t = self.start()
        self.assertEqual(self.hosted(t), "192.0.2.50")
        load = Load(t.port)
        self.later(load.stop)
        swaps = []  # (time the reload was seen done, address from then on)
        for i in range(1, 6):
            time.sleep(0.3)
            addr = f"192.0.2.{50 + i}"
            self.write("hosts.txt", f"hosted.example.test {addr}\n")
            self.reload(t)
            swaps.append((time.monotonic(), addr))
        time.sleep(0.3)
        results = load.stop()
        self.assertGreater(len(results), 200)
        lost = [r for r in results if r[3] is not None]
        self.assertEqual(lost, [], f"{len(lost)} of {len(results)} queries failed")
        for sent, name, got, _ in results:
            if name == "www.example.test":
                self.assertEqual(got, "192.0.2.1")
                continue
            # Sent after a reload was seen logged, it gets that reload's answer (every thread had
            # the new chain by then) or the next one's, which may have been logged before it was seen.
            seen = sum(1 for when, _ in swaps if when <= sent)
            self.assertIn(got, [f"192.0.2.{50 + seen}", f"192.0.2.{51 + seen}"])
        self.assertEqual(self.hosted(t), "192.0.2.55")

    def test_broken_files_keep_the_running_chain(self):
        self.write("hosts.txt", "hosted.example.test 192.0.2.50\n")
        geo = self.write("geosite.dat", geosite(SMALL_GEOSITE))
        good = dict(hosts=["hosts.txt"], blacklist_domain=[f"{geo}:ads"])
        self.config(**good)
        t = self.start()
        self.assertEqual(self.hosted(t), "192.0.2.50")
        hosts_dir = os.path.join(self.workdir, "hosts-dir")
        os.mkdir(hosts_dir)
        truncated = self.write("truncated.dat", geosite(SMALL_GEOSITE)[:-3])
        cases = [
            # name, configuration keys (None: the file as text), the reason logged
            ("missing hosts file", dict(good, hosts=["missing.txt"]), "failed to init hosts"),
            ("hosts is a directory", dict(good, hosts=["hosts-dir"]), "failed to init hosts"),
            ("bad yaml", "upstream: [unclosed\n", "failed to parse configuration file"),
            ("bad value", "cache_size: lots\n", "failed to parse configuration file"),
            ("geo data that fails", dict(good, blacklist_domain=[f"{truncated}:ads"]), "failed to init blacklist"),
            ("bad upstream", dict(good, upstream=["bogus://x"]), "unsupported protocol [bogus]"),
        ]
        for name, keys, reason in cases:
            with self.subTest(name):
                if isinstance(keys, str):
                    self.write("tarnwick.yaml", keys)
                else:
                    self.config(**keys)
                # The new hosts file is never taken: the old chain keeps serving its answer.
                self.write("hosts.txt", "hosted.example.test 192.0.2.99\n")
                out = self.reload(t, "reload failed, keeping the running configuration")
                line = out.splitlines()[[i for i, x in enumerate(out.splitlines()) if "reload failed" in x][-1]]
                self.assertIn(reason, line)
                self.assertEqual(self.hosted(t), "192.0.2.50")
                self.assertEqual(udp(query("ads.example.test"), t.port).rcode(), dns.rcode.NXDOMAIN)
                self.write("hosts.txt", "hosted.example.test 192.0.2.50\n")
        # Put right, the next reload takes the files as they now are.
        self.config(**good)
        self.write("hosts.txt", "hosted.example.test 192.0.2.60\n")
        self.reload(t)
        self.assertEqual(self.hosted(t), "192.0.2.60")
        self.assertTrue(t.proc.alive())

    def test_memory_cache_survives_a_reload_that_keeps_its_settings(self):
        self.write("hosts.txt", "hosted.example.test 192.0.2.50\n")
        self.config(cache_size=1024, hosts=["hosts.txt"])
        t = self.start()
        self.assertEqual(first_a(udp(query("www.example.test"), t.port)), "192.0.2.1")
        self.knot.stop()
        # Other settings change, the cache's do not: the answer is still a hit with no upstream.
        self.config(cache_size=1024, hosts=["hosts.txt"], max_ttl=3600)
        self.reload(t)
        r = udp(query("www.example.test"), t.port)
        self.assertEqual((r.rcode(), first_a(r)), (dns.rcode.NOERROR, "192.0.2.1"))
        # A new size is a new cache: the entry is gone, and the dead upstream fails the query.
        self.config(cache_size=2048, hosts=["hosts.txt"])
        self.reload(t)
        self.assertEqual(udp(query("www.example.test"), t.port).rcode(), dns.rcode.SERVFAIL)

    def test_redis_client_kept_or_closed(self):
        a, b = Redis(self.workdir), Redis(self.workdir)
        self.later(a.stop)
        self.later(b.stop)

        def conns(r):
            return harness.tcp_connections(t.pid, r.port)

        self.config(redis_cache=f"\"redis://{LOOPBACK}:{a.port}/0\"")
        t = self.start("--threads", "1")
        self.assertEqual(first_a(udp(query("www.example.test"), t.port)), "192.0.2.1")
        self.assertTrue(harness.poll(lambda: conns(a)))
        before = conns(a)
        # The same URL: the same client, on the same connections.
        self.config(redis_cache=f"\"redis://{LOOPBACK}:{a.port}/0\"", max_ttl=3600)
        self.reload(t)
        self.assertEqual(first_a(udp(query("www.example.test"), t.port)), "192.0.2.1")
        self.assertEqual(conns(a), before)
        # Another URL: a new client, and the old one is closed once the old chain is gone.
        self.config(redis_cache=f"\"redis://{LOOPBACK}:{b.port}/0\"")
        self.reload(t)
        self.assertEqual(first_a(udp(query("www.example.test"), t.port)), "192.0.2.1")
        self.assertTrue(harness.poll(lambda: conns(b)))
        self.assertTrue(harness.poll(lambda: not conns(a)), conns(a))

    def test_settings_that_need_a_restart_are_kept(self):
        self.config(threads=2)
        t = self.start()
        other = harness.free_port()
        self.config(server_addr=f"\"{LOOPBACK}:{other}\"", threads=3, max_ttl=60)
        out = self.reload(t)
        self.assertIn(f'server_addr needs a restart; keeping "{LOOPBACK}:{t.port}"', out)
        self.assertIn("threads needs a restart; keeping 2", out)
        r = udp(query("www.example.test"), t.port)
        self.assertEqual(r.answer[0].ttl, 60)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((LOOPBACK, other))  # still free: nothing moved there

    def test_rotated_log_file_gets_the_reload_lines(self):
        self.config()
        log = os.path.join(self.workdir, "tarnwick.log")
        t = self.start("--log-file", log, wait_ready=False)
        self.assertTrue(harness.poll(lambda: "server started" in read_text(log)))
        os.rename(log, log + ".1")
        t.proc.signal(signal.SIGHUP)
        self.assertTrue(harness.poll(lambda: "configuration reloaded" in read_text(log)))
        text = read_text(log)
        self.assertIn("reopened the log file", text)
        self.assertNotIn("server started", text)
        self.assertEqual(first_a(udp(query("www.example.test"), t.port)), "192.0.2.1")


class CheckConfig(harness.Env):
    def write(self, name, content):
        path = os.path.join(self.workdir, name)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        return path

    def check(self, yaml):
        self.write("c.yaml", yaml)
        return subprocess.run([harness.tarnwick_bin(), "--check-config", "--config", "c.yaml"], cwd=self.workdir,
                              capture_output=True, text=True, timeout=30)

    def test_good_configuration_binds_and_dials_nothing(self):
        self.write("hosts.txt", "hosted.example.test 192.0.2.50\n")
        geo = self.write("geosite.dat", geosite(SMALL_GEOSITE))
        # The listen port is held here, so binding it would fail; the upstream would see a dial.
        port = harness.free_port()
        held_udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        held_tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        upstream = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        for s in (held_udp, held_tcp, upstream):
            self.later(s.close)
        held_udp.bind((LOOPBACK, port))
        held_tcp.bind((LOOPBACK, port))
        held_tcp.listen()
        upstream.bind((LOOPBACK, 0))
        upstream.listen()
        upstream.setblocking(False)
        r = self.check(f"server_addr: \"{LOOPBACK}:{port}\"\n"
                       f"upstream: [\"tcp://{LOOPBACK}:{upstream.getsockname()[1]}\"]\n"
                       "hosts: [hosts.txt]\n"
                       f"blacklist_domain: [\"{geo}:ads\"]\n"
                       "cache_size: 1024\n")
        # The info lines of the build come first, as at start-up; the verdict is the last line.
        self.assertEqual((r.returncode, r.stdout.splitlines()[-1:]), (0, ["configuration ok"]), r.stderr)
        self.assertEqual(r.stdout.count("configuration ok"), 1)
        with self.assertRaises(BlockingIOError):
            upstream.accept()

    def test_bad_configurations(self):
        self.write("empty.conf", "")
        truncated = self.write("truncated.dat", geosite(SMALL_GEOSITE)[:-3])
        up = f"upstream: [\"{LOOPBACK}:53\"]\n"
        cases = [
            ("bad yaml", "server_addr: [unclosed\n", "failed to parse configuration file: "),
            ("missing hosts file", up + "hosts: [missing.txt]\n", "failed to init hosts, "),
            ("bad upstream url", "upstream: [\"bogus://x\"]\n", "failed to init upstream: unsupported protocol [bogus]"),
            ("listen address without a port", up + "server_addr: \"127.0.0.1\"\n",
             "listen udp 127.0.0.1: missing port in address"),
            ("listen address of a bad port", up + "server_addr: \"127.0.0.1:99999\"\n", "invalid port 99999"),
            ("listen host of a bad form", up + "server_addr: \"a_b:53\"\n", "neither an IP address nor a host name"),
            ("geo data that fails", up + f"blacklist_domain: [\"{truncated}:ads\"]\n", "failed to init blacklist, "),
            ("negative value", up + "cache_size: -1\n", "invalid configuration: cache_size"),
            ("bad allow entry", up + "server_addr: \"127.0.0.1:53\"\nallow: [\"10.0.0/8\"]\n",
             "allow (--allow) entry \"10.0.0/8\""),
            ("upstream system with no nameserver", "upstream: [system]\nresolv_conf: empty.conf\n",
             "upstream system: no usable nameserver in empty.conf"),
        ]
        for name, yaml, text in cases:
            with self.subTest(name):
                r = self.check(yaml)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stdout, "")
                fatal = [line for line in r.stderr.splitlines() if "\tfatal\t" in line]
                self.assertEqual(len(fatal), 1, r.stderr)
                self.assertIn(text, fatal[0])


if __name__ == "__main__":
    unittest.main()
