#!/usr/bin/env bash
# Builds and runs the tests under the sanitizers.
#
#   scripts/sanitize.sh asan   clang, AddressSanitizer + UndefinedBehaviorSanitizer
#                              (-fno-sanitize-recover=all), the whole suite (unit
#                              and end-to-end) in build-asan/; the same build also
#                              holds the libFuzzer harnesses (scripts/fuzz.sh).
#   scripts/sanitize.sh tsan   g++, ThreadSanitizer, the unit tests in
#                              build-tsan/: they drive the concurrent core (the
#                              receive path, reliable sender, room workers,
#                              admission racing deletion, handshakes, the log
#                              writer) on a running runtime.
# An end-to-end test that fails is run once more, because the sanitizers slow
# the server down several times and those tests' time limits were set for a
# normal build; the stage names every test that needed the second run. Any
# other test that fails fails the stage at once (a rerun could hide a race that
# gave a wrong result), and a sanitizer report fails it in any case. The
# reports (also those of server processes started by end-to-end tests) go to
# files in <build>/sanitizer-reports/, which are printed at the end.
# Environment: SAN_BUILD_DIR overrides the build directory.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

prepare_reports() {
  rm -rf "$1/sanitizer-reports"
  mkdir -p "$1/sanitizer-reports"
  echo "$1/sanitizer-reports"
}

# Runs ctest in build directory $1 with the further arguments; when it fails
# and every failed test is an end-to-end one (label e2e), runs those once more
# and names them. Returns ctest's final status.
run_tests() {
  local dir="$1" status=0 failed e2e name others=""
  shift
  (cd "$dir" && ctest --output-on-failure "$@") || status=$?
  [ "$status" -ne 0 ] || return 0
  failed="$(cut -d: -f2- "$dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null || true)"
  e2e="$(cd "$dir" && ctest -N -L e2e | sed -n 's/^ *Test *#[0-9]*: //p')"
  [ -n "$failed" ] || return "$status"
  while IFS= read -r name; do
    grep -qxF "$name" <<<"$e2e" || others+=" $name"
  done <<<"$failed"
  if [ -n "$others" ]; then
    echo "FAIL: not end-to-end, not run again:$others" >&2
    return "$status"
  fi
  echo "=== RERUN: end-to-end tests that failed once, run again:"
  sed 's/^/===   /' <<<"$failed"
  status=0
  (cd "$dir" && ctest --output-on-failure --rerun-failed "$@") || status=$?
  echo "=== RERUN: $([ "$status" -eq 0 ] && echo "all passed the second time" || echo "failed again")"
  return "$status"
}

# Fails when a sanitizer wrote a report or the tests failed.
check_reports() {
  local found=0 f
  for f in "$1"/*; do
    [ -f "$f" ] || continue
    found=1
    echo "=== sanitizer report $f"
    cat "$f"
  done
  if [ "$found" -ne 0 ]; then echo "FAIL: sanitizer reports in $1" >&2; exit 1; fi
  if [ "$2" -ne 0 ]; then echo "FAIL: tests failed (exit status $2)" >&2; exit "$2"; fi
}

mode="${1:?usage: scripts/sanitize.sh asan|tsan}"
case "$mode" in
  asan)
    bash scripts/install-deps.sh fuzz
    dir="${SAN_BUILD_DIR:-$ROOT/build-asan}"
    CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_FUZZ=ON \
      -DOSTREL_BUILD_TESTS=ON -DOSTREL_BUILD_BENCH=OFF -DOSTREL_BUILD_TOOLS=OFF >/dev/null
    cmake --build "$dir" -j "$(nproc)"
    reports="$(prepare_reports "$dir")"
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}:log_path=$reports/asan"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}:log_path=$reports/ubsan"
    status=0
    run_tests "$dir" -j "$(( $(nproc) * 2 ))" --timeout 600 || status=$?
    check_reports "$reports" "$status"
    ;;
  tsan)
    bash scripts/install-deps.sh
    dir="${SAN_BUILD_DIR:-$ROOT/build-tsan}"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_TSAN=ON \
      -DOSTREL_BUILD_TESTS=ON -DOSTREL_BUILD_BENCH=OFF -DOSTREL_BUILD_TOOLS=OFF >/dev/null
    cmake --build "$dir" --target ostrel_unit_tests -j "$(nproc)"
    reports="$(prepare_reports "$dir")"
    export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}:suppressions=$ROOT/scripts/tsan.supp:log_path=$reports/tsan"
    status=0
    run_tests "$dir" -L unit -j "$(nproc)" --timeout 600 || status=$?
    check_reports "$reports" "$status"
    ;;
  *)
    echo "usage: scripts/sanitize.sh asan|tsan" >&2
    exit 2
    ;;
esac
