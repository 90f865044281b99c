#!/usr/bin/env bash
# CPU profile of one forwarder under a dnsperf load: knotd and the forwarder on SERVER_CPUS,
# dnsperf on CLIENT_CPUS, RATE queries per second (or as many as it can with -q OUTSTANDING when
# RATE is "max") for SECONDS. Prints dnsperf's summary, the forwarder's CPU time per answered
# query, user and system apart (from /proc/PID/stat), knotd's, and how many of the cores each kept
# busy. SYSCALLS=1 also counts the forwarder's system calls per answered query by name (perf stat
# tracepoints). With PERF_OUT set it records a perf profile of the forwarder there (extra perf
# record arguments after the knobs, e.g. --call-graph dwarf). FLAME=DIR records call graphs and
# writes DIR/flame.svg, DIR/folded.txt, DIR/tree.txt (a text tree in us per query) and DIR/areas.txt
# (the same time by area: system call, allocator, codec, Asio, ...; see flame.py).
#
#   bench/profile.sh                                  # tarnwick at 10000 qps for 10 s
#   TARGET=dnsdist bench/profile.sh                   # the same for dnsdist
#   TARGET=relay bench/profile.sh                     # the kernel's share (bench/udp_relay.cpp)
#   RATE=max PERF_OUT=/tmp/p.data bench/profile.sh -g # saturating, with a profile
#   SYSCALLS=1 RATE=max bench/profile.sh              # saturating, with system calls per query
#   FLAME=/tmp/fw SECONDS_=5 bench/profile.sh         # flame graph of a forwarded query
#   TARNWICK_ARGS="--cache 100000" bench/profile.sh   # cache hits (the query list repeats)
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
TARGET=${TARGET:-tarnwick}
RATE=${RATE:-10000}
SECONDS_=${SECONDS_:-10}
OUTSTANDING=${OUTSTANDING:-500}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2,3}

. "$HERE/lib.sh"
bench_setup tarnwick-profile knotd dnsperf taskset kdig

start_knotd "$SERVER_CPUS"

PORT=$(free_port)
start_forwarder "$PORT" taskset -c "$SERVER_CPUS"
ready "$PORT" || { echo "$TARGET did not start" >&2; cat "$WORK/server.log" >&2; exit 1; }

ticks() { awk '{sub(/^.*\) /, ""); print $12, $13}' "/proc/${1:-$SPID}/stat"; }
# Context switches of all the forwarder's threads: voluntary (it slept) and involuntary.
switches() { cat /proc/"$SPID"/task/*/status | awk '/^voluntary_ctxt/ {v += $2} /^nonvoluntary_ctxt/ {n += $2} END {print v, n}'; }
if [ "$RATE" = max ]; then
  load=(-c 16 -T 2 -q "$OUTSTANDING" -Q 2000000)
else
  load=(-c 4 -T 1 -Q "$RATE")
fi
CALLS="recvfrom recvmsg recvmmsg sendto sendmsg sendmmsg epoll_wait epoll_ctl"
t0=$(date +%s.%N)
read -r u0 s0 < <(ticks)
read -r ku0 ks0 < <(ticks "$KPID")
read -r v0 n0 < <(switches)
if [ -n "${FLAME:-}" ]; then
  mkdir -p "$FLAME"
  PERF_OUT=$FLAME/perf.data
  [ $# -gt 0 ] || set -- --call-graph dwarf,16384
fi
if [ -n "${PERF_OUT:-}" ]; then
  perf record -o "$PERF_OUT" "$@" -p "$SPID" -- sleep $((SECONDS_ > 1 ? SECONDS_ - 1 : 1)) >/dev/null 2>&1 &
  PERF_PID=$!
fi
if [ "${SYSCALLS:-0}" = 1 ]; then
  events=
  for c in $CALLS; do events+="${events:+,}syscalls:sys_enter_$c"; done
  # Ends by itself with the load.
  perf stat -x, -e "$events" -p "$SPID" -o "$WORK/stat.csv" -- sleep "$SECONDS_" >/dev/null 2>&1 &
  STAT_PID=$!
fi
taskset -c "$CLIENT_CPUS" dnsperf -s 127.0.0.1 -p "$PORT" -d "$QUERIES" "${load[@]}" -l "$SECONDS_" -t 2 \
  >"$WORK/dnsperf.txt" 2>&1 || true
[ -n "${PERF_OUT:-}" ] && wait "$PERF_PID"
[ -n "${STAT_PID:-}" ] && wait "$STAT_PID"
read -r u1 s1 < <(ticks)
read -r ku1 ks1 < <(ticks "$KPID")
read -r v1 n1 < <(switches)
t1=$(date +%s.%N)
grep -E 'Queries (sent|completed|lost)|Queries per second|Average Latency' "$WORK/dnsperf.txt"
answered=$(awk '/Queries completed:/ {print $3}' "$WORK/dnsperf.txt")
awk -v a="${answered:-0}" -v u=$((u1 - u0)) -v s=$((s1 - s0)) -v hz="$(getconf CLK_TCK)" -v t="$TARGET" \
  -v v=$((v1 - v0)) -v n=$((n1 - n0)) 'BEGIN {
  if (a == 0) { print t ": no answers"; exit 1 }
  printf "%s cpu_us/q %.1f (user %.1f, system %.1f), context switches/q %.2f (voluntary %.2f)\n", t,
    (u + s) / hz * 1e6 / a, u / hz * 1e6 / a, s / hz * 1e6 / a, (v + n) / a, v / a }' | tee "$WORK/cpu.txt"
# knotd's share, and how much of the cores the two kept busy over the whole pass.
awk -v a="$answered" -v ku=$((ku1 - ku0)) -v ks=$((ks1 - ks0)) -v u=$((u1 - u0)) -v s=$((s1 - s0)) \
  -v hz="$(getconf CLK_TCK)" -v d="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" 'BEGIN {
  printf "knotd cpu_us/q %.1f; cores busy: forwarder %.2f, knotd %.2f\n", (ku + ks) / hz * 1e6 / a,
    (u + s) / hz / d, (ku + ks) / hz / d }'
if [ -n "${STAT_PID:-}" ]; then
  awk -F, -v a="$answered" '$3 ~ /syscalls:sys_enter_/ && $1 ~ /^[0-9]+$/ {
      n = $3; sub(/syscalls:sys_enter_/, "", n); if ($1 > 0) printf "%s %.2f, ", n, $1 / a; t += $1 / a }
    END { printf "system calls/q %.2f\n", t }' "$WORK/stat.csv"
fi
if [ -n "${FLAME:-}" ]; then
  # Inlined frames are resolved too, which makes perf script slow (about a minute for 5 s).
  perf script -i "$PERF_OUT" 2>/dev/null |
    python3 "$HERE/flame.py" --svg "$FLAME/flame.svg" --folded "$FLAME/folded.txt" --areas "$FLAME/areas.txt" --tree \
      --title "$TARGET ${TARNWICK_ARGS:-} at $RATE qps" --total-us "$(awk '{print $3}' "$WORK/cpu.txt")" \
      ${FLAME_ROOT:+--root "$FLAME_ROOT"} >"$FLAME/tree.txt"
  echo "flame graph: $FLAME/flame.svg, text tree: $FLAME/tree.txt, by area: $FLAME/areas.txt"
fi
