#!/usr/bin/env bash
# System calls, context switches and CPU time per answered query, for the forwarder and for the
# knotd behind it: where a forwarded UDP query's kernel time goes. The forwarder (tarnwick or
# dnsdist, no cache) and knotd are pinned to SERVER_CPUS, dnsperf to CLIENT_CPUS. One dnsperf pass
# of DURATION seconds at RATE queries per second (RATE=max: saturating), with the clients and
# outstanding queries of bench/load.sh's passes;
# `perf stat` counts the forwarder's system calls by tracepoint, and CPU ticks come from
# /proc/PID/task/*/stat. Loopback only; every process is stopped by its PID and waited on.
#
#   bench/syscalls.sh                        # tarnwick at 10,000 qps
#   TARGET=dnsdist bench/syscalls.sh
#   RATE=max bench/syscalls.sh               # saturating
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
TARGET=${TARGET:-tarnwick}
RATE=${RATE:-10000}
DURATION=${DURATION:-6}
OUTSTANDING=${OUTSTANDING:-500}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2,3}
CALLS="recvfrom recvmsg recvmmsg sendto sendmsg sendmmsg epoll_wait epoll_ctl"

. "$HERE/lib.sh"
bench_setup tarnwick-syscalls knotd dnsperf perf taskset kdig

start_knotd "$SERVER_CPUS"
port=$(free_port)
case $TARGET in
  tarnwick)
    taskset -c "$SERVER_CPUS" "$BIN" -s "127.0.0.1:$port" --upstream "127.0.0.1:$KPORT" >"$WORK/server.log" 2>&1 &
    ;;
  dnsdist)
    render "$HERE/peers/dnsdist.conf.in" "$port" "$KPORT" "$WORK" >"$WORK/dnsdist.conf"
    taskset -c "$SERVER_CPUS" dnsdist --supervised --disable-syslog -C "$WORK/dnsdist.conf" >"$WORK/server.log" 2>&1 &
    ;;
  *)
    echo "TARGET must be tarnwick or dnsdist" >&2
    exit 2
    ;;
esac
spid=$!
PIDS+=("$spid")
ready "$port" || { echo "$TARGET did not start" >&2; cat "$WORK/server.log" >&2; exit 1; }

# ticks PID: user and system clock ticks of all the process's threads.
ticks() { awk '{sub(/^.*\) /, ""); u += $12; s += $13} END {print u, s}' /proc/"$1"/task/*/stat; }

events=context-switches
for c in $CALLS; do events+=",syscalls:sys_enter_$c"; done
# The clients of bench/load.sh: 4 for a fixed rate, 16 when saturating.
load=(-c 4 -T 1 -Q "$RATE")
[ "$RATE" != max ] || load=(-c 16 -T 2 -q "$OUTSTANDING" -Q 2000000)
t0=$(date +%s.%N)
read -r u0 s0 < <(ticks "$spid")
read -r ku0 ks0 < <(ticks "$KPID")
perf stat -x, -e "$events" -p "$spid" -o "$WORK/stat.csv" -- sleep "$DURATION" >/dev/null 2>&1 &
ppid=$!  # ends by itself after DURATION seconds
taskset -c "$CLIENT_CPUS" dnsperf -s 127.0.0.1 -p "$port" -d "$QUERIES" "${load[@]}" -l "$DURATION" -t 2 \
  >"$WORK/dnsperf.txt" 2>&1 || true
wait "$ppid" || true
read -r u1 s1 < <(ticks "$spid")
t1=$(date +%s.%N)
read -r ku1 ks1 < <(ticks "$KPID")

answered=$(awk '/Queries completed:/ {print $3}' "$WORK/dnsperf.txt")
qps=$(awk '/Queries per second:/ {printf "%.0f", $4}' "$WORK/dnsperf.txt")
lost=$(awk '/Queries lost:/ {print $3}' "$WORK/dnsperf.txt")
if [ -z "$answered" ] || [ "$answered" -eq 0 ]; then
  echo "no answers" >&2
  tail -5 "$WORK/dnsperf.txt" >&2
  exit 1
fi
hz=$(getconf CLK_TCK)
echo "$TARGET at ${RATE} qps for ${DURATION}s: $qps qps answered, $lost lost; per answered query:"
awk -F, -v a="$answered" '$3 ~ /syscalls:sys_enter_|context-switches/ && $1 ~ /^[0-9]+$/ {
    n = $3; sub(/syscalls:sys_enter_/, "", n); v[n] = $1 / a; if (n != "context-switches") t += $1 / a
  }
  END { for (n in v) printf "  %-17s %.2f\n", n, v[n]; printf "  %-17s %.2f\n", "system calls", t }' "$WORK/stat.csv" | sort
awk -v a="$answered" -v hz="$hz" -v d="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" -v u=$((u1 - u0)) -v s=$((s1 - s0)) -v ku=$((ku1 - ku0)) -v ks=$((ks1 - ks0)) 'BEGIN {
  f = 1e6 / hz / a
  printf "  CPU us            %.1f (user %.1f, system %.1f); knotd %.1f\n", (u + s) * f, u * f, s * f, (ku + ks) * f
  printf "  cores busy        %.2f (knotd %.2f)\n", (u + s) / hz / d, (ku + ks) / hz / d }'
