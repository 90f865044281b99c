"""The local/remote split of the real binary, between a scripted local and a scripted remote
upstream on loopback whose answers and delays each test sets."""

import os
import subprocess
import time
import unittest

import dns.message
import dns.name
import dns.rcode
import dns.rdatatype
import dns.rrset

import harness
from harness import LOOPBACK, query, tcp, udp

WINDOW_MS = 1500
WINDOW = WINDOW_MS / 1000.0
# Answers that should wait for the window may come a little early by clock granularity; answers
# that should come at once must come well before the window ends.
EARLY = 0.05


def reply(q, *addrs, ttl=3600, rcode=dns.rcode.NOERROR):
    """A response to q with one address record per address (A or AAAA by its form)."""
    r = dns.message.make_response(q)
    r.set_rcode(rcode)
    name = q.question[0].name
    for a in addrs:
        r.answer.append(dns.rrset.from_text(name, ttl, "IN", "AAAA" if ":" in a else "A", a))
    return r


def addresses(r):
    return sorted(rd.address for rrset in r.answer for rd in rrset if rrset.rdtype in (1, 28))


def asked(server, name):
    """How many queries for name (any type) the scripted server received."""
    want = dns.name.from_text(name)
    return sum(1 for q in list(server.queries) if q.question and q.question[0].name == want)


class Split(harness.Env):
    """Two scripted groups; each test sets what they answer through self.local and self.remote."""

    def setUp(self):
        super().setUp()
        self.local = lambda q: (0, reply(q, "10.1.2.3"))
        self.remote = lambda q: (0, reply(q, "203.0.113.7"))
        self.lsrv = self.start_scripted(lambda q: self.local(q))
        self.rsrv = self.start_scripted(lambda q: self.remote(q))
        self.ipfile = self.write("local-ip.txt", "10.0.0.0/8\n10.1.0.0/16\n# a comment\n2001:db8:1::/48\n")
        self.localdom = self.write("local-domain.txt", "domain:local.test\nfull:both.test\n")
        self.remotedom = self.write("remote-domain.txt", "domain:remote.test\nfull:both.test\nkeyword:zzz\n")

    def write(self, name, text):
        path = os.path.join(self.workdir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def groups(self):
        return ["--local-upstream", f"{LOOPBACK}:{self.lsrv.port}", "--remote-upstream", f"{LOOPBACK}:{self.rsrv.port}"]

    def start(self, *extra):
        return self.start_tarnwick([], extra_args=self.groups() + list(extra))

    def timed(self, q, port, transport=udp, timeout=8.0):
        t0 = time.monotonic()
        r = transport(q, port, timeout=timeout)
        return r, time.monotonic() - t0


class IPSplit(Split):
    def setUp(self):
        super().setUp()
        self.tw = self.start("--local-ip", self.ipfile, "--local-domain", self.localdom, "--remote-domain",
                             self.remotedom, "--local-latency", str(WINDOW_MS), "--max-ttl", "60")

    def test_start_up_logs_the_list_sizes(self):
        out = self.tw.output()
        # 10.1.0.0/16 lies inside 10.0.0.0/8: two entries after merging.
        self.assertIn("local ip files loaded, total length: 2", out)
        self.assertIn("local domain files loaded, total length: 2", out)
        self.assertIn("remote domain files loaded, total length: 3", out)

    def test_local_address_in_time_is_answered_locally(self):
        self.local = lambda q: (0.05, reply(q, "198.51.100.1", "10.9.9.9"))
        for rdtype, addr in (("A", None), ("AAAA", "2001:db8:1::5")):
            with self.subTest(rdtype=rdtype):
                if addr:
                    self.local = lambda q: (0.05, reply(q, addr))
                    self.remote = lambda q: (0, reply(q, "2001:db8:99::1"))
                name = f"in-time-{rdtype.lower()}.split.test"
                r, took = self.timed(query(name, rdtype), self.tw.port)
                self.assertEqual(r.rcode(), dns.rcode.NOERROR)
                self.assertEqual(addresses(r), sorted([addr] if addr else ["198.51.100.1", "10.9.9.9"]))
                self.assertLess(took, WINDOW - EARLY)
                # The race asked both groups; its answer went through the TTL step.
                self.assertEqual(asked(self.lsrv, name), 1)
                self.assertEqual(asked(self.rsrv, name), 1)
                self.assertEqual(r.answer[0].ttl, 60)

    def test_local_answer_without_local_address_goes_remote(self):
        cases = [
            ("outside-only", lambda q: (0, reply(q, "1.1.1.1", "198.51.100.9"))),
            ("nxdomain", lambda q: (0, reply(q, rcode=dns.rcode.NXDOMAIN))),
            ("no-data", lambda q: (0, reply(q))),
            ("servfail", lambda q: (0, reply(q, rcode=dns.rcode.SERVFAIL))),
        ]
        for what, local in cases:
            with self.subTest(what):
                self.local = local
                r, took = self.timed(query(f"{what}.split.test", "A"), self.tw.port)
                self.assertEqual(r.rcode(), dns.rcode.NOERROR)
                self.assertEqual(addresses(r), ["203.0.113.7"])
                # The failed local answer released the remote one at once.
                self.assertLess(took, WINDOW - EARLY)

    def test_remote_answer_is_held_back_for_the_window(self):
        cases = [
            ("local-silent", lambda q: (0, None)),
            ("local-late", lambda q: (WINDOW + 1.5, reply(q, "10.1.2.3"))),
        ]
        for what, local in cases:
            with self.subTest(what):
                self.local = local
                r, took = self.timed(query(f"{what}.split.test", "A"), self.tw.port)
                self.assertEqual(addresses(r), ["203.0.113.7"])
                self.assertGreaterEqual(took, WINDOW - EARLY)
                self.assertLess(took, WINDOW + 1.5)

    def test_local_answer_after_a_slow_remote(self):
        # The remote group is slower than the window: the local answer with a local address wins
        # even though it, too, comes after the window.
        self.local = lambda q: (WINDOW + 0.2, reply(q, "10.1.2.3"))
        self.remote = lambda q: (WINDOW + 1.2, reply(q, "203.0.113.7"))
        r, took = self.timed(query("slow-both.split.test", "A"), self.tw.port)
        self.assertEqual(addresses(r), ["10.1.2.3"])
        self.assertLess(took, WINDOW + 1.0)

    def test_both_failing_gives_servfail(self):
        self.local = lambda q: (0, reply(q, rcode=dns.rcode.REFUSED))
        self.remote = lambda q: (0, reply(q, rcode=dns.rcode.SERVFAIL))
        q = query("both-fail.split.test", "A")
        r = udp(q, self.tw.port, timeout=8)
        self.assertEqual(r.rcode(), dns.rcode.SERVFAIL)
        self.assertEqual(r.id, q.id)

    def test_other_types_go_only_local_and_skip_the_ttl_step(self):
        def mx(q):
            r = dns.message.make_response(q)
            r.answer.append(dns.rrset.from_text(q.question[0].name, 3600, "IN", "MX", "10 mail.example."))
            return 0, r

        self.local = mx
        for transport in (udp, tcp):
            with self.subTest(transport=transport.__name__):
                name = f"mx-{transport.__name__}.split.test"
                r = transport(query(name, "MX"), self.tw.port)
                self.assertEqual(r.answer[0].rdtype, dns.rdatatype.MX)
                self.assertEqual(r.answer[0].ttl, 3600)
                self.assertEqual(asked(self.lsrv, name), 1)
                self.assertEqual(asked(self.rsrv, name), 0)

    def test_listed_names_go_only_to_their_group(self):
        # Outside addresses from the local group still answer a name on the local list.
        self.local = lambda q: (0, reply(q, "1.1.1.1"))
        self.remote = lambda q: (0, reply(q, "203.0.113.8"))
        cases = [("www.local.test", self.lsrv, self.rsrv, "1.1.1.1"),
                 ("www.remote.test", self.rsrv, self.lsrv, "203.0.113.8"),
                 ("azzzb.test", self.rsrv, self.lsrv, "203.0.113.8"),
                 ("both.test", self.lsrv, self.rsrv, "1.1.1.1")]
        for name, to, other, addr in cases:
            with self.subTest(name):
                r = udp(query(name, "A"), self.tw.port)
                self.assertEqual(addresses(r), [addr])
                self.assertEqual(r.answer[0].ttl, 3600)  # the branch ends before the TTL step
                self.assertEqual(asked(to, name), 1)
                self.assertEqual(asked(other, name), 0)


class Window(Split):
    def test_zero_latency_means_fifty_ms(self):
        self.local = lambda q: (0, None)
        tw = self.start("--local-ip", self.ipfile, "--local-latency", "0")
        r, took = self.timed(query("zero.split.test", "A"), tw.port)
        self.assertEqual(addresses(r), ["203.0.113.7"])
        self.assertGreaterEqual(took, 0.05 - 0.01)

    def test_unreachable_groups_give_servfail(self):
        # Nothing listens on either port: both forward steps fail, no branch answers.
        dead = [harness.free_port(), harness.free_port()]
        tw = self.start_tarnwick([], extra_args=["--local-upstream", f"{LOOPBACK}:{dead[0]}", "--remote-upstream",
                                                 f"{LOOPBACK}:{dead[1]}", "--local-ip", self.ipfile])
        q = query("dead.split.test", "A")
        r = udp(q, tw.port, timeout=8)
        self.assertEqual(r.rcode(), dns.rcode.SERVFAIL)
        self.assertEqual(r.question, q.question)


class NameModes(Split):
    def test_local_names(self):
        tw = self.start("--local-domain", self.localdom, "--max-ttl", "60")
        self.assertIn("local domain files loaded, total length: 2", tw.output())
        r = udp(query("a.local.test", "A"), tw.port)
        self.assertEqual(addresses(r), ["10.1.2.3"])
        self.assertEqual(r.answer[0].ttl, 3600)
        self.assertEqual(asked(self.rsrv, "a.local.test"), 0)
        # Every other name, of any type, goes to the remote group and passes the TTL step.
        for rdtype in ("A", "AAAA"):
            r = udp(query("elsewhere.test", rdtype), tw.port)
            self.assertEqual(asked(self.lsrv, "elsewhere.test"), 0)
        r = udp(query("elsewhere.test", "A"), tw.port)
        self.assertEqual(addresses(r), ["203.0.113.7"])
        self.assertEqual(r.answer[0].ttl, 60)

    def test_remote_names(self):
        tw = self.start("--remote-domain", self.remotedom, "--max-ttl", "60")
        self.assertIn("remote domain files loaded, total length: 3", tw.output())
        r = udp(query("a.remote.test", "A"), tw.port)
        self.assertEqual(addresses(r), ["203.0.113.7"])
        self.assertEqual(r.answer[0].ttl, 3600)
        self.assertEqual(asked(self.lsrv, "a.remote.test"), 0)
        # A local answer is taken whatever its addresses: there is no local IP list here.
        self.local = lambda q: (0, reply(q, "1.1.1.1"))
        r = udp(query("elsewhere.test", "A"), tw.port)
        self.assertEqual(addresses(r), ["1.1.1.1"])
        self.assertEqual(r.answer[0].ttl, 60)
        self.assertEqual(asked(self.rsrv, "elsewhere.test"), 0)


class StartupErrors(Split):
    def run_bin(self, args):
        port = harness.free_port()
        return subprocess.run([harness.tarnwick_bin(), "-s", f"{LOOPBACK}:{port}"] + args, capture_output=True,
                              text=True, timeout=30, cwd=self.workdir)

    def test_errors(self):
        up = f"{LOOPBACK}:{self.lsrv.port}"
        missing = os.path.join(self.workdir, "missing.txt")
        bad_ip = self.write("bad-ip.txt", "10.0.0.0/33\n")
        cases = [
            (["--local-upstream", up, "--remote-upstream", up], "unsupported diversion mode"),
            (["--local-upstream", up, "--remote-upstream", up, "--local-domain", self.localdom, "--remote-domain",
              self.remotedom], "unsupported diversion mode"),
            (["--remote-upstream", up], "missing local upstream"),
            # Checked before any file is read.
            (["--local-upstream", up, "--local-ip", missing], "missing remote upstream"),
            (["--local-upstream", f"tcp://{up}?keepalive=x", "--remote-upstream", up],
             "failed to parse local upstream, invalid upstream address [tcp://"),
            (["--local-upstream", up, "--remote-upstream", f"tcp://{up}?keepalive=x"],
             "failed to parse remote upstream, invalid upstream address [tcp://"),
            (["--local-upstream", "quic://192.0.2.1", "--remote-upstream", up], "failed to init local upstream, "),
            (["--local-upstream", up, "--remote-upstream", "quic://192.0.2.1"], "failed to init remote upstream, "),
            (self.groups()[0:2] + ["--remote-upstream", up, "--local-ip", missing], "failed to load local ip file, "),
            (["--local-upstream", up, "--remote-upstream", up, "--local-ip", bad_ip], "failed to load local ip file, "),
            (["--local-upstream", up, "--remote-upstream", up, "--local-domain", missing],
             "failed to load local domain file, "),
            (["--local-upstream", up, "--remote-upstream", up, "--local-ip", self.ipfile, "--remote-domain", missing],
             "failed to load remote domain file, "),
        ]
        for args, want in cases:
            with self.subTest(want=want, args=args):
                p = self.run_bin(args)
                self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
                fatal = [l for l in p.stderr.splitlines() if "\tfatal\t" in l]
                self.assertEqual(len(fatal), 1, p.stderr)
                self.assertIn("failed to init entry, " + want, fatal[0])


if __name__ == "__main__":
    unittest.main()
