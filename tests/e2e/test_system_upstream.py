"""The upstream "system": the nameservers of a resolv.conf file, through the built binary, with a
real knotd on port 53 of a loopback address as the machine's resolver."""

import os
import subprocess
import unittest

import dns.query
import dns.rcode

import harness
from harness import query, same_answer

RESOLVER = "127.53.0.1"  # the machine's resolver in these tests: knotd on port 53
SELF = "127.53.0.2"      # a listener on port 53 that resolv.conf also names
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


class SystemUpstream(harness.Env):
    def setUp(self):
        super().setUp()
        try:
            self.knot = harness.Knot(self.workdir, addr=RESOLVER, port=53)
        except RuntimeError as e:
            self.skipTest(f"cannot serve on {RESOLVER}:53 here: {e}")
        self.later(self.knot.stop)

    def resolv_conf(self, text):
        path = os.path.join(self.workdir, "resolv.conf")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_forwards_to_the_nameservers_and_skips_itself(self):
        rc = self.resolv_conf(f"# written by a test\nnameserver {SELF}\nnameserver {RESOLVER}\n")
        tw = self.start_tarnwick(["system"], extra_args=["-s", f"{SELF}:53", "--resolv-conf", rc])
        out = tw.output()
        self.assertIn(f"upstream system: skipping nameserver {SELF} in {rc}: it is this listener", out)
        self.assertIn(f"upstream system: forwarding to {RESOLVER}:53 (from {rc})", out)
        for name, rdtype in (("www.example.test", "A"), ("nope.example.test", "A"), ("mail.example.test", "MX")):
            got = dns.query.udp(query(name, rdtype), SELF, port=53, timeout=5)
            want = dns.query.udp(query(name, rdtype), RESOLVER, port=53, timeout=5)
            self.assertTrue(same_answer(got, want), f"{name} {rdtype}: {got} != {want}")

    def test_the_shipped_configuration_answers(self):
        with open(os.path.join(ROOT, "config", "tarnwick.yaml")) as f:
            shipped = f.read()
        self.assertIn('upstream:\n  - "system"\n', shipped)
        port = harness.free_port()
        conf = os.path.join(self.workdir, "tarnwick.yaml")
        rc = self.resolv_conf(f"nameserver {RESOLVER}\n")
        with open(conf, "w") as f:
            # The same file pointed at this test's resolver and a free port.
            f.write(shipped.replace('resolv_conf: "/etc/resolv.conf"', f'resolv_conf: "{rc}"')
                    .replace('server_addr: "127.0.0.1:5353"', f'server_addr: "127.0.0.1:{port}"'))
        tw = self.start_tarnwick([], port=port, extra_args=["--config", conf])
        r = harness.udp(query("www.example.test"), port)
        self.assertEqual(r.rcode(), dns.rcode.NOERROR)
        self.assertTrue(r.answer, tw.output())

    def test_no_usable_nameserver_is_fatal(self):
        cases = [("only itself", f"nameserver {SELF}\n"),
                 ("nothing usable", "nameserver not-an-address\nnameserver fe80::1%eth0\nsearch example\n"),
                 ("empty", "")]
        for what, text in cases:
            with self.subTest(what):
                rc = self.resolv_conf(text)
                p = subprocess.run([harness.tarnwick_bin(), "-s", f"{SELF}:53", "--upstream", "system",
                                    "--resolv-conf", rc], capture_output=True, text=True, timeout=30)
                self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
                self.assertIn(f"upstream system: no usable nameserver in {rc}", p.stdout + p.stderr)
        p = subprocess.run([harness.tarnwick_bin(), "-s", f"{SELF}:53", "--upstream", "system", "--resolv-conf",
                            os.path.join(self.workdir, "missing")], capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 1)
        self.assertIn("upstream system: ", p.stdout + p.stderr)


if __name__ == "__main__":
    unittest.main()
