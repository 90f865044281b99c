#!/usr/bin/env bash
# Load benchmark: UDP queries per second and latency through tarnwick, dnsdist and Unbound, each a
# plain forwarder to the same local knotd, and through knotd directly.
#
# Every server (knotd and the forwarder under test) is pinned to SERVER_CPUS, dnsperf to
# CLIENT_CPUS. Two passes per target: a saturating pass (-q outstanding, -Q cap, -l seconds) for
# throughput and loss, and a fixed-rate verbose pass whose per-query latencies give percentiles
# (dnsperf itself reports only average, min, max and stddev). Loopback only; every process is
# stopped by its PID and waited on. Compare targets as ratios within one run.
#
#   bench/load.sh            # TARNWICK_BIN defaults to build/tarnwick
#   MODE=cache bench/load.sh # cache hits instead (bench/load_cache.sh)
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
# MODE=cache: the cache-hit comparison of caching forwarders (bench/load_cache.sh).
if [ "${MODE:-}" = cache ]; then exec "$HERE/load_cache.sh" "$@"; fi
ROOT=$(cd "$HERE/.." && pwd)
BIN=${TARNWICK_BIN:-$ROOT/build/tarnwick}
ZONE=$ROOT/tests/fixtures/example.test.zone
QUERIES=$HERE/peers/queries.txt
DURATION=${DURATION:-12}          # seconds of the saturating pass
RATE=${RATE:-5000}                # queries per second of the latency pass, below every target's saturation
RATE_DURATION=${RATE_DURATION:-5}
CLIENTS=${CLIENTS:-16}
OUTSTANDING=${OUTSTANDING:-500}
MAX_QPS=${MAX_QPS:-2000000}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2,3}
TARGETS=${TARGETS:-"knotd tarnwick dnsdist unbound"}

for p in knotd dnsperf taskset kdig; do
  command -v "$p" >/dev/null || { echo "missing $p" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/tarnwick-load.XXXXXX)
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 - <<'PY'
import socket
for _ in range(100):
    t = socket.socket(); t.bind(("127.0.0.1", 0)); port = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        u.close(); t.close()
    print(port); break
PY
}

render() {  # template port upstream dir
  sed -e "s|@PORT@|$2|g; s|@UPSTREAM@|$3|g; s|@DIR@|$4|g; s|@ZONE@|$ZONE|g" "$1"
}

# start NAME CMD...: runs CMD pinned to the server cores in the background; sets STARTED_PID.
start() {
  local name=$1
  shift
  taskset -c "$SERVER_CPUS" "$@" >"$WORK/$name.log" 2>&1 &
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
}

stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  local keep=() p
  for p in "${PIDS[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  PIDS=("${keep[@]}")
}

ready() {  # port: bounded poll for a real answer
  local i
  for i in $(seq 100); do
    if kdig @127.0.0.1 -p "$1" www.example.test A +short +time=1 +retry=0 2>/dev/null | grep -q 192.0.2.1; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

measure() {  # name port
  local name=$1 port=$2 out=$WORK/$1.perf lat=$WORK/$1.lat
  taskset -c "$CLIENT_CPUS" dnsperf -s 127.0.0.1 -p "$port" -d "$QUERIES" -c "$CLIENTS" -T 2 \
    -q "$OUTSTANDING" -Q "$MAX_QPS" -l "$DURATION" -t 2 >"$out" 2>&1
  taskset -c "$CLIENT_CPUS" dnsperf -s 127.0.0.1 -p "$port" -d "$QUERIES" -c 4 -T 1 \
    -Q "$RATE" -l "$RATE_DURATION" -t 2 -v 2>/dev/null | awk '$1 == ">" {print $NF * 1e6}' | sort -n >"$lat"
  local sent lost qps avg stddev
  sent=$(awk '/Queries sent:/ {print $3}' "$out")
  lost=$(awk '/Queries lost:/ {print $3 " " $4}' "$out")
  qps=$(awk '/Queries per second:/ {printf "%.0f", $4}' "$out")
  avg=$(awk '/Average Latency/ {printf "%.0f", $4 * 1e6}' "$out")
  stddev=$(awk '/Latency StdDev/ {printf "%.0f", $4 * 1e6}' "$out")
  local pct
  pct=$(awk '{v[NR] = $1} END {
      if (NR == 0) { print "-\t-\t-\t-"; exit }
      n = split("50 90 99 99.9", ps, " ")
      s = ""
      for (i = 1; i <= n; i++) { k = int(NR * ps[i] / 100); if (k < 1) k = 1; s = s sprintf("%.0f", v[k]) (i < n ? "\t" : "") }
      print s }' "$lat")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$qps" "$sent" "$lost" "$avg" "$stddev" "$pct" >>"$WORK/table"
}

: >"$WORK/table"
KPORT=$(free_port)
mkdir -p "$WORK/knot"
render "$HERE/peers/knotd.conf.in" "$KPORT" "" "$WORK/knot" >"$WORK/knot/knotd.conf"
start knotd knotd -c "$WORK/knot/knotd.conf"
KPID=$STARTED_PID
ready "$KPORT" || { echo "knotd did not start" >&2; cat "$WORK/knotd.log" >&2; exit 1; }

for t in $TARGETS; do
  case $t in
    knotd)
      measure knotd "$KPORT"
      continue
      ;;
    tarnwick)
      [ -x "$BIN" ] || { echo "skipping tarnwick: $BIN not built" >&2; continue; }
      port=$(free_port)
      start tarnwick "$BIN" -s "127.0.0.1:$port" --upstream "127.0.0.1:$KPORT"
      ;;
    dnsdist)
      command -v dnsdist >/dev/null || { echo "skipping dnsdist: not installed" >&2; continue; }
      port=$(free_port)
      render "$HERE/peers/dnsdist.conf.in" "$port" "$KPORT" "$WORK" >"$WORK/dnsdist.conf"
      start dnsdist dnsdist --supervised --disable-syslog -C "$WORK/dnsdist.conf"
      ;;
    unbound)
      command -v unbound >/dev/null || { echo "skipping unbound: not installed" >&2; continue; }
      port=$(free_port)
      mkdir -p "$WORK/unbound"
      render "$HERE/peers/unbound.conf.in" "$port" "$KPORT" "$WORK/unbound" >"$WORK/unbound/unbound.conf"
      start unbound unbound -d -c "$WORK/unbound/unbound.conf"
      ;;
    *)
      echo "unknown target $t" >&2
      continue
      ;;
  esac
  pid=$STARTED_PID
  if ready "$port"; then
    measure "$t" "$port"
  else
    echo "$t did not become ready:" >&2
    tail -20 "$WORK/$t.log" >&2
  fi
  stop "$pid"
done
stop "$KPID"

echo
echo "UDP load, servers on cpus $SERVER_CPUS, dnsperf on cpus $CLIENT_CPUS; saturating pass ${DURATION}s" \
  "(-c $CLIENTS -q $OUTSTANDING), latency percentiles from a ${RATE} qps pass of ${RATE_DURATION}s; latencies in us"
{
  printf 'target\tqps\tsent\tlost\tavg\tstddev\tp50\tp90\tp99\tp99.9\tqps/knotd\n'
  awk -F'\t' 'NR == FNR && $1 == "knotd" {k = $2} NR == FNR {next}
    {printf "%s\t%s\n", $0, (k > 0 ? sprintf("%.2f", $2 / k) : "-")}' "$WORK/table" "$WORK/table"
} | column -t -s $'\t'
