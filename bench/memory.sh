#!/usr/bin/env bash
# Resident memory of the forwarder per allocator and allocator setting, read from outside
# (VmRSS in /proc/PID/status), each process pinned to one core.
#
# Start-up: per variant, one forwarder with no lists and one with the two largest geosite
# categories (geolocation-!cn and cn) on the blacklist, all started at once on MEM_CPU; the RSS of
# each at every AT second after its start (20 and 75). The difference is what the lists cost.
#
# Soak (SOAK seconds, 0 skips it): per variant, a forwarder with the same two categories and a
# cache, each pinned to its own core from SOAK_CPUS, under a bounded dnsperf load at FWD_RATE qps
# of names the cache never keeps (a TTL-0 wildcard, so each one is forwarded to a local knotd) plus
# HIT_RATE qps of 1,000 names it keeps (cache hits). knotd and dnsperf run on CLIENT_CPUS. The RSS
# every minute and at the end, and the CPU time (user + system) per answered query over the soak.
# Variants soak side by side, so every one sees the same load at the same time.
#
# Each argument is one variant: "NAME=BINARY [VAR=VALUE...]", the words after the binary set in
# its environment (allocator settings such as MIMALLOC_DECOMMIT_DELAY=0 or MALLOC_ARENA_MAX=1).
# Loopback only; every process is stopped by its PID and waited on.
#
#   bench/memory.sh                                           # build/tarnwick as built
#   SOAK=0 bench/memory.sh mi=build/tarnwick glibc=build-glibc/tarnwick \
#     "mi-nodelay=build/tarnwick MIMALLOC_DECOMMIT_DELAY=0"
#   SOAK=600 SOAK_CPUS=13,14 CLIENT_CPUS=12 bench/memory.sh mi=build/tarnwick glibc=build-glibc/tarnwick
#
# Geo data from $TARNWICK_SHARED/data/geo (default ../shared beside the repository).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
MEM_CPU=${MEM_CPU:-13}
AT=${AT:-"20 75"}
SOAK=${SOAK:-600}
SOAK_CPUS=${SOAK_CPUS:-13,14}
CLIENT_CPUS=${CLIENT_CPUS:-12}
FWD_RATE=${FWD_RATE:-10000}
HIT_RATE=${HIT_RATE:-10000}
SHARED=${TARNWICK_SHARED:-$ROOT/../shared}
SITE=$SHARED/data/geo/geosite-v2fly-dlc.dat
LISTS=(--blacklist-domain "$SITE:geolocation-!cn" --blacklist-domain "$SITE:cn")

. "$HERE/lib.sh"
bench_setup tarnwick-memory knotd dnsperf taskset kdig
[ -f "$SITE" ] || { echo "memory: no geo data at $SITE" >&2; exit 1; }
# shellcheck disable=SC2153  # BIN comes from lib.sh
[ $# -gt 0 ] || set -- "tarnwick=$BIN"

NAMES=() BINS=() ENVS=()
for v in "$@"; do
  read -r -a words <<<"$v"
  NAMES+=("${words[0]%%=*}")
  BINS+=("${words[0]#*=}")
  ENVS+=("${words[*]:1}")
  [ -x "${BINS[-1]}" ] || { echo "memory: ${BINS[-1]} is not an executable" >&2; exit 1; }
done

ticks() { awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$1/stat" 2>/dev/null || echo 0; }

# launch I CPU LOG ARGS...: variant I's forwarder, pinned to CPU, in the background; sets LAUNCHED.
launch() {
  local i=$1 cpu=$2 log=$3
  shift 3
  local envs=()
  read -r -a envs <<<"${ENVS[$i]}"
  env ${envs[@]+"${envs[@]}"} taskset -c "$cpu" "${BINS[$i]}" "$@" >"$log" 2>&1 &
  LAUNCHED=$!
  PIDS+=("$LAUNCHED")
}

# Start-up. A dead upstream port is enough: nothing is asked.
dead=$(free_port)
pids=() logs=()
for i in "${!NAMES[@]}"; do
  for lists in none lists; do
    log=$WORK/start.$i.$lists.log
    extra=()
    [ "$lists" = none ] || extra=("${LISTS[@]}")
    launch "$i" "$MEM_CPU" "$log" -s "127.0.0.1:$(free_port)" --upstream "127.0.0.1:$dead" ${extra[@]+"${extra[@]}"}
    pids+=("$LAUNCHED") logs+=("$log")
  done
done
t0=$(date +%s)
declare -A RSS
for at in $AT; do
  now=$(date +%s)
  [ $((t0 + at)) -le "$now" ] || sleep $((t0 + at - now))
  for k in "${!pids[@]}"; do RSS[$k.$at]=$(rss "${pids[$k]}"); done
done
for k in "${!pids[@]}"; do
  grep -q "server started" "${logs[$k]}" || { echo "memory: a forwarder did not start:" >&2; cat "${logs[$k]}" >&2; exit 1; }
  stop "${pids[$k]}"
done
echo "start-up RSS (MiB; no lists, then geolocation-!cn + cn; pinned to CPU $MEM_CPU)"
printf '%-16s' variant
for at in $AT; do printf '  %8s %8s %7s' "none@${at}s" "lists@${at}s" "+lists"; done
echo
for i in "${!NAMES[@]}"; do
  printf '%-16s' "${NAMES[$i]}"
  for at in $AT; do
    a=${RSS[$((2 * i)).$at]} b=${RSS[$((2 * i + 1)).$at]}
    printf '  %8s %8s %7s' "$(mib "$a")" "$(mib "$b")" "$(mib $((b - a)))"
  done
  echo "  ${ENVS[$i]}"
done

[ "$SOAK" -gt 0 ] || exit 0

# The soak's zone: every fwd.test name is a TTL-0 wildcard answer, which no cache keeps.
ZONE=$WORK/soak.test.zone
soak_zone "$ZONE"
for i in $(seq 0 999); do echo "n$i.hit.soak.test A"; done >"$WORK/hit.txt"
for i in $(seq 0 49999); do echo "q$i.fwd.soak.test A"; done >"$WORK/fwd.txt"
# shellcheck disable=SC2034  # read by ready (lib.sh)
READY_NAME=n0.hit.soak.test READY_ADDR=10.0.0.0
start_zone_knotd soak.test "$ZONE" "$CLIENT_CPUS"

IFS=, read -r -a cpus <<<"$SOAK_CPUS"
spids=() ports=() perf=()
for i in "${!NAMES[@]}"; do
  port=$(free_port)
  launch "$i" "${cpus[$((i % ${#cpus[@]}))]}" "$WORK/soak.$i.log" -s "127.0.0.1:$port" \
    --upstream "127.0.0.1:$KPORT" --cache 100000 "${LISTS[@]}"
  spids+=("$LAUNCHED") ports+=("$port")
done
for i in "${!NAMES[@]}"; do
  ready "${ports[$i]}" || { echo "${NAMES[$i]} did not start" >&2; cat "$WORK/soak.$i.log" >&2; exit 1; }
done
declare -A T0
for i in "${!NAMES[@]}"; do
  T0[$i]=$(ticks "${spids[$i]}")
  for kind in fwd hit; do
    rate=$FWD_RATE
    [ $kind = fwd ] || rate=$HIT_RATE
    taskset -c "$CLIENT_CPUS" dnsperf -s 127.0.0.1 -p "${ports[$i]}" -d "$WORK/$kind.txt" -c 4 -T 1 \
      -Q "$rate" -l "$SOAK" -t 2 >"$WORK/perf.$i.$kind" 2>&1 &
    perf+=($!)
    PIDS+=("$!")
  done
done
echo
echo "soak RSS (MiB; $FWD_RATE qps forwarded + $HIT_RATE qps cache hits, $SOAK s; CPUs $SOAK_CPUS)"
printf '%-16s' elapsed
for i in "${!NAMES[@]}"; do printf ' %12s' "${NAMES[$i]}"; done
echo
start=$(date +%s)
while :; do
  now=$(date +%s)
  elapsed=$((now - start))
  [ "$elapsed" -lt "$SOAK" ] || break
  step=$((SOAK - elapsed < 60 ? SOAK - elapsed : 60))
  sleep "$step"
  elapsed=$(($(date +%s) - start))
  [ "$elapsed" -lt "$SOAK" ] || break
  printf '%-16s' "${elapsed}s"
  for i in "${!NAMES[@]}"; do printf ' %12s' "$(mib "$(rss "${spids[$i]}")")"; done
  echo
done
for p in "${perf[@]}"; do wait "$p" || true; done
printf '%-16s' end
declare -A FINAL
for i in "${!NAMES[@]}"; do
  FINAL[$i]=$(rss "${spids[$i]}")
  printf ' %12s' "$(mib "${FINAL[$i]}")"
done
echo
printf '%-16s' "cpu us/query"
hz=$(getconf CLK_TCK)
for i in "${!NAMES[@]}"; do
  t1=$(ticks "${spids[$i]}")
  answered=$(cat "$WORK/perf.$i.fwd" "$WORK/perf.$i.hit" | awk '/Queries completed:/ {n += $3} END {print n + 0}')
  printf ' %12s' "$(awk -v a="$answered" -v d=$((t1 - T0[$i])) -v hz="$hz" 'BEGIN {if (a > 0) printf "%.1f", d / hz * 1e6 / a; else print "-"}')"
done
echo
printf '%-16s' answered
for i in "${!NAMES[@]}"; do
  printf ' %12s' "$(cat "$WORK/perf.$i.fwd" "$WORK/perf.$i.hit" | awk '/Queries completed:/ {n += $3} END {print n + 0}')"
done
echo
printf '%-16s' lost
for i in "${!NAMES[@]}"; do
  printf ' %12s' "$(cat "$WORK/perf.$i.fwd" "$WORK/perf.$i.hit" | awk '/Queries lost:/ {n += $3} END {print n + 0}')"
done
echo
