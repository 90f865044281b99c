"""The forwarder out of file descriptors: TCP accept fails, everything else keeps working, and TCP
comes back once connections close."""

import os
import resource
import socket
import time
import unittest

import harness
from harness import LOOPBACK, frame, query, read_frame, udp

WARNING = "temporary accept error, retrying with backoff"


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Exhaustion(harness.Env):
    def setUp(self):
        super().setUp()
        self.knot = self.start_knot()
        # One serving thread: its one UDP socket and its one upstream connection are open before
        # the limit is lowered, so the test controls every descriptor the process still needs.
        with harness.one_cpu():
            self.tw = self.start_tarnwick([f"{LOOPBACK}:{self.knot.port}"])
        self.conns = []
        self.later(self._close_conns)

    def _close_conns(self):
        for c in self.conns:
            c.close()
        self.conns = []

    def connect_and_ask(self, timeout):
        """A new TCP connection that sends one query; True when the answer came within timeout."""
        c = socket.create_connection((LOOPBACK, self.tw.port), timeout=5)
        self.conns.append(c)
        return self.ask(c, timeout)

    def ask(self, c, timeout):
        q = query("www.example.test")
        c.settimeout(timeout)
        c.sendall(frame(q.to_wire()))
        try:
            r = read_frame(c)
        except (socket.timeout, OSError):
            return False
        return r is not None and bool(r.answer)

    def test_accept_failure_keeps_serving_and_recovers(self):
        with open(f"/proc/{self.tw.pid}/maps") as f:
            if any(lib in f.read() for lib in ("libasan", "libubsan", "libtsan")):
                # The sanitizers' runtime checks themselves need a free descriptor (a pipe, to test
                # whether memory is readable) and report false errors once none is left.
                self.skipTest("a sanitizer build cannot run out of descriptors cleanly")
        # The upstream connection exists before the limit falls.
        self.assertTrue(udp(query("www.example.test"), self.tw.port).answer)
        held = socket.create_connection((LOOPBACK, self.tw.port), timeout=5)
        self.later(held.close)
        self.assertTrue(self.ask(held, 5))

        # The soft limit is raised to the hard one at start-up; lower both now, a few above use.
        limit = open_fds(self.tw.pid) + 3
        resource.prlimit(self.tw.pid, resource.RLIMIT_NOFILE, (limit, limit))

        # Open connections until one is no longer accepted (its query waits in the backlog).
        stuck = False
        for _ in range(20):
            if not self.connect_and_ask(1.0):
                stuck = True
                break
        self.assertTrue(stuck, "every connection was accepted under the lowered limit")
        self.assertTrue(self.tw.proc.wait_for_log(WARNING), self.tw.output())

        # UDP and the connection already open are still answered, again and again.
        for _ in range(5):
            self.assertTrue(udp(query("www.example.test"), self.tw.port).answer)
        self.assertTrue(self.ask(held, 5))
        time.sleep(0.5)  # several retries of the accept loop
        self.assertTrue(self.tw.proc.proc.poll() is None, "the process ended")
        self.assertEqual(self.tw.output().count(WARNING), 1, "one warning per burst of failures")

        # Closing the accepted connections frees descriptors: the waiting connection gets its answer
        # (the backoff is at most about a second) and new clients are served.
        waiting = self.conns.pop()
        self._close_conns()
        waiting.settimeout(5)
        r = read_frame(waiting)
        waiting.close()
        self.assertTrue(r is not None and r.answer)
        self.assertTrue(self.connect_and_ask(5))
        self.assertTrue(self.ask(held, 5))


if __name__ == "__main__":
    unittest.main()
