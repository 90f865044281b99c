#!/usr/bin/env bash
# Load benchmark of the encrypted upstreams: UDP queries per second, latency and CPU per query of
# tarnwick when it forwards over DNS over HTTPS (HTTP/2) and over DNS over TLS (pipelined; target
# dot1: one query at a time per connection) to the same dnsdist, which answers both from the same
# local rules.
#
# tarnwick and dnsdist are pinned to SERVER_CPUS, dnsperf to CLIENT_CPUS. Per target: a saturating
# pass for throughput, and a fixed-rate pass whose per-query latencies give percentiles and over
# which tarnwick's own CPU time (from /proc) is divided by the answers dnsperf got. Targets run
# interleaved ROUNDS times, so drift on a shared machine hits both alike; compare ratios only.
# During the saturating pass the connections dnsdist holds on the target's port (established, seen
# by ss on the server side every 50 ms) are counted; the table gives the most seen at once.
#
#   flock /work/briefs/cpus-C.lock bench/doh_load.sh   # SERVER_CPUS=8,9 CLIENT_CPUS=10,11 by default
#   BASE_BIN=/tmp/old/tarnwick TARNWICK_ARGS="--threads 4" MAX_CONNS=2 OUTSTANDING=200 bench/doh_load.sh
#                     # before and after a change: each target also runs as TARGET-base with BASE_BIN;
#                     # MAX_CONNS adds max_conns=N to both upstream URLs (a build without it ignores it)
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BIN=${TARNWICK_BIN:-$ROOT/build/tarnwick}
QUERIES=$HERE/peers/queries.txt
DURATION=${DURATION:-10}
RATE=${RATE:-3000}
RATE_DURATION=${RATE_DURATION:-8}
CLIENTS=${CLIENTS:-16}
OUTSTANDING=${OUTSTANDING:-300}
ROUNDS=${ROUNDS:-2}
SERVER_CPUS=${SERVER_CPUS:-8,9}
CLIENT_CPUS=${CLIENT_CPUS:-10,11}
TARGETS=${TARGETS:-"dot doh"}
BASE_BIN=${BASE_BIN:-}
TARNWICK_ARGS=${TARNWICK_ARGS:-}
MAX_CONNS=${MAX_CONNS:-}

. "$HERE/lib.sh"
bench_setup tarnwick-doh-load dnsdist dnsperf taskset kdig openssl
[ -x "$BIN" ] || { echo "tarnwick not built at $BIN" >&2; exit 1; }

start() {  # name cmd...: pinned to the server cores; sets STARTED_PID
  local name=$1
  shift
  taskset -c "$SERVER_CPUS" "$@" >"$WORK/$name.log" 2>&1 &
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
}

cpu_ticks() {  # pid: user + system clock ticks of the whole process
  awk '{print $14 + $15}' "/proc/$1/stat"
}

# Test CA and a certificate for 127.0.0.1.
(
  cd "$WORK"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj '/CN=bench CA' \
    -keyout ca.key -out ca.pem -addext 'basicConstraints=critical,CA:TRUE' \
    -addext 'keyUsage=critical,keyCertSign,cRLSign'
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=bench' -keyout key.pem -out srv.csr
  printf '%s\n' 'basicConstraints=CA:FALSE' 'keyUsage=critical,digitalSignature' 'extendedKeyUsage=serverAuth' \
    'subjectAltName=IP:127.0.0.1' >srv.ext
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile srv.ext -out cert.pem
) >/dev/null 2>&1

DOT_PORT=$(free_port)
DOH_PORT=$(free_port)
DNS_PORT=$(free_port)
cat >"$WORK/dnsdist.conf" <<EOF
setSecurityPollSuffix('')
setLocal('127.0.0.1:$DNS_PORT')
addTLSLocal('127.0.0.1:$DOT_PORT', '$WORK/cert.pem', '$WORK/key.pem')
addDOHLocal('127.0.0.1:$DOH_PORT', '$WORK/cert.pem', '$WORK/key.pem', '/dns-query')
addAction(QNameRule('www.example.test.'), SpoofAction({'192.0.2.1', '2001:db8::1'}, {ttl = 300}))
addAction(AllRule(), RCodeAction(DNSRCode.NXDOMAIN))
EOF
start dnsdist dnsdist --supervised --disable-syslog -C "$WORK/dnsdist.conf"
DPID=$STARTED_PID
ready "$DNS_PORT" || { echo "dnsdist did not start" >&2; cat "$WORK/dnsdist.log" >&2; exit 1; }

: >"$WORK/table"
# established connections to port on 127.0.0.1, as the server sees them
conns() {
  ss -tnH state established "( sport = :$1 )" | wc -l
}

measure() {  # name port pid upstream-port
  local name=$1 port=$2 pid=$3 uport=$4 out=$WORK/$1.perf lat=$WORK/$1.lat
  local t0 t1 perf
  taskset -c "$CLIENT_CPUS" dnsperf -s 127.0.0.1 -p "$port" -d "$QUERIES" -c "$CLIENTS" -T 2 \
    -q "$OUTSTANDING" -l "$DURATION" -t 2 >"$out" 2>&1 &
  perf=$!
  PIDS+=("$perf")
  local most=0 n
  while kill -0 "$perf" 2>/dev/null; do
    n=$(conns "$uport")
    [ "$n" -le "$most" ] || most=$n
    sleep 0.05
  done
  stop "$perf"
  # CPU per query at one fixed rate for every target: at saturation the figure would depend on
  # how many answers each wake-up finds, i.e. on the backend's speed.
  t0=$(cpu_ticks "$pid")
  taskset -c "$CLIENT_CPUS" dnsperf -s 127.0.0.1 -p "$port" -d "$QUERIES" -c 4 -T 1 \
    -Q "$RATE" -l "$RATE_DURATION" -t 2 -v 2>/dev/null | awk '$1 == ">" {print $NF * 1e6}' | sort -n >"$lat"
  t1=$(cpu_ticks "$pid")
  local done qps lost hz us pct
  done=$(wc -l <"$lat")
  lost=$(awk '/Queries lost:/ {print $3 " " $4}' "$out")
  qps=$(awk '/Queries per second:/ {printf "%.0f", $4}' "$out")
  hz=$(getconf CLK_TCK)
  us=$(awk -v d="$((t1 - t0))" -v hz="$hz" -v n="$done" 'BEGIN {printf "%.1f", (n > 0 ? d / hz * 1e6 / n : 0)}')
  pct=$(percentiles "$lat" 50 99)
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$qps" "$lost" "$us" "$pct" "$most" >>"$WORK/table"
}

RUNS=()
for t in $TARGETS; do
  [ -z "$BASE_BIN" ] || RUNS+=("$t-base")
  RUNS+=("$t")
done
for round in $(seq "$ROUNDS"); do
  for t in "${RUNS[@]}"; do
    bin=$BIN
    [ "${t%-base}" = "$t" ] || bin=$BASE_BIN
    case ${t%-base} in
      dot) up="tls://127.0.0.1:$DOT_PORT?enable_pipeline=true" uport=$DOT_PORT ;;
      dot1) up="tls://127.0.0.1:$DOT_PORT?x=1" uport=$DOT_PORT ;;  # one query at a time per connection
      doh) up="https://127.0.0.1:$DOH_PORT/dns-query?x=1" uport=$DOH_PORT ;;
      *)
        echo "unknown target $t" >&2
        continue
        ;;
    esac
    [ -z "$MAX_CONNS" ] || up="$up&max_conns=$MAX_CONNS"
    port=$(free_port)
    # shellcheck disable=SC2086  # TARNWICK_ARGS is a list of words
    start "tarnwick-$t" "$bin" -s "127.0.0.1:$port" --upstream "$up" --ca "$WORK/ca.pem" $TARNWICK_ARGS
    pid=$STARTED_PID
    if ready "$port"; then
      measure "$t" "$port" "$pid" "$uport"
    else
      echo "$t did not become ready:" >&2
      tail -20 "$WORK/tarnwick-$t.log" >&2
    fi
    stop "$pid"
  done
done
stop "$DPID"

echo
echo "tarnwick over DoT (pipelined) and DoH/2 to one dnsdist; servers on cpus $SERVER_CPUS, dnsperf on" \
  "$CLIENT_CPUS; saturating pass ${DURATION}s (-c $CLIENTS -q $OUTSTANDING), latencies (us) from a" \
  "${RATE} qps pass of ${RATE_DURATION}s, cpu = tarnwick's user+system time per answered query (us) in that" \
  "pass; conns = most upstream connections dnsdist saw at once in the saturating pass;" \
  "tarnwick args: ${TARNWICK_ARGS:-none}, max_conns: ${MAX_CONNS:-unset}; $ROUNDS rounds interleaved"
{
  printf 'target\tqps\tlost\tcpu_us/q\tp50\tp99\tconns\n'
  cat "$WORK/table"
} | column -t -s $'\t'
awk -F'\t' '{n[$1]++; c[$1] += $4} END {
    if (n["dot"] && n["doh"]) printf "\nmean cpu per query: doh %.1f us, dot %.1f us, doh/dot %.2f\n",
      c["doh"] / n["doh"], c["dot"] / n["dot"], (c["doh"] / n["doh"]) / (c["dot"] / n["dot"])
    for (t in n) if (t !~ /-base$/ && n[t "-base"])
      printf "mean cpu per query, %s: %.1f us, before (base) %.1f us, after/before %.2f\n",
        t, c[t] / n[t], c[t "-base"] / n[t "-base"], (c[t] / n[t]) / (c[t "-base"] / n[t "-base"]) }' "$WORK/table"
