"""Who may ask and how fast: clients outside the allowed networks get nothing, over UDP or TCP, while
the others are served by the same process; a client over its rate gets truncated answers over UDP,
which a real client (kdig) follows over TCP, and REFUSED over TCP past its TCP rate."""

import os
import re
import socket
import subprocess
import time
import unittest

import dns.exception
import dns.flags
import dns.message
import dns.query
import dns.rcode

import harness
from harness import LOOPBACK, frame, query, read_frame

OTHER = "127.0.0.2"  # another loopback address: a client from a network that may be left out
NAME = "www.example.test"
REFUSED_LINE = "clients outside the allowed networks turned away"
FATAL = re.compile(r"\tfatal\t[^\t]+\t(?P<msg>[^\t\n]+)")


def udp_from(source, q, port, timeout):
    """The answer to q sent from the source address, or None when none comes within timeout."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.settimeout(timeout)
        s.sendto(q.to_wire(), (LOOPBACK, port))
        try:
            wire, _ = s.recvfrom(65535)
        except socket.timeout:
            return None
        return dns.message.from_wire(wire)


def tcp_from(source, queries, port, timeout=5.0):
    """Sends the queries on one connection from the source address; returns the answers read before
    the server closed the connection (or all of them) and whether it closed it. A reset may come
    at any point, even before connect returns."""
    answers = []
    try:
        with socket.create_connection((LOOPBACK, port), timeout=timeout, source_address=(source, 0)) as s:
            s.sendall(b"".join(frame(q.to_wire()) for q in queries))
            while len(answers) < len(queries):
                a = read_frame(s)
                if a is None:
                    return answers, True
                answers.append(a)
    except (BrokenPipeError, ConnectionResetError):
        return answers, True
    return answers, False


def served(a):
    return a is not None and a.rcode() == dns.rcode.NOERROR and not a.flags & dns.flags.TC and len(a.answer) == 1


class Allow(harness.Env):
    def setUp(self):
        super().setUp()
        self.knot = self.start_knot()
        self.up = [f"{LOOPBACK}:{self.knot.port}"]

    def test_outside_clients_get_nothing_while_others_are_served(self):
        tw = self.start_tarnwick(self.up, extra_args=["--allow", f"{LOOPBACK}/32"])
        self.assertTrue(served(udp_from(LOOPBACK, query(NAME), tw.port, 5.0)))
        # A datagram from outside is dropped: no answer, not even an error.
        self.assertIsNone(udp_from(OTHER, query(NAME), tw.port, 1.0))
        # A connection from outside is closed before anything is read from it.
        answers, closed = tcp_from(OTHER, [query(NAME)], tw.port)
        self.assertEqual(answers, [])
        self.assertTrue(closed)
        # The refusals cost the others nothing.
        answers, closed = tcp_from(LOOPBACK, [query(NAME), query(NAME, "AAAA")], tw.port)
        self.assertEqual([served(a) for a in answers], [True, True])
        self.assertTrue(served(udp_from(LOOPBACK, query(NAME), tw.port, 5.0)))
        # One warning for the first refusal, naming the client; the next ones wait for the minute.
        self.assertTrue(tw.proc.wait_for_log(REFUSED_LINE))
        lines = [line for line in tw.output().splitlines() if REFUSED_LINE in line]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(OTHER, lines[0])

    def test_which_lists_serve_whom(self):
        everyone = os.path.join(self.workdir, "everyone.yaml")
        with open(everyone, "w") as f:
            f.write('allow: ["0.0.0.0/0", "::/0"]\n')
        cases = [
            ("default list", [], LOOPBACK, True),
            ("default list", [], OTHER, True),  # all of 127/8 is loopback
            ("opened by flags", ["--allow", "0.0.0.0/0", "--allow", "::/0"], OTHER, True),
            ("opened by the config file", ["--config", everyone], OTHER, True),
            ("one host", ["--allow", OTHER], OTHER, True),
            ("one host", ["--allow", OTHER], LOOPBACK, False),
            ("mapped IPv6 form of the network", ["--allow", "::ffff:127.0.0.0/104"], LOOPBACK, True),
            ("an IPv6 network only", ["--allow", "::1"], LOOPBACK, False),
        ]
        for what, args, client, ok in cases:
            with self.subTest(what=what, client=client):
                tw = self.start_tarnwick(self.up, extra_args=args)
                a = udp_from(client, query(NAME), tw.port, 5.0 if ok else 1.0)
                answers, _ = tcp_from(client, [query(NAME)], tw.port)
                if ok:
                    self.assertTrue(served(a))
                    self.assertEqual([served(x) for x in answers], [True])
                else:
                    self.assertIsNone(a)
                    self.assertEqual(answers, [])
                tw.stop()

    def test_ipv6_clients(self):
        cases = [
            ("default list", [], True),
            ("IPv4 loopback only", ["--allow", "127.0.0.0/8"], False),
            ("one IPv6 host", ["--allow", "::1"], True),
        ]
        for what, args, ok in cases:
            with self.subTest(what=what):
                port = harness.free_port()
                # The later server address wins: the forwarder listens on IPv6 loopback alone.
                tw = self.start_tarnwick(self.up, extra_args=["-s", f"[::1]:{port}"] + args, port=port)
                if ok:
                    self.assertTrue(served(dns.query.udp(query(NAME), "::1", port=port, timeout=5.0)))
                    self.assertTrue(served(dns.query.tcp(query(NAME), "::1", port=port, timeout=5.0)))
                else:
                    with self.assertRaises(dns.exception.Timeout):
                        dns.query.udp(query(NAME), "::1", port=port, timeout=1.0)
                    with self.assertRaises((EOFError, ConnectionResetError, BrokenPipeError)):
                        dns.query.tcp(query(NAME), "::1", port=port, timeout=5.0)
                tw.stop()

    def test_bad_lists_fail_startup(self):
        empty = os.path.join(self.workdir, "empty.yaml")
        with open(empty, "w") as f:
            f.write("allow: []\n")
        cases = [
            (["--allow", "10.0.0/8"], 'invalid configuration: allow (--allow) entry "10.0.0/8": not an IPv4 or IPv6 '
             "address"),
            (["--allow", "127.0.0.1", "--allow", "10.0.0.0/40"],
             'invalid configuration: allow (--allow) entry "10.0.0.0/40": the prefix length must be a number from 0 '
             "to 32"),
            (["--config", empty], "invalid configuration: allow (--allow) is empty: no client would be served"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                cmd = [harness.tarnwick_bin(), "-s", f"{LOOPBACK}:{harness.free_port()}", "--upstream", self.up[0]]
                p = harness.Process(cmd + args, self.workdir, "tarnwick-bad")
                rc = p.wait(timeout=20)
                p.stop()
                self.assertEqual(rc, 1, p.output())
                fatal = [m.group("msg") for m in FATAL.finditer(p.output())]
                self.assertEqual(len(fatal), 1, p.output())
                self.assertTrue(fatal[0].startswith(want), fatal[0])
                self.assertNotIn("server started", p.output())


class ClientRate(harness.Env):
    def setUp(self):
        super().setUp()
        self.knot = self.start_knot()
        self.up = [f"{LOOPBACK}:{self.knot.port}"]

    def check_counts(self, answers, rate, elapsed, over):
        """The first `rate` answers (a full bucket) are served; past them only what the bucket
        refilled meanwhile, and every other answer is the `over` kind, for its own question."""
        ok = [served(a) for a in answers]
        self.assertEqual(ok[:rate], [True] * rate)
        self.assertLessEqual(sum(ok), rate + int(elapsed * rate) + 1)
        for q, a in zip(self.sent, answers):
            if not served(a):
                over(q, a)

    def test_udp_burst_gets_truncated_answers_and_kdig_retries_over_tcp(self):
        rate, n = 20, 80
        tw = self.start_tarnwick(self.up, extra_args=["--client-qps", str(rate)])
        self.sent = [query(NAME, use_edns=i % 2 == 0) for i in range(n)]
        start = time.monotonic()
        answers = [harness.udp(q, tw.port, timeout=5.0) for q in self.sent]
        elapsed = time.monotonic() - start

        def truncated(q, a):
            self.assertTrue(a.flags & dns.flags.TC)
            self.assertTrue(a.flags & dns.flags.QR)
            self.assertEqual(a.id, q.id)
            self.assertEqual(a.rcode(), dns.rcode.NOERROR)
            self.assertEqual(a.question, q.question)
            self.assertEqual((a.answer, a.authority), ([], []))
            self.assertEqual(a.edns, q.edns)

        self.check_counts(answers, rate, elapsed, truncated)
        # A real client told to use TCP does so, and its TCP bucket is full.
        kdig = harness.require_program("kdig")
        out = subprocess.run([kdig, f"@{LOOPBACK}", "-p", str(tw.port), "+retry=0", "+time=5", NAME, "A"],
                             capture_output=True, text=True, timeout=30, check=False)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertRegex(out.stdout + out.stderr, r"(?i)truncat")
        self.assertIn("status: NOERROR", out.stdout)
        self.assertRegex(out.stdout, r"www\.example\.test\.\s+\d+\s+IN\s+A\s+192\.0\.2\.1")
        self.assertIn("(TCP)", out.stdout)
        self.assertTrue(tw.proc.wait_for_log("queries over a client's rate limited"))

    def test_tcp_past_its_rate_is_refused(self):
        rate, n = 5, 20
        tw = self.start_tarnwick(self.up, extra_args=["--client-qps", str(rate)])
        self.sent = [query(NAME, qid=i + 1) for i in range(n)]
        start = time.monotonic()
        answers, closed = tcp_from(LOOPBACK, self.sent, tw.port)
        elapsed = time.monotonic() - start
        self.assertFalse(closed)
        self.assertEqual(len(answers), n)
        # Answers come back in the order they are ready, so they are matched to queries by ID.
        by_id = {a.id: a for a in answers}
        answers = [by_id.get(q.id) for q in self.sent]

        def refused(q, a):
            self.assertEqual(a.rcode(), dns.rcode.REFUSED)
            self.assertEqual(a.question, q.question)
            self.assertEqual(a.answer, [])

        self.check_counts(answers, rate, elapsed, refused)
        # UDP keeps its own bucket.
        self.assertTrue(served(harness.udp(query(NAME), tw.port)))


if __name__ == "__main__":
    unittest.main()
