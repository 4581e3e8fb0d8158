#!/usr/bin/env bash
# The cheap checks of the packaging, for CI (the package's full build and its
# install test are scripts/package.sh and scripts/test-package.sh):
#   - every manual page in man/ builds with scdoc and renders with
#     `man --warnings` without a warning, and lexgrog reads its NAME line;
#   - debian/changelog carries the version of CMakeLists.txt ("-" as "~");
#   - the maintainer scripts and the scripts of scripts/ parse (sh -n, bash -n).
# Installs scdoc, man-db and dpkg-dev when missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
need=()
for p in scdoc man-db dpkg-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${need[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failed=0
for src in "$root"/man/*.scd; do
  page="$tmp/$(basename "${src%.scd}")"
  scdoc <"$src" >"$page"
  warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null || true)"
  if [ -n "$warnings" ]; then
    echo "FAIL: $(basename "$src"): man --warnings:" >&2
    echo "$warnings" >&2
    failed=1
  elif ! lexgrog "$page" >/dev/null 2>&1; then
    echo "FAIL: $(basename "$src"): lexgrog finds no NAME line" >&2
    failed=1
  else
    echo "ok: $(basename "$src") renders without warnings"
  fi
done
cmake_version="$(cd "$root" && sh debian/cmake-version)"
deb_version="$(cd "$root" && dpkg-parsechangelog -S Version)"
if [ "${deb_version//\~/-}" = "$cmake_version" ]; then
  echo "ok: debian/changelog $deb_version is CMakeLists.txt's $cmake_version"
else
  echo "FAIL: debian/changelog has $deb_version, CMakeLists.txt $cmake_version" >&2
  failed=1
fi
for f in "$root"/debian/*.postinst "$root"/debian/*.postrm "$root"/debian/cmake-version; do
  sh -n "$f" || { echo "FAIL: $f does not parse" >&2; failed=1; }
done
for f in "$root"/scripts/*.sh; do
  bash -n "$f" || { echo "FAIL: $f does not parse" >&2; failed=1; }
done
[ "$failed" = 0 ] && echo "ok: maintainer scripts and scripts/ parse"
exit "$failed"
