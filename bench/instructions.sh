#!/usr/bin/env bash
# User-space instructions per answered query, counted by callgrind: a figure that does not move
# with the machine's load, unlike CPU time. The forwarder runs under valgrind twice, forwarding
# SHORT and then LONG seconds of a slow dnsperf load (RATE queries per second) to a local knotd;
# the difference of the two totals over the difference of the answered queries leaves out start-up
# and shut-down. KEEP=DIR keeps both callgrind files there (for callgrind_annotate).
#
#   bench/instructions.sh                                # tarnwick forwarding
#   TARGET=dnsdist bench/instructions.sh                 # the same for dnsdist
#   TARNWICK_ARGS="--cache 100000" bench/instructions.sh # cache hits (the query list repeats)
#   PROTO=tcp bench/instructions.sh                      # clients over TCP (4 connections)
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
TARGET=${TARGET:-tarnwick}
RATE=${RATE:-300}
SHORT=${SHORT:-4}
LONG=${LONG:-12}
PROTO=${PROTO:-udp}

. "$HERE/lib.sh"
bench_setup tarnwick-instructions knotd dnsperf valgrind callgrind_annotate kdig

start_knotd

# Prints "instructions answered" for one run of SECONDS under callgrind.
count() {
  local secs=$1 out="$WORK/callgrind.$1" port
  port=$(free_port)
  start_forwarder "$port" valgrind --tool=callgrind --callgrind-out-file="$out"
  READY_TIME=5 ready "$port" || { echo "$TARGET did not start" >&2; cat "$WORK/server.log" >&2; exit 1; }
  dnsperf -m "$PROTO" -s 127.0.0.1 -p "$port" -d "$QUERIES" -c 4 -T 1 -Q "$RATE" -l "$secs" -t 5 >"$WORK/dnsperf.txt" 2>&1 || true
  kill -INT "$SPID"
  stop "$SPID"
  [ -z "${KEEP:-}" ] || cp "$out" "$KEEP/"
  echo "$(callgrind_annotate --auto=no "$out" | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')" \
    "$(awk '/Queries completed:/ {print $3}' "$WORK/dnsperf.txt")"
}

read -r i0 a0 < <(count "$SHORT")
read -r i1 a1 < <(count "$LONG")
awk -v t="$TARGET" -v i0="$i0" -v a0="$a0" -v i1="$i1" -v a1="$a1" 'BEGIN {
  if (a1 <= a0) { print t ": too few answers (" a0 ", " a1 ")"; exit 1 }
  printf "%s instructions/q %.0f (%d answered in the long run, %d in the short)\n", t, (i1 - i0) / (a1 - a0), a1, a0 }'
