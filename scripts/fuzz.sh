#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each of them: first over every input in fuzz/regressions/<harness>/
# (each must pass), then for SECONDS (default 20) from its seed corpus in
# fuzz/corpus/<harness>/. New corpus entries go to the build directory, never
# into the repository; a crashing input is written to $BUILD/artifacts/ and
# fails the run (copy it into fuzz/regressions/<harness>/ once it is fixed).
#
# Usage: scripts/fuzz.sh [seconds] [harness...]
# Environment: FUZZ_BUILD_DIR (build-fuzz), FUZZ_JOBS (parallel build jobs and
# harnesses run at once, nproc).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
SECONDS_EACH="${1:-20}"
shift || true
BUILD="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
JOBS="${FUZZ_JOBS:-$(nproc)}"

bash scripts/install-deps.sh fuzz
# A build directory that scripts/sanitize.sh asan configured keeps its tests.
tests=OFF
if [ -f "$BUILD/CMakeCache.txt" ] && grep -q '^OSTREL_BUILD_TESTS:BOOL=ON' "$BUILD/CMakeCache.txt"; then tests=ON; fi
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_FUZZ=ON \
  -DOSTREL_BUILD_TESTS=$tests -DOSTREL_BUILD_BENCH=OFF -DOSTREL_BUILD_TOOLS=OFF >/dev/null

if [ $# -gt 0 ]; then
  HARNESSES=("$@")
else
  HARNESSES=()
  for src in fuzz/fuzz_*.cpp; do HARNESSES+=("$(basename "$src" .cpp)"); done
fi
cmake --build "$BUILD" --target "${HARNESSES[@]}" -j "$JOBS"

mkdir -p "$BUILD/artifacts"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

# One harness: its regression inputs, then SECONDS_EACH from its corpus. What
# it has to say goes to $BUILD/<harness>.summary; the status tells the verdict.
fuzz_one() {
  local h="$1" f out="$BUILD/$1.summary"
  local regressions=()
  echo "== $h" >"$out"
  for f in "fuzz/regressions/$h"/*; do
    [ -f "$f" ] && [ "$(basename "$f")" != ".keep" ] && regressions+=("$f")
  done
  if [ ${#regressions[@]} -gt 0 ]; then
    if ! "$BUILD/fuzz/$h" "${regressions[@]}" >"$BUILD/$h-regressions.log" 2>&1; then
      { tail -40 "$BUILD/$h-regressions.log"; echo "$h: a regression input fails"; } >>"$out"
      return 1
    fi
    echo "   ${#regressions[@]} regression inputs pass" >>"$out"
  fi
  local work="$BUILD/corpus/$h"
  mkdir -p "$work"
  if ! "$BUILD/fuzz/$h" -max_total_time="$SECONDS_EACH" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$BUILD/artifacts/$h-" "$work" "fuzz/corpus/$h" >"$BUILD/$h.log" 2>&1; then
    { tail -60 "$BUILD/$h.log"; echo "$h: finding, see $BUILD/artifacts/"; } >>"$out"
    return 1
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$BUILD/$h.log" | sed 's/^/   /' >>"$out" || true
}

# The harnesses run JOBS at a time (each is one process on one core), so the
# fuzzing time per harness stays SECONDS_EACH while the wall time shrinks.
failed=()
declare -A pids=()
for h in "${HARNESSES[@]}"; do
  while [ "$(jobs -pr | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  fuzz_one "$h" &
  pids[$h]=$!
done
for h in "${HARNESSES[@]}"; do
  wait "${pids[$h]}" || failed+=("$h")
  cat "$BUILD/$h.summary"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAIL: ${failed[*]}"
  exit 1
fi
