#!/usr/bin/env bash
# abuse-bench.sh: the audio relay under two kinds of pressure, against a baseline.
#
# Builds ostrel-server, ostrel-loadgen and ostrel-flood (Release), then runs the
# same audio load (ROOMS x MEMBERS clients at 50 frames/s of 100 bytes, DURATION
# seconds measured) in three cases, server pinned to one core and the load to
# the other:
#
#   a. baseline: the server's standard output goes to a file;
#   b. blocked console: the server's standard output is a pipe that nobody reads
#      (the script holds the FIFO open but never reads it) and the log level is
#      INFO, so every join writes console lines that cannot leave; afterwards
#      the lines of logs/server.log that mention dropped records are printed;
#   c. handshake flood: ostrel-flood sends FLOOD_RATE CONNECTION_REQUESTs per
#      second from FLOOD_ADDRESSES source addresses, never completing one, from
#      FLOOD_LEAD seconds before the load generator starts until it ends, so
#      the load generator's own joins happen under the flood.
#
# RUNS times each (default 3), and prints per case the medians of: loss, one-way
# latency (p50, p99), join time of a legitimate client (p99, max) and the
# server's CPU use over the measured window (plus its drain). Every run's JSON
# summary line is kept in the output directory.
#
# Usage: bench/abuse-bench.sh [output-dir]
# Environment: RUNS (3), DURATION (10), ROOMS (50), MEMBERS (5), CASES ("a b c"),
# BASE_LEVEL (log level of cases a and c, WARN), SERVER_CPU (0), LOAD_CPU (1),
# FLOOD_CPU (LOAD_CPU), FLOOD_RATE (2000), FLOOD_ADDRESSES (1000), FLOOD_LEAD (2),
# BUILD_DIR (build-release).
#
# Needs: cmake, ninja, g++, taskset, timeout; the project's build dependencies.
# Everything runs on 127.0.0.0/8; every process is stopped by its pid when its
# run ends and every wait is bounded.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
RUNS="${RUNS:-3}"
DURATION="${DURATION:-10}"
ROOMS="${ROOMS:-50}"
MEMBERS="${MEMBERS:-5}"
CASES="${CASES:-a b c}"
BASE_LEVEL="${BASE_LEVEL:-WARN}"
SERVER_CPU="${SERVER_CPU:-0}"
LOAD_CPU="${LOAD_CPU:-1}"
FLOOD_CPU="${FLOOD_CPU:-$LOAD_CPU}"
FLOOD_RATE="${FLOOD_RATE:-2000}"
FLOOD_ADDRESSES="${FLOOD_ADDRESSES:-1000}"
FLOOD_LEAD="${FLOOD_LEAD:-2}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-release}"
OUT="${1:-$BUILD_DIR/abuse-bench-$(date +%Y%m%d-%H%M%S)}"
FPS=50
PAYLOAD=100
# The load generator gives a join up after 30 s; on top come its warm-up (1 s),
# the window and the drain. Past this bound it is stopped.
LOADGEN_LIMIT=$(( DURATION + 60 ))
mkdir -p "$OUT"

log() { printf '%s\n' "$*" >&2; }

# ---- build ---------------------------------------------------------------------------
log "== building ostrel-server, ostrel-loadgen and ostrel-flood (Release) in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" --target ostrel-server ostrel-loadgen ostrel-flood -j "$(nproc)" >/dev/null
SERVER_BIN="$BUILD_DIR/ostrel-server"
LOADGEN_BIN="$BUILD_DIR/ostrel-loadgen"
FLOOD_BIN="$BUILD_DIR/ostrel-flood"

# ---- helpers -----------------------------------------------------------------------------
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"

# ---- one run -----------------------------------------------------------------------------
# Writes the load generator's JSON line to $OUT/<case>-<idx>.json (and, for case c,
# the flood's to $OUT/c-<idx>-flood.json); the server's directory is kept in $OUT.
run_case() {  # case(a/b/c) run-index
  local cas=$1 idx=$2
  local dir port pid level fpid="" json
  dir="$(mktemp -d "$OUT/server-$cas-$idx.XXXXXX")"
  port=$(free_port)
  level=$BASE_LEVEL
  if [[ $cas == b ]]; then level=INFO; fi
  write_server_config "$dir" "$port" "abuse bench" "$level"
  # The console ends the server when its input ends: hold a FIFO open instead.
  mkfifo "$dir/stdin"
  exec 7<>"$dir/stdin"
  local stdout_target="$dir/stdout.txt"
  if [[ $cas == b ]]; then
    # Standard output is a pipe whose read end this script holds and never reads:
    # once the pipe buffer is full, every write to it blocks.
    mkfifo "$dir/stdout.fifo"
    exec 9<>"$dir/stdout.fifo"
    stdout_target="$dir/stdout.fifo"
  fi
  (cd "$dir" && TERM=dumb OSTREL_MASTER_KEY=abuse-bench exec taskset -c "$SERVER_CPU" "$SERVER_BIN" \
      <"$dir/stdin" >"$stdout_target" 2>"$dir/stderr.txt" 9>&- 7>&-) &
  pid=$!
  if ! wait_bound "$pid" "$port"; then
    log "server did not start; see $dir"
    stop_pid "$pid"
    exec 7>&- 9>&-
    return 1
  fi

  if [[ $cas == c ]]; then
    # Sends for longer than the load generator can run; stopped by pid when it ends.
    taskset -c "$FLOOD_CPU" "$FLOOD_BIN" --server "127.0.0.1:$port" --rate "$FLOOD_RATE" \
      --addresses "$FLOOD_ADDRESSES" --duration $(( LOADGEN_LIMIT + 30 )) --json \
      >"$OUT/c-$idx-flood.json" 2>"$OUT/c-$idx-flood.log" 9>&- 7>&- &
    fpid=$!
    sleep "$FLOOD_LEAD"
    if ! kill -0 "$fpid" 2>/dev/null; then
      log "ostrel-flood ended early; see $OUT/c-$idx-flood.log"
    fi
  fi

  json=$(timeout -k 5 "$LOADGEN_LIMIT" taskset -c "$LOAD_CPU" "$LOADGEN_BIN" \
           --server "127.0.0.1:$port" --rooms "$ROOMS" --clients-per-room "$MEMBERS" --fps "$FPS" \
           --payload "$PAYLOAD" --duration "$DURATION" --server-pid "$pid" --json \
           2>"$OUT/$cas-$idx.log" 9>&- 7>&- | tail -1) || true
  if [[ -n $fpid ]]; then stop_pid "$fpid"; fi
  stop_pid "$pid"
  exec 7>&- 9>&-
  echo "$json" >"$OUT/$cas-$idx.json"
}

# ---- the runs ---------------------------------------------------------------------------------
declare -A TITLE=(
  [a]="a. baseline (stdout to a file)"
  [b]="b. stdout a pipe nobody reads, INFO"
  [c]="c. flood of $FLOOD_RATE CONNECTION_REQUEST/s"
)
log "== machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r)"
log "== ${ROOMS}x${MEMBERS} at $FPS fps, $PAYLOAD-byte payloads; $RUNS runs per case, $DURATION s measured each"
log "== server on CPU $SERVER_CPU, load on CPU $LOAD_CPU, flood on CPU $FLOOD_CPU; output in $OUT"

summary=()
notes=()
row() {  # label loss p50 p99 jp99 jmax cpu-s cpu-%
  printf '%-40s %8s %8s %8s %10s %10s %9s %7s\n' "$@"
}
fmt() { awk -v v="$1" -v d="$2" -v s="${3:-1}" 'BEGIN { if (v == "nan" || v == "") print "-"; else printf "%.*f", d, v / s }'; }

for cas in $CASES; do
  [[ -n ${TITLE[$cas]:-} ]] || { log "unknown case $cas (a, b or c)"; exit 2; }
  loss=(); p50=(); p99=(); jp99=(); jmax=(); cpu=(); cpupct=(); frate=(); fpend=()
  for i in $(seq "$RUNS"); do
    log "-- ${TITLE[$cas]}, run $i"
    run_case "$cas" "$i" || true
    json=$(cat "$OUT/$cas-$i.json" 2>/dev/null || true)
    log "   $json"
    if [[ $cas == c && -s $OUT/c-$i-flood.json ]]; then
      fj=$(tail -1 "$OUT/c-$i-flood.json")
      log "   flood: $fj"
      frate+=("$(jget "$fj" actual_rate)")
      fs=$(jget "$fj" sent); fp=$(jget "$fj" JOIN_REQUEST_PENDING)
      fpend+=("$(awk -v a="${fp:-0}" -v b="${fs:-0}" 'BEGIN { printf "%.2f", (b > 0 ? 100 * a / b : 0) }')")
    fi
    if [[ $cas == b ]]; then
      srvlog=""
      for f in "$OUT"/server-b-"$i".*/logs/server.log; do [[ -f $f ]] && srvlog=$f; done
      if [[ -n $srvlog ]] && grep -qi dropped "$srvlog"; then
        notes+=("b run $i, lines of logs/server.log about dropped records:")
        while IFS= read -r line; do notes+=("    $line"); done < <(grep -i dropped "$srvlog" | tail -5)
      else
        notes+=("b run $i: no line about dropped records in logs/server.log")
      fi
    fi
    [[ -n $json && -n $(jget "$json" loss_pct) ]] || { notes+=("$cas run $i: no summary from the load generator"); continue; }
    joined=$(jget "$json" joined); failed=$(jget "$json" join_failed)
    [[ ${failed:-0} == 0 ]] || notes+=("$cas run $i: $joined joined, $failed joins failed")
    # Without any relayed copy there is no loss or latency to report.
    [[ $(jget "$json" copies_expected) != 0 ]] || continue
    loss+=("$(jget "$json" loss_pct)"); p50+=("$(jget "$json" lat_p50_us)"); p99+=("$(jget "$json" lat_p99_us)")
    jp99+=("$(jget "$json" join_p99_ms)"); jmax+=("$(jget "$json" join_max_ms)")
    c_s=$(jget "$json" server_cpu_s); w_s=$(jget "$json" window_s)
    cpu+=("$c_s")
    cpupct+=("$(awk -v c="${c_s:-0}" -v w="${w_s:-0}" 'BEGIN { printf "%.1f", (w > 0 ? 100 * c / w : 0) }')")
  done
  if [[ ${#loss[@]} -eq 0 ]]; then
    summary+=("$(printf '%-40s no run with relayed audio (see below)' "${TITLE[$cas]}")")
    continue
  fi
  summary+=("$(row "${TITLE[$cas]}" "$(fmt "$(median "${loss[@]}")" 4)" \
    "$(fmt "$(median "${p50[@]}")" 3 1000)" "$(fmt "$(median "${p99[@]}")" 3 1000)" \
    "$(fmt "$(median "${jp99[@]}")" 1)" "$(fmt "$(median "${jmax[@]}")" 1)" \
    "$(fmt "$(median "${cpu[@]}")" 3)" "$(fmt "$(median "${cpupct[@]}")" 1)")")
  if [[ $cas == c && ${#frate[@]} -gt 0 ]]; then
    notes+=("c: flood sent $(fmt "$(median "${frate[@]}")" 0) requests/s (median), $(fmt "$(median "${fpend[@]}")" 2) % answered with JOIN_REQUEST_PENDING")
  fi
done

echo
echo "Abuse benchmark: ${ROOMS}x${MEMBERS} at $FPS fps, $PAYLOAD-byte payloads; medians of $RUNS runs of $DURATION s"
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r); server on CPU $SERVER_CPU, load on CPU $LOAD_CPU, flood on CPU $FLOOD_CPU"
row "case" "loss %" "p50 ms" "p99 ms" "join p99" "join max" "CPU s" "CPU %"
printf '%s\n' "${summary[@]}"
if [[ ${#notes[@]} -gt 0 ]]; then
  echo
  printf '%s\n' "${notes[@]}"
fi
echo
echo "Join times in ms; server CPU over the measured window and drain. JSON lines of every run: $OUT"
