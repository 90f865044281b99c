#!/usr/bin/env python3
"""Turns `perf script` output (call graphs) into a flame graph.

Reads perf script text on stdin and writes, as asked:
  --folded FILE  one line per distinct stack, "root;...;leaf count" (the usual folded form)
  --svg FILE     a flame graph, root at the bottom; hover a frame for its name and share
  --tree         a top-down text tree on stdout, frames under --min per cent left out
  --areas FILE   a table of the time by area (system call, allocator, codec, Asio, ...); "-" for
                 stdout. Kernel time with interrupts off shows up at the next point that takes
                 them, often the return from a system call: count the libc wrappers as kernel time
  --root REGEX   in the text tree, each stack starts at its first frame matching REGEX (the
                 rest: "(other)")

With --total-us X (the CPU time per query measured over the same pass), shares are also given in
microseconds per query: the whole graph stands for X. Asio's coroutine trampolines (resume, pump) sit between every two
coroutine levels and say nothing; they are left out so that a coroutine's caller is the one that
resumed it.
"""
import argparse
import collections
import html
import os
import re
import sys
import zlib

TRAMPOLINES = re.compile(
    r"^(std::__n4861::coroutine_handle<.*>::resume|"
    r"boost::asio::detail::awaitable_frame_base<.*>::resume|"
    r"boost::asio::detail::awaitable_thread<.*>::(pump|launch))$")


def simplify(sym):
    """A readable frame name: no offset, no parameter list, template arguments folded to <>."""
    sym = re.sub(r"\+0x[0-9a-f]+$", "", sym).replace("(anonymous namespace)", "{anon}")
    out, depth = [], 0
    for ch in sym:  # template arguments and parameter lists may nest
        if ch in "<(":
            if depth == 0:
                out.append("<>" if ch == "<" else "")
            depth += 1
        elif ch in ">)" and depth:
            depth -= 1
        elif depth == 0:
            out.append(ch)
    return "".join(out).strip() or sym


def read_stacks(lines):
    """Yields (comm, [frames root first], kinds) for every sample."""
    comm, frames = None, []
    for line in lines:
        line = line.rstrip("\n")
        if not line:
            if comm is not None:
                yield comm, frames[::-1]
            comm, frames = None, []
            continue
        if not line[0].isspace():
            comm = line.split()[0]
            continue
        parts = line.strip().split(None, 1)
        if len(parts) < 2:
            continue
        m = re.match(r"(.*?) \(([^)]*)\)$", parts[1])
        sym, dso = (m.group(1), m.group(2)) if m else (parts[1], "")
        if sym == "[unknown]":
            sym = "[unknown " + dso.rsplit("/", 1)[-1] + "]"
        frames.append((sym, dso))
    if comm is not None:
        yield comm, frames[::-1]


def kind(raw_sym, dso, comm):
    """kernel, own (the profiled program's file: its name starts with the command name, which the
    kernel cuts to 15 characters) or lib."""
    if "kernel" in dso:
        return "kernel"
    if raw_sym.startswith("tarnwick::") or os.path.basename(dso).startswith(comm[:15]):
        return "own"
    return "lib"


def fold(samples):
    counts = collections.Counter()
    kinds = {}
    for comm, frames in samples:
        names = [comm]
        for sym, dso in frames:
            name = simplify(sym)
            if TRAMPOLINES.match(name) or names[-1] == name:
                continue
            names.append(name)
            kinds.setdefault(name, kind(sym, dso, comm))
        counts[";".join(names)] += 1
    return counts, kinds


def reroot(counts, root_re):
    """Each stack from its first frame that matches root_re; stacks without one become "(other)"."""
    out = collections.Counter()
    for stack, n in counts.items():
        names = stack.split(";")
        at = next((i for i, name in enumerate(names) if root_re.search(name)), None)
        out[";".join(names[at:]) if at is not None else "(other)"] += n
    return out


def build_tree(counts):
    root = {"n": 0, "c": {}}
    for stack, n in counts.items():
        node = root
        node["n"] += n
        for name in stack.split(";"):
            node = node["c"].setdefault(name, {"n": 0, "c": {}})
            node["n"] += n
    return root


def print_tree(root, min_pct, per_us, max_depth):
    """Frames that hand nearly all their time to one callee share a line: "a > ... > b"."""
    total = root["n"]

    def shown(node):
        return [(k, v) for k, v in sorted(node["c"].items(), key=lambda kv: -kv[1]["n"])
                if 100.0 * v["n"] / total >= min_pct]

    def walk(name, node, depth):
        if 100.0 * node["n"] / total < min_pct or depth > max_depth:
            return
        chain = [name]
        while True:
            kids = shown(node)
            if len(kids) != 1 or kids[0][1]["n"] < 0.98 * node["n"]:
                break
            name, node = kids[0]
            chain.append(name)
        label = chain[0] if len(chain) == 1 else (
            " > ".join(chain) if len(chain) <= 3 else f"{chain[0]} > ({len(chain) - 2} frames) > {chain[-1]}")
        pct = 100.0 * node["n"] / total
        us = f"{node['n'] * per_us:7.2f} us/q  " if per_us else ""
        print(f"{us}{pct:5.1f} %  {'  ' * depth}{label}")
        for child, sub in shown(node):
            walk(child, sub, depth + 1)

    for child, sub in shown(root):
        walk(child, sub, 0)


USER_AREAS = [
    (re.compile(r"^(__libc_|__GI_+)?(epoll_wait|epoll_ctl|recv|send|sendto|recvfrom|recvmsg|sendmsg|"
                r"recvmmsg|sendmmsg|recvmmsg_syscall|__recvmmsg|__sendmmsg|syscall)$"), "libc system call wrappers"),
    (re.compile(r"malloc|free|operator new|operator delete|^mi_|_mi_|aligned_alloc"), "allocator"),
    (re.compile(r"pthread_mutex|lll_lock|lll_mutex|SpinMutex"), "locks"),
    (re.compile(r"^tarnwick::dns::"), "tarnwick: DNS codec and wire I/O"),
    (re.compile(r"^tarnwick::core::"), "tarnwick: query core (context, chain, deadlines)"),
    (re.compile(r"^tarnwick::(\w+)::"), None),  # named by its module
    (re.compile(r"^boost::asio::"), "Asio"),
]


def area(stack, kinds):
    """The area a sample belongs to: its system call in the kernel, else its innermost known code."""
    names = stack.split(";")
    for i, name in enumerate(names):
        if name.startswith("__x64_sys_"):
            return "kernel: " + name[len("__x64_sys_"):]
        if name in ("do_syscall_64", "entry_SYSCALL_64_after_hwframe") and i + 1 == len(names):
            return "kernel: system call entry"
    if kinds.get(names[-1]) == "kernel":
        return "kernel: interrupts, scheduling, system call exit"
    for name in reversed(names):
        for pat, label in USER_AREAS:
            m = pat.search(name)
            if m:
                return label or "tarnwick: " + m.group(1)
    return "other user space (libstdc++, libc)"


def print_areas(counts, kinds, per_us, out):
    by = collections.Counter()
    for stack, n in counts.items():
        by[area(stack, kinds)] += n
    total = sum(by.values())
    for label, n in by.most_common():
        us = f"{n * per_us:7.2f} us/q  " if per_us else ""
        print(f"{us}{100.0 * n / total:5.1f} %  {label}", file=out)


COLOURS = {"kernel": (230, 140, 50), "own": (70, 130, 210), "lib": (90, 180, 90)}


def write_svg(root, kinds, path, title, per_us):
    width, row = 1600, 17
    total = root["n"] or 1
    rects = []

    def depth_of(node):
        return 1 + max((depth_of(c) for c in node["c"].values()), default=0)

    height = (depth_of(root) + 2) * row

    def place(name, node, x, depth):
        w = width * node["n"] / total
        if w < 0.3:
            return
        base = COLOURS.get(kinds.get(name, "lib"), COLOURS["lib"])
        jitter = zlib.crc32(name.encode()) % 40 - 20
        colour = "rgb({},{},{})".format(*(max(0, min(255, c + jitter)) for c in base))
        y = height - (depth + 2) * row
        share = f"{100.0 * node['n'] / total:.1f} %"
        if per_us:
            share += f", {node['n'] * per_us:.2f} us/q"
        label = html.escape(name if len(name) * 7 < w else name[: max(0, int(w / 7) - 2)] + ".." if w > 30 else "")
        rects.append(
            f'<g><title>{html.escape(name)} ({share})</title>'
            f'<rect x="{x:.1f}" y="{y}" width="{w:.1f}" height="{row - 1}" fill="{colour}"/>'
            f'<text x="{x + 3:.1f}" y="{y + row - 5}">{label}</text></g>')
        cx = x
        for child, sub in sorted(node["c"].items()):
            place(child, sub, cx, depth + 1)
            cx += width * sub["n"] / total

    x = 0.0
    for child, sub in sorted(root["c"].items()):
        place(child, sub, x, 0)
        x += width * sub["n"] / total
    with open(path, "w") as f:
        f.write(f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
                f'font-family="monospace" font-size="11">\n')
        f.write(f'<text x="4" y="14" font-size="13">{html.escape(title)} (blue: tarnwick, '
                f'green: libraries, orange: kernel)</text>\n')
        f.write("\n".join(rects))
        f.write("\n</svg>\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--folded")
    ap.add_argument("--svg")
    ap.add_argument("--title", default="CPU flame graph")
    ap.add_argument("--tree", action="store_true")
    ap.add_argument("--areas")
    ap.add_argument("--root", help="regular expression of the frames that start the stacks")
    ap.add_argument("--min", type=float, default=1.5, help="smallest share in the text tree, per cent")
    ap.add_argument("--depth", type=int, default=40, help="deepest level in the text tree")
    ap.add_argument("--total-us", type=float, default=0.0, help="CPU time per query of the whole graph")
    a = ap.parse_args()

    counts, kinds = fold(read_stacks(sys.stdin))
    if not counts:
        sys.exit("flame.py: no samples with call graphs in the input")
    per_us = a.total_us / sum(counts.values()) if a.total_us else 0.0
    if a.folded:
        with open(a.folded, "w") as f:
            for stack, n in sorted(counts.items()):
                f.write(f"{stack} {n}\n")
    if a.svg:
        write_svg(build_tree(counts), kinds, a.svg, a.title, per_us)
    if a.areas:
        if a.areas == "-":
            print_areas(counts, kinds, per_us, sys.stdout)
        else:
            with open(a.areas, "w") as f:
                print_areas(counts, kinds, per_us, f)
    if a.tree:
        tree_counts = reroot(counts, re.compile(a.root)) if a.root else counts
        print_tree(build_tree(tree_counts), a.min, per_us, a.depth)


if __name__ == "__main__":
    main()
