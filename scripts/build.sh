#!/usr/bin/env bash
# build.sh [build-type] [build-dir] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
type="${1:-Release}"; dir="${2:-build}"; shift $(( $# > 2 ? 2 : $# )) || true
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
