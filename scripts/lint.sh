#!/usr/bin/env bash
# clang-tidy 14 over every .cpp of src/ with the checks of .clang-tidy (the
# project's headers under src/ are checked through them). Fails on any
# finding: .clang-tidy turns every warning into an error.
#
#   bash scripts/lint.sh [--since REV] [BUILD_DIR]
#       (or LINT_BUILD_DIR=...; LINT_JOBS=N, default nproc)
#
# --since REV lints only what can have changed since REV: the .cpp files of
# src/ that differ from REV (committed or not), and every .cpp of src/ that
# includes, directly or through other headers of src/, a header that differs.
# A change to .clang-tidy or this script, or a REV this clone does not hold
# (a shallow clone), lints the whole tree. A change to the build's compile
# flags or definitions is not detected: whoever makes one lints the whole
# tree. CI passes the commit in .ci/lint-base, the last tree linted whole
# (see docs/testing.md).
#
# BUILD_DIR supplies compile_commands.json (clang-tidy -p); when it has none,
# it is configured first with clang 14 (build-lint/ by default; configuring
# takes seconds, nothing is built). Asio looks for clang's coroutines only
# in <experimental/coroutine>, so ASIO_HAS_CO_AWAIT is defined for every
# file: the CMake files do that for clang builds, but a g++ build directory
# lacks it. Files run in parallel (the whole tree with run-clang-tidy-14 when
# installed, else xargs -P). At the end the findings are counted by check,
# each counted once even when several files include the header it is in.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
since=""
if [[ ${1:-} == --since ]]; then
  since="${2:?usage: scripts/lint.sh [--since REV] [BUILD_DIR]}"
  shift 2
fi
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

# Narrows files to what can have changed since $since (see the top).
select_changed() {
  if ! git rev-parse --verify -q "$since^{commit}" >/dev/null; then
    echo "lint: $since is not in this clone: the whole tree"
    return
  fi
  local changed
  changed="$( (git diff --name-only "$since" --; git ls-files --others --exclude-standard src) | sort -u)"
  if grep -qE '^(\.clang-tidy|scripts/lint\.sh)$' <<<"$changed"; then
    echo "lint: the checks or this script changed since $since: the whole tree"
    return
  fi
  local -A pick=() seen=()
  local f h users queue=()
  while IFS= read -r f; do
    [[ -f $f ]] || continue
    case "$f" in
      src/*.cpp) pick[$f]=1 ;;
      src/*.h) queue+=("${f#src/}") ;;
    esac
  done <<<"$changed"
  # The files that include a changed header, and through headers that include
  # it, their includers in turn.
  while ((${#queue[@]})); do
    h="${queue[0]}"
    queue=("${queue[@]:1}")
    [[ -z ${seen[$h]:-} ]] || continue
    seen[$h]=1
    users="$(grep -rlF --include='*.cpp' --include='*.h' "#include \"$h\"" src || true)"
    while IFS= read -r f; do
      case "$f" in
        *.cpp) pick[$f]=1 ;;
        *.h) queue+=("${f#src/}") ;;
      esac
    done <<<"$users"
  done
  files=()
  if ((${#pick[@]})); then mapfile -t files < <(printf '%s\n' "${!pick[@]}" | sort); fi
  echo "lint: ${#files[@]} files changed since $since or include a changed header"
}
[[ -z $since ]] || select_changed
if ((${#files[@]} == 0)); then
  echo "OK: nothing to lint"
  exit 0
fi
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
start=$SECONDS
status=0
if [[ -z $since ]] && command -v run-clang-tidy-14 >/dev/null; then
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
