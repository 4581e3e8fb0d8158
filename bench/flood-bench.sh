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
OUT="$(cd "$OUT" && pwd)"  # the server runs in a directory below it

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
  write_server_config "$SERVER_DIR" "$SERVER_PORT" "flood bench" "WARN"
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

# Starts a server in $OUT/$1/server, runs a tool against it pinned to LOAD_CPU
# for at most $2 seconds, then stops the server. In the command, @PORT@ and
# @PID@ stand for the server's port and pid; the command line is logged. Sets
# JSON (the tool's last line of output), SRVLOG (the server's log file) and
# LOAD (the load average when the tool started).
JSON="" SRVLOG="" LOAD=""
against_server() {  # name limit command...
  local dir="$OUT/$1" limit=$2 args=() a
  shift 2
  start_server "$dir/server" || return 1
  for a in "$@"; do
    a=${a//@PORT@/$SERVER_PORT}
    args+=("${a//@PID@/$SERVER_PID}")
  done
  LOAD=$(loadavg)
  log "   + ${args[*]}"
  timeout -k 5 "$limit" taskset -c "$LOAD_CPU" "${args[@]}" 2>"$dir/tool.log" 7>&- | tail -1 >"$dir/result.json" || true
  stop_server
  JSON=$(cat "$dir/result.json")
  SRVLOG="$dir/server/logs/server.log"
  log "   $JSON"
}

# Calls of a debounced log message in a server log: its lines plus their
# repeated= counts (calls swallowed after the last line are not in the log).
logged_calls() {  # file message
  [[ -f $1 ]] || { echo 0; return; }
  awk -v m="$2" 'index($0, m) { n++; if (match($0, /repeated=[0-9]+/)) n += substr($0, RSTART + 9, RLENGTH - 9) }
                 END { print n + 0 }' "$1"
}

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
# Fields of the tool's JSON line (each "-" when missing).
fields() { local k v; for k in "$@"; do v=$(jget "$JSON" "$k"); printf '%s\n' "${v:--}"; done; }
# The text of a JSON array field.
array() { grep -o "\"$1\":\[[^]]*\]" <<<"$JSON" | head -1 | sed 's/.*:\[\(.*\)\]/\1/'; }

ROWS=()
row() { ROWS+=("$(printf "$@")"); }
SERVER="127.0.0.1:@PORT@"

# ---- cases ---------------------------------------------------------------------------------
case_cred() {  # run
  local i=$1 attackers samples
  for attackers in 0 1 10; do
    samples=$CRED_SAMPLES
    [[ $attackers == 0 ]] && samples=5
    against_server "cred-$attackers-$i" $(( 60 + 3 * samples )) \
      "$BIN/ostrel-credflood" --server "$SERVER" --attackers "$attackers" --samples "$samples" --json || return 1
    # shellcheck disable=SC2046
    row '%-5s %-3s %-9s %8s %8s %8s %8s %9s %8s %8s  %s' cred "$i" "$attackers" \
      $(fields accepted_p50_ms accepted_max_ms listed_p50_ms listed_max_ms attack_refusals_per_s) \
      "$(logged_calls "$SRVLOG" "Password check dropped: too many checks waiting")" \
      "$(logged_calls "$SRVLOG" "Rate limit exceeded")" "$LOAD"
    log "   JOIN_ACCEPTED ms: $(array accepted_ms); LIST_SYNC_OK ms: $(array listed_ms)"
  done
}

case_calls() {  # run
  against_server "calls-$1" 90 "$BIN/ostrel-callflood" --server "$SERVER" --server-pid @PID@ \
    --members 30 --rate 290 --duration 10 --json || return 1
  # shellcheck disable=SC2046
  row '%-5s %-3s %7s %7s %8s %8s %8s %8s %8s %9s %8s  %s' calls "$1" \
    $(fields sent acks rss_before_mb rss_peak_mb rss_end_mb hwm_mb growth_mb) \
    "$(logged_calls "$SRVLOG" "Phone-call request over the rate limit")" \
    "$(logged_calls "$SRVLOG" "Reliable send dropped")" "$LOAD"
}

case_addr() {  # run
  against_server "addr-$1" 90 "$BIN/ostrel-addrflood" --server "$SERVER" --server-pid @PID@ \
    --addresses 100000 --rate "$ADDR_RATE" --connect-share "$ADDR_SHARE" --duration 10 --json || return 1
  # shellcheck disable=SC2046
  row '%-5s %-3s %7s %7s %6s %6s %7s %7s %7s %6s %6s %6s %6s %6s %7s %7s %5s  %s' addr "$1" \
    $(fields actual_rate reply_addresses pings pings_lost ping_p50_ms ping_p99_ms ping_max_ms \
             rss_start_mb rss_peak_mb rss_end_mb rss_after_join_mb hwm_mb join_accepted_ms join_listed_ms) \
    "$(logged_calls "$SRVLOG" "Rate limit exceeded")" "$LOAD"
}

case_seven() {  # run
  against_server "seven-$1" 90 "$BIN/ostrel-loadgen" --server "$SERVER" --server-pid @PID@ \
    --rooms 1 --clients-per-room 7 --clients-per-address 7 --fps 50 --duration 10 --json || return 1
  # shellcheck disable=SC2046
  row '%-5s %-3s %6s %6s %10s %10s %9s %9s %9s  %s' seven "$1" \
    $(fields joined join_failed copies_expected copies_received loss_pct lat_p99_us lat_max_us) "$LOAD"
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
      echo "addr: 100,000 source addresses (PING ms; VmRSS MiB at the start, its peak sampled every 100 ms" \
        "during the flood, at the end, after the join, and VmHWM; join ms; 'limited' counted from the log)"
      printf '%-5s %-3s %7s %7s %6s %6s %7s %7s %7s %6s %6s %6s %6s %6s %7s %7s %5s  %s\n' case run rate/s answered \
        pings lost p50 p99 max start peak end joined hwm acc list limit "load average" ;;
    seven)
      echo "seven: 7 members behind one address at 50 fps for 10 s (latency us)"
      printf '%-5s %-3s %6s %6s %10s %10s %9s %9s %9s  %s\n' case run joined failed expected received loss% \
        p99 max "load average" ;;
  esac
  for r in "${ROWS[@]}"; do [[ $r == "$cas "* ]] && printf '%s\n' "$r"; done
done
echo
echo "Every run's JSON line, tool log and server directory: $OUT"
