#!/usr/bin/env bash
# idle-bench.sh: what a server full of quiet rooms costs when nothing happens
# in them but a little audio.
#
# Starts ostrel-server (Release) on CPU 0, joins ROOMS x MEMBERS clients with
# ostrel-loadgen on CPU 1 at FPS frames per second per member, and after a
# settling pause samples the server for SAMPLE seconds: its CPU time (user + system,
# from /proc, in clock ticks of 10 ms) and its voluntary context switches (all
# threads). Prints one line per run and the medians; RUNS runs (default 3).
#
# Usage: bench/idle-bench.sh
# Environment: ROOMS (100), MEMBERS (10), FPS (0.1), SAMPLE (10 s), RUNS (3),
# BUILD_DIR (build-release).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
ROOMS="${ROOMS:-100}"
MEMBERS="${MEMBERS:-10}"
FPS="${FPS:-0.1}"
SECONDS_SAMPLED="${SAMPLE:-10}"
RUNS="${RUNS:-3}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-release}"

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" --target ostrel-server ostrel-loadgen -j "$(nproc)" >/dev/null

# CPU ticks (utime + stime) of process $1.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Voluntary context switches of all threads of process $1.
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ { s += $2 } END { print s + 0 }'; }

cpus=() cs=()
for run in $(seq "$RUNS"); do
  work="$(mktemp -d)"
  port=$(free_port)
  write_server_config "$work" "$port" idle-bench WARN
  (cd "$work" && exec taskset -c 0 "$BUILD_DIR/ostrel-server" </dev/null >server.out 2>&1) &
  pid=$!
  wait_bound "$pid" "$port" || { echo "idle-bench: the server did not start" >&2; exit 1; }
  # Join, one settling second, the sample, then a margin.
  taskset -c 1 "$BUILD_DIR/ostrel-loadgen" --server "127.0.0.1:$port" --rooms "$ROOMS" \
    --clients-per-room "$MEMBERS" --fps "$FPS" --warmup 1 --duration $((SECONDS_SAMPLED + 6)) \
    --json >"$work/loadgen.json" 2>"$work/loadgen.err" &
  lg=$!
  sleep 5
  t0=$(cpu_ticks "$pid") c0=$(switches "$pid")
  sleep "$SECONDS_SAMPLED"
  t1=$(cpu_ticks "$pid") c1=$(switches "$pid")
  wait "$lg" || true
  stop_pid "$pid"
  cpu=$(awk -v t=$((t1 - t0)) -v s="$SECONDS_SAMPLED" 'BEGIN { printf "%.1f", t / s }')
  sw=$(( (c1 - c0) / SECONDS_SAMPLED ))
  printf 'run %d: server CPU %s %% of a core, %d context switches/s\n' "$run" "$cpu" "$sw"
  cpus+=("$cpu") cs+=("$sw")
  rm -rf "$work"
done
printf '%d rooms x %d members at %s fps: median server CPU %s %% of a core, %s context switches/s\n' \
  "$ROOMS" "$MEMBERS" "$FPS" "$(median "${cpus[@]}")" "$(median "${cs[@]}")"
