#!/usr/bin/env bash
# relay-bench.sh: the audio relay measured end to end, against a yardstick.
#
# Builds ostrel-server and ostrel-loadgen (Release) and the relay yardstick of
# ../shared/bench (limit-relay and limit-load: a minimal forwarder doing only the
# per-copy work of the relay, with recvmmsg/sendmmsg and the same cipher), then
# runs both at the same shapes, each run of ours followed by one of the yardstick,
# server/relay pinned to one core and the load to the other:
#
#   1x2, 10x5 and 50x5 rooms x members at 50 frames/s of 100 bytes per member,
#   100x10 flat out (saturation),
#
# RUNS times each (default 3), and prints per shape the medians of: server CPU
# per relayed copy, copies per CPU-second, loss and one-way latency (p50, p99),
# for us and for the yardstick, and our ratio to it, with the frames our
# server dropped as late (relay.max_audio_delay_ms, from its metrics endpoint)
# in each run. Every run's JSON summary line is kept in the output directory.
#
# Usage: bench/relay-bench.sh [output-dir]
# Environment: RUNS (3), DURATION (10 s of measured audio per run), SHAPES
# (default "1x2 10x5 50x5 100x10:flat"; a shape is ROOMSxMEMBERS with an
# optional ":flat"), SERVER_CPU (0), LOAD_CPU (1), BUILD_DIR (build-release),
# YARDSTICK_SRC (../shared/bench relative to the project root),
# RELAY (members of the server's "relay" setting, e.g. '"workers": 2'; default
# none: one worker per CPU of SERVER_CPU, a 60 ms bound on late audio),
# PERF=1: after the shapes, one more 100x10 flat-out run of each side with
# `perf record` attached to the server (or the yardstick's relay) for
# PERF_SECONDS (5) once its audio runs; prints the samples by shared object and
# the top symbols of each (the data stays in the output directory).
#
# Needs: cmake, ninja, g++, make, cc, libsodium, taskset, curl (perf for PERF=1); the
# project's build dependencies. Everything runs on 127.0.0.0/8 and every process is stopped by
# its pid when its run ends.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
YARDSTICK_SRC="${YARDSTICK_SRC:-$ROOT/../shared/bench}"
RUNS="${RUNS:-3}"
DURATION="${DURATION:-10}"
SHAPES="${SHAPES:-1x2 10x5 50x5 100x10:flat}"
SERVER_CPU="${SERVER_CPU:-0}"
LOAD_CPU="${LOAD_CPU:-1}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-release}"
OUT="${1:-$BUILD_DIR/relay-bench-$(date +%Y%m%d-%H%M%S)}"
FPS=50
PAYLOAD=100
mkdir -p "$OUT"

log() { printf '%s\n' "$*" >&2; }

# ---- build ---------------------------------------------------------------------------
log "== building ostrel-server and ostrel-loadgen (Release) in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" --target ostrel-server ostrel-loadgen -j "$(nproc)" >/dev/null
SERVER_BIN="$BUILD_DIR/ostrel-server"
LOADGEN_BIN="$BUILD_DIR/ostrel-loadgen"

log "== building the yardstick from $YARDSTICK_SRC in $BUILD_DIR/yardstick"
if [[ ! -f $YARDSTICK_SRC/Makefile ]]; then
  log "relay-bench: no yardstick at $YARDSTICK_SRC (set YARDSTICK_SRC to the directory of limit-relay.c)"
  exit 1
fi
YARD="$BUILD_DIR/yardstick"
mkdir -p "$YARD"
for f in Makefile common.h limit-relay.c limit-load.c; do ln -sf "$YARDSTICK_SRC/$f" "$YARD/$f"; done
make -s -C "$YARD" >/dev/null

# ---- helpers -----------------------------------------------------------------------------
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"

# ---- profiles (PERF=1) -------------------------------------------------------------------
# With PROFILE set, attaches perf record to process $1 three seconds after the
# load starts (the joins are done by then) for PERF_SECONDS; the data goes to
# $OUT/perf-$2.data.
PROFILE=""
PERF_SECONDS="${PERF_SECONDS:-5}"
profiler=""
start_profile() {
  profiler=""
  [[ -n $PROFILE ]] || return 0
  (sleep 3; exec perf record -q -F 4999 -g -p "$1" -o "$OUT/perf-$2.data" -- sleep "$PERF_SECONDS") \
    >"$OUT/perf-$2.log" 2>&1 &
  profiler=$!
}
finish_profile() {
  [[ -n $profiler ]] || return 0
  wait "$profiler" 2>/dev/null || true
  profiler=""
}
report_profile() {  # name
  local data="$OUT/perf-$1.data"
  [[ -f $data ]] || { echo "  no profile (see $OUT/perf-$1.log)"; return 0; }
  echo "  samples by shared object:"
  perf report -i "$data" --no-children --sort dso --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -6 || true
  echo "  top symbols:"
  perf report -i "$data" --no-children --sort dso,sym --stdio -g none 2>/dev/null | grep -E '^ +[0-9]' | head -25 || true
}

# ---- one run of ours -----------------------------------------------------------------------
run_ours() {  # rooms members flat(0/1) run-index -> JSON line on stdout
  local rooms=$1 members=$2 flat=$3 idx=$4
  local dir port mport pid fifo json late extra
  dir="$(mktemp -d "$OUT/server.XXXXXX")"
  port=$(free_port)
  # The metrics endpoint tells, after the run, how many frames the late-audio
  # bound dropped (the rest of the loss is the kernel's, at a full buffer).
  mport=$(free_port tcp)
  extra="\"metrics\": {\"listen\": \"127.0.0.1:$mport\"}"
  [[ -z ${RELAY:-} ]] || extra+=", \"relay\": {$RELAY}"
  write_server_config "$dir" "$port" "relay bench" "WARN" "$extra"
  # The console ends the server when its input ends: hold a FIFO open instead.
  fifo="$dir/stdin"
  mkfifo "$fifo"
  exec 7<>"$fifo"
  (cd "$dir" && TERM=dumb OSTREL_MASTER_KEY=relay-bench exec taskset -c "$SERVER_CPU" "$SERVER_BIN" \
      <"$fifo" >"$dir/stdout.txt" 2>"$dir/stderr.txt") &
  pid=$!
  if ! wait_bound "$pid" "$port"; then
    log "server did not start; see $dir"
    exec 7>&-
    stop_pid "$pid"
    return 1
  fi
  local args=(--server "127.0.0.1:$port" --rooms "$rooms" --clients-per-room "$members" --payload "$PAYLOAD"
              --duration "$DURATION" --server-pid "$pid" --json)
  if [[ $flat == 1 ]]; then args+=(--flat); else args+=(--fps "$FPS"); fi
  start_profile "$pid" ours
  json=$(taskset -c "$LOAD_CPU" "$LOADGEN_BIN" "${args[@]}" 2>"$OUT/ours-${rooms}x${members}-$idx.log" | tail -1) || true
  finish_profile
  late=$(curl -s --max-time 5 "http://127.0.0.1:$mport/metrics" 2>/dev/null |
         awk '$1 == "ostrel_audio_dropped_late_total" { print $2 }') || true
  [[ -z $json ]] || json="${json%\}},\"dropped_late\":${late:-null}}"
  stop_pid "$pid"
  exec 7>&-
  echo "$json" >"$OUT/ours-${rooms}x${members}-$idx.json"
  echo "$json"
}

# ---- one run of the yardstick ----------------------------------------------------------------
run_yard() {  # rooms members flat(0/1) run-index -> JSON line on stdout
  local rooms=$1 members=$2 flat=$3 idx=$4
  local port pid line
  port=$(free_port)
  taskset -c "$SERVER_CPU" "$YARD/limit-relay" --port "$port" --rooms "$rooms" --members "$members" \
    --mode mmsg --crypto on --max-seconds $(( DURATION + 60 )) >"$OUT/yard-relay-${rooms}x${members}-$idx.log" 2>&1 &
  pid=$!
  wait_bound "$pid" "$port" || { log "limit-relay did not start"; stop_pid "$pid"; return 1; }
  local args=(--server "127.0.0.1:$port" --rooms "$rooms" --members "$members" --payload "$PAYLOAD"
              --duration "$DURATION" --crypto on --relay-pid "$pid")
  if [[ $flat == 1 ]]; then args+=(--flat); else args+=(--fps "$FPS"); fi
  start_profile "$pid" yard
  line=$(taskset -c "$LOAD_CPU" "$YARD/limit-load" "${args[@]}" 2>"$OUT/yard-${rooms}x${members}-$idx.log" \
         | grep '^RESULT ' | tail -1 | sed 's/^RESULT //') || true
  finish_profile
  stop_pid "$pid"
  echo "$line" >"$OUT/yard-${rooms}x${members}-$idx.json"
  echo "$line"
}

# ---- the runs ---------------------------------------------------------------------------------
log "== machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r)"
log "== $RUNS runs per shape, $DURATION s measured each; server on CPU $SERVER_CPU, load on CPU $LOAD_CPU; output in $OUT"

summary=()
row() {  # label ns cps loss p50 p99 join
  printf '%-22s %-10s %9s %12s %8s %9s %9s %7s\n' "$@"
}
for shape in $SHAPES; do
  dims=${shape%%:*}
  rooms=${dims%x*}
  members=${dims#*x}
  flat=0
  [[ $shape == *:flat ]] && flat=1
  desc="${rooms}x${members} $([[ $flat == 1 ]] && echo 'flat out' || echo "at $FPS fps")"
  o_ns=(); o_cps=(); o_loss=(); o_p50=(); o_p99=(); o_join=(); o_late=()
  y_ns=(); y_cps=(); y_loss=(); y_p50=(); y_p99=(); ratios=()
  for i in $(seq "$RUNS"); do
    log "-- $desc, run $i: ours"
    ours=$(run_ours "$rooms" "$members" "$flat" "$i") || ours=""
    log "   $ours"
    log "-- $desc, run $i: yardstick"
    yard=$(run_yard "$rooms" "$members" "$flat" "$i") || yard=""
    log "   $yard"
    [[ -n $ours && -n $yard ]] || continue
    o_ns+=("$(jget "$ours" ns_per_copy)"); o_cps+=("$(jget "$ours" copies_per_cpu_s)")
    o_loss+=("$(jget "$ours" loss_pct)"); o_p50+=("$(jget "$ours" lat_p50_us)")
    o_p99+=("$(jget "$ours" lat_p99_us)"); o_join+=("$(jget "$ours" join_total_s)")
    o_late+=("$(jget "$ours" dropped_late)")
    y_ns+=("$(jget "$yard" ns_per_copy)"); y_cps+=("$(jget "$yard" copies_per_cpu_s)")
    y_loss+=("$(jget "$yard" loss_pct)"); y_p50+=("$(jget "$yard" p50_us)"); y_p99+=("$(jget "$yard" p99_us)")
    ratios+=("$(awk -v a="${o_ns[-1]}" -v b="${y_ns[-1]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')")
  done
  if [[ ${#o_ns[@]} -eq 0 ]]; then
    summary+=("$(printf '%-22s no complete run' "$desc")")
    continue
  fi
  mo=$(median "${o_ns[@]}"); my=$(median "${y_ns[@]}")
  summary+=("$(row "$desc" ours "$(printf '%.0f' "$mo")" "$(printf '%.0f' "$(median "${o_cps[@]}")")" \
    "$(median "${o_loss[@]}")" "$(median "${o_p50[@]}")" "$(median "${o_p99[@]}")" "$(median "${o_join[@]}")")")
  summary+=("$(row "" yardstick "$(printf '%.0f' "$my")" "$(printf '%.0f' "$(median "${y_cps[@]}")")" \
    "$(median "${y_loss[@]}")" "$(median "${y_p50[@]}")" "$(median "${y_p99[@]}")" "-")")
  summary+=("$(printf '%-22s %-10s %9s   (runs: %s); p99 difference %s us; frames dropped late (ours): %s' "" \
    "ours/yard" "$(awk -v a="$mo" -v b="$my" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" "${ratios[*]}" \
    "$(awk -v a="$(median "${o_p99[@]}")" -v b="$(median "${y_p99[@]}")" 'BEGIN { printf "%+.1f", a - b }')" \
    "${o_late[*]:-?}")")
done

echo
echo "Relay benchmark: medians of $RUNS runs of $DURATION s, $PAYLOAD-byte payloads; yardstick: limit-relay --mode mmsg --crypto on"
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r); server on CPU $SERVER_CPU, load on CPU $LOAD_CPU"
row "shape" "" "ns/copy" "copies/CPU-s" "loss %" "p50 us" "p99 us" "join s"
printf '%s\n' "${summary[@]}"
if [[ ${PERF:-0} == 1 ]]; then
  echo
  echo "Profiles at 100x10 flat out, $PERF_SECONDS s each (perf record -F 4999 -g, attached after 3 s):"
  PROFILE=1
  log "-- profile: ours"
  ours=$(run_ours 100 10 1 perf) || ours=""
  log "-- profile: yardstick"
  yard=$(run_yard 100 10 1 perf) || yard=""
  PROFILE=""
  echo "ours ($(jget "$ours" ns_per_copy) ns per copy in that run):"
  report_profile ours
  echo "yardstick ($(jget "$yard" ns_per_copy) ns per copy in that run):"
  report_profile yard
fi
echo
echo "JSON lines of every run: $OUT"
