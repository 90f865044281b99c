#!/usr/bin/env bash
# Write system calls per answer on TCP: tarnwick forwards to a local knotd while dnsperf sends
# pipelined queries over TCP (-c connections, -q outstanding); perf counts tarnwick's write, writev,
# sendto, sendmsg and sendmmsg calls during a fixed-rate pass and a saturating pass. Pinned as
# bench/load.sh is.
#
#   bench/tcp_writes.sh                  # TARNWICK_BIN defaults to build/tarnwick
#   SERVER_CPUS=4,5 CLIENT_CPUS=6,7 bench/tcp_writes.sh
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
DURATION=${DURATION:-8}
RATE=${RATE:-20000}
CLIENTS=${CLIENTS:-16}
OUTSTANDING=${OUTSTANDING:-500}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2,3}

. "$HERE/lib.sh"
bench_setup tarnwick-tcpw knotd dnsperf taskset kdig perf

start() {  # name cmd...: pinned to the server cores; sets STARTED_PID
  local name=$1
  shift
  taskset -c "$SERVER_CPUS" "$@" >>"$WORK/$name.log" 2>&1 &
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
}

start_knotd "$SERVER_CPUS"
port=$(free_port)
start tarnwick "$BIN" -s "127.0.0.1:$port" --upstream "127.0.0.1:$KPORT"
TPID=$STARTED_PID
ready "$port" || { echo "tarnwick did not start" >&2; tail -20 "$WORK/tarnwick.log" >&2; exit 1; }

pass() {  # label dnsperf-args...
  local label=$1
  shift
  # perf counts the server's calls for as long as dnsperf runs.
  perf stat -x, -e 'syscalls:sys_enter_write,syscalls:sys_enter_writev,syscalls:sys_enter_sendto,syscalls:sys_enter_sendmsg,syscalls:sys_enter_sendmmsg' \
    -p "$TPID" -o "$WORK/$label.stat" -- taskset -c "$CLIENT_CPUS" dnsperf -m tcp -s 127.0.0.1 -p "$port" \
    -d "$QUERIES" -c "$CLIENTS" -T 2 -l "$DURATION" -t 2 "$@" >"$WORK/$label.perf" 2>&1 || true
  local answered qps ev calls=() total=0 n
  answered=$(awk '/Queries completed:/ {print $3}' "$WORK/$label.perf")
  qps=$(awk '/Queries per second:/ {printf "%.0f", $4}' "$WORK/$label.perf")
  for ev in write writev sendto sendmsg sendmmsg; do
    n=$(awk -F, -v e="syscalls:sys_enter_$ev" '$3 == e {print $1 + 0}' "$WORK/$label.stat")
    calls+=("${n:-0}")
    total=$((total + ${n:-0}))
  done
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$label" "$qps" "$answered" "${calls[@]}" \
    "$(awk -v a="$answered" -v s="$total" 'BEGIN {printf "%.3f", (a > 0 ? s / a : 0)}')" \
    "$(awk -v a="$answered" -v s="$total" 'BEGIN {printf "%.3f", (a > 0 ? (s - a) / a : 0)}')"
}

{
  printf 'pass\tqps\tanswered\twrite\twritev\tsendto\tsendmsg\tsendmmsg\tcalls/answer\ttcp_writes/answer\n'
  pass "rate$RATE" -q "$OUTSTANDING" -Q "$RATE"
  pass saturating -q "$OUTSTANDING"
} | column -t -s $'\t'
echo "(tcp_writes/answer: all calls less one UDP query to knotd per answer; one buffer goes out by sendto, several by sendmsg)"
stop "$TPID"
stop "$KPID"
