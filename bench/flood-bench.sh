#!/usr/bin/env bash
# flood-bench.sh: the server under four floods, each against its abuse bounds.
#
# Builds ostrel-server, ostrel-loadgen, ostrel-credflood, ostrel-callflood and
# ostrel-addrflood (Release), then runs each case RUNS times (default 2), every
# run against a freshly started server (log level WARN) pinned to SERVER_CPU,
# the tools pinned to LOAD_CPU:
#
#   cred   password checks at the full rate of one source address, then of ten
#          (ostrel-credflood: 16 handshakes per address repeating JOIN_REQUEST
#          with a wrong password at 280 datagrams/s per address), while a
#          legitimate client joins the same password room CRED_SAMPLES times;
#          first with no attacker, for reference. Prints its join times
#          (CONNECTION_REQUEST sent -> JOIN_ACCEPTED, -> LIST_SYNC_OK) and the
#          checks dropped as the server's log counts them.
#   calls  one member sends PHONE_CALL 290 times a second for 10 s in a room of
#          30 silent members (ostrel-callflood); the server's VmRSS before,
#          peak, end.
#   addr   junk and CONNECTION_REQUESTs from 100,000 source addresses of
#          127.0.0.0/8 at ADDR_RATE datagrams/s for 10 s (ostrel-addrflood), a
#          PING from a fresh address every 100 ms, a join after the flood; PONG
#          latency, unanswered PINGs, VmRSS, the join's time.
#   seven  seven members behind one address at 50 frames/s for 10 s
#          (ostrel-loadgen --clients-per-address 7); loss.
#
# Each run's output (JSON lines, tool logs, the server's directory and log) is
# kept in the output directory. The machine's load average is printed with
# every run: on a shared machine, other work shows in the figures.
#
# Usage: bench/flood-bench.sh [output-dir]
# Environment: RUNS (2), CASES ("cred calls addr seven"), SERVER_CPU (0),
# LOAD_CPU (1), CRED_SAMPLES (10), ADDR_RATE (20000), ADDR_SHARE (0.5),
# BUILD_DIR (build-release), JOBS (2).
#
# Needs: cmake, ninja, g++, taskset, timeout, awk; the project's build
# dependencies. Everything runs on 127.0.0.0/8; every process is stopped by its
# pid when its run ends and every wait is bounded.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
RUNS="${RUNS:-2}"
CASES="${CASES:-cred calls addr seven}"
SERVER_CPU="${SERVER_CPU:-0}"
LOAD_CPU="${LOAD_CPU:-1}"
CRED_SAMPLES="${CRED_SAMPLES:-10}"
ADDR_RATE="${ADDR_RATE:-20000}"
ADDR_SHARE="${ADDR_SHARE:-0.5}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-release}"
JOBS="${JOBS:-2}"
OUT="${1:-$BUILD_DIR/flood-bench-$(date +%Y%m%d-%H%M%S)}"
mkdir -p "$OUT"

log() { printf '%s\n' "$*" >&2; }

# ---- build ------------------------------------------------------------------------------
log "== building the server and the flood tools (Release) in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" --target ostrel-server ostrel-loadgen ostrel-credflood ostrel-callflood \
  ostrel-addrflood -j "$JOBS" >/dev/null
BIN="$BUILD_DIR"

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"

# ---- the server -----------------------------------------------------------------------------
SERVER_PID=""
SERVER_DIR=""
SERVER_PORT=""
start_server() {  # directory
  SERVER_DIR=$1
  SERVER_PORT=$(free_port)
  mkdir -p "$SERVER_DIR"
  cat >"$SERVER_DIR/config.json" <<EOF
{
  "server": {"port": $SERVER_PORT, "bind_address": "127.0.0.1", "public_address": "", "statusbar": 0,
             "server_name": "flood bench", "max_users": 2000, "public": false,
             "password_protected": false, "password_hash": "", "sqlite_path": "", "max_state_age": 15},
  "timeouts": {"clientCheckInterval": 5, "clientTimeout": 60, "handshakeTimeout": 10},
  "logging": {"logDir": "logs", "filename": "server.log", "maxSize": "50M", "maxFiles": "14d",
              "level": "WARN", "dateFormat": "2006-01-02 15:04:05"},
  "validation": {"maxUsernameLength": 32, "maxRoomNameLength": 64, "allowedCharsRegex": ""}
}
EOF
  # The console ends the server when its input ends: hold a FIFO open instead.
  mkfifo "$SERVER_DIR/stdin"
  exec 7<>"$SERVER_DIR/stdin"
  (cd "$SERVER_DIR" && TERM=dumb OSTREL_MASTER_KEY=flood-bench exec taskset -c "$SERVER_CPU" "$BIN/ostrel-server" \
      <"$SERVER_DIR/stdin" >"$SERVER_DIR/stdout.txt" 2>"$SERVER_DIR/stderr.txt" 7>&-) &
  SERVER_PID=$!
  if ! wait_bound "$SERVER_PID" "$SERVER_PORT"; then
    log "server did not start; see $SERVER_DIR"
    stop_server
    return 1
  fi
}
stop_server() {
  [[ -n $SERVER_PID ]] && stop_pid "$SERVER_PID"
  SERVER_PID=""
  exec 7>&-
}
trap 'stop_server' EXIT

# Runs a tool pinned to LOAD_CPU for at most $1 seconds, its stdout's last line
# into $2 and its stderr into $3; the command line is logged.
run_tool() {  # limit json-file log-file command...
  local limit=$1 out=$2 err=$3
  shift 3
  log "   + $*"
  timeout -k 5 "$limit" taskset -c "$LOAD_CPU" "$@" 2>"$err" 7>&- | tail -1 >"$out" || true
}

# Calls of a debounced log message in a server log: its lines plus their
# repeated= counts (calls swallowed after the last line are not in the log).
logged_calls() {  # file message
  [[ -f $1 ]] || { echo 0; return; }
  awk -v m="$2" 'index($0, m) { n++; if (match($0, /repeated=[0-9]+/)) n += substr($0, RSTART + 9, RLENGTH - 9) }
                 END { print n + 0 }' "$1"
}

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
# A field of a flat JSON line, or "-".
field() { local v; v=$(jget "$1" "$2"); echo "${v:--}"; }
# The text of a JSON array field.
array() { grep -o "\"$2\":\[[^]]*\]" <<<"$1" | head -1 | sed 's/.*:\[\(.*\)\]/\1/'; }

ROWS=()
row() { ROWS+=("$(printf "$@")"); }

# ---- cases ---------------------------------------------------------------------------------
case_cred() {  # run
  local i=$1 attackers dir json srvlog samples
  for attackers in 0 1 10; do
    samples=$CRED_SAMPLES
    [[ $attackers == 0 ]] && samples=5
    dir="$OUT/cred-$attackers-$i"
    start_server "$dir/server" || return 1
    local load; load=$(loadavg)
    run_tool $(( 60 + 3 * samples )) "$dir/result.json" "$dir/tool.log" \
      "$BIN/ostrel-credflood" --server "127.0.0.1:$SERVER_PORT" --attackers "$attackers" \
      --samples "$samples" --json
    stop_server
    json=$(cat "$dir/result.json")
    srvlog="$dir/server/logs/server.log"
    log "   $json"
    row '%-5s %-3s %-9s %8s %8s %8s %8s %9s %8s %8s  %s\n' cred "$i" "$attackers" \
      "$(field "$json" accepted_p50_ms)" "$(field "$json" accepted_max_ms)" \
      "$(field "$json" listed_p50_ms)" "$(field "$json" listed_max_ms)" \
      "$(field "$json" attack_refusals_per_s)" \
      "$(logged_calls "$srvlog" "Password check dropped: too many checks waiting")" \
      "$(logged_calls "$srvlog" "Rate limit exceeded")" "$load"
    log "   JOIN_ACCEPTED ms: $(array "$json" accepted_ms); LIST_SYNC_OK ms: $(array "$json" listed_ms)"
  done
}

case_calls() {  # run
  local i=$1 dir json srvlog load
  dir="$OUT/calls-$i"
  start_server "$dir/server" || return 1
  load=$(loadavg)
  run_tool 90 "$dir/result.json" "$dir/tool.log" \
    "$BIN/ostrel-callflood" --server "127.0.0.1:$SERVER_PORT" --server-pid "$SERVER_PID" \
    --members 30 --rate 290 --duration 10 --json
  stop_server
  json=$(cat "$dir/result.json")
  srvlog="$dir/server/logs/server.log"
  log "   $json"
  row '%-5s %-3s %7s %7s %8s %8s %8s %8s %8s %9s %8s  %s\n' calls "$i" \
    "$(field "$json" sent)" "$(field "$json" acks)" \
    "$(field "$json" rss_before_mb)" "$(field "$json" rss_peak_mb)" "$(field "$json" rss_end_mb)" \
    "$(field "$json" hwm_mb)" "$(field "$json" growth_mb)" \
    "$(logged_calls "$srvlog" "Phone-call request over the rate limit")" \
    "$(logged_calls "$srvlog" "Reliable send dropped")" "$load"
}

case_addr() {  # run
  local i=$1 dir json srvlog load
  dir="$OUT/addr-$i"
  start_server "$dir/server" || return 1
  load=$(loadavg)
  run_tool 90 "$dir/result.json" "$dir/tool.log" \
    "$BIN/ostrel-addrflood" --server "127.0.0.1:$SERVER_PORT" --server-pid "$SERVER_PID" \
    --addresses 100000 --rate "$ADDR_RATE" --connect-share "$ADDR_SHARE" --duration 10 --json
  stop_server
  json=$(cat "$dir/result.json")
  srvlog="$dir/server/logs/server.log"
  log "   $json"
  row '%-5s %-3s %7s %7s %6s %6s %7s %7s %7s %6s %6s %6s %7s %7s %5s  %s\n' addr "$i" \
    "$(field "$json" actual_rate)" "$(field "$json" reply_addresses)" \
    "$(field "$json" pings)" "$(field "$json" pings_lost)" \
    "$(field "$json" ping_p50_ms)" "$(field "$json" ping_p99_ms)" "$(field "$json" ping_max_ms)" \
    "$(field "$json" rss_start_mb)" "$(field "$json" rss_peak_mb)" "$(field "$json" rss_end_mb)" \
    "$(field "$json" join_accepted_ms)" "$(field "$json" join_listed_ms)" \
    "$(logged_calls "$srvlog" "Rate limit exceeded")" "$load"
}

case_seven() {  # run
  local i=$1 dir json load
  dir="$OUT/seven-$i"
  start_server "$dir/server" || return 1
  load=$(loadavg)
  run_tool 90 "$dir/result.json" "$dir/tool.log" \
    "$BIN/ostrel-loadgen" --server "127.0.0.1:$SERVER_PORT" --server-pid "$SERVER_PID" \
    --rooms 1 --clients-per-room 7 --clients-per-address 7 --fps 50 --duration 10 --json
  stop_server
  json=$(cat "$dir/result.json")
  log "   $json"
  row '%-5s %-3s %6s %6s %10s %10s %9s %9s %9s  %s\n' seven "$i" \
    "$(field "$json" joined)" "$(field "$json" join_failed)" \
    "$(field "$json" copies_expected)" "$(field "$json" copies_received)" "$(field "$json" loss_pct)" \
    "$(field "$json" lat_p99_us)" "$(field "$json" lat_max_us)" "$load"
}

# ---- the runs ---------------------------------------------------------------------------------
log "== machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r)"
log "== server on CPU $SERVER_CPU, tools on CPU $LOAD_CPU; $RUNS runs per case; output in $OUT"
for cas in $CASES; do
  declare -F "case_$cas" >/dev/null || { log "unknown case $cas (cred, calls, addr or seven)"; exit 2; }
  for i in $(seq "$RUNS"); do
    log "-- $cas, run $i (load average $(loadavg))"
    "case_$cas" "$i" || log "   $cas run $i failed"
  done
done

echo
echo "Flood benchmark: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); server on CPU $SERVER_CPU, tools on CPU $LOAD_CPU"
for cas in $CASES; do
  echo
  case $cas in
    cred)
      echo "cred: legitimate joins under password-check floods (ms; 'dropped' and 'limited' counted from the server log)"
      printf '%-5s %-3s %-9s %8s %8s %8s %8s %9s %8s %8s  %s\n' case run attackers acc-p50 acc-max list-p50 \
        list-max checks/s dropped limited "load average" ;;
    calls)
      echo "calls: PHONE_CALL at 290/s for 10 s among 30 silent members (MiB; 'over limit' and 'send drops' from the log)"
      printf '%-5s %-3s %7s %7s %8s %8s %8s %8s %8s %9s %8s  %s\n' case run sent acks before peak end hwm growth \
        "over-lim" drops "load average" ;;
    addr)
      echo "addr: 100,000 source addresses (PING ms, RSS MiB, join ms; 'limited' counted from the log)"
      printf '%-5s %-3s %7s %7s %6s %6s %7s %7s %7s %6s %6s %6s %7s %7s %5s  %s\n' case run rate/s answered \
        pings lost p50 p99 max start peak end acc list limit "load average" ;;
    seven)
      echo "seven: 7 members behind one address at 50 fps for 10 s (latency us)"
      printf '%-5s %-3s %6s %6s %10s %10s %9s %9s %9s  %s\n' case run joined failed expected received loss% \
        p99 max "load average" ;;
  esac
  for r in "${ROWS[@]}"; do [[ $r == "$cas "* ]] && printf '%s\n' "$r"; done
done
echo
echo "Every run's JSON line, tool log and server directory: $OUT"
