#!/usr/bin/env bash
# persist-bench.sh: the state database measured at two sizes.
#
# Builds ostrel-server and persist_bench (Release) and, for each shape
# CLIENTSxROOMS (default "1000x100 10000x1000"):
#   1. persist_bench fills a server with that many clients and rooms (full
#      member lists, every inbox holding a key of every other member of its
#      room, two tokens a room), times SAVES saves and a restore into a second
#      server, and leaves the data directory behind;
#   2. the real ostrel-server is started on that directory: time from exec to
#      "THE SERVER IS LISTENING" (key derivation, database, restoration), its
#      peak resident memory (VmHWM) when listening, and the time from SIGTERM
#      to its exit (the final save of the restored state).
# Then the same start-up figures for an empty directory (first start: a new
# vault and the key derivation only).
#
# Usage: bench/persist-bench.sh
# Environment: SHAPES, SAVES (5), BUILD_DIR (build-release).
# Every process is stopped by its pid; everything runs on 127.0.0.1.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
source "$ROOT/bench/lib.sh"
SHAPES="${SHAPES:-1000x100 10000x1000}"
SAVES="${SAVES:-5}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-release}"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/ostrel-persist-bench-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

log() { printf '%s\n' "$*" >&2; }

log "== building ostrel-server and persist_bench (Release) in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_BUILD_TESTS=OFF \
  -DOSTREL_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" --target ostrel-server persist_bench -j "$(nproc)" >/dev/null

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# Starts the server in directory $1 and prints "startup_ms vmhwm_kb restored shutdown_ms".
run_server() {
  local dir=$1 port pid t0 t1 hwm restored t2 t3
  port=$(free_port)
  cat >"$dir/config.json" <<JSON
{ "server": { "port": $port, "bind_address": "127.0.0.1", "server_name": "persist bench", "max_users": 65535,
              "max_state_age": 15 },
  "timeouts": { "clientCheckInterval": 5, "clientTimeout": 600 },
  "logging": { "logDir": "logs", "filename": "server.log", "level": "INFO" } }
JSON
  t0=$(now_ms)
  (cd "$dir" && exec "$BUILD_DIR/ostrel-server" >"$dir/stdout.txt" 2>&1 </dev/null) &
  pid=$!
  for _ in $(seq 3000); do
    grep -q "THE SERVER IS LISTENING" "$dir/stdout.txt" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { log "server ended early:"; cat "$dir/stdout.txt" >&2; return 1; }
    sleep 0.01
  done
  t1=$(now_ms)
  hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
  restored=$(grep -o "State restoration complete rooms=[0-9]* clients=[0-9]*" "$dir/stdout.txt" | sed 's/State restoration complete //; s/ /,/')
  t2=$(now_ms)
  stop_pid "$pid"
  t3=$(now_ms)
  echo "$(( t1 - t0 )) $hwm $restored $(( t3 - t2 ))"
}

printf '%-12s %-10s %-10s %-10s %-10s %-10s %-10s %-10s %-24s %-10s\n' shape save_med save_min db_MB \
  open_ms load_ms start_ms vmhwm_MB restored stop_ms
for shape in $SHAPES; do
  clients=${shape%x*}
  rooms=${shape#*x}
  dir="$WORK/$shape"
  mkdir -p "$dir"
  line=$("$BUILD_DIR/bench/persist_bench" --clients "$clients" --rooms "$rooms" --saves "$SAVES" --dir "$dir/data")
  log "$line"
  read -r start hwm restored stop < <(run_server "$dir")
  db=$(( $(jget "$line" db_bytes) + $(jget "$line" wal_bytes) ))
  printf '%-12s %-10s %-10s %-10s %-10s %-10s %-10s %-10s %-24s %-10s\n' "$shape" "$(jget "$line" save_ms_median)" \
    "$(jget "$line" save_ms_min)" "$(awk -v b="$db" 'BEGIN { printf "%.1f", b / 1048576 }')" \
    "$(jget "$line" open_ms)" "$(jget "$line" load_ms)" "$start" "$(( hwm / 1024 ))" "$restored" "$stop"
done
mkdir -p "$WORK/empty"
read -r start hwm restored stop < <(run_server "$WORK/empty")
printf '%-12s %-10s %-10s %-10s %-10s %-10s %-10s %-10s %-24s %-10s\n' "empty" - - - - - "$start" "$(( hwm / 1024 ))" \
  "$restored" "$stop"
