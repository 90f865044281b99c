#!/usr/bin/env bash
# Code footprint of a steady query: the distinct 64-byte lines of code one forwarder runs and its
# instructions per query (bench/footprint.py), counted by callgrind over QUERIES_SECONDS of a slow
# dnsperf load (RATE queries per second) after WARMUP seconds of the same load, whose counts are
# zeroed first. Like the instruction count this does not move with the machine's load; unlike it,
# it says how much code a query touches, which is what a query with cold caches pays for.
# FUNCTIONS=N also lists the N functions that touch the most lines; KEEP=DIR keeps the callgrind
# file.
#
#   bench/footprint.sh                                  # tarnwick forwarding
#   TARGET=dnsdist bench/footprint.sh                   # the same for dnsdist
#   TARNWICK_ARGS="--cache 100000" bench/footprint.sh   # cache hits (the query list repeats)
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
TARGET=${TARGET:-tarnwick}
RATE=${RATE:-300}
WARMUP=${WARMUP:-3}
QUERIES_SECONDS=${QUERIES_SECONDS:-5}
FUNCTIONS=${FUNCTIONS:-0}

. "$HERE/lib.sh"
bench_setup tarnwick-footprint knotd dnsperf valgrind callgrind_control kdig

start_knotd

port=$(free_port)
out=$WORK/callgrind.out
start_forwarder "$port" valgrind --tool=callgrind --dump-instr=yes --callgrind-out-file="$out"
READY_TIME=5 ready "$port" || { echo "$TARGET did not start" >&2; cat "$WORK/server.log" >&2; exit 1; }
load() { dnsperf -s 127.0.0.1 -p "$port" -d "$QUERIES" -c 4 -T 1 -Q "$RATE" -l "$1" -t 5 >"$WORK/dnsperf.txt" 2>&1 || true; }
load "$WARMUP"
callgrind_control -z "$SPID" >/dev/null 2>&1
load "$QUERIES_SECONDS"
callgrind_control -d "$SPID" >/dev/null 2>&1
answered=$(awk '/Queries completed:/ {print $3}' "$WORK/dnsperf.txt")
# The dump is written next to the out file with a part number.
dump=
for _ in $(seq 50); do
  dump=$(find "$WORK" -maxdepth 1 -name 'callgrind.out.*' | sort | tail -1)
  [ -n "$dump" ] && break
  sleep 0.1
done
[ -n "$dump" ] || { echo "callgrind wrote no dump" >&2; exit 1; }
stop "$SPID"
[ -z "${KEEP:-}" ] || cp "$dump" "$KEEP/"
echo "$TARGET: $answered queries answered"
python3 "$HERE/footprint.py" "$dump" --queries "${answered:-0}" --functions "$FUNCTIONS"
