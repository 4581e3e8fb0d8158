#!/usr/bin/env bash
# control-bench.sh: the audio relay while an operator's script hammers the
# control socket, against the same load without it.
#
# Builds ostrel-server, ostrel-loadgen and ostrel-ctl (Release), then runs the
# same audio load (ROOMS x MEMBERS clients at 50 frames/s of 100 bytes,
# DURATION seconds measured), server pinned to one core and the load to the
# other, in three cases taken in turn (a, b, c, a, b, c, ...), so that a drift
# of the machine's load touches all alike:
#
#   a. baseline: the control socket exists, nobody uses it;
#   b. control loop: from the start of the load generator to its end,
#      `ostrel-ctl --json status` runs in a loop without pause, on CTL_CPU
#      (default: the server's core, so that the loop's processes and the
#      control socket's thread both compete with the receive workers; on
#      the load's core they would slow the measuring client instead, which
#      measured as +50 ms p50 with the server's CPU unchanged);
#   c. the same loop with its processes at nice 19: the server does the same
#      control work as in b, but the loop's own processes (a fork and exec of
#      ostrel-ctl per request) no longer compete with the receive workers as
#      equals; b against c tells the loop's share of what b costs the audio
#      from the server's.
#
# RUNS times each (default 3); prints per case the medians of loss, one-way
# latency (p50, p99) and the server's CPU, and for case b the number of
# control requests answered. Every run's JSON line is kept in the output directory.
#
# Then, apart from the audio load: the server's own CPU time per request,
# REQUESTS (500) `ostrel-ctl --json status` one after another against an idle
# server (user plus system time from /proc/<pid>/stat before and after), a
# figure that a busy machine stretches far less than latencies.
#
# Usage: bench/control-bench.sh [output-dir]
# Environment: RUNS (3), DURATION (10), ROOMS (50), MEMBERS (5), SERVER_CPU (0),
# LOAD_CPU (1), CTL_CPU (SERVER_CPU), REQUESTS (500), CASES ("a b c"),
# BUILD_DIR (build-release).
#
# Needs: cmake, ninja, g++, taskset, timeout; the project's build dependencies.
# Everything runs on 127.0.0.0/8 and in the output directory; every process is
# stopped by its pid when its run ends and every wait is bounded.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
RUNS="${RUNS:-3}"
DURATION="${DURATION:-10}"
ROOMS="${ROOMS:-50}"
MEMBERS="${MEMBERS:-5}"
REQUESTS="${REQUESTS:-500}"
CASES="${CASES:-a b c}"
SERVER_CPU="${SERVER_CPU:-0}"
LOAD_CPU="${LOAD_CPU:-1}"
CTL_CPU="${CTL_CPU:-$SERVER_CPU}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-release}"
OUT="${1:-$BUILD_DIR/control-bench-$(date +%Y%m%d-%H%M%S)}"
FPS=50
PAYLOAD=100
LOADGEN_LIMIT=$(( DURATION + 60 ))
mkdir -p "$OUT"

log() { printf '%s\n' "$*" >&2; }

log "== building ostrel-server, ostrel-loadgen and ostrel-ctl (Release) in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" --target ostrel-server ostrel-loadgen ostrel-ctl -j "$(nproc)" >/dev/null
SERVER_BIN="$BUILD_DIR/ostrel-server"
LOADGEN_BIN="$BUILD_DIR/ostrel-loadgen"
CTL_BIN="$BUILD_DIR/ostrel-ctl"

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"

# Runs ostrel-ctl in a loop until the file $2 exists; writes the number of
# answered requests and of failures to $3.
control_loop() {  # socket stop-file count-file
  local ok=0 bad=0
  while [[ ! -e $2 ]]; do
    if "$CTL_BIN" --socket "$1" --json status >/dev/null 2>&1; then ok=$((ok + 1)); else bad=$((bad + 1)); fi
  done
  echo "$ok $bad" >"$3"
}

run_case() {  # case(a/b) run-index
  local cas=$1 idx=$2
  local dir port pid lpid="" json
  dir="$(mktemp -d "$OUT/server-$cas-$idx.XXXXXX")"
  port=$(free_port)
  write_server_config "$dir" "$port" "control bench" WARN
  # The same configuration with a control socket in the server's directory.
  sed -i 's|^}$|, "control": {"socket": "control.sock", "group": ""}\n}|' "$dir/config.json"
  mkfifo "$dir/stdin"
  exec 7<>"$dir/stdin"
  (cd "$dir" && TERM=dumb OSTREL_MASTER_KEY=control-bench exec taskset -c "$SERVER_CPU" "$SERVER_BIN" \
      <"$dir/stdin" >"$dir/stdout.txt" 2>"$dir/stderr.txt" 7>&-) &
  pid=$!
  if ! wait_bound "$pid" "$port"; then
    log "server did not start; see $dir"
    stop_pid "$pid"
    exec 7>&-
    return 1
  fi
  if [[ $cas == b || $cas == c ]]; then
    local niceness=0
    [[ $cas == b ]] || niceness=19
    (taskset -c "$CTL_CPU" nice -n "$niceness" bash -c "$(declare -f control_loop); CTL_BIN='$CTL_BIN'; control_loop '$dir/control.sock' '$dir/stop' '$OUT/$cas-$idx-control.txt'") 7>&- &
    lpid=$!
  fi
  json=$(timeout -k 5 "$LOADGEN_LIMIT" taskset -c "$LOAD_CPU" "$LOADGEN_BIN" \
           --server "127.0.0.1:$port" --rooms "$ROOMS" --clients-per-room "$MEMBERS" --fps "$FPS" \
           --payload "$PAYLOAD" --duration "$DURATION" --server-pid "$pid" --json \
           2>"$OUT/$cas-$idx.log" 7>&- | tail -1) || true
  if [[ -n $lpid ]]; then
    touch "$dir/stop"
    for _ in $(seq 100); do kill -0 "$lpid" 2>/dev/null || break; sleep 0.1; done
    stop_pid "$lpid"
  fi
  stop_pid "$pid"
  exec 7>&-
  echo "$json" >"$OUT/$cas-$idx.json"
}

declare -A TITLE=(
  [a]="a. baseline (control socket idle)"
  [b]="b. ostrel-ctl --json status in a loop"
  [c]="c. the same loop at nice 19"
)
log "== machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
log "== ${ROOMS}x${MEMBERS} at $FPS fps, $PAYLOAD-byte payloads; $RUNS runs per case, $DURATION s measured each"

declare -A LOSS P50 P99 CPU
requests=()
attempts=()
for i in $(seq "$RUNS"); do
  for cas in $CASES; do
    log "-- ${TITLE[$cas]}, run $i"
    run_case "$cas" "$i" || true
    json=$(cat "$OUT/$cas-$i.json" 2>/dev/null || true)
    log "   $json"
    if [[ $cas != a && -s $OUT/$cas-$i-control.txt ]]; then
      log "   control requests answered, failed: $(cat "$OUT/$cas-$i-control.txt")"
      if [[ $cas == b ]]; then requests+=("$(cut -d' ' -f1 "$OUT/b-$i-control.txt")"); fi
      if [[ $cas == c ]]; then attempts+=("$(cut -d' ' -f1 "$OUT/c-$i-control.txt")"); fi
    fi
    [[ -n $json && -n $(jget "$json" loss_pct) && $(jget "$json" copies_expected) != 0 ]] || continue
    LOSS[$cas]+="$(jget "$json" loss_pct) "
    P50[$cas]+="$(jget "$json" lat_p50_us) "
    P99[$cas]+="$(jget "$json" lat_p99_us) "
    CPU[$cas]+="$(jget "$json" server_cpu_s) "
  done
done

fmt() { awk -v v="$1" -v d="$2" -v s="${3:-1}" 'BEGIN { if (v == "nan" || v == "") print "-"; else printf "%.*f", d, v / s }'; }
echo
echo "Control benchmark: ${ROOMS}x${MEMBERS} at $FPS fps, $PAYLOAD-byte payloads; medians of $RUNS runs of $DURATION s"
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg); server on CPU $SERVER_CPU, load on CPU $LOAD_CPU, control loop on CPU $CTL_CPU"
printf '%-40s %8s %8s %8s %8s\n' case "loss %" "p50 ms" "p99 ms" "CPU s"
for cas in $CASES; do
  if [[ -z ${P99[$cas]:-} ]]; then printf '%-40s no run with relayed audio\n' "${TITLE[$cas]}"; continue; fi
  # shellcheck disable=SC2086
  printf '%-40s %8s %8s %8s %8s\n' "${TITLE[$cas]}" "$(fmt "$(median ${LOSS[$cas]})" 4)" \
    "$(fmt "$(median ${P50[$cas]})" 3 1000)" "$(fmt "$(median ${P99[$cas]})" 3 1000)" "$(fmt "$(median ${CPU[$cas]})" 3)"
done
if [[ ${#requests[@]} -gt 0 ]]; then
  echo "b: control requests answered per run (each run ~$DURATION s of audio plus joins): ${requests[*]}"
fi
if [[ ${#attempts[@]} -gt 0 ]]; then
  echo "c: control requests answered per run: ${attempts[*]}"
fi

# ---- server CPU per control request ------------------------------------------------------
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
dir="$(mktemp -d "$OUT/server-cpu.XXXXXX")"
port=$(free_port)
write_server_config "$dir" "$port" "control bench" WARN
sed -i 's|^}$|, "control": {"socket": "control.sock", "group": ""}\n}|' "$dir/config.json"
(cd "$dir" && TERM=dumb OSTREL_MASTER_KEY=control-bench exec taskset -c "$SERVER_CPU" "$SERVER_BIN" \
    </dev/null >"$dir/stdout.txt" 2>"$dir/stderr.txt") &
pid=$!
if wait_bound "$pid" "$port"; then
  "$CTL_BIN" --socket "$dir/control.sock" --json status >/dev/null  # the first one opens what it opens
  # The idle server's own CPU (timers, scheduler) over 10 s, subtracted below.
  i0=$(cpu_ticks "$pid"); sleep 10; i1=$(cpu_ticks "$pid")
  t0=$(cpu_ticks "$pid"); w0=$(date +%s.%N); ok=0
  for _ in $(seq "$REQUESTS"); do
    if taskset -c "$LOAD_CPU" "$CTL_BIN" --socket "$dir/control.sock" --json status >/dev/null; then ok=$((ok + 1)); fi
  done
  t1=$(cpu_ticks "$pid"); w1=$(date +%s.%N)
  hz=$(getconf CLK_TCK)
  echo "Server CPU per \`ostrel-ctl --json status\`: $(awk -v a="$t0" -v b="$t1" -v n="$ok" -v hz="$hz" \
    -v idle=$(( i1 - i0 )) -v w="$(awk -v a="$w0" -v b="$w1" 'BEGIN { print b - a }')" \
    'BEGIN { printf "%.3f", ((b - a) - idle * w / 10) / hz * 1000 / n }') ms ($ok requests in $(awk -v a="$w0" \
    -v b="$w1" 'BEGIN { printf "%.1f", b - a }') s; the whole process's CPU less its idle rate ($(( i1 - i0 )) ticks in 10 s), at $hz ticks/s)"
else
  echo "Server CPU per request: the server did not start; see $dir"
fi
stop_pid "$pid"
echo "JSON lines of every run: $OUT"
