#!/usr/bin/env bash
# clang-tidy 14 over every .cpp of src/ with the checks of .clang-tidy (the
# project's headers under src/ are checked through them). Fails on any
# finding: .clang-tidy turns every warning into an error.
#
#   bash scripts/lint.sh [BUILD_DIR]      (or LINT_BUILD_DIR=...; LINT_JOBS=N, default nproc)
#
# BUILD_DIR supplies compile_commands.json (clang-tidy -p); when it has none,
# it is configured first with clang 14 (build-lint/ by default; configuring
# takes seconds, nothing is built). Asio looks for clang's coroutines only
# in <experimental/coroutine>, so ASIO_HAS_CO_AWAIT is defined for every
# file: the CMake files do that for clang builds, but a g++ build directory
# lacks it. Files run in parallel (run-clang-tidy-14 when installed, else
# xargs -P). At the end the findings are counted by check, each counted once
# even when several files include the header it is in.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${LINT_BUILD_DIR:-$root/build-lint}}"
jobs="${LINT_JOBS:-$(nproc)}"
tidy=clang-tidy-14
extra=-extra-arg=-DASIO_HAS_CO_AWAIT=1

bash "$root/scripts/install-deps.sh" lint

if [[ ! -f $build/compile_commands.json ]]; then
  echo "lint: configuring $build for its compile_commands.json"
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi

cd "$root"
mapfile -t files < <(find src -name '*.cpp' | sort)
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
start=$SECONDS
status=0
if command -v run-clang-tidy-14 >/dev/null; then
  # It takes the files as a regular expression over the database's names.
  run-clang-tidy-14 -quiet -clang-tidy-binary "$tidy" -p "$build" -j "$jobs" "$extra" "^$root/src/.*\.cpp\$" \
    >"$out" 2>&1 || status=$?
else
  printf '%s\n' "${files[@]}" | xargs -P "$jobs" -n 1 "$tidy" --quiet -p "$build" "$extra" >"$out" 2>&1 || status=$?
fi
# run-clang-tidy colours its output: plain text for the log and the count.
sed -i -E 's/\x1b\[[0-9;]*m//g' "$out"
# Without the progress lines: the command of each file, and the count of the
# warnings suppressed outside the project's files.
grep -vE '^(clang-tidy-14 |[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|Suppressed [0-9]+ warnings|Use -header-filter|Running clang-tidy)' "$out" || true

echo "=== lint: ${#files[@]} files in $((SECONDS - start)) s"
findings="$(grep -E '^/.*:[0-9]+:[0-9]+: (warning|error): .* \[[a-z0-9.,-]+\]$' "$out" | sort -u || true)"
if [[ -n $findings ]]; then
  echo "Findings by check (each location once):"
  sed -E 's/.*\[([a-z0-9.-]+)(,-warnings-as-errors)?\]$/\1/' <<<"$findings" | sort | uniq -c | sort -rn
fi
if [[ $status -ne 0 || -n $findings ]]; then
  echo "FAIL: clang-tidy reported findings (exit status $status)" >&2
  exit 1
fi
echo "OK: no findings"
