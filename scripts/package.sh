#!/usr/bin/env bash
# Builds the Debian package ostrel-server_<version>_<arch>.deb from this tree
# (dpkg-buildpackage -us -uc -b, debian/), checks it with lintian and prints
# the .deb's path as its last line.
#
# It installs what it needs first (dpkg-dev, debhelper, lintian, ccache and
# the Build-Depends of debian/control), so it works from a clean clone on a
# Debian 12 machine, as root or with sudo. The build runs on a copy of the
# tree's files (tracked and untracked, not ignored) in build-deb/src/, so the
# checkout stays clean and the package lands in build-deb/. ccache is used
# when present (with CCACHE_BASEDIR at the copy, hits carry over from one run
# to the next).
#
# Usage: bash scripts/package.sh [--no-lintian]
#   OSTREL_CMAKE_ARGS="-DOSTREL_STORAGE_PEPPER=..." passes CMake settings to the
#   build (debian/rules); the pepper must be the same for every package of one
#   installation.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
run_lintian=yes
case "${1:-}" in
  --no-lintian) run_lintian=no ;;
  "") ;;
  *) echo "usage: bash scripts/package.sh [--no-lintian]" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
apt_install() {
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}
need=()
for p in dpkg-dev debhelper lintian ccache; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
updated=no
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}" >&2
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  updated=yes
  apt_install "${need[@]}"
fi
if ! (cd "$root" && dpkg-checkbuilddeps >/dev/null 2>&1); then
  echo "Installing the build dependencies of debian/control" >&2
  if [ "$updated" = no ]; then $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq; fi
  (cd "$root" && $SUDO env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq --no-install-recommends ./ >/dev/null)
fi

out="$root/build-deb"
src="$out/src/ostrel-server"
rm -rf "$out"
mkdir -p "$src"
# The tree's own files, as they are in the work tree (so uncommitted edits are
# packaged too), without build folders and other ignored files.
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf -) | tar -C "$src" -xf -

export CCACHE_BASEDIR="$src"
# debhelper points HOME into the build tree, where ccache would keep a cache
# that the next run deletes: name the user's cache directory explicitly.
if command -v ccache >/dev/null 2>&1; then export CCACHE_DIR="${CCACHE_DIR:-$(ccache -k cache_dir)}"; fi
start=$SECONDS
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -us -uc -b >"$out/build.log" 2>&1) || {
  tail -n 60 "$out/build.log" >&2
  echo "package.sh: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
}
echo "Built in $(( SECONDS - start )) s (log: $out/build.log)" >&2

debs=("$out"/src/ostrel-server_*.deb)
[ -e "${debs[0]}" ] && [ ${#debs[@]} -eq 1 ] || { echo "package.sh: expected one .deb in $out/src" >&2; exit 1; }
deb="$out/$(basename "${debs[0]}")"
mv "${debs[0]}" "$deb"
mv "$out"/src/ostrel-server_*.{buildinfo,changes} "$out"/ 2>/dev/null || true

if [ "$run_lintian" = yes ]; then
  # Errors and warnings fail; the overrides in debian/ carry their reasons.
  lintian --fail-on error,warning --display-info "$deb" >&2 || {
    echo "package.sh: lintian reported errors or warnings" >&2
    exit 1
  }
  echo "lintian: no errors or warnings" >&2
fi
echo "$deb"
