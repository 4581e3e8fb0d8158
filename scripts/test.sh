#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite (unit and end-to-end).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh" test
bash "$root/scripts/build.sh" RelWithDebInfo "$root/build"
cd "$root/build"
ctest --output-on-failure -j "$(( $(nproc) * 2 ))" --timeout 300
