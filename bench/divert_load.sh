#!/usr/bin/env bash
# Load benchmark of the local/remote IP split against plain forwarding, in one run.
#
# One knotd serves the example.test zone on two ports, standing in for the local and the remote
# group. tarnwick runs, in turn:
#   plain         --upstream knotd                          (one group, the baseline)
#   plain-two     one group of two upstreams, both asked at once (the cost of a second exchange)
#   split-local   IP split, local list 192.0.2.0/24: the local answer holds a local address and
#                 wins; the remote branch is cancelled as the loser
#   split-remote  IP split, local list 10.0.0.0/8: every local answer is dropped and the remote
#                 answer released at once
# The queries are A and AAAA only, so every query races. For each target: a saturating dnsperf
# pass (qps, loss) and a fixed-rate pass (latency percentiles); tarnwick's own CPU time (utime +
# stime from /proc) per answered query is taken over each pass. The fixed-rate figure compares
# the targets at the same offered load, where the saturating one favours the faster target
# (more queries per wake-up).
#
# Then a memory pass: the IP split with a remote group that never answers (a UDP socket nobody
# reads), so every remote branch is still running when the local answer wins and is cancelled.
# RSS is read after a warm-up and after each of ROUNDS further rounds.
#
# tarnwick and knotd are pinned to SERVER_CPUS, dnsperf to CLIENT_CPUS; run it under the CPU set's
# lock: flock /work/briefs/cpus-D.lock env SERVER_CPUS=12,13 CLIENT_CPUS=14 bench/divert_load.sh
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BIN=${TARNWICK_BIN:-$ROOT/build/tarnwick}
ZONE=$ROOT/tests/fixtures/example.test.zone
DURATION=${DURATION:-10}
RATE=${RATE:-4000}
RATE_DURATION=${RATE_DURATION:-6}
CLIENTS=${CLIENTS:-16}
OUTSTANDING=${OUTSTANDING:-300}
SERVER_CPUS=${SERVER_CPUS:-12,13}
CLIENT_CPUS=${CLIENT_CPUS:-14}
ROUNDS=${ROUNDS:-4}
MEM_DURATION=${MEM_DURATION:-8}
MEM_RATE=${MEM_RATE:-4000}

. "$HERE/lib.sh"
bench_setup tarnwick-divert-load knotd dnsperf taskset kdig
[ -x "$BIN" ] || { echo "tarnwick not built at $BIN" >&2; exit 1; }

start() {  # name cmd...: pinned to the server cores, in the background; sets STARTED_PID
  local name=$1
  shift
  taskset -c "$SERVER_CPUS" "$@" >"$WORK/$name.log" 2>&1 &
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

measure() {  # name port pid
  local name=$1 port=$2 pid=$3 out=$WORK/$1.perf lat=$WORK/$1.lat
  local t0 t1
  t0=$(cpu_ticks "$pid")
  taskset -c "$CLIENT_CPUS" dnsperf -s 127.0.0.1 -p "$port" -d "$WORK/queries" -c "$CLIENTS" -T 1 \
    -q "$OUTSTANDING" -l "$DURATION" -t 2 >"$out" 2>&1
  t1=$(cpu_ticks "$pid")
  taskset -c "$CLIENT_CPUS" dnsperf -s 127.0.0.1 -p "$port" -d "$WORK/queries" -c 4 -T 1 \
    -Q "$RATE" -l "$RATE_DURATION" -t 2 -v 2>/dev/null | awk '$1 == ">" {print $NF * 1e6}' | sort -n >"$lat"
  local t2 answered_rate
  t2=$(cpu_ticks "$pid")
  answered_rate=$(wc -l <"$lat")
  local hz completed qps lost cpu_us pct
  hz=$(getconf CLK_TCK)
  completed=$(awk '/Queries completed:/ {print $3}' "$out")
  lost=$(awk '/Queries lost:/ {print $3 " " $4}' "$out")
  qps=$(awk '/Queries per second:/ {printf "%.0f", $4}' "$out")
  cpu_us=$(awk -v a="$t0" -v b="$t1" -v hz="$hz" -v n="$completed" 'BEGIN {
      if (n > 0) printf "%.2f", (b - a) / hz * 1e6 / n; else print "-" }')
  local cpu_rate_us
  cpu_rate_us=$(awk -v a="$t1" -v b="$t2" -v hz="$hz" -v n="$answered_rate" 'BEGIN {
      if (n > 0) printf "%.2f", (b - a) / hz * 1e6 / n; else print "-" }')
  pct=$(percentiles "$lat" 50 90 99)
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$qps" "$lost" "$cpu_us" "$cpu_rate_us" "$pct" >>"$WORK/table"
}

printf 'www.example.test A\nwww.example.test AAAA\nalias.example.test A\nshort-ttl.example.test A\n' >"$WORK/queries"
printf '192.0.2.0/24\n2001:db8::/32\n' >"$WORK/ip-match.txt"
printf '10.0.0.0/8\n' >"$WORK/ip-miss.txt"

LPORT=$(free_port)
RPORT=$(free_port)
knotd_conf example.test "$ZONE" "[ 127.0.0.1@$LPORT, 127.0.0.1@$RPORT ]"
start knotd knotd -c "$WORK/knot/knotd.conf"
KPID=$STARTED_PID
ready "$LPORT" && ready "$RPORT" || { echo "knotd did not start" >&2; cat "$WORK/knotd.log" >&2; exit 1; }

: >"$WORK/table"
DIVERT=(--local-upstream "127.0.0.1:$LPORT" --remote-upstream "127.0.0.1:$RPORT")
for t in ${TARGETS:-plain plain-two split-local split-remote}; do
  port=$(free_port)
  case $t in
    plain) args=(--upstream "127.0.0.1:$LPORT") ;;
    plain-two) args=(--upstream "127.0.0.1:$LPORT" --upstream "127.0.0.1:$RPORT") ;;
    split-local) args=("${DIVERT[@]}" --local-ip "$WORK/ip-match.txt") ;;
    split-remote) args=("${DIVERT[@]}" --local-ip "$WORK/ip-miss.txt") ;;
  esac
  start "$t" "$BIN" -s "127.0.0.1:$port" "${args[@]}"
  pid=$STARTED_PID
  if ready "$port"; then
    measure "$t" "$port" "$pid"
  else
    echo "$t did not become ready:" >&2
    tail -20 "$WORK/$t.log" >&2
  fi
  stop "$pid"
done

echo
echo "UDP load, A/AAAA only; tarnwick and knotd on cpus $SERVER_CPUS, dnsperf on $CLIENT_CPUS;" \
  "saturating pass ${DURATION}s (-c $CLIENTS -q $OUTSTANDING); fixed-rate pass ${RATE} qps for ${RATE_DURATION}s" \
  "(percentiles, cpu at rate); latencies in us"
{
  printf 'target\tqps\tlost\tcpu_us/q(sat)\tcpu_us/q(rate)\tp50\tp90\tp99\tcpu/plain(sat)\tcpu/plain(rate)\n'
  awk -F'\t' 'NR == FNR && $1 == "plain" {k = $4; r = $5} NR == FNR {next}
    {printf "%s\t%s\t%s\n", $0, (k > 0 ? sprintf("%.2f", $4 / k) : "-"), (r > 0 ? sprintf("%.2f", $5 / r) : "-")}' \
    "$WORK/table" "$WORK/table"
} | column -t -s $'\t'

# Memory: the remote group never answers, so each remote branch is cancelled while it waits.
SINK=$(free_port)
/usr/bin/python3 -c "
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('127.0.0.1', $SINK))
time.sleep(3600)
" &
PIDS+=("$!")
SINKPID=$!
port=$(free_port)
start mem "$BIN" -s "127.0.0.1:$port" --local-upstream "127.0.0.1:$LPORT" --remote-upstream "127.0.0.1:$SINK" \
  --local-ip "$WORK/ip-match.txt"
pid=$STARTED_PID
ready "$port" || { echo "mem target did not start" >&2; tail -20 "$WORK/mem.log" >&2; exit 1; }
echo
echo "RSS of the IP split with a silent remote group (${MEM_RATE} qps, ${MEM_DURATION}s rounds), KiB:"
taskset -c "$CLIENT_CPUS" dnsperf -s 127.0.0.1 -p "$port" -d "$WORK/queries" -c 4 -T 1 -Q "$MEM_RATE" \
  -l "$MEM_DURATION" -t 2 >"$WORK/mem-warm.perf" 2>&1
echo "after warm-up: $(rss_kib "$pid")"
for r in $(seq "$ROUNDS"); do
  taskset -c "$CLIENT_CPUS" dnsperf -s 127.0.0.1 -p "$port" -d "$WORK/queries" -c 4 -T 1 -Q "$MEM_RATE" \
    -l "$MEM_DURATION" -t 2 >"$WORK/mem-$r.perf" 2>&1
  echo "after round $r: $(rss_kib "$pid") ($(awk '/Queries completed:/ {print $3}' "$WORK/mem-$r.perf") answered," \
    "lost $(awk '/Queries lost:/ {print $3}' "$WORK/mem-$r.perf"))"
done
stop "$pid"
stop "$SINKPID"
stop "$KPID"
