#!/usr/bin/env bash
# What the memory tier in front of Redis saves per cache hit: the forwarder with Redis alone
# (--redis-cache) against the same with --redis-local-cache, both answering the same 1,000 names
# from a warm cache at a fixed rate, in interleaved rounds. Reports each round's CPU time per
# answered query of the forwarder and of redis-server (from /proc), and dnsperf's latency.
#
#   ROUNDS=3 RATE=10000 SECONDS_PER_RUN=8 SERVER_CPUS=2 REDIS_CPUS=3 CLIENT_CPUS=4 bench/redis_tier.sh
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROUNDS=${ROUNDS:-3}
RATE=${RATE:-10000}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-8}
SERVER_CPUS=${SERVER_CPUS:-2}
REDIS_CPUS=${REDIS_CPUS:-3}
CLIENT_CPUS=${CLIENT_CPUS:-4}
TIER=${TIER:-10000}
. "$HERE/lib.sh"
bench_setup tarnwick-redis-tier knotd dnsperf taskset kdig redis-server redis-cli

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system, in clock ticks
HZ=$(getconf CLK_TCK)

ZONE=$WORK/soak.test.zone
soak_zone "$ZONE"
for i in $(seq 0 999); do echo "n$i.hit.soak.test A"; done >"$WORK/hit.txt"
# shellcheck disable=SC2034  # read by ready (lib.sh)
READY_NAME=n0.hit.soak.test READY_ADDR=10.0.0.0
start_zone_knotd soak.test "$ZONE" "$CLIENT_CPUS"

RPORT=$(free_port)
taskset -c "$REDIS_CPUS" redis-server --port "$RPORT" --bind 127.0.0.1 --save '' --appendonly no \
  >"$WORK/redis.log" 2>&1 &
RPID=$!
PIDS+=("$RPID")
for _ in $(seq 50); do redis-cli -p "$RPORT" ping 2>/dev/null | grep -q PONG && break; sleep 0.1; done

run() {  # label extra-args...
  local label=$1 port
  shift
  port=$(free_port)
  taskset -c "$SERVER_CPUS" "$BIN" -s "127.0.0.1:$port" --upstream "127.0.0.1:$KPORT" \
    --redis-cache "redis://127.0.0.1:$RPORT" "$@" >"$WORK/$label.log" 2>&1 &
  local pid=$!
  PIDS+=("$pid")
  ready "$port" || { echo "$label did not start" >&2; cat "$WORK/$label.log" >&2; exit 1; }
  # Warm: every name once into Redis (and the tier), then the measured pass.
  taskset -c "$CLIENT_CPUS" dnsperf -s 127.0.0.1 -p "$port" -d "$WORK/hit.txt" -n 1 >/dev/null 2>&1
  sleep 0.5
  local t0 r0 t1 r1 out answered
  t0=$(ticks "$pid")
  r0=$(ticks "$RPID")
  out=$(taskset -c "$CLIENT_CPUS" dnsperf -s 127.0.0.1 -p "$port" -d "$WORK/hit.txt" -l "$SECONDS_PER_RUN" \
    -Q "$RATE" -c 4 2>&1)
  t1=$(ticks "$pid")
  r1=$(ticks "$RPID")
  stop "$pid"
  answered=$(echo "$out" | awk '/Queries completed:/ {print $3}')
  local lat
  lat=$(echo "$out" | awk '/Average Latency/ {print $4}')
  awk -v l="$label" -v a="$answered" -v t=$((t1 - t0)) -v r=$((r1 - r0)) -v hz="$HZ" -v lat="$lat" 'BEGIN {
      printf "%-14s answered %8d  tarnwick %6.2f us/q  redis %6.2f us/q  avg latency %s s\n",
        l, a, t / hz * 1e6 / a, r / hz * 1e6 / a, lat }'
}

for round in $(seq "$ROUNDS"); do
  echo "round $round"
  run redis-alone
  run with-tier --redis-local-cache "$TIER"
done
