#!/usr/bin/env bash
# persist-bench.sh: the state database measured at two sizes.
#
# Builds ostrel-server and persist_bench (Release) and, for each shape
# CLIENTSxROOMS (default "1000x100 10000x1000"):
#   1. persist_bench fills a server with that many clients and rooms (full
#      member lists, every inbox holding a key of every other member of its
#      room, two tokens a room), times SAVES full saves (every row written:
#      sealed bytes, growth of the resident set), SAVES incremental saves after
#      CHANGED_PCT % of the clients had traffic (rows and bytes written, and
#      their share of a full save's bytes) and a restore into a second server,
#      and leaves the data directory behind;
#   2. the real ostrel-server is started on that directory: time from exec to
#      "THE SERVER IS LISTENING" (key derivation, database, restoration), its
#      peak resident memory (VmHWM) when listening, and the time from SIGTERM
#      to its exit (the final save of the restored state).
# Then the same start-up figures for an empty directory (first start: a new
# vault and the key derivation only). Last (unless AUDIO=0), the audio relay
# while the server saves back to back: the server restored from the last shape
# pinned to SERVER_CPU, ostrel-loadgen (50 rooms x 5 clients, 50 frames/s of 100
# bytes, DURATION s) on LOAD_CPU, RUNS runs without saves and RUNS runs with
# ostrel-save-trigger asking for a save every 200 ms; median loss and p99.
#
# Usage: bench/persist-bench.sh
# Environment: SHAPES, SAVES (5), CHANGED_PCT (1), BUILD_DIR (build-release), AUDIO (1),
# RUNS (3), DURATION (10), SERVER_CPU (0), LOAD_CPU (1).
# Every process is stopped by its pid; everything runs on 127.0.0.1.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
source "$ROOT/bench/lib.sh"
SHAPES="${SHAPES:-1000x100 10000x1000}"
SAVES="${SAVES:-5}"
CHANGED_PCT="${CHANGED_PCT:-1}"
AUDIO="${AUDIO:-1}"
RUNS="${RUNS:-3}"
DURATION="${DURATION:-10}"
SERVER_CPU="${SERVER_CPU:-0}"
LOAD_CPU="${LOAD_CPU:-1}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-release}"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/ostrel-persist-bench-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

log() { printf '%s\n' "$*" >&2; }

log "== building ostrel-server, persist_bench, ostrel-loadgen and ostrel-save-trigger (Release) in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_BUILD_TESTS=OFF \
  -DOSTREL_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" --target ostrel-server persist_bench ostrel-loadgen ostrel-save-trigger \
  -j "$(nproc)" >/dev/null

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# Starts the server in directory $1 (pinned to the CPUs of $2 when given) and
# sets SERVER_PID; returns when it listens. The console ends the server when its
# input ends, so a FIFO held open by the script is its input.
start_server() {
  local dir=$1 cpus=${2:-} port
  port=$(free_port)
  SERVER_PORT=$port
  cat >"$dir/config.json" <<JSON
{ "server": { "port": $port, "bind_address": "127.0.0.1", "server_name": "persist bench", "max_users": 65535,
              "max_state_age": 15 },
  "timeouts": { "clientCheckInterval": 5, "clientTimeout": 600 },
  "logging": { "logDir": "logs", "filename": "server.log", "level": "INFO" } }
JSON
  rm -f "$dir/stdin"
  mkfifo "$dir/stdin"
  exec 7<>"$dir/stdin"
  if [[ -n $cpus ]]; then
    (cd "$dir" && TERM=dumb exec taskset -c "$cpus" "$BUILD_DIR/ostrel-server" <"$dir/stdin" >"$dir/stdout.txt" 2>&1) &
  else
    (cd "$dir" && TERM=dumb exec "$BUILD_DIR/ostrel-server" <"$dir/stdin" >"$dir/stdout.txt" 2>&1) &
  fi
  SERVER_PID=$!
  for _ in $(seq 3000); do
    grep -q "THE SERVER IS LISTENING" "$dir/stdout.txt" 2>/dev/null && return 0
    kill -0 "$SERVER_PID" 2>/dev/null || { log "server ended early:"; cat "$dir/stdout.txt" >&2; return 1; }
    sleep 0.01
  done
  return 1
}

stop_server() {
  stop_pid "$SERVER_PID"
  exec 7>&-
}

# Starts the server in directory $1 and prints "startup_ms vmhwm_kb restored shutdown_ms".
run_server() {
  local dir=$1 t0 t1 hwm restored t2 t3
  t0=$(now_ms)
  start_server "$dir"
  t1=$(now_ms)
  hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$SERVER_PID/status")
  restored=$(grep -o "State restoration complete rooms=[0-9]* clients=[0-9]*" "$dir/stdout.txt" | sed 's/State restoration complete //; s/ /,/')
  t2=$(now_ms)
  stop_server
  t3=$(now_ms)
  echo "$(( t1 - t0 )) $hwm $restored $(( t3 - t2 ))"
}

printf '%-12s %-10s %-10s %-10s %-10s %-10s %-10s %-10s %-10s %-10s %-10s %-10s %-10s %-24s %-10s\n' shape \
  save_med save_min save_MB save_rss_MB inc_med inc_max inc_rows inc_pct open_ms load_ms start_ms vmhwm_MB restored stop_ms
for shape in $SHAPES; do
  clients=${shape%x*}
  rooms=${shape#*x}
  dir="$WORK/$shape"
  mkdir -p "$dir"
  line=$("$BUILD_DIR/bench/persist_bench" --clients "$clients" --rooms "$rooms" --saves "$SAVES" \
    --changed-pct "$CHANGED_PCT" --dir "$dir/data")
  log "$line"
  read -r start hwm restored stop < <(run_server "$dir")
  printf '%-12s %-10s %-10s %-10s %-10s %-10s %-10s %-10s %-10s %-10s %-10s %-10s %-10s %-24s %-10s\n' "$shape" \
    "$(jget "$line" save_ms_median)" "$(jget "$line" save_ms_min)" \
    "$(awk -v b="$(jget "$line" full_bytes)" 'BEGIN { printf "%.1f", b / 1048576 }')" \
    "$(awk -v k="$(jget "$line" full_save_rss_kb)" 'BEGIN { printf "%.1f", k / 1024 }')" \
    "$(jget "$line" inc_ms_median)" "$(jget "$line" inc_ms_max)" "$(jget "$line" inc_rows)" \
    "$(jget "$line" inc_bytes_pct)" "$(jget "$line" open_ms)" "$(jget "$line" load_ms)" "$start" \
    "$(( hwm / 1024 ))" "$restored" "$stop"
done
mkdir -p "$WORK/empty"
read -r start hwm restored stop < <(run_server "$WORK/empty")
printf '%-12s %-10s %-10s %-10s %-10s %-10s %-10s %-10s %-10s %-10s %-10s %-10s %-10s %-24s %-10s\n' "empty" \
  - - - - - - - - - - "$start" "$(( hwm / 1024 ))" "$restored" "$stop"

[[ $AUDIO == 0 ]] && exit 0
# ---- audio while the server saves back to back --------------------------------------------
last=${SHAPES##* }
dir="$WORK/$last"
start_server "$dir" "$SERVER_CPU"
log "== audio with $(grep -o 'clients=[0-9]*' "$dir/stdout.txt" | head -1) restored, server pid $SERVER_PID"
declare -A loss p99
for mode in quiet saving; do
  for run in $(seq "$RUNS"); do
    trigger=""
    if [[ $mode == saving ]]; then
      taskset -c "$LOAD_CPU" "$BUILD_DIR/ostrel-save-trigger" --server "127.0.0.1:$SERVER_PORT" --interval 200 \
        --duration $(( DURATION + 6 )) --room "trigger-$run" >/dev/null 2>&1 &
      trigger=$!
    fi
    json=$(taskset -c "$LOAD_CPU" "$BUILD_DIR/ostrel-loadgen" --server "127.0.0.1:$SERVER_PORT" --rooms 50 \
      --clients-per-room 5 --fps 50 --payload 100 --duration "$DURATION" --name-prefix "$mode$run" \
      --json 2>/dev/null | tail -1) || true
    [[ -n $trigger ]] && { kill "$trigger" 2>/dev/null || true; wait "$trigger" 2>/dev/null || true; }
    log "$mode $run: $json"
    loss[$mode]+=" $(jget "$json" loss_pct)"
    p99[$mode]+=" $(jget "$json" lat_p99_us)"
  done
done
stop_server
printf '%-8s %-10s %-12s\n' audio loss_pct p99_us
for mode in quiet saving; do
  # shellcheck disable=SC2086
  printf '%-8s %-10s %-12s %s\n' "$mode" "$(median ${loss[$mode]})" "$(median ${p99[$mode]})" "(p99 of each run:${p99[$mode]})"
done
qp=$(median ${p99[quiet]}); sp=$(median ${p99[saving]})
printf 'p99 saving - quiet: %s us (median of %s runs each, one server)\n' \
  "$(awk -v a="$sp" -v b="$qp" 'BEGIN { printf "%.0f", a - b }')" "$RUNS"
