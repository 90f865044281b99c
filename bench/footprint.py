#!/usr/bin/env python3
"""Code footprint from a callgrind file written with --dump-instr=yes.

Counts the distinct 64-byte lines of code that ran, and the instructions, per object (the binary
and each library) and, with --functions N, for the N functions that touch the most lines. The
lines are the union over the whole file: code that runs for only some of the queries (a timer
that is armed now and then) counts in full, so this is the most one query touches. With
--queries Q the instructions are also given per query. A query that finds the first-level caches
cold (a forwarder at a moderate rate, with the kernel's network path and the upstream running
between its queries) pays roughly per line it touches, so this figure explains its CPU time better
than the instruction count does.

    python3 bench/footprint.py callgrind.out --queries 1500 --functions 20
"""
import argparse
import collections
import re
import sys

LINE = 64


def named(line, table):
    """The name of an "ob=", "fn=", "cob=" or "cfn=" line: "(id) name" defines id, "(id)" uses it."""
    m = re.match(r"c?(?:ob|fn)=\((\d+)\)(?: (.*))?", line)
    if not m:
        return "?"
    if m.group(2):
        table[m.group(1)] = m.group(2)
    return table.get(m.group(1), "?")


def parse(path):
    names = {}  # compressed name ids, shared by ob= and fn= lines of one kind each
    fnames = {}
    ob = fn = "?"
    pos = 0
    skip_call_line = False
    lines = collections.defaultdict(set)
    fn_lines = collections.defaultdict(set)
    instrs = collections.defaultdict(int)
    with open(path) as f:
        for raw in f:
            l = raw.rstrip("\n")
            if not l:
                continue
            if l.startswith(("ob=", "cob=")):
                name = named(l, names)
                if l.startswith("ob="):
                    ob = name
                continue
            if l.startswith(("fn=", "cfn=")):
                name = named(l, fnames)
                if l.startswith("fn="):
                    fn = name
                continue
            if l.startswith("calls="):
                # The next cost line is the call's inclusive cost, at the call's own address.
                skip_call_line = True
                continue
            c = l[0]
            if not (c.isdigit() or c in "+-*"):
                continue
            tok = l.split()
            p = tok[0]
            if p.startswith("0x"):
                pos = int(p, 16)
            elif p[0] == "+":
                pos += int(p[1:])
            elif p[0] == "-":
                pos -= int(p[1:])
            elif p != "*":
                pos = int(p)
            if skip_call_line:
                skip_call_line = False
                continue
            if len(tok) < 3:
                continue
            cost = int(tok[-1])
            if cost <= 0:
                continue
            lines[ob].add(pos // LINE)
            fn_lines[(ob, fn)].add(pos // LINE)
            instrs[ob] += cost
    return lines, fn_lines, instrs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("file")
    ap.add_argument("--queries", type=float, default=0)
    ap.add_argument("--functions", type=int, default=0)
    a = ap.parse_args()
    lines, fn_lines, instrs = parse(a.file)
    q = a.queries
    per_q = (lambda n: f"{n / q:9.0f}/q") if q else (lambda n: f"{n:12d}")
    total_lines = total_instr = 0
    for ob, s in sorted(lines.items(), key=lambda kv: -len(kv[1])):
        total_lines += len(s)
        total_instr += instrs[ob]
        print(f"{len(s):6d} lines {per_q(instrs[ob])} instructions  {ob}")
    print(f"{total_lines:6d} lines {per_q(total_instr)} instructions  in all")
    if a.functions:
        print()
        for (ob, fn), s in sorted(fn_lines.items(), key=lambda kv: -len(kv[1]))[: a.functions]:
            print(f"{len(s):6d} lines  {ob.rsplit('/', 1)[-1]}: {fn[:150]}")


if __name__ == "__main__":
    sys.exit(main())
