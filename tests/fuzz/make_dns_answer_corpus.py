#!/usr/bin/python3
"""Writes the seed corpus of dns_answer_fuzz (tests/fuzz/corpus/dns_answer/) with dnspython.

Every seed is an answer to the query recorded in dns_answer_fuzz.cpp (id 0x2b1d, RD,
www.example.test. A IN, EDNS0 payload 1232): the real answer in several forms, and the wrong
answers an upstream or a spoofer may send. Run once by hand when the seeds should change; fuzzing
runs never write to the checked-in corpus.
"""

import hashlib
import os
import struct
import sys

import dns.flags
import dns.message
import dns.opcode
import dns.rcode
import dns.rrset

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "dns_answer")
NAME = "www.example.test."
OPT_RR = bytes.fromhex("00 0029 04d0 00000000 0000")


def recorded_query():
    q = dns.message.make_query(NAME, "A", use_edns=0, payload=1232)
    q.id = 0x2B1D
    return q


def answer_to(q, name=None, rdtype="A", rdclass="IN", rdata="192.0.2.1"):
    asked = dns.message.make_query(name or NAME, rdtype, rdclass, use_edns=0, payload=1232)
    asked.id = q.id
    r = dns.message.make_response(asked)
    r.flags |= dns.flags.RA
    r.answer.append(dns.rrset.from_text(name or NAME, 300, "IN", rdtype, rdata))
    return r


def patched(wire, **fields):
    b = bytearray(wire)
    if "id" in fields:
        b[0:2] = struct.pack("!H", fields["id"])
    if "opcode" in fields:
        b[2] = (b[2] & 0x87) | (fields["opcode"] << 3)
    if "qr" in fields:
        b[2] = (b[2] & 0x7F) | (0x80 if fields["qr"] else 0)
    return bytes(b)


def with_extra_opt(wire):
    b = bytearray(wire)
    b[10:12] = struct.pack("!H", struct.unpack("!H", b[10:12])[0] + 1)
    return bytes(b) + OPT_RR


def samples():
    q = recorded_query()
    real = answer_to(q)
    out = [real.to_wire(), real.to_wire(max_size=512), patched(real.to_wire(), id=0x2B1C)]
    cname = answer_to(q, rdtype="CNAME", rdata="alias.example.test.")
    cname.question = real.question
    cname.answer.append(dns.rrset.from_text("alias.example.test.", 300, "IN", "A", "192.0.2.2"))
    out.append(cname.to_wire())
    nx = dns.message.make_response(q)
    nx.set_rcode(dns.rcode.NXDOMAIN)
    nx.authority.append(dns.rrset.from_text("example.test.", 900, "IN", "SOA",
                                            "ns.example.test. host.example.test. 1 1800 900 604800 300"))
    out.append(nx.to_wire())
    upper = answer_to(q, name="WWW.Example.TEST.")
    out.append(upper.to_wire())
    out.append(answer_to(q, name="evil.example.", rdata="6.6.6.6").to_wire())
    out.append(answer_to(q, rdtype="AAAA", rdata="2001:db8::6").to_wire())
    out.append(answer_to(q, rdclass="CH", rdata="6.6.6.6").to_wire())
    none = answer_to(q, rdata="6.6.6.6")
    none.question = []
    out.append(none.to_wire())
    out.append(patched(real.to_wire(), qr=False))
    out.append(patched(real.to_wire(), opcode=dns.opcode.NOTIFY))
    out.append(with_extra_opt(real.to_wire()))
    tc = dns.message.make_response(q)
    tc.flags |= dns.flags.TC
    out.append(tc.to_wire())
    return out


def main():
    os.makedirs(OUT, exist_ok=True)
    seeds = set(samples())
    for wire in seeds:
        with open(os.path.join(OUT, hashlib.sha1(wire).hexdigest()[:16]), "wb") as f:
            f.write(wire)
    print("wrote %d seeds to %s" % (len(seeds), OUT), file=sys.stderr)


if __name__ == "__main__":
    main()
