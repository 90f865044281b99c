#!/usr/bin/env bash
# Memory of the rule lists: the whole forwarder's resident size after start-up with no lists and
# with the two largest geosite categories on the blacklist, then the in-process figures of
# rules_mem (before and after the load cache is purged).
#
#   bench/rules_memory.sh [BUILD_DIR]     (geo data from $TARNWICK_SHARED or ../shared)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shared=${TARNWICK_SHARED:-$root/../shared}
site=$shared/data/geo/geosite-v2fly-dlc.dat
ip=$shared/data/geo/geoip-v2fly-only-cn-private.dat
if [ ! -f "$site" ] || [ ! -f "$ip" ]; then
  echo "rules_memory: SKIPPED, no geo data under $shared/data/geo"
  exit 0
fi

# A port free on 127.0.0.1 for both UDP and TCP.
port() {
  python3 - <<'PY'
import socket
for _ in range(100):
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    t.bind(("127.0.0.1", 0))
    p = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", p))
    except OSError:
        continue
    finally:
        u.close()
        t.close()
    print(p)
    break
PY
}

# Starts the forwarder with the given extra arguments, waits for "server started", prints VmRSS.
rss_of() {
  local out pid kib
  out=$(mktemp)
  "$build/tarnwick" -s "127.0.0.1:$(port)" --upstream "127.0.0.1:$(port)" "$@" >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    grep -q "server started" "$out" && break
    sleep 0.1
  done
  if ! grep -q "server started" "$out"; then
    cat "$out" >&2
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -f "$out"
    return 1
  fi
  sleep 0.5
  kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  grep -o "black domain files loaded, total length: [0-9]*" "$out" >>"$loglines" || true
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  rm -f "$out"
  echo "$kib"
}

loglines=$(mktemp)
trap 'rm -f "$loglines"' EXIT
none=$(rss_of)
lists=$(rss_of --blacklist-domain "$site:geolocation-!cn" --blacklist-domain "$site:cn")
echo "tarnwick rss after start-up, no lists:          $none KiB"
echo "tarnwick rss after start-up, geolocation-!cn+cn: $lists KiB (+$((lists - none)) KiB)"
sed 's/^/  /' "$loglines"
echo
"$build/bench/rules_mem" "$site" "$ip"
