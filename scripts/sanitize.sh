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
# Environment: SAN_BUILD_DIR overrides the build directory.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
mode="${1:?usage: scripts/sanitize.sh asan|tsan}"
case "$mode" in
  asan)
    bash scripts/install-deps.sh fuzz
    dir="${SAN_BUILD_DIR:-$ROOT/build-asan}"
    CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_FUZZ=ON \
      -DOSTREL_BUILD_TESTS=ON -DOSTREL_BUILD_BENCH=OFF -DOSTREL_BUILD_TOOLS=OFF >/dev/null
    cmake --build "$dir" -j "$(nproc)"
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
    (cd "$dir" && ctest --output-on-failure -j "$(( $(nproc) * 2 ))" --timeout 600)
    ;;
  tsan)
    bash scripts/install-deps.sh
    dir="${SAN_BUILD_DIR:-$ROOT/build-tsan}"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_TSAN=ON \
      -DOSTREL_BUILD_TESTS=ON -DOSTREL_BUILD_BENCH=OFF -DOSTREL_BUILD_TOOLS=OFF >/dev/null
    cmake --build "$dir" --target ostrel_unit_tests -j "$(nproc)"
    export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
    "$dir/tests/ostrel_unit_tests"
    ;;
  *)
    echo "usage: scripts/sanitize.sh asan|tsan" >&2
    exit 2
    ;;
esac
