#!/usr/bin/python3
"""Second opinion on the DNS wire format, from dnspython.

  interop.py generate   prints, for each sample message, two lines "<hex>\t<description>": the
                        message packed by dnspython with name compression and without it, each
                        described as dnspython reads it.
  interop.py describe   reads one hex message per line and prints dnspython's description of it,
                        or "ERROR <text>" when dnspython refuses it.

A description lists the header, the questions and every record (owner in wire form, type, class,
TTL, RDATA in uncompressed wire form), so two parsers agree exactly when their descriptions match.
"""

import struct
import sys

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.rdataclass
import dns.rdatatype
import dns.rrset

SAMPLES = [
    # A plain query.
    """id 4660
opcode QUERY
rcode NOERROR
flags RD
;QUESTION
www.example.test. IN A
""",
    # A response with a CNAME chain, mixed letter case, authority and glue.
    """id 1
opcode QUERY
rcode NOERROR
flags QR RD RA
;QUESTION
WWW.Example.test. IN A
;ANSWER
WWW.Example.test. 300 IN CNAME cdn.Example.test.
cdn.Example.test. 60 IN A 192.0.2.1
cdn.Example.test. 60 IN A 192.0.2.2
cdn.example.test. 60 IN AAAA 2001:db8::3
;AUTHORITY
Example.test. 3600 IN NS ns1.example.test.
Example.test. 3600 IN NS ns2.Example.test.
;ADDITIONAL
ns1.example.test. 3600 IN A 198.51.100.1
ns2.Example.test. 3600 IN AAAA 2001:db8::53
""",
    # NXDOMAIN with an SOA.
    """id 65535
opcode QUERY
rcode NXDOMAIN
flags QR AA RD RA AD CD
;QUESTION
nope.example.test. IN AAAA
;AUTHORITY
example.test. 900 IN SOA ns1.example.test. hostmaster.example.test. 2021110400 1800 900 604800 86400
""",
    # Mail and service records.
    """id 7
opcode QUERY
rcode NOERROR
flags QR RD RA
;QUESTION
example.test. IN ANY
;ANSWER
example.test. 300 IN MX 10 mail.example.test.
example.test. 300 IN MX 20 mail2.other.test.
example.test. 300 IN TXT "v=spf1 -all" "second string" "with \\"quotes\\""
example.test. 300 IN CAA 0 issue "ca.example.net"
example.test. 300 IN CAA 128 iodef "mailto:sec@example.test"
_sip._udp.example.test. 300 IN SRV 10 60 5060 sip.example.test.
example.test. 300 IN NAPTR 100 10 "S" "SIP+D2U" "" _sip._udp.example.test.
example.test. 300 IN NAPTR 200 10 "U" "E2U+sip" "!^.*$!sip:info@example.test!" .
""",
    # Service binding records.
    """id 8
opcode QUERY
rcode NOERROR
flags QR RD RA
;QUESTION
example.test. IN HTTPS
;ANSWER
example.test. 300 IN HTTPS 1 . alpn="h2,h3" port=8443 ipv4hint=192.0.2.1,192.0.2.2 ipv6hint=2001:db8::1
example.test. 300 IN HTTPS 0 svc.example.test.
_dns.example.test. 300 IN SVCB 1 dns.example.test. alpn=dot port=853
""",
    # Names that need escapes in presentation form.
    """id 9
opcode QUERY
rcode NOERROR
flags QR
;QUESTION
we\\"ird\\032na\\.me.\\@test. IN PTR
;ANSWER
we\\"ird\\032na\\.me.\\@test. 60 IN PTR host\\255.example.test.
""",
]


def make_samples():
    msgs = [dns.message.from_text(t) for t in SAMPLES]
    # EDNS0: a query with options and DO, a response with an extended rcode.
    q = dns.message.make_query("opt.example.test.", "AAAA", use_edns=0, payload=1232, want_dnssec=True,
                               options=[
                                   dns.edns.ECSOption("192.0.2.0", 24),
                                   dns.edns.GenericOption(10, bytes(range(8))),
                                   dns.edns.GenericOption(65001, b""),
                               ])
    q.id = 10
    msgs.append(q)
    r = dns.message.make_response(q)
    r.set_rcode(dns.rcode.BADVERS)
    r.answer.append(dns.rrset.from_text("opt.example.test.", 30, "IN", "AAAA", "2001:db8::1", "2001:db8::2"))
    msgs.append(r)
    return msgs


def plain_wire(m):
    """The message without any name compression."""
    out = bytearray(struct.pack("!HHHHHH", m.id, int(m.flags), len(m.question), sum(len(r) for r in m.answer),
                                sum(len(r) for r in m.authority),
                                sum(len(r) for r in m.additional) + (1 if m.opt is not None else 0)))
    for q in m.question:
        out += q.name.to_wire() + struct.pack("!HH", q.rdtype, q.rdclass)
    sections = [m.answer, m.authority, m.additional]
    if m.opt is not None:
        sections.append([m.opt])
    for section in sections:
        for rrset in section:
            for rd in rrset:
                data = rd.to_wire()
                out += rrset.name.to_wire() + struct.pack("!HHIH", rrset.rdtype, rrset.rdclass, rrset.ttl, len(data))
                out += data
    return bytes(out)


def describe(m):
    parts = ["H %d %d" % (m.id, int(m.flags))]
    for q in m.question:
        parts.append("Q %s %s %d %d" % (q.name.to_wire().hex(), q.name.to_text(), q.rdtype, q.rdclass))
    sections = [("AN", m.answer), ("NS", m.authority), ("AR", m.additional)]
    if m.opt is not None:
        sections.append(("AR", [m.opt]))
    for label, section in sections:
        for rrset in section:
            for rd in rrset:
                parts.append("%s %s %d %d %d %s" % (label, rrset.name.to_wire().hex(), rrset.rdtype, rrset.rdclass,
                                                    rrset.ttl, rd.to_wire().hex()))
    return ";".join(parts)


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in ("generate", "describe"):
        sys.exit("usage: interop.py generate|describe")
    if sys.argv[1] == "generate":
        for m in make_samples():
            # Each wire is described as dnspython reads it back, one record at a time: its own
            # compression ignores letter case, so the two forms may differ in case.
            for wire in (m.to_wire(), plain_wire(m)):
                print("%s\t%s" % (wire.hex(), describe(dns.message.from_wire(wire, one_rr_per_rrset=True))))
        return
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            print(describe(dns.message.from_wire(bytes.fromhex(line), one_rr_per_rrset=True)))
        except Exception as e:  # noqa: BLE001 -- any refusal is reported back as text
            print("ERROR %s: %s" % (type(e).__name__, e))


if __name__ == "__main__":
    main()
