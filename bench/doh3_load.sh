#!/usr/bin/env bash
# Load benchmark for encrypted upstreams: UDP queries per second, latency and CPU per query through
# tarnwick forwarding over DNS over TLS, DNS over HTTPS/2 and DNS over HTTPS/3 to one dnsdist with
# fixed answers (DoT straight to dnsdist; DoH through Caddy, which proxies to dnsdist's plain-HTTP
# DoH listener). tarnwick and the peers run on SERVER_CPUS (PEER_CPUS to move the peers), dnsperf
# on CLIENT_CPUS. Run under the CPU set's lock:
#
#   flock /work/briefs/cpus-D.lock env SERVER_CPUS=12,13 CLIENT_CPUS=14 bench/doh3_load.sh
#
# PERF_DIR=DIR also records a perf profile of tarnwick per target into DIR.
#
# Loopback only; every process is stopped by its PID and waited on. Compare targets as ratios
# within one run.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BIN=${TARNWICK_BIN:-$ROOT/build/tarnwick}
QUERIES=$HERE/peers/queries.txt
DURATION=${DURATION:-10}
RATE=${RATE:-2000}
RATE_DURATION=${RATE_DURATION:-5}
CLIENTS=${CLIENTS:-16}
OUTSTANDING=${OUTSTANDING:-200}
SERVER_CPUS=${SERVER_CPUS:-12,13}
PEER_CPUS=${PEER_CPUS:-$SERVER_CPUS}
CLIENT_CPUS=${CLIENT_CPUS:-14}
TARGETS=${TARGETS:-"dot doh2 doh3"}

. "$HERE/lib.sh"
READY_TIME=2
bench_setup tarnwick-doh3-load dnsdist caddy dnsperf taskset kdig openssl
[ -x "$BIN" ] || { echo "tarnwick not built at $BIN" >&2; exit 1; }

start() {  # cpus name cmd...: sets STARTED_PID
  local cpus=$1 name=$2
  shift 2
  taskset -c "$cpus" "$@" >"$WORK/$name.log" 2>&1 &
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
}

cpu_ticks() {  # pid: utime + stime in clock ticks
  awk '{print $14 + $15}' "/proc/$1/stat"
}

measure() {  # name port pid
  local name=$1 port=$2 pid=$3 out=$WORK/$1.perf lat=$WORK/$1.lat
  local t0 t1
  t0=$(cpu_ticks "$pid")
  if [ -n "${PERF_DIR:-}" ]; then  # a profile of tarnwick during the saturating pass
    perf record -g -p "$pid" -o "$PERF_DIR/$name.perf.data" -- sleep "$DURATION" >/dev/null 2>&1 &
  fi
  taskset -c "$CLIENT_CPUS" dnsperf -s 127.0.0.1 -p "$port" -d "$QUERIES" -c "$CLIENTS" -T 1 \
    -q "$OUTSTANDING" -l "$DURATION" -t 5 >"$out" 2>&1
  t1=$(cpu_ticks "$pid")
  taskset -c "$CLIENT_CPUS" dnsperf -s 127.0.0.1 -p "$port" -d "$QUERIES" -c 4 -T 1 \
    -Q "$RATE" -l "$RATE_DURATION" -t 5 -v 2>/dev/null | awk '$1 == ">" {print $NF * 1e6}' | sort -n >"$lat"
  local done qps lost hz cpu
  done=$(awk '/Queries completed:/ {print $3}' "$out")
  lost=$(awk '/Queries lost:/ {print $3 " " $4}' "$out")
  qps=$(awk '/Queries per second:/ {printf "%.0f", $4}' "$out")
  hz=$(getconf CLK_TCK)
  cpu=$(awk -v d="$((t1 - t0))" -v hz="$hz" -v n="$done" 'BEGIN { if (n > 0) printf "%.1f", d / hz * 1e6 / n; else print "-" }')
  local pct
  pct=$(percentiles "$lat" 50 99)
  printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$qps" "$lost" "$pct" "$cpu" >>"$WORK/table"
}

# A CA and a certificate for dns.test and 127.0.0.1.
(
  cd "$WORK"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj /CN=ca \
    -keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=dns.test -keyout key.pem -out srv.csr
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:dns.test,IP:127.0.0.1\n' >srv.ext
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile srv.ext -out cert.pem
) >"$WORK/openssl.log" 2>&1

DNSPORT=$(free_port)
DOTPORT=$(free_port)
HTTPPORT=$(free_port)
CPORT=$(free_port)
cat >"$WORK/dnsdist.conf" <<CONF
setSecurityPollSuffix('')
setLocal('127.0.0.1:$DNSPORT')
addTLSLocal('127.0.0.1:$DOTPORT', '$WORK/cert.pem', '$WORK/key.pem')
addDOHLocal('127.0.0.1:$HTTPPORT', nil, nil, '/dns-query')
addAction(QNameRule('www.example.test.'), SpoofAction({'192.0.2.1', '2001:db8::1'}, {ttl = 300}))
addAction(AllRule(), NegativeAndSOAAction(true, 'example.test.', 30, 'ns.example.test.', 'hostmaster.example.test.', 1, 3600, 600, 86400, 30))
CONF
start "$PEER_CPUS" dnsdist dnsdist --supervised --disable-syslog -C "$WORK/dnsdist.conf"
ready "$DNSPORT" || { echo "dnsdist did not start" >&2; cat "$WORK/dnsdist.log" >&2; exit 1; }

mkdir -p "$WORK/caddy/data"
cat >"$WORK/caddy/Caddyfile" <<CONF
{
	admin off
	auto_https off
	skip_install_trust
	storage file_system $WORK/caddy/data
	servers {
		protocols h1 h2 h3
	}
}

https://:$CPORT {
	bind 127.0.0.1
	tls $WORK/cert.pem $WORK/key.pem
	handle /dns-query {
		reverse_proxy 127.0.0.1:$HTTPPORT
	}
}
CONF
start "$PEER_CPUS" caddy env HOME="$WORK/caddy" XDG_DATA_HOME="$WORK/caddy/data" XDG_CONFIG_HOME="$WORK/caddy" \
  caddy run --adapter caddyfile --config "$WORK/caddy/Caddyfile"
for i in $(seq 100); do grep -q "enabling HTTP/3 listener" "$WORK/caddy.log" && break; sleep 0.1; done

: >"$WORK/table"
for t in $TARGETS; do
  case $t in
    dot) up="tls://127.0.0.1:$DOTPORT" ;;
    doh2) up="https://dns.test:$CPORT/dns-query?netaddr=127.0.0.1:$CPORT" ;;
    doh3) up="https://dns.test:$CPORT/dns-query?netaddr=127.0.0.1:$CPORT&enable_http3=true" ;;
    *)
      echo "unknown target $t" >&2
      continue
      ;;
  esac
  port=$(free_port)
  start "$SERVER_CPUS" "tarnwick-$t" "$BIN" -s "127.0.0.1:$port" --ca "$WORK/ca.pem" --upstream "$up"
  pid=$STARTED_PID
  if ready "$port"; then
    measure "$t" "$port" "$pid"
  else
    echo "$t did not become ready:" >&2
    tail -20 "$WORK/tarnwick-$t.log" >&2
  fi
  stop "$pid"
done

echo
echo "tarnwick over encrypted upstreams; tarnwick on cpus $SERVER_CPUS, peers on $PEER_CPUS, dnsperf on" \
  "$CLIENT_CPUS; saturating pass ${DURATION}s (-c $CLIENTS -q $OUTSTANDING); p50/p99 from a ${RATE} qps pass" \
  "of ${RATE_DURATION}s (us); CPU is tarnwick's user+system time per answered query of the saturating pass (us)"
{
  printf 'upstream\tqps\tlost\tp50\tp99\tcpu/query\n'
  cat "$WORK/table"
} | column -t -s $'\t'
