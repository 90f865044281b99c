#!/usr/bin/python3
"""Writes the seed corpus of dns_msg_fuzz (tests/fuzz/corpus/dns_msg/) with dnspython.

Run once by hand when the seeds should change; fuzzing runs never write to the checked-in corpus.
"""

import hashlib
import os
import sys

import dns.edns
import dns.message
import dns.name
import dns.rcode
import dns.rrset
import dns.tsigkeyring
import dns.update

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "dns_msg")

RECORDS = {
    "A": ["192.0.2.1", "192.0.2.2"],
    "AAAA": ["2001:db8::1"],
    "NS": ["ns1.example.test.", "NS2.Example.Test."],
    "CNAME": ["target.example.test."],
    "SOA": ["ns1.example.test. hostmaster.example.test. 2021110400 1800 900 604800 86400"],
    "PTR": ["host.example.test."],
    "MX": ["10 mail.example.test.", "20 mail.other.test."],
    "TXT": ['"v=spf1 -all"', '"a" "b" "c"'],
    "SRV": ["10 60 5060 sip.example.test."],
    "NAPTR": ['100 10 "S" "SIP+D2U" "" _sip._udp.example.test.'],
    "CAA": ['0 issue "ca.example.net"'],
    "HTTPS": ['1 . alpn="h2,h3" port=8443 ipv4hint=192.0.2.1', "0 svc.example.test."],
    "SVCB": ["1 dns.example.test. alpn=dot port=853"],
    "DNAME": ["other.test."],
    "RP": ["admin.example.test. info.example.test."],
    "AFSDB": ["1 afs.example.test."],
    # dnspython has no MINFO class; give its RDATA in the generic form.
    "MINFO": ["\\# 36 03726571076578616d706c6504746573740003657272076578616d706c65047465737400"],
    "KX": ["10 kx.example.test."],
    "RT": ["10 rt.example.test."],
    "PX": ["10 map822.example.test. mapx400.example.test."],
    "DS": ["12345 8 2 " + "ab" * 32],
    "HINFO": ['"x86" "Linux"'],
}


def samples():
    out = []
    for i, (rdtype, values) in enumerate(sorted(RECORDS.items())):
        name = "www.Example.test." if i % 2 else "example.test."
        q = dns.message.make_query(name, rdtype, use_edns=(0 if i % 3 else None), payload=1232)
        q.id = i + 1
        out.append(q)
        r = dns.message.make_response(q)
        r.flags |= dns.flags.RA
        r.answer.append(dns.rrset.from_text(name, 300, "IN", rdtype, *values))
        if i % 4 == 0:
            r.authority.append(dns.rrset.from_text("example.test.", 3600, "IN", "NS", "ns1.example.test."))
            r.additional.append(dns.rrset.from_text("ns1.example.test.", 3600, "IN", "A", "198.51.100.1"))
        out.append(r)
    # Negative answers, truncation, extended rcodes, options, updates, TSIG.
    q = dns.message.make_query("nope.example.test.", "A", use_edns=0, want_dnssec=True,
                               options=[dns.edns.ECSOption("192.0.2.0", 24), dns.edns.GenericOption(10, bytes(8))])
    out.append(q)
    r = dns.message.make_response(q)
    r.set_rcode(dns.rcode.NXDOMAIN)
    r.authority.append(dns.rrset.from_text("example.test.", 900, "IN", "SOA", RECORDS["SOA"][0]))
    out.append(r)
    r = dns.message.make_response(q)
    r.set_rcode(dns.rcode.BADVERS)
    out.append(r)
    r = dns.message.make_response(dns.message.make_query("big.example.test.", "A"))
    r.flags |= dns.flags.TC
    out.append(r)
    r = dns.message.make_response(dns.message.make_query("many.example.test.", "A"))
    r.answer.append(dns.rrset.from_text("many.example.test.", 60, "IN", "A", *["192.0.2.%d" % n for n in range(40)]))
    out.append(r)
    u = dns.update.UpdateMessage("example.test.")
    u.add("new.example.test.", 300, "A", "192.0.2.9")
    u.delete("old.example.test.")
    u.delete("gone.example.test.", "MX")
    out.append(u)
    keyring = dns.tsigkeyring.from_text({"key.test.": "c2VjcmV0c2VjcmV0c2VjcmV0"})
    t = dns.message.make_query("signed.example.test.", "SOA")
    t.use_tsig(keyring, keyname="key.test.")
    out.append(t)
    out.append(dns.message.make_query(".", "NS"))
    out.append(dns.message.make_query("example.test.", "AXFR"))
    return out


def main():
    os.makedirs(OUT, exist_ok=True)
    count = 0
    for m in samples():
        for wire in {m.to_wire()}:
            path = os.path.join(OUT, hashlib.sha1(wire).hexdigest()[:16])
            with open(path, "wb") as f:
                f.write(wire)
            count += 1
    print("wrote %d seeds to %s" % (count, OUT), file=sys.stderr)


if __name__ == "__main__":
    main()
