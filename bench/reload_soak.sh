#!/usr/bin/env bash
# Reloads under load: RELOADS SIGHUPs, one every INTERVAL seconds, to a forwarder serving a bounded
# dnsperf load of RATE qps, half names its cache keeps (hits) and half a TTL-0 wildcard that is
# forwarded to a local knotd every time. Each reload changes the hosts file (so every reload builds
# and swaps a new chain), and the chain carries a blacklist (the two largest geosite categories
# when the shared geo data is there, else a generated list of LIST_NAMES names), so an old chain
# that is never freed shows in the resident memory.
#
# Prints the RSS (VmRSS of /proc/PID/status) before the first reload and after every 10, the
# number of reloads logged as done and as failed, and dnsperf's counts: queries sent, completed
# and lost (a lost query is one dnsperf got no answer for within its 2 s timeout).
#
#   bench/reload_soak.sh
#   RELOADS=100 INTERVAL=0.5 RATE=5000 SERVER_CPUS=10,11 CLIENT_CPUS=9 bench/reload_soak.sh
#
# Loopback only; every process is stopped by its PID and waited on.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
RELOADS=${RELOADS:-100}
INTERVAL=${INTERVAL:-0.5}
RATE=${RATE:-5000}
SERVER_CPUS=${SERVER_CPUS:-10,11}
CLIENT_CPUS=${CLIENT_CPUS:-9}
LIST_NAMES=${LIST_NAMES:-50000}
SHARED=${TARNWICK_SHARED:-$ROOT/../shared}
SITE=$SHARED/data/geo/geosite-v2fly-dlc.dat

. "$HERE/lib.sh"
bench_setup tarnwick-reload-soak knotd dnsperf taskset kdig


ZONE=$WORK/soak.test.zone
soak_zone "$ZONE"
for i in $(seq 0 999); do
  echo "n$i.hit.soak.test A"
  echo "q$i.fwd.soak.test A"
done >"$WORK/queries.txt"
# shellcheck disable=SC2034  # read by ready (lib.sh)
READY_NAME=n0.hit.soak.test READY_ADDR=10.0.0.0
start_zone_knotd soak.test "$ZONE" "$CLIENT_CPUS"

if [ -f "$SITE" ]; then
  lists="[\"$SITE:geolocation-!cn\", \"$SITE:cn\"]"
  what="geosite geolocation-!cn + cn"
else
  for i in $(seq "$LIST_NAMES"); do echo "domain:b$i.blocked.test"; done >"$WORK/black.txt"
  lists="[\"$WORK/black.txt\"]"
  what="$LIST_NAMES generated names"
fi
hosts() { echo "hosted.soak.test 192.0.2.$(($1 % 200 + 1))" >"$WORK/hosts.txt"; }
hosts 0
PORT=$(free_port)
# shellcheck disable=SC2153  # KPORT comes from start_zone_knotd (lib.sh)
cat >"$WORK/tarnwick.yaml" <<CONF
server_addr: "127.0.0.1:$PORT"
upstream: ["127.0.0.1:$KPORT"]
cache_size: 100000
hosts: ["$WORK/hosts.txt"]
blacklist_domain: $lists
CONF
# shellcheck disable=SC2153  # BIN comes from lib.sh
taskset -c "$SERVER_CPUS" "$BIN" --config "$WORK/tarnwick.yaml" >"$WORK/server.log" 2>&1 &
SPID=$!
PIDS+=("$SPID")
ready "$PORT" || { echo "reload_soak: tarnwick did not start" >&2; cat "$WORK/server.log" >&2; exit 1; }

seconds=$(awk -v n="$RELOADS" -v i="$INTERVAL" 'BEGIN {printf "%d", n * i + 6}')
taskset -c "$CLIENT_CPUS" dnsperf -s 127.0.0.1 -p "$PORT" -d "$WORK/queries.txt" -c 4 -T 1 -Q "$RATE" \
  -l "$seconds" -t 2 >"$WORK/perf.txt" 2>&1 &
PERF=$!
PIDS+=("$PERF")

done_count() { grep -c "configuration reloaded" "$WORK/server.log" || true; }
sleep 2
echo "reloads under $RATE qps (half cache hits, half forwarded); blacklist: $what; server CPUs $SERVER_CPUS"
printf '%-10s %10s\n' reloads "RSS MiB"
printf '%-10s %10s\n' 0 "$(mib "$(rss "$SPID")")"
for r in $(seq "$RELOADS"); do
  hosts "$r"
  kill -HUP "$SPID"
  for _ in $(seq 300); do
    [ "$(done_count)" -lt "$r" ] || break
    grep -q "reload failed" "$WORK/server.log" && break
    sleep 0.1
  done
  [ $((r % 10)) -ne 0 ] || printf '%-10s %10s\n' "$r" "$(mib "$(rss "$SPID")")"
  sleep "$INTERVAL"
done
wait "$PERF" || true
printf '%-10s %10s\n' end "$(mib "$(rss "$SPID")")"
got=$(kdig @127.0.0.1 -p "$PORT" hosted.soak.test A +short +time=1 +retry=0 || true)
echo "reloads done: $(done_count) of $RELOADS, failed: $(grep -c "reload failed" "$WORK/server.log" || true)"
echo "hosted.soak.test now: $got (want 192.0.2.$((RELOADS % 200 + 1)))"
awk '/Queries sent:|Queries completed:|Queries lost:/ {print "dnsperf " $0}' "$WORK/perf.txt" | sed 's/  */ /g'
