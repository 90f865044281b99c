"""The hosts and blacklist steps of the real binary, in front of knotd on loopback."""

import os
import socket
import subprocess
import unittest

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype

import harness
from harness import LOOPBACK, query, tcp, udp

SHARED_GEO = os.path.join(os.environ.get("TARNWICK_SHARED", os.path.join(harness.HERE, "..", "..", "..", "shared")),
                          "data", "geo")


# A small writer of the geo data format (one GeoSiteList message).
def _varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def _field(num, payload):
    return _varint(num << 3 | 2) + _varint(len(payload)) + payload


def _domain(kind, value, attrs=()):
    out = (_varint(1 << 3) + _varint(kind)) if kind else b""
    out += _field(2, value.encode())
    for a in attrs:
        out += _field(3, _field(1, a.encode()) + _varint(2 << 3) + _varint(1))
    return out


def geosite(categories):
    """categories: {name: [(kind, value, attrs), ...]}; kinds 0 keyword, 1 regexp, 2 domain, 3 full."""
    body = b""
    for name, records in categories.items():
        site = _field(1, name.encode())
        for r in records:
            site += _field(2, _domain(*r))
        body += _field(1, site)
    return body


SMALL_GEOSITE = {
    "ADS": [(2, "ads.example.test", ()), (3, "track.example.test", ()), (2, "tagged.example.test", ("ads",)),
            (1, r"^banner[0-9]+\.example\.test$", ())],
    "OTHER": [(2, "other.example.test", ())],
}


class FrontSteps(harness.Env):
    def setUp(self):
        super().setUp()
        self.knot = self.start_knot()

    def write(self, name, content):
        path = os.path.join(self.workdir, name)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        return path

    def start(self, *extra):
        return self.start_tarnwick([f"{LOOPBACK}:{self.knot.port}"], extra_args=list(extra))

    def test_hosts_and_blacklist_answers(self):
        hosts = self.write("hosts.txt", "# local names\n"
                                        "hosted.example.test 192.0.2.50 192.0.2.51\n"
                                        "mail.example.test 192.0.2.60\n"
                                        "both.example.test 192.0.2.70\n"
                                        "domain:v6.example.test 2001:db8::60\n")
        black = self.write("black.txt", "domain:blocked.example.test\nboth.example.test\n")
        tw = self.start("--hosts", hosts, "--blacklist-domain", black, "--max-ttl", "60", "--min-ttl", "30")
        self.assertIn("black domain files loaded, total length: 2", tw.output())

        for transport in (udp, tcp):
            with self.subTest(transport=transport.__name__):
                # Two addresses in file order, owner as written, TTL 3600 whatever the TTL limits.
                q = query("HoStEd.Example.TEST", "A", qid=0x4242)
                r = transport(q, tw.port)
                self.assertEqual(r.id, 0x4242)
                self.assertEqual(r.rcode(), dns.rcode.NOERROR)
                self.assertTrue(r.flags & dns.flags.RA)
                self.assertFalse(r.flags & dns.flags.AA)
                self.assertEqual(len(r.answer), 1)
                rrset = r.answer[0]
                self.assertEqual(rrset.name.to_text(), "HoStEd.Example.TEST.")
                self.assertEqual([x.to_text() for x in rrset], ["192.0.2.50", "192.0.2.51"])
                self.assertEqual(rrset.ttl, 3600)

                # AAAA for an IPv4-only name: no data, the SOA in the authority section.
                r = transport(query("hosted.example.test", "AAAA"), tw.port)
                self.assertEqual(r.rcode(), dns.rcode.NOERROR)
                self.assertEqual(r.answer, [])
                self.assertEqual(len(r.authority), 1)
                self.assertEqual(r.authority[0].rdtype, dns.rdatatype.SOA)
                self.assertEqual(r.authority[0].name.to_text(), "hosted.example.test.")
                self.assertEqual(r.authority[0].ttl, 300)

                r = transport(query("deep.v6.example.test", "AAAA"), tw.port)
                self.assertEqual([x.to_text() for x in r.answer[0]], ["2001:db8::60"])

                # Other types pass on to the upstream; its answers are clamped by the TTL step.
                r = transport(query("mail.example.test", "MX"), tw.port)
                self.assertEqual(r.answer[0].rdtype, dns.rdatatype.MX)
                self.assertEqual(r.answer[0].ttl, 60)
                r = transport(query("mail.example.test", "A"), tw.port)
                self.assertEqual([x.to_text() for x in r.answer[0]], ["192.0.2.60"])
                self.assertEqual(r.answer[0].ttl, 3600)

                # Blacklisted: NXDOMAIN with the query's id and question.
                q = query("X.Blocked.example.test", "A", qid=0x1313)
                r = transport(q, tw.port)
                self.assertEqual(r.rcode(), dns.rcode.NXDOMAIN)
                self.assertEqual(r.id, 0x1313)
                self.assertEqual(r.question, q.question)
                self.assertEqual(r.question[0].name.to_text(), "X.Blocked.example.test.")
                self.assertEqual(r.answer, [])

                # In both lists: A from the hosts file, MX refused.
                r = transport(query("both.example.test", "A"), tw.port)
                self.assertEqual([x.to_text() for x in r.answer[0]], ["192.0.2.70"])
                r = transport(query("both.example.test", "MX"), tw.port)
                self.assertEqual(r.rcode(), dns.rcode.NXDOMAIN)

                # Everything else is forwarded.
                r = transport(query("www.example.test", "A"), tw.port)
                self.assertEqual([x.to_text() for x in r.answer[0]], ["192.0.2.1"])
                self.assertEqual(r.answer[0].ttl, 60)

    def test_burst_of_local_answers_reaches_every_client(self):
        # Queries that arrive together are read in one batch, and the answers made without waiting
        # (hosts, blacklist) leave together: each must still reach its own client with its own id.
        hosts = self.write("hosts.txt", "hosted.example.test 192.0.2.50\n")
        black = self.write("black.txt", "domain:blocked.example.test\n")
        tw = self.start("--hosts", hosts, "--blacklist-domain", black)
        clients = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(3)]
        try:
            want = {}
            for round_ in range(40):
                for ci, c in enumerate(clients):
                    qid = (ci << 8) | round_
                    kind = (round_ + ci) % 3
                    name = ("hosted.example.test", "x.blocked.example.test", "www.example.test")[kind]
                    c.sendto(query(name, "A", qid=qid).to_wire(), (LOOPBACK, tw.port))
                    want[(ci, qid)] = kind
            got = {}
            for ci, c in enumerate(clients):
                c.settimeout(5)
                while len([k for k in got if k[0] == ci]) < 40:
                    r = dns.message.from_wire(c.recv(65535))
                    got[(ci, r.id)] = r
            self.assertEqual(set(got), set(want))
            for key, kind in want.items():
                r = got[key]
                if kind == 0:
                    self.assertEqual([x.to_text() for x in r.answer[0]], ["192.0.2.50"])
                elif kind == 1:
                    self.assertEqual(r.rcode(), dns.rcode.NXDOMAIN)
                else:
                    self.assertEqual([x.to_text() for x in r.answer[0]], ["192.0.2.1"])
        finally:
            for c in clients:
                c.close()

    def test_geosite_categories(self):
        path = self.write("geosite.dat", geosite(SMALL_GEOSITE))
        tw = self.start("--blacklist-domain", f"{path}:ads", "--blacklist-domain", f"{path}:ADS@ads",
                        "--hosts", f"{path}:other")
        # The same rules twice count once; the attribute adds one.
        self.assertIn("black domain files loaded, total length: 4", tw.output())
        for name in ("x.ads.example.test", "track.example.test", "banner7.example.test", "a.tagged.example.test"):
            self.assertEqual(udp(query(name, "A"), tw.port).rcode(), dns.rcode.NXDOMAIN, name)
        r = udp(query("www.example.test", "A"), tw.port)
        self.assertEqual([x.to_text() for x in r.answer[0]], ["192.0.2.1"])
        # Hosts rules from a geosite category carry no address: the query passes on.
        r = udp(query("other.example.test", "A"), tw.port)
        self.assertEqual(r.rcode(), dns.rcode.NXDOMAIN)  # the upstream's own answer
        self.assertTrue(r.authority)

    def test_real_geosite_counts(self):
        dat = os.path.join(SHARED_GEO, "geosite-v2fly-dlc.dat")
        if not os.path.exists(dat):
            self.skipTest("shared geo data not available")
        tw = self.start("--blacklist-domain", f"{dat}:category-ads-all@ads")
        self.assertIn("black domain files loaded, total length: 891", tw.output())
        tw.stop()
        # README figures: cn 6496 records (79 cn, 451 ads); geolocation-!cn 24993 (1118 cn, 311 ads, 61 !cn).
        tw = self.start("--blacklist-domain", f"{dat}:geolocation-!cn", "--blacklist-domain", f"{dat}:cn")
        self.assertIn(f"black domain files loaded, total length: {6496 - 79 - 451 + 24993 - 1118 - 311 - 61}",
                      tw.output())
        self.assertEqual(udp(query("www.baidu.com", "A"), tw.port).rcode(), dns.rcode.NXDOMAIN)
        self.assertEqual(udp(query("www.example.test", "A"), tw.port).rcode(), dns.rcode.NOERROR)

    def test_bad_input_fails_start_up(self):
        full = geosite(SMALL_GEOSITE)
        truncated = self.write("truncated.dat", full[:-3])
        bad_utf8 = self.write("utf8.dat", _field(1, _field(1, b"ADS") + _field(2, _field(2, b"a\xffb"))))
        good = self.write("geosite.dat", full)
        long_line = self.write("long.txt", "a" * 70000 + "\n")
        tab = self.write("tab.txt", "example.com\t192.0.2.1\n")
        system = self.write("system.txt", "127.0.0.1 localhost\n")
        bad_type = self.write("type.dat", geosite({"T": [(7, "seven.example", ())]}))
        cases = [
            (["--blacklist-domain", f"{truncated}:ads"], f"failed to init blacklist, failed to load entry ext:{truncated}:ads: geo data: "),
            (["--blacklist-domain", f"{bad_utf8}:ads"], "string field contains invalid UTF-8"),
            (["--blacklist-domain", f"{good}:nothere"], f"can not find category nothere in {good}"),
            (["--blacklist-domain", f"{bad_type}:t"], "invalid v2ray Domain_Type 7"),
            (["--blacklist-domain", long_line], f"failed to load entry ext:{long_line}: line too long"),
            (["--hosts", tab], f"failed to init hosts, failed to load entry ext:{tab}: line 1: no valid ip"),
            (["--hosts", system], f"failed to load entry ext:{system}: line 1: invalid ip addr localhost, "),
            (["--hosts", os.path.join(self.workdir, "missing.txt")], "No such file or directory"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                p = subprocess.run([harness.tarnwick_bin(), "-s", f"{LOOPBACK}:{harness.free_port()}",
                                    "--upstream", f"{LOOPBACK}:{self.knot.port}"] + args,
                                   cwd=self.workdir, capture_output=True, text=True, timeout=30)
                self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
                fatal = [line for line in p.stderr.splitlines() if "\tfatal\t" in line]
                self.assertEqual(len(fatal), 1, p.stderr)
                self.assertIn(text, fatal[0])
                self.assertNotIn("server started", p.stdout)


    def run_split(self, *args):
        """Start-up of the local/remote split with the given lists; None when the split is not built."""
        up = f"{LOOPBACK}:{self.knot.port}"
        p = subprocess.Popen([harness.tarnwick_bin(), "-s", f"{LOOPBACK}:{harness.free_port()}",
                              "--local-upstream", up, "--remote-upstream", up] + list(args),
                             cwd=self.workdir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            out, err = p.communicate(timeout=3)
        except subprocess.TimeoutExpired:
            p.terminate()
            out, err = p.communicate(timeout=10)
        if "unsupported diversion mode" in err:
            self.skipTest("the local/remote split is not built in this tree")
        return p.returncode, out, err

    def test_ip_lists(self):
        bad = self.write("local.txt", "10.0.0.0/8\n\n10.1.0.0/33\n")
        rc, _, err = self.run_split("--local-ip", bad)
        self.assertEqual(rc, 1, err)
        self.assertIn(f"failed to load ip file {bad}: invalid data at line #3: cidr mask 10.1.0.0/33 overflow", err)
        # A geoip file with one group, TEST: 127.0.0.0/8.
        small = self.write("geoip.dat", _field(1, _field(1, b"TEST") + _field(2, _field(1, bytes([127, 0, 0, 0])) +
                                                                         _varint(2 << 3) + _varint(8))))
        rc, _, err = self.run_split("--local-ip", f"{small}:xx")
        self.assertEqual(rc, 1, err)
        self.assertIn(f"failed to load ip file {small}:xx: can not find tag xx in {small}", err)
        dat = os.path.join(SHARED_GEO, "geoip-v2fly-only-cn-private.dat")
        if not os.path.exists(dat):
            self.skipTest("shared geo data not available")
        rc, out, err = self.run_split("--local-ip", f"{dat}:cn")
        self.assertIn("local ip files loaded, total length: 14841", out, err)
        self.assertIn("server started", out, err)


if __name__ == "__main__":
    unittest.main()
