# Shared set-up of the load benchmarks; sourced, not run. Each script sets its own knobs first.
#
#   bench_setup NAME PROG...   checks the programs are there, makes $WORK (/tmp/NAME.XXXXXX) and
#                              stops every PID in PIDS and removes $WORK on exit
#   free_port                  a port free on 127.0.0.1 for both UDP and TCP
#   render TEMPLATE PORT UPSTREAM DIR   fills a bench/peers/*.conf.in template
#   stop PID                   stops one process, waits on it and drops it from PIDS
#   start_knotd [CPUS]         the example.test knotd on a free port, pinned to CPUS when given;
#                              sets KPORT and KPID, and waits for its first answer
#   start_forwarder PORT [PREFIX...]   TARGET (tarnwick, with TARNWICK_ARGS, dnsdist, or relay:
#                              bench/udp_relay, the least a UDP forwarder can do) on PORT,
#                              forwarding to that knotd, run under PREFIX (taskset, valgrind);
#                              sets SPID
#   ready PORT                 bounded poll for a real answer: READY_NAME (www.example.test) must
#                              resolve to READY_ADDR (192.0.2.1), each try waiting READY_TIME (1) s
#   percentiles FILE P...      tab-separated values at the given percentiles of a sorted list of
#                              numbers, one a line ("-" each when it is empty)
#   cpu_count LIST             how many CPUs a taskset list ("2,3", "2-5", "0,4-6") names
#
# Unless the script set them: ROOT (the repository), BIN (TARNWICK_BIN or build/tarnwick),
# RELAY_BIN (build/bench/udp_relay), ZONE (the example.test zone knotd serves) and QUERIES
# (bench/peers/queries.txt). HERE must be set.

: "${ROOT:=$(cd "$HERE/.." && pwd)}"
: "${BIN:=${TARNWICK_BIN:-$ROOT/build/tarnwick}}"
: "${RELAY_BIN:=$ROOT/build/bench/udp_relay}"
: "${ZONE:=$ROOT/tests/fixtures/example.test.zone}"
: "${QUERIES:=$HERE/peers/queries.txt}"

bench_setup() {
  local name=$1 p
  shift
  for p in "$@"; do
    command -v "$p" >/dev/null || { echo "missing $p" >&2; exit 1; }
  done
  WORK=$(mktemp -d "/tmp/$name.XXXXXX")
  PIDS=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  local p
  for p in "${PIDS[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$WORK"
}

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

stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  local keep=() p
  for p in "${PIDS[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  PIDS=("${keep[@]}")
}

start_knotd() {  # [cpus]
  KPORT=$(free_port)
  mkdir -p "$WORK/knot"
  render "$HERE/peers/knotd.conf.in" "$KPORT" "" "$WORK/knot" >"$WORK/knot/knotd.conf"
  local pin=()
  [ -z "${1:-}" ] || pin=(taskset -c "$1")
  "${pin[@]}" knotd -c "$WORK/knot/knotd.conf" >>"$WORK/knotd.log" 2>&1 &
  KPID=$!
  PIDS+=("$KPID")
  ready "$KPORT" || { echo "knotd did not start" >&2; cat "$WORK/knotd.log" >&2; exit 1; }
}

# knotd_conf DOMAIN ZONEFILE LISTEN: writes $WORK/knot/knotd.conf for one zone, listening on
# LISTEN (knotd's syntax: 127.0.0.1@PORT, or a [ list ]).
knotd_conf() {
  mkdir -p "$WORK/knot"
  cat >"$WORK/knot/knotd.conf" <<CONF
server:
    listen: $3
    rundir: "$WORK/knot"
    udp-workers: 2
    tcp-workers: 1
    background-workers: 1
log:
  - target: stderr
    any: warning
database:
    storage: "$WORK/knot"
zone:
  - domain: $1
    file: "$2"
    storage: "$WORK/knot"
    zonefile-sync: -1
    journal-content: none
CONF
}

# start_zone_knotd DOMAIN ZONEFILE CPUS: a knotd serving one zone file on a free port (KPORT),
# pinned to CPUS; waits until it answers (READY_NAME/READY_ADDR as for ready). Sets KPID.
start_zone_knotd() {
  KPORT=$(free_port)
  knotd_conf "$1" "$2" "127.0.0.1@$KPORT"
  taskset -c "$3" knotd -c "$WORK/knot/knotd.conf" >"$WORK/knotd.log" 2>&1 &
  KPID=$!
  PIDS+=("$KPID")
  ready "$KPORT" || { echo "knotd did not start" >&2; cat "$WORK/knotd.log" >&2; exit 1; }
}

# soak_zone FILE: the soak.test zone of the memory and reload soaks: n0..n999.hit names with a
# long TTL, which a cache keeps, and a TTL-0 wildcard under fwd, which no cache keeps.
soak_zone() {
  {
    echo "\$ORIGIN soak.test."
    echo "\$TTL 86400"
    echo "@ IN SOA ns.soak.test. hostmaster.soak.test. 1 3600 600 86400 60"
    echo "@ IN NS ns.soak.test."
    echo "ns IN A 127.0.0.1"
    echo "*.fwd 0 IN A 192.0.2.9"
    for i in $(seq 0 999); do echo "n$i.hit IN A 10.0.$((i / 256)).$((i % 256))"; done
  } >"$1"
}

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }  # pid: KiB
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }                     # KiB as MiB

start_forwarder() {  # port [prefix...]
  local port=$1
  shift
  case $TARGET in
    tarnwick)
      # shellcheck disable=SC2086  # TARNWICK_ARGS is a list of words
      "$@" "$BIN" -s "127.0.0.1:$port" --upstream "127.0.0.1:$KPORT" ${TARNWICK_ARGS:-} >"$WORK/server.log" 2>&1 &
      ;;
    dnsdist)
      render "$HERE/peers/dnsdist.conf.in" "$port" "$KPORT" "$WORK" >"$WORK/dnsdist.conf"
      "$@" dnsdist --supervised --disable-syslog -C "$WORK/dnsdist.conf" >"$WORK/server.log" 2>&1 &
      ;;
    relay)
      "$@" "$RELAY_BIN" "$port" "$KPORT" >"$WORK/server.log" 2>&1 &
      ;;
    *)
      echo "TARGET must be tarnwick, dnsdist or relay" >&2
      exit 2
      ;;
  esac
  SPID=$!
  PIDS+=("$SPID")
}

ready() {  # port
  local i
  for i in $(seq 100); do
    if kdig @127.0.0.1 -p "$1" "${READY_NAME:-www.example.test}" A +short +time="${READY_TIME:-1}" +retry=0 \
      2>/dev/null | grep -q "${READY_ADDR:-192.0.2.1}"; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

percentiles() {  # file p...
  local file=$1
  shift
  awk -v ps="$*" '{v[NR] = $1} END {
      n = split(ps, p, " ")
      s = ""
      for (i = 1; i <= n; i++) {
        if (NR == 0) { s = s "-" } else { k = int(NR * p[i] / 100); if (k < 1) k = 1; s = s sprintf("%.0f", v[k]) }
        s = s (i < n ? "\t" : "")
      }
      print s }' "$file"
}

cpu_count() {  # list
  echo "$1" | tr ',' '\n' | awk -F- '{n += (NF == 2 ? $2 - $1 + 1 : 1)} END {print n}'
}
