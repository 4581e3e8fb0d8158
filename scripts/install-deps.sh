#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping those present.
set -euo pipefail
PKGS=(g++ cmake ninja-build pkgconf make libasio-dev libsodium-dev libargon2-dev libcrypt-dev
      libssl-dev libsimdjson-dev nlohmann-json3-dev libcurl4-openssl-dev zlib1g-dev
      libsqlite3-dev libgtest-dev libgmock-dev libbenchmark-dev gzip procps
      libcpp-httplib-dev)
# "fuzz": also clang and its sanitizer and libFuzzer runtimes (scripts/fuzz.sh).
if [ "${1:-}" = "fuzz" ]; then PKGS+=(clang libclang-rt-14-dev); fi
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
