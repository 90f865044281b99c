#!/usr/bin/env bash
# How evenly the serving threads share a load from a few long-lived client sockets: knotd and
# tarnwick on SERVER_CPUS (one serving thread per CPU), dnsperf on CLIENT_CPUS with CLIENTS sockets
# at RATE queries per second for SECONDS. Prints the CPU ticks each of tarnwick's threads used over
# the pass (from /proc/PID/task/*/stat, idle threads included) and the latency percentiles (us) of
# every answered query. ROUNDS repeats the pass, each time with a fresh server. KNOT_CPUS puts knotd
# on other CPUs than the server (default: the same).
#
#   bench/spread.sh                                   # 4 clients at 43000 qps for 5 s
#   TARNWICK_BIN=/tmp/old ROUNDS=6 bench/spread.sh    # another build, six passes
#   KNOT_CPUS=6,7 bench/spread.sh                     # knotd away from the server's cores
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
RATE=${RATE:-43000}
SECONDS_=${SECONDS_:-5}
CLIENTS=${CLIENTS:-4}
ROUNDS=${ROUNDS:-1}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2,3}
KNOT_CPUS=${KNOT_CPUS:-$SERVER_CPUS}
# shellcheck disable=SC2034  # read by start_forwarder in lib.sh
TARGET=tarnwick

. "$HERE/lib.sh"
bench_setup tarnwick-spread knotd dnsperf taskset kdig

start_knotd "$KNOT_CPUS"

threadTicks() { for t in /proc/"$1"/task/*; do awk '{sub(/^.*\) /, ""); printf "%d ", $12 + $13}' "$t/stat"; done; }

printf "round\tthread ticks (before -> after)\tp50\tp90\tp99\tp99.9\n"
for round in $(seq "$ROUNDS"); do
  port=$(free_port)
  start_forwarder "$port" taskset -c "$SERVER_CPUS"
  ready "$port" || { echo "tarnwick did not start" >&2; cat "$WORK/server.log" >&2; exit 1; }
  before=$(threadTicks "$SPID")
  taskset -c "$CLIENT_CPUS" dnsperf -s 127.0.0.1 -p "$port" -d "$QUERIES" -c "$CLIENTS" -T 1 -Q "$RATE" \
    -l "$SECONDS_" -t 2 -v 2>/dev/null | awk '$1 == ">" {print $NF * 1e6}' | sort -n >"$WORK/lat" || true
  after=$(threadTicks "$SPID")
  printf "%s\t%s-> %s\t%s\n" "$round" "$before" "$after" "$(percentiles "$WORK/lat" 50 90 99 99.9)"
  stop "$SPID"
done
