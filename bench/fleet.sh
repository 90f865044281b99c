#!/usr/bin/env bash
# A fleet sharing one cache: dnsdist as the load balancer in front of one, two and three forwarders,
# each on a core of its own with one serving thread, all sharing a three-master Redis Cluster, in
# interleaved rounds. Two loads, each a mix of hits (1,000 names with a long TTL, warm in the
# cluster) and misses (names never asked before, under a wildcard with a 300 s TTL, so each is a
# GET that misses, a forwarded query and a SET): hit-heavy (9 hits to 1 miss) and miss-heavy
# (1 to 9).
# Reports, per fleet size and load: answered queries per second (dnsperf, saturating for
# SECONDS_PER_RUN), the hit ratio of the cluster over the run (keyspace_hits / (hits + misses) from
# INFO of the masters), Redis commands per answered query, and the masters' CPU time per command
# (from /proc), which says what one Redis node carries.
#
#   ROUNDS=2 SECONDS_PER_RUN=8 LB_CPUS=0,1 FWD_CPUS=2,3,4 REDIS_CPUS=5,6,7 KNOT_CPUS=8 \
#     CLIENT_CPUS=9,14 bench/fleet.sh
#
# The cluster has no replicas here (they would only add replication work); the end-to-end tests
# cover failover. Loopback only; every process is stopped by its PID at the end.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROUNDS=${ROUNDS:-2}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-8}
LB_CPUS=${LB_CPUS:-0,1}
FWD_CPUS=${FWD_CPUS:-2,3,4}
REDIS_CPUS=${REDIS_CPUS:-5,6,7}
KNOT_CPUS=${KNOT_CPUS:-8}
CLIENT_CPUS=${CLIENT_CPUS:-9,14}
SIZES=${SIZES:-1 2 3}
. "$HERE/lib.sh"
bench_setup tarnwick-fleet knotd dnsperf dnsdist taskset kdig redis-server redis-cli

IFS=, read -r -a fwd_cpus <<<"$FWD_CPUS"
IFS=, read -r -a redis_cpus <<<"$REDIS_CPUS"

QUERY_LINES=${QUERY_LINES:-1500000}  # more than one run asks, so no new name repeats
ZONE=$WORK/soak.test.zone
soak_zone "$ZONE"
echo "*.new 300 IN A 192.0.2.10" >>"$ZONE"
for i in $(seq 0 999); do echo "n$i.hit.soak.test A"; done >"$WORK/warm.txt"
# shellcheck disable=SC2034  # read by ready (lib.sh)
READY_NAME=n0.hit.soak.test READY_ADDR=10.0.0.0
start_zone_knotd soak.test "$ZONE" "$KNOT_CPUS"

# The cluster: three masters, each on a core of its own.
RPORTS=()
RPIDS=()
for k in 0 1 2; do
  p=$(free_port)
  bus=$(free_port)
  taskset -c "${redis_cpus[$k]}" redis-server --bind 127.0.0.1 --port "$p" --cluster-port "$bus" \
    --cluster-enabled yes --cluster-config-file "$WORK/nodes-$p.conf" --cluster-node-timeout 1000 \
    --cluster-require-full-coverage no --appendonly no --save '' --dir "$WORK" >"$WORK/redis-$p.log" 2>&1 &
  PIDS+=("$!")
  RPIDS+=("$!")
  RPORTS+=("$p")
done
for p in "${RPORTS[@]}"; do
  for _ in $(seq 50); do redis-cli -p "$p" ping 2>/dev/null | grep -q PONG && break; sleep 0.1; done
done
redis-cli --cluster create "${RPORTS[@]/#/127.0.0.1:}" --cluster-replicas 0 --cluster-yes >"$WORK/create.log" 2>&1
for _ in $(seq 100); do
  ok=1
  for p in "${RPORTS[@]}"; do redis-cli -p "$p" cluster info | grep -q cluster_state:ok || ok=0; done
  [ "$ok" = 1 ] && break
  sleep 0.1
done
[ "$ok" = 1 ] || { echo "the cluster never became ok" >&2; cat "$WORK/create.log" >&2; exit 1; }
URL="redis+cluster://127.0.0.1:${RPORTS[0]}"

# The forwarders, one serving thread each.
FPORTS=()
for k in "${!fwd_cpus[@]}"; do
  p=$(free_port)
  taskset -c "${fwd_cpus[$k]}" "$BIN" -s "127.0.0.1:$p" --upstream "127.0.0.1:$KPORT" --redis-cache "$URL" \
    --threads 1 >"$WORK/fwd-$k.log" 2>&1 &
  PIDS+=("$!")
  FPORTS+=("$p")
done
for p in "${FPORTS[@]}"; do ready "$p" || { echo "a forwarder did not start" >&2; cat "$WORK"/fwd-*.log >&2; exit 1; }; done

redis_ticks() {  # user + system clock ticks of the masters, summed
  local p sum=0
  for p in "${RPIDS[@]}"; do sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$sum"
}
HZ=$(getconf CLK_TCK)

redis_stat() {  # field: summed over the masters
  local p sum=0 v
  for p in "${RPORTS[@]}"; do
    v=$(redis-cli -p "$p" info stats | tr -d '\r' | awk -F: -v f="$1" '$1 == f {print $2}')
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}

# dnsdist in front of the first n forwarders, round robin.
start_lb() {  # n
  LBPORT=$(free_port)
  {
    echo "setSecurityPollSuffix('')"
    echo "setLocal('127.0.0.1:$LBPORT', {reusePort=true})"
    echo "addLocal('127.0.0.1:$LBPORT', {reusePort=true})"
    local k
    for k in $(seq 0 $(($1 - 1))); do
      echo "newServer({address='127.0.0.1:${FPORTS[$k]}', checkInterval=3600})"
    done
    echo "setServerPolicy(roundrobin)"
  } >"$WORK/lb.conf"
  taskset -c "$LB_CPUS" dnsdist --supervised --disable-syslog -C "$WORK/lb.conf" >"$WORK/lb.log" 2>&1 &
  LBPID=$!
  PIDS+=("$LBPID")
  ready "$LBPORT" || { echo "dnsdist did not start" >&2; cat "$WORK/lb.log" >&2; exit 1; }
}

# Every hit name into the cluster once.
taskset -c "$CLIENT_CPUS" dnsperf -s 127.0.0.1 -p "${FPORTS[0]}" -d "$WORK/warm.txt" -n 1 >/dev/null 2>&1

run() {  # n load
  local n=$1 load=$2 out qps h0 m0 c0 t0 h1 m1 c1 t1 answered
  # Hits out of every ten queries; the new names are this run's alone, so a run never meets what
  # an earlier one stored.
  local hits=9
  [ "$load" = miss ] && hits=1
  awk -v p="r${round}n$n$load" -v k="$QUERY_LINES" -v h="$hits" 'BEGIN {
      for (i = 0; i < k; i++) {
        if (i % 10 < h) printf "n%d.hit.soak.test A\n", i % 1000
        else printf "%sq%d.new.soak.test A\n", p, i
      } }' >"$WORK/queries.txt"
  start_lb "$n"
  h0=$(redis_stat keyspace_hits)
  m0=$(redis_stat keyspace_misses)
  c0=$(redis_stat total_commands_processed)
  t0=$(redis_ticks)
  out=$(taskset -c "$CLIENT_CPUS" dnsperf -s 127.0.0.1 -p "$LBPORT" -d "$WORK/queries.txt" -l "$SECONDS_PER_RUN" \
    -c 32 -T 2 -q 500 2>&1)
  h1=$(redis_stat keyspace_hits)
  m1=$(redis_stat keyspace_misses)
  c1=$(redis_stat total_commands_processed)
  t1=$(redis_ticks)
  stop "$LBPID"
  qps=$(echo "$out" | awk '/Queries per second:/ {print $4}')
  answered=$(echo "$out" | awk '/Queries completed:/ {print $3}')
  awk -v n="$n" -v l="$load" -v q="$qps" -v a="$answered" -v h=$((h1 - h0)) -v m=$((m1 - m0)) \
    -v c=$((c1 - c0)) -v t=$((t1 - t0)) -v hz="$HZ" 'BEGIN {
      printf "%d forwarder(s)  %-4s  %7.0f qps  %6.0f qps/forwarder  hit ratio %5.3f  redis commands/query %4.2f  redis %4.2f us/command\n",
        n, l, q, q / n, (h + m) ? h / (h + m) : 0, a ? c / a : 0, c ? t / hz * 1e6 / c : 0 }'
}

for round in $(seq "$ROUNDS"); do
  echo "round $round"
  for n in $SIZES; do
    [ "$n" -le "${#FPORTS[@]}" ] || continue
    run "$n" hit
    run "$n" miss
  done
done
