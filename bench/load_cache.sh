#!/usr/bin/env bash
# Cache-hit load benchmark: UDP queries per second through caching forwarders answering from their
# caches: tarnwick (--cache 100000), dnsdist with its packet cache, Unbound and Knot Resolver
# (two kresd processes sharing one cache), each in front of the same local knotd.
#
# 1,000 names are asked once to warm each cache, then repeated: a saturating pass (-q outstanding)
# for throughput and loss, then a fixed-rate pass at half the saturating rate whose per-query
# latencies give p50/p99; last the server's resident set (summed over its processes). "cpu" is
# the CPU time the server got during the saturating pass, in per cent of one core. Servers are
# pinned to SERVER_CPUS, dnsperf to CLIENT_CPUS. Loopback only; every process is stopped by its
# PID and waited on. Compare targets only as ratios within one run.
#
#   SERVER_CPUS=4,5 CLIENT_CPUS=6,7 bench/load_cache.sh     (or MODE=cache bench/load.sh)
#   SERVER_CPUS=0,1 CLIENT_CPUS=2-5 bench/load_cache.sh     # four dnsperf threads (CLIENT_THREADS)
#   BASE_BIN=/tmp/old/tarnwick TARGETS="tarnwick-base tarnwick" bench/load_cache.sh   # before/after
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BIN=${TARNWICK_BIN:-$ROOT/build/tarnwick}
DURATION=${DURATION:-10}
RATE_DURATION=${RATE_DURATION:-5}
CLIENTS=${CLIENTS:-16}
OUTSTANDING=${OUTSTANDING:-500}
NAMES=${NAMES:-1000}
CPU_RATE=${CPU_RATE:-10000}       # qps of the CPU-time pass; 0 skips it
CPU_DURATION=${CPU_DURATION:-10}
SERVER_CPUS=${SERVER_CPUS:-4,5}
CLIENT_CPUS=${CLIENT_CPUS:-6,7}
TARGETS=${TARGETS:-"tarnwick dnsdist unbound kresd"}

. "$HERE/lib.sh"
# dnsperf's threads: one per client CPU. Two client threads top out near 225k qps on this machine,
# about what knotd answers directly, so a cache that answers faster needs more client CPUs to show.
CLIENT_THREADS=${CLIENT_THREADS:-$(cpu_count "$CLIENT_CPUS")}
# shellcheck disable=SC2034  # read by ready (lib.sh)
READY_NAME=n0.cache.test READY_ADDR=10.0.0.0
bench_setup tarnwick-load-cache knotd dnsperf taskset kdig

start() {  # NAME CMD...: pinned to the server cores, in the background; appends to STARTED
  local name=$1
  shift
  taskset -c "$SERVER_CPUS" "$@" >>"$WORK/$name.log" 2>&1 &
  STARTED+=($!)
  PIDS+=($!)
}

stop_all() {
  local p keep=() q
  for p in "${STARTED[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  for q in "${PIDS[@]}"; do
    local found=0
    for p in "${STARTED[@]}"; do [ "$p" = "$q" ] && found=1; done
    [ $found = 1 ] || keep+=("$q")
  done
  PIDS=("${keep[@]}")
}

cpu_ticks() {  # utime + stime of the given processes, in clock ticks
  local p sum=0 v
  for p in "$@"; do
    v=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}

rss_kib() {
  local p sum=0 v
  for p in "$@"; do
    v=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}

# The zone and the query list: NAMES A records with a long TTL, so every entry stays fresh.
ZONE=$WORK/cache.test.zone
{
  echo "\$ORIGIN cache.test."
  echo "\$TTL 86400"
  echo "@ IN SOA ns.cache.test. hostmaster.cache.test. 1 3600 600 86400 60"
  echo "@ IN NS ns.cache.test."
  echo "ns IN A 127.0.0.1"
  for i in $(seq 0 $((NAMES - 1))); do echo "n$i IN A 10.0.$((i / 256)).$((i % 256))"; done
} >"$ZONE"
QUERIES=$WORK/queries.txt
for i in $(seq 0 $((NAMES - 1))); do echo "n$i.cache.test A"; done >"$QUERIES"

# knotd runs on the client cores: it is only asked while the caches warm.
start_zone_knotd cache.test "$ZONE" "$CLIENT_CPUS"

: >"$WORK/table"
for t in $TARGETS; do
  STARTED=()
  port=$(free_port)
  case $t in
    tarnwick)
      [ -x "$BIN" ] || { echo "skipping tarnwick: $BIN not built" >&2; continue; }
      start tarnwick "$BIN" -s "127.0.0.1:$port" --upstream "127.0.0.1:$KPORT" --cache 100000
      ;;
    tarnwick-base)
      [ -x "${BASE_BIN:-}" ] || { echo "skipping tarnwick-base: BASE_BIN not set or not built" >&2; continue; }
      start tarnwick-base "$BASE_BIN" -s "127.0.0.1:$port" --upstream "127.0.0.1:$KPORT" --cache 100000
      ;;
    dnsdist)
      command -v dnsdist >/dev/null || { echo "skipping dnsdist: not installed" >&2; continue; }
      render "$HERE/peers/dnsdist-cache.conf.in" "$port" "$KPORT" "$WORK" >"$WORK/dnsdist.conf"
      start dnsdist dnsdist --supervised --disable-syslog -C "$WORK/dnsdist.conf"
      ;;
    unbound)
      command -v unbound >/dev/null || { echo "skipping unbound: not installed" >&2; continue; }
      mkdir -p "$WORK/unbound"
      render "$HERE/peers/unbound-cache.conf.in" "$port" "$KPORT" "$WORK/unbound" >"$WORK/unbound/unbound.conf"
      start unbound unbound -d -c "$WORK/unbound/unbound.conf"
      ;;
    kresd)
      command -v kresd >/dev/null || { echo "skipping kresd: not installed" >&2; continue; }
      mkdir -p "$WORK/kres"
      render "$HERE/peers/kresd-cache.conf.in" "$port" "$KPORT" "$WORK/kres" >"$WORK/kres/kresd.conf"
      start kresd kresd -n -q -c "$WORK/kres/kresd.conf" "$WORK/kres"
      start kresd kresd -n -q -c "$WORK/kres/kresd.conf" "$WORK/kres"
      ;;
    *)
      echo "unknown target $t" >&2
      continue
      ;;
  esac
  if ! ready "$port"; then
    echo "$t did not become ready:" >&2
    tail -20 "$WORK/$t.log" >&2
    stop_all
    continue
  fi
  # Warm: every name once, then once more to be sure each answer is cached.
  for _ in 1 2; do
    taskset -c "$CLIENT_CPUS" dnsperf -s 127.0.0.1 -p "$port" -d "$QUERIES" -n 1 -c 1 -q 50 -t 2 >/dev/null 2>&1
  done
  out=$WORK/$t.perf
  c0=$(cpu_ticks "${STARTED[@]}")
  s0=$(date +%s%N)
  taskset -c "$CLIENT_CPUS" dnsperf -s 127.0.0.1 -p "$port" -d "$QUERIES" -c "$CLIENTS" -T "$CLIENT_THREADS" \
    -q "$OUTSTANDING" -l "$DURATION" -t 2 >"$out" 2>&1
  # The share of one core the server used during the pass (200% = both pinned cores busy).
  cpu=$(( ($(cpu_ticks "${STARTED[@]}") - c0) * 100 * 1000000000 / $(getconf CLK_TCK) / ($(date +%s%N) - s0) ))
  qps=$(awk '/Queries per second:/ {printf "%.0f", $4}' "$out")
  lost=$(awk '/Queries lost:/ {print $3 " " $4}' "$out")
  half=$(( ${qps:-0} / 2 ))
  [ "$half" -gt 0 ] || half=1000
  lat=$WORK/$t.lat
  taskset -c "$CLIENT_CPUS" dnsperf -s 127.0.0.1 -p "$port" -d "$QUERIES" -c 8 -T 2 \
    -Q "$half" -l "$RATE_DURATION" -t 2 -v 2>/dev/null | awk '$1 == ">" {print $NF * 1e6}' | sort -n >"$lat"
  pct=$(percentiles "$lat" 50 99)
  # CPU time per hit at a fixed rate (CPU_RATE qps for CPU_DURATION s; CPU_RATE=0 skips it).
  cpu_us=-
  if [ "$CPU_RATE" -gt 0 ]; then
    c0=$(cpu_ticks "${STARTED[@]}")
    taskset -c "$CLIENT_CPUS" dnsperf -s 127.0.0.1 -p "$port" -d "$QUERIES" -c 8 -T 2 \
      -Q "$CPU_RATE" -l "$CPU_DURATION" -t 2 >"$WORK/$t.cpu" 2>&1
    answered=$(awk '/Queries completed:/ {print $3}' "$WORK/$t.cpu")
    ticks=$(( $(cpu_ticks "${STARTED[@]}") - c0 ))
    [ "${answered:-0}" -gt 0 ] && cpu_us=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v n="$answered" \
      'BEGIN {printf "%.1f", t / hz * 1e6 / n}')
  fi
  rss=$(rss_kib "${STARTED[@]}")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$t" "$qps" "$lost" "$half" "$pct" "$rss" "$cpu%" "$cpu_us" >>"$WORK/table"
  stop_all
done

echo
echo "UDP cache hits, $NAMES names warmed then repeated; servers on cpus $SERVER_CPUS, dnsperf on cpus" \
  "$CLIENT_CPUS; saturating pass ${DURATION}s (-c $CLIENTS -T $CLIENT_THREADS -q $OUTSTANDING), latency (us) at half that rate" \
  "for ${RATE_DURATION}s; RSS in KiB after the run; cpu_us/hit: server CPU time per answered query at $CPU_RATE qps" \
  "for ${CPU_DURATION}s"
{
  printf 'target\tqps\tlost\thalf-rate\tp50\tp99\trss\tcpu\tcpu_us/hit\tqps/best-other\n'
  awk -F'\t' 'NR == FNR && $1 !~ /^tarnwick/ && $2 > best {best = $2} NR == FNR {next}
    {printf "%s\t%s\n", $0, (best > 0 ? sprintf("%.2f", $2 / best) : "-")}' "$WORK/table" "$WORK/table"
} | column -t -s $'\t'
