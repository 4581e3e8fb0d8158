#!/usr/bin/env bash
# Installs what is missing, builds in Release and starts the server in ./run
# (a working directory of its own). A default config.json is written there
# when none exists; edit it and start again to change the settings.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" Release "$root/build-release" -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF
mkdir -p "$root/run"
if [ ! -f "$root/run/config.json" ]; then
  cp "$root/scripts/default-config.json" "$root/run/config.json"
  echo "Wrote a default configuration to $root/run/config.json"
fi
cd "$root/run"
exec "$root/build-release/ostrel-server" "$@"
