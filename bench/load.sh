#!/usr/bin/env bash
# Load benchmark: queries per second, loss, latency and CPU per query through tarnwick, dnsdist,
# Unbound and Knot Resolver, each a plain forwarder (nothing cached) to the same local knotd, and
# through knotd directly; over UDP and over TCP. Over UDP also through bench/udp_relay (built with
# the benchmarks), the least a forwarder can do: its CPU per query is the kernel's share, so the
# CPU each forwarder adds above it is its own code's.
#
# Every server (knotd and the forwarder under test) is pinned to SERVER_CPUS, dnsperf to
# CLIENT_CPUS. Per target and protocol: a saturating pass (-q outstanding, -Q cap, -l seconds) for
# throughput and loss; a fixed-rate verbose pass whose per-query latencies give percentiles (dnsperf
# itself reports only average, min, max and stddev), by default at half the qps dnsdist reached in
# the same round, so every forwarder is compared at the same load; and a pass at CPU_RATE qps that
# reads the server's CPU time from /proc/PID/stat before and after (user + system, all threads),
# giving CPU microseconds per answered query. ROUNDS repeats the whole list, interleaved
# (dnsdist, tarnwick, ..., dnsdist, tarnwick, ...), because figures on a shared machine drift.
# Loopback only; every process is stopped by its PID and waited on. Compare targets as ratios
# within one run.
#
#   bench/load.sh                     # TARNWICK_BIN defaults to build/tarnwick
#   TARNWICK_BIN=build-pgo/tarnwick bench/load.sh   # the profile-guided build (make release-pgo)
#   ROUNDS=3 PROTOS=udp bench/load.sh
#   MODE=cache bench/load.sh          # cache hits instead (bench/load_cache.sh)
#   TARGETS="relay dnsdist tarnwick" PROTOS=udp bench/load.sh   # only the yardstick (the kernel's
#                                     # share, bench/udp_relay.cpp) and the two the targets compare
#   BASE_BIN=/tmp/old/tarnwick TARGETS="tarnwick-base tarnwick" PROTOS=udp bench/load.sh
#                                     # one build against another (before and after a change)
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
# MODE=cache: the cache-hit comparison of caching forwarders (bench/load_cache.sh).
if [ "${MODE:-}" = cache ]; then exec "$HERE/load_cache.sh" "$@"; fi
ROOT=$(cd "$HERE/.." && pwd)
BIN=${TARNWICK_BIN:-$ROOT/build/tarnwick}
ZONE=$ROOT/tests/fixtures/example.test.zone
QUERIES=$HERE/peers/queries.txt
DURATION=${DURATION:-12}          # seconds of the saturating pass
RATE=${RATE:-half}                # qps of the latency pass; "half": half of dnsdist's qps this round
RATE_DURATION=${RATE_DURATION:-5}
CPU_RATE=${CPU_RATE:-10000}       # qps of the CPU-time pass; 0 skips it
CPU_DURATION=${CPU_DURATION:-10}
ROUNDS=${ROUNDS:-1}
PROTOS=${PROTOS:-"udp tcp"}
CLIENTS=${CLIENTS:-16}
OUTSTANDING=${OUTSTANDING:-500}
MAX_QPS=${MAX_QPS:-2000000}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2,3}
TARGETS=${TARGETS:-"knotd relay dnsdist tarnwick unbound kresd"}

. "$HERE/lib.sh"
bench_setup tarnwick-load knotd dnsperf taskset kdig

# start NAME CMD...: runs CMD pinned to the server cores in the background; sets STARTED_PID.
start() {
  local name=$1
  shift
  taskset -c "$SERVER_CPUS" "$@" >>"$WORK/$name.log" 2>&1 &
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
}

# cputicks PID...: user + system clock ticks of the processes, all their threads.
cputicks() {
  local p t=0 v
  for p in "$@"; do
    v=$(awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$p/stat" 2>/dev/null || echo 0)
    t=$((t + v))
  done
  echo "$t"
}

declare -A HALF  # proto -> half of dnsdist's qps in the current round

measure() {  # round name port proto pid...
  local round=$1 name=$2 port=$3 proto=$4
  shift 4
  local pids=("$@")
  local tag="$name.$proto.$round" out lat cpu
  out=$WORK/$tag.perf lat=$WORK/$tag.lat cpu=$WORK/$tag.cpu
  taskset -c "$CLIENT_CPUS" dnsperf -m "$proto" -s 127.0.0.1 -p "$port" -d "$QUERIES" -c "$CLIENTS" -T 2 \
    -q "$OUTSTANDING" -Q "$MAX_QPS" -l "$DURATION" -t 2 >"$out" 2>&1 || true
  local sent lost qps avg stddev
  sent=$(awk '/Queries sent:/ {print $3}' "$out")
  lost=$(awk '/Queries lost:/ {print $3 " " $4}' "$out")
  qps=$(awk '/Queries per second:/ {printf "%.0f", $4}' "$out")
  avg=$(awk '/Average Latency/ {printf "%.0f", $4 * 1e6}' "$out")
  stddev=$(awk '/Latency StdDev/ {printf "%.0f", $4 * 1e6}' "$out")
  [ -n "$qps" ] || { qps=0; echo "dnsperf failed on $tag:" >&2; tail -5 "$out" >&2; }
  if [ "$name" = dnsdist ]; then HALF[$proto]=$((qps / 2)); fi
  local rate=$RATE
  if [ "$rate" = half ]; then rate=${HALF[$proto]:-$((qps / 2))}; fi
  [ "$rate" -ge 100 ] || rate=100
  taskset -c "$CLIENT_CPUS" dnsperf -m "$proto" -s 127.0.0.1 -p "$port" -d "$QUERIES" -c 4 -T 1 \
    -Q "$rate" -l "$RATE_DURATION" -t 2 -v 2>/dev/null | awk '$1 == ">" {print $NF * 1e6}' | sort -n >"$lat" || true
  local pct
  pct=$(percentiles "$lat" 50 90 99 99.9)
  local cpuq="-"
  if [ "$CPU_RATE" -gt 0 ] && [ "$name" != knotd ]; then
    local t0 t1 hz answered
    hz=$(getconf CLK_TCK)
    t0=$(cputicks "${pids[@]}")
    taskset -c "$CLIENT_CPUS" dnsperf -m "$proto" -s 127.0.0.1 -p "$port" -d "$QUERIES" -c 4 -T 1 \
      -Q "$CPU_RATE" -l "$CPU_DURATION" -t 2 >"$cpu" 2>&1 || true
    t1=$(cputicks "${pids[@]}")
    answered=$(awk '/Queries completed:/ {print $3}' "$cpu")
    if [ -n "$answered" ] && [ "$answered" -gt 0 ]; then
      cpuq=$(awk -v a="$answered" -v d=$((t1 - t0)) -v hz="$hz" 'BEGIN {printf "%.1f", d / hz * 1e6 / a}')
    fi
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$proto" "$name" "$qps" "$sent" "$lost" "$avg" \
    "$stddev" "$rate" "$pct" "$cpuq" >>"$WORK/table.tmp"
}

: >"$WORK/table.tmp"
start_knotd "$SERVER_CPUS"

ncpus=$(awk -F, '{print NF}' <<<"$SERVER_CPUS")
for round in $(seq "$ROUNDS"); do
  HALF=()
  for t in $TARGETS; do
    spids=()
    case $t in
      knotd)
        for proto in $PROTOS; do measure "$round" knotd "$KPORT" "$proto" "$KPID"; done
        continue
        ;;
      tarnwick | tarnwick-base)
        bin=$BIN
        [ "$t" = tarnwick-base ] && bin=${BASE_BIN:-}
        [ -x "$bin" ] || { echo "skipping $t: '$bin' not built" >&2; continue; }
        port=$(free_port)
        start "$t" "$bin" -s "127.0.0.1:$port" --upstream "127.0.0.1:$KPORT"
        spids+=("$STARTED_PID")
        ;;
      dnsdist)
        command -v dnsdist >/dev/null || { echo "skipping dnsdist: not installed" >&2; continue; }
        port=$(free_port)
        render "$HERE/peers/dnsdist.conf.in" "$port" "$KPORT" "$WORK" >"$WORK/dnsdist.conf"
        start dnsdist dnsdist --supervised --disable-syslog -C "$WORK/dnsdist.conf"
        spids+=("$STARTED_PID")
        ;;
      relay)
        [ -x "$RELAY_BIN" ] || { echo "skipping relay: $RELAY_BIN not built" >&2; continue; }
        port=$(free_port)
        start relay "$RELAY_BIN" "$port" "$KPORT"
        spids+=("$STARTED_PID")
        ;;
      unbound)
        command -v unbound >/dev/null || { echo "skipping unbound: not installed" >&2; continue; }
        port=$(free_port)
        mkdir -p "$WORK/unbound"
        render "$HERE/peers/unbound.conf.in" "$port" "$KPORT" "$WORK/unbound" >"$WORK/unbound/unbound.conf"
        start unbound unbound -d -c "$WORK/unbound/unbound.conf"
        spids+=("$STARTED_PID")
        ;;
      kresd)
        command -v kresd >/dev/null || { echo "skipping kresd: not installed" >&2; continue; }
        port=$(free_port)
        rm -rf "$WORK/kresd"
        mkdir -p "$WORK/kresd"
        render "$HERE/peers/kresd.conf.in" "$port" "$KPORT" "$WORK/kresd" >"$WORK/kresd/kresd.conf"
        # kresd is single-threaded: one process per server core, sharing the port (SO_REUSEPORT).
        for i in $(seq "$ncpus"); do
          mkdir -p "$WORK/kresd/run$i"
          start kresd kresd -n -q -c "$WORK/kresd/kresd.conf" "$WORK/kresd/run$i"
          spids+=("$STARTED_PID")
        done
        ;;
      *)
        echo "unknown target $t" >&2
        continue
        ;;
    esac
    if ready "$port"; then
      for proto in $PROTOS; do
        [ "$t" = relay ] && [ "$proto" != udp ] && continue  # the relay speaks UDP only
        measure "$round" "$t" "$port" "$proto" "${spids[@]}"
      done
    else
      echo "$t did not become ready:" >&2
      tail -20 "$WORK/$t.log" >&2
    fi
    for p in "${spids[@]}"; do stop "$p"; done
  done
done
stop "$KPID"

echo
echo "Load, servers on cpus $SERVER_CPUS, dnsperf on cpus $CLIENT_CPUS; saturating pass ${DURATION}s" \
  "(-c $CLIENTS -q $OUTSTANDING); latency percentiles from a pass of ${RATE_DURATION}s at lat_qps (RATE=$RATE);" \
  "cpu_us/q: server CPU time per answered query at ${CPU_RATE} qps for ${CPU_DURATION}s; latencies in us"
{
  printf 'round\tproto\ttarget\tqps\tsent\tlost\tavg\tstddev\tlat_qps\tp50\tp90\tp99\tp99.9\tcpu_us/q\tqps/knotd\tqps/dnsdist\n'
  awk -F'\t' 'NR == FNR { if ($3 == "knotd") k[$1 FS $2] = $4; if ($3 == "dnsdist") d[$1 FS $2] = $4; next }
    { key = $1 FS $2
      printf "%s\t%s\t%s\n", $0, (k[key] > 0 ? sprintf("%.2f", $4 / k[key]) : "-"), (d[key] > 0 ? sprintf("%.2f", $4 / d[key]) : "-") }' \
    "$WORK/table.tmp" "$WORK/table.tmp"
} | column -t -s $'\t'

# tarnwick against dnsdist, per protocol over the rounds: qps ratio, p99 ratio, CPU per query ratio
# and, with the relay in the run, the CPU each adds above the relay's.
echo
awk -F'\t' '$3 == "dnsdist" || $3 == "tarnwick" || $3 == "relay" { v[$1 FS $2 FS $3 FS "q"] = $4; v[$1 FS $2 FS $3 FS "p"] = $12; v[$1 FS $2 FS $3 FS "c"] = $14; r[$1] = 1; p[$2] = 1 }
  END {
    for (proto in p) {
      line = "tarnwick/dnsdist " proto ":"
      for (round in r) {
        dq = v[round FS proto FS "dnsdist" FS "q"]; tq = v[round FS proto FS "tarnwick" FS "q"]
        dp = v[round FS proto FS "dnsdist" FS "p"]; tp = v[round FS proto FS "tarnwick" FS "p"]
        dc = v[round FS proto FS "dnsdist" FS "c"]; tc = v[round FS proto FS "tarnwick" FS "c"]
        rc = v[round FS proto FS "relay" FS "c"]
        line = line sprintf("  round %s qps %s p99 %s cpu %s", round,
          (dq > 0 ? sprintf("%.2f", tq / dq) : "-"), (dp > 0 ? sprintf("%.2f", tp / dp) : "-"), (dc > 0 ? sprintf("%.2f", tc / dc) : "-"))
        # What each forwarder adds to the share of the kernel, which the relay alone pays.
        if (rc > 0 && dc > 0 && tc > 0) line = line sprintf(" (us/q above the relay: tarnwick %+.1f, dnsdist %+.1f)", tc - rc, dc - rc)
      }
      print line
    }
  }' "$WORK/table.tmp"
