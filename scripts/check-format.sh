#!/usr/bin/env bash
# Checks that every tracked C++ file is formatted as .clang-format says
# (clang-format 14). Prints each file that differs with the first lines of
# the difference and fails; formats nothing.
#
#   bash scripts/check-format.sh          check
#   bash scripts/check-format.sh --fix    format those files in place
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh" lint
cd "$root"
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [[ ${1:-} == --fix ]]; then
  clang-format-14 -i "${files[@]}"
  exit 0
fi
bad=0
diffs="$(mktemp)"
trap 'rm -f "$diffs"' EXIT
for f in "${files[@]}"; do
  if ! clang-format-14 "$f" | diff -u "$f" - >"$diffs" 2>&1; then
    echo "not formatted: $f"
    head -n 20 "$diffs"
    bad=$((bad + 1))
  fi
done
if [[ $bad -ne 0 ]]; then
  echo "FAIL: $bad of ${#files[@]} files differ from clang-format-14 (bash scripts/check-format.sh --fix)" >&2
  exit 1
fi
echo "OK: ${#files[@]} files formatted"
