"""Start-up of the real binary with settings that cannot work: each is refused with one fatal line
naming the setting or the file and line, and exit status 1. Settings that work but look wrong start
with a warning."""

import os
import re
import unittest

import harness
from harness import LOOPBACK

ROOT = os.path.normpath(os.path.join(harness.HERE, "..", ".."))
FATAL = re.compile(r"\tfatal\t[^\t]+\t(?P<msg>[^\t\n]+)")
WARN = re.compile(r"\twarn\t[^\t]+\t(?P<msg>[^\t\n]+)")
LONG_LABEL = "a" * 300


class BadConfig(harness.Env):
    def write(self, name, text):
        path = os.path.join(self.workdir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def sparse(self, name, size):
        path = os.path.join(self.workdir, name)
        with open(path, "w"):
            pass
        os.truncate(path, size)
        return path

    def refused(self, args):
        """Runs the binary with args on a free loopback port; returns its fatal messages."""
        cmd = [harness.tarnwick_bin(), "-s", f"{LOOPBACK}:{harness.free_port()}"] + args
        p = harness.Process(cmd, self.workdir, "tarnwick-bad")
        rc = p.wait(timeout=20)
        # A start-up that blocks (a FIFO read, a device read without end) is a failure, not a hang.
        stopped = rc is None
        p.stop()
        with open(p.err_path, errors="replace") as f:
            err = f.read()
        self.assertFalse(stopped, f"still running after 20 s: {p.output()}")
        self.assertEqual(rc, 1, p.output())
        return [m.group("msg") for m in FATAL.finditer(err)]

    def test_refused(self):
        up = ["--upstream", f"{LOOPBACK}:53"]

        def cfg(name, text):
            return ["--config", self.write(name, text)]

        fifo = os.path.join(self.workdir, "fifo.yaml")
        os.mkfifo(fifo, 0o600)
        hosts_label = self.write("hosts-label.txt", f"ok.example 192.0.2.1\n{LONG_LABEL}.example 192.0.2.1\n")
        hosts_empty = self.write("hosts-empty.txt", "# local names\nfull: 192.0.2.1\n")
        black_domain = self.write("black-domain.txt", "ads.example\n\ndomain:\n")
        local_keyword = self.write("local-keyword.txt", "keyword:\n")
        big_hosts = self.sparse("big-hosts.txt", 256 * 1024 * 1024 + 1)
        up_err = "failed to init entry, failed to parse upstream, invalid upstream address "
        cases = [
            # The configuration file itself.
            (["--config", "/dev/zero"] + up, "failed to load configuration file: /dev/zero: a character device, "
                                             "not a regular file"),
            (["--config", fifo] + up, f"failed to load configuration file: {fifo}: a FIFO, not a regular file"),
            (["--config", self.workdir] + up, "a directory, not a regular file"),
            (["--config", self.sparse("big.yaml", 1024 * 1024 + 1)] + up,
             "larger than the 1048576 bytes a configuration file may hold"),
            (cfg("dup.yaml", "cache_size: 10\nupstream: [127.0.0.1]\ncache_size: 20\n") + up,
             "failed to parse configuration file: line 3, column 1: duplicate key \"cache_size\" (first given at "
             "line 1)"),
            (cfg("dup-deep.yaml", "extra:\n  - {a: 1, a: 2}\n") + up, "line 2, column 12: duplicate key \"a\""),
            (cfg("two-docs.yaml", "cache_size: 10\n---\ncache_size: 20\n") + up,
             "failed to parse configuration file: line 2, column 1: a second YAML document"),
            # Upstream addresses that would fail every query.
            (["--upstream", "udp://"], up_err + "[udp://], missing host"),
            (["--upstream", "1.2.3.4:99999"], up_err + "[1.2.3.4:99999], port 99999 is out of range 1..65535"),
            (["--upstream", ":0"], up_err + "[:0], port 0 is out of range 1..65535"),
            (["--upstream", "https://"], up_err + "[https://], missing host"),
            (["--upstream", "300.1.1.1"],
             up_err + "[300.1.1.1], host 300.1.1.1 is neither an IP address nor a host name"),
            (["--upstream", "tls://:853"], up_err + "[tls://:853], missing host"),
            (["--upstream", "tls://dns.test?netaddr=1.2.3.4:0"],
             up_err + "[tls://dns.test?netaddr=1.2.3.4:0], dial address 1.2.3.4:0: port 0 is out of range"),
            (cfg("up.yaml", "upstream:\n  - 127.0.0.1\n  - udpme://\n"), up_err + "[udpme://], missing host"),
            (["--local-upstream", "127.0.0.1", "--remote-upstream", "tcp://1.2.3.4:65536"],
             "failed to init entry, failed to parse remote upstream, invalid upstream address [tcp://1.2.3.4:65536], "
             "port 65536 is out of range"),
            # Negative sizes, TTLs and latencies.
            (cfg("neg-cache.yaml", "cache_size: -1\n") + up,
             "invalid configuration: cache_size (-c, --cache) is -1; it must not be negative"),
            (["--cache", "-3"] + up, "invalid configuration: cache_size (-c, --cache) is -3"),
            (cfg("neg-lazy.yaml", "cache_size: 10\nlazy_cache_ttl: -60\n") + up,
             "invalid configuration: lazy_cache_ttl (--lazy-cache-ttl) is -60"),
            (cfg("neg-reply.yaml", "lazy_cache_reply_ttl: -1\n") + up,
             "invalid configuration: lazy_cache_reply_ttl (--lazy-cache-reply-ttl) is -1"),
            (["--local-latency", "-1"] + up, "invalid configuration: local_latency (--local-latency) is -1"),
            (cfg("neg-ttl.yaml", "min_ttl: -1\n") + up, "key \"min_ttl\": expected an unsigned 32-bit integer"),
            # Rule and hosts files: empty rules, names no query can carry, files that are no files.
            (["--hosts", "/dev/zero"] + up, "failed to init entry, failed to init hosts, failed to load entry "
                                            "ext:/dev/zero: /dev/zero: a character device, not a regular file"),
            (["--hosts", big_hosts] + up, f"ext:{big_hosts}: {big_hosts}: larger than the 268435456 bytes"),
            (["--hosts", hosts_label] + up,
             f"failed to init hosts, failed to load entry ext:{hosts_label}: line 2: label of 300 bytes in "),
            (["--hosts", hosts_empty] + up,
             f"failed to init hosts, failed to load entry ext:{hosts_empty}: line 2: empty rule \"full:\""),
            (["--blacklist-domain", black_domain] + up,
             f"failed to init blacklist, failed to load entry ext:{black_domain}: line 3: empty rule \"domain:\""),
            (["--local-upstream", "127.0.0.1", "--remote-upstream", "127.0.0.2", "--local-domain", local_keyword],
             f"failed to load local domain file, failed to load entry ext:{local_keyword}: line 1: empty rule"),
            (["--local-upstream", "127.0.0.1", "--remote-upstream", "127.0.0.2", "--local-ip", "/dev/zero"],
             "failed to load local ip file, failed to load ip file /dev/zero: /dev/zero: a character device"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                fatal = self.refused(args)
                self.assertEqual(len(fatal), 1, fatal)
                self.assertIn(want, fatal[0])

    def test_warned_but_started(self):
        """Unknown keys and a minimum TTL above the maximum start, with one warn line each."""
        conf = self.write("warn.yaml", "cache-size: 5000\nmin_ttl: 600\nmax_ttl: 300\nfoo: {a: 1}\n")
        t = self.start_tarnwick([f"{LOOPBACK}:53"], extra_args=["--config", conf])
        warns = [m.group("msg") for m in WARN.finditer(t.output())]
        self.assertEqual(warns, [
            "unknown key \"cache-size\" in the configuration file is ignored",
            "unknown key \"foo\" in the configuration file is ignored",
            "min_ttl 600 is above max_ttl 300: the maximum is applied first, so min_ttl wins and every TTL of a "
            "forwarded answer becomes 600",
        ])

    def test_shipped_configurations_start(self):
        """The example configuration and the generated defaults pass every check; the listening
        address (and for the defaults, the empty upstream list) comes from the command line."""
        for rel, drop in (("config/tarnwick.yaml", ("server_addr:",)),
                          ("tests/fixtures/gen-config-defaults.yaml", ("server_addr:", "upstream:"))):
            with self.subTest(file=rel):
                with open(os.path.join(ROOT, rel)) as f:
                    lines = [l for l in f if not l.startswith(drop)]
                conf = self.write(os.path.basename(rel), "".join(lines))
                t = self.start_tarnwick([f"{LOOPBACK}:53"], extra_args=["--config", conf])
                self.assertNotIn("\twarn\t", t.output())
                t.stop()


if __name__ == "__main__":
    unittest.main()
