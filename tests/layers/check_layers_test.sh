#!/usr/bin/env bash
# The layering check (scripts/check-layers.sh) run on small trees of its own:
# each case writes a CMakeLists.txt with a few ostrel_folder() declarations and
# a handful of files, runs the check on that root and compares its exit status
# and a piece of its output.
#
#   bash tests/layers/check_layers_test.sh [path/to/check-layers.sh]
set -euo pipefail
check="${1:-$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layers.sh}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
n=0

# check_case NAME WANTED_EXIT TEXT_IN_OUTPUT CMAKE FILE=CONTENT...
# CONTENT is read by printf %b (\n separates lines).
check_case() {
  local name="$1" want="$2" text="$3" cmake="$4" spec path out rc=0
  shift 4
  local dir="$work/$((++n))"
  mkdir -p "$dir/src"
  printf '%b\n' "$cmake" >"$dir/CMakeLists.txt"
  for spec in "$@"; do
    path="${spec%%=*}"
    mkdir -p "$dir/$(dirname "$path")"
    printf '%b\n' "${spec#*=}" >"$dir/$path"
  done
  out="$(bash "$check" "$dir" 2>&1)" || rc=$?
  if [[ $rc -eq $want ]] && grep -qF -- "$text" <<<"$out"; then
    echo "ok: $name"
  else
    echo "FAILED: $name: exit $rc (wanted $want), output should contain: $text"
    sed 's/^/    /' <<<"$out"
    failed=1
  fi
}

# Two libraries: high links low (PRIVATE); high includes low.
two='ostrel_folder(low)\nostrel_folder(high PRIVATE low)'
low_h='src/low/low.h=#pragma once'
high_h='src/high/high.h=#pragma once'
high_cpp='src/high/high.cpp=#include "high/high.h"\n#include "low/low.h"'
# A third library on top: top links high; high hands low on only when PUBLIC.
top_cpp='src/top/top.cpp=#include "high/high.h"\n#include "low/low.h"'

check_case "an include along a link passes and shows in the graph" 0 "high         -> low          (1)" \
  "$two" "$low_h" "$high_h" "$high_cpp"
check_case "an include against the links fails with file and line" 1 "src/low/low.cpp:2: include \"high/high.h\"" \
  "$two" "$low_h" "$high_h" "$high_cpp" 'src/low/low.cpp=#include "low/low.h"\n#include "high/high.h"'
check_case "an angle-bracket include against the links fails" 1 "src/low/low.cpp:2: include <high/high.h>" \
  "$two" "$low_h" "$high_h" "$high_cpp" 'src/low/low.cpp=// the other form\n#include <high/high.h>'
check_case "an angle-bracket include of a file not in src/ is the system's" 0 "OK" \
  "$two" "$low_h" "$high_h" "$high_cpp" 'src/low/low.cpp=#include <high/if.h>'
check_case "a relative include fails" 1 "src/high/high.cpp:1: relative include \"../low/low.h\"" \
  "$two" "$low_h" "$high_h" 'src/high/high.cpp=#include "../low/low.h"'
check_case "libraries linking each other in a cycle fail" 1 "cycle" \
  'ostrel_folder(low PRIVATE high)\nostrel_folder(high PRIVATE low)' \
  "$low_h" "$high_h" "$high_cpp" 'src/low/low.cpp=#include "high/high.h"'
check_case "a PRIVATE link is not handed on to the users" 1 "src/top/top.cpp:2: include \"low/low.h\"" \
  "$two\nostrel_folder(top PUBLIC high)" "$low_h" "$high_h" "$high_cpp" "$top_cpp"
check_case "a PUBLIC link is handed on to the users" 0 "top          -> low          (1)" \
  'ostrel_folder(low)\nostrel_folder(high PUBLIC low)\ntarget_link_libraries(ostrel_top PRIVATE ostrel_high)\nostrel_folder(top)' \
  "$low_h" "$high_h" "$high_cpp" "$top_cpp"
check_case "a folder of src/ that is no library fails" 1 "src/extra/: not a library" \
  "$two" "$low_h" "$high_h" "$high_cpp" 'src/extra/extra.h=#pragma once'
check_case "tools/ include nothing of src/" 1 "tools/tool.cpp:1: include \"low/low.h\": client/, ctl/ and tools/" \
  "$two" "$low_h" "$high_h" "$high_cpp" 'tools/tool.cpp=#include "low/low.h"'
check_case "ctl/ includes nothing of src/" 1 "ctl/ctl.cpp:1: include <low/low.h>: client/, ctl/ and tools/" \
  "$two" "$low_h" "$high_h" "$high_cpp" 'ctl/ctl.cpp=#include <low/low.h>'
check_case "bench/ includes the libraries' headers the normal way" 0 "OK" \
  "$two" "$low_h" "$high_h" "$high_cpp" 'bench/bench.cpp=#include "low/low.h"'
check_case "bench/ reaching into src/ by path fails" 1 "bench/bench.cpp:1: include \"src/low/low.h\" reaches into src/" \
  "$two" "$low_h" "$high_h" "$high_cpp" 'bench/bench.cpp=#include "src/low/low.h"'

exit "$failed"
