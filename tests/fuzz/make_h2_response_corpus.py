#!/usr/bin/python3
"""Writes the seed corpus of h2_response_fuzz (tests/fuzz/corpus/h2_response/) with the h2 package:
what a server sends to a client that opened streams 1, 3 and 5.

Run once by hand when the seeds should change.
"""

import hashlib
import os

import h2.config
import h2.connection

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "h2_response")
DNS = bytes.fromhex("0000818000010001000000000377777707657861")


def server_bytes(script):
    client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    client.initiate_connection()
    for sid in (1, 3, 5):
        client.send_headers(sid, [(":method", "GET"), (":scheme", "https"), (":authority", "doh.test"),
                                  (":path", "/dns-query")], end_stream=True)
    server = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    server.initiate_connection()
    server.receive_data(client.data_to_send())
    script(server)
    return server.data_to_send()


def ok(server):
    for sid in (1, 3, 5):
        server.send_headers(sid, [(":status", "200"), ("content-type", "application/dns-message")])
        server.send_data(sid, DNS, end_stream=True)


def statuses(server):
    server.send_headers(1, [(":status", "503")], end_stream=True)
    server.send_headers(3, [(":status", "100")])
    server.send_headers(3, [(":status", "200")])
    server.send_data(3, b"x" * 700, end_stream=True)
    server.reset_stream(5)


def goaway(server):
    server.send_headers(1, [(":status", "200")])
    server.send_data(1, DNS[:10])
    server.ping(b"12345678")
    server.close_connection(last_stream_id=1)


def main():
    os.makedirs(OUT, exist_ok=True)
    for script in (ok, statuses, goaway):
        data = server_bytes(script)
        name = hashlib.sha1(data).hexdigest()[:16]
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
