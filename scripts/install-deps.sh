#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping those present.
set -euo pipefail
PKGS=(g++ cmake ninja-build pkgconf make libasio-dev libsodium-dev libargon2-dev libcrypt-dev
      libssl-dev libsimdjson-dev nlohmann-json3-dev libcurl4-openssl-dev zlib1g-dev
      libsqlite3-dev libgtest-dev libgmock-dev libbenchmark-dev gzip procps
      libcpp-httplib-dev libmicrohttpd-dev)
# "fuzz": also clang and its sanitizer and libFuzzer runtimes (scripts/fuzz.sh).
if [ "${1:-}" = "fuzz" ]; then PKGS+=(clang libclang-rt-14-dev); fi
# "lint": the formatter and clang-tidy 14 with the clang it parses with
# (scripts/check-format.sh, scripts/lint.sh).
if [ "${1:-}" = "lint" ]; then PKGS+=(clang-14 clang-format-14 clang-tidy-14); fi
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
updated=no
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  updated=yes
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# "test": also promtool, which checks the metrics text (tests/e2e). Only the
# tool is taken from Debian's prometheus package (about 19 MB to download):
# installing the package would also enable and start a Prometheus server.
if [ "${1:-}" = "test" ] && ! command -v promtool >/dev/null 2>&1; then
  echo "Installing promtool (from Debian's prometheus package)"
  if [ "$updated" = no ]; then $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq; fi
  tmp="$(mktemp -d)"
  chmod 0755 "$tmp"
  (cd "$tmp" && $SUDO apt-get download -qq prometheus)
  dpkg-deb -x "$tmp"/prometheus_*.deb "$tmp/x"
  $SUDO install -m 0755 "$tmp/x/usr/bin/promtool" /usr/local/bin/promtool
  rm -rf "$tmp"
fi
