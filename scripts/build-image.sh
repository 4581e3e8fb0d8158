#!/usr/bin/env bash
# Builds the container image of the server from Debian's own packages, with
# no registry's base image: mmdebstrap extracts the .deb and the packages it
# depends on (bookworm, from Debian's archive) into an empty tree, without
# Essential packages, so the image has no shell, no dpkg and no apt; buildah
# turns the tree into an image:
#   - entry point /usr/bin/ostrel-server, working directory and volume
#     /var/lib/ostrel-server (config.json, data/, logs/), user 65532:65532;
#   - exposed ports 7777/udp (clients) and 9477/tcp (metrics);
#   - STOPSIGNAL SIGTERM: the server saves its state and exits with 0;
#   - the control socket at /run/ostrel-server/control.sock (ostrel-ctl's
#     default path, outside the volume), so that `podman exec CONTAINER
#     ostrel-ctl users` works as the image's user;
#   - HEALTHCHECK: `ostrel-ctl status`, which the server answers from the
#     same state its console reads (no program is added besides the package's).
# The image's default config.json is the package's (scripts/default-config.json)
# with the metrics endpoint on all interfaces of the container, so that the
# exposed port reaches it, and the control socket in /run/ostrel-server.
#
# Usage: bash scripts/build-image.sh [path/to/ostrel-server_*.deb]
#   Without an argument it builds the package first (scripts/package.sh).
#   Writes build-image/ostrel-server-image.tar (Docker archive, which podman
#   and docker load) and tags the image ostrel-server:<version> in the local
#   containers storage; prints the archive's path as its last line.
#   Runs as root; needs Debian's archive.
set -euo pipefail
root_dir="$(cd "$(dirname "$0")/.." && pwd)"
if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/build-image.sh needs root (mmdebstrap, buildah)." >&2
  exit 1
fi
need=()
for p in mmdebstrap buildah; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}" >&2
  env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
if [ $# -ge 1 ]; then
  deb="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
else
  deb="$(bash "$root_dir/scripts/package.sh" | tail -n 1)"
fi
[ -f "$deb" ] || { echo "no package at $deb" >&2; exit 1; }
version="$(cd "$root_dir" && sh debian/cmake-version)"
tag="ostrel-server:$version"
# The same storage driver everywhere (vfs works where overlay mounts cannot).
export STORAGE_DRIVER="${STORAGE_DRIVER:-vfs}"
# Docker's image format: the OCI format has no HEALTHCHECK.
export BUILDAH_FORMAT=docker

out="$root_dir/build-image"
tree="$out/rootfs"
rm -rf "$out"
mkdir -p "$out"
chmod 0644 "$deb"

# The package and its dependencies, extracted (no maintainer scripts run: the
# image's settings come from the volume and the container's environment).
# The package's own Depends (from ${shlibs:Depends}) name what mmdebstrap
# fetches with their dependencies; the package itself is unpacked the same way.
depends="$(dpkg-deb -f "$deb" Depends | sed -e 's/([^)]*)//g' -e 's/|[^,]*//g' -e 's/[[:space:]]//g')"
mmdebstrap --variant=extract --quiet \
  --include="$depends,ca-certificates" \
  bookworm "$tree" http://deb.debian.org/debian >"$out/mmdebstrap.txt" 2>&1 ||
  { cat "$out/mmdebstrap.txt" >&2; exit 1; }
dpkg-deb -x "$deb" "$tree"
# What a server does not read at run time: documentation, manual pages,
# translations, shell completions, the package tools' state, and glibc's
# character-set modules (iconv; the server and its libraries work in UTF-8
# and ASCII, which glibc converts without them).
rm -rf "$tree"/usr/share/doc "$tree"/usr/share/man "$tree"/usr/share/info "$tree"/usr/share/locale \
  "$tree"/usr/share/lintian "$tree"/usr/share/bug "$tree"/usr/share/common-licenses "$tree"/usr/share/zsh \
  "$tree"/usr/share/bash-completion "$tree"/usr/share/pixmaps "$tree"/usr/share/perl5 \
  "$tree"/usr/lib/*/gconv "$tree"/var/cache/apt "$tree"/var/lib/apt "$tree"/var/log/*

# What update-ca-certificates would make: the bundle libcurl reads (the public
# server list is reached over https).
mkdir -p "$tree/etc/ssl/certs"
cat "$tree"/usr/share/ca-certificates/mozilla/*.crt >"$tree/etc/ssl/certs/ca-certificates.crt"
# The service's user, and what the unit's state directory holds at first.
printf 'root:x:0:0:root:/root:/usr/sbin/nologin\nostrel:x:65532:65532:ostrel-server:/var/lib/ostrel-server:/usr/sbin/nologin\n' \
  >"$tree/etc/passwd"
printf 'root:x:0:\nostrel:x:65532:\n' >"$tree/etc/group"
install -d -m 0700 -o 65532 -g 65532 "$tree/var/lib/ostrel-server"
sed -e 's/"listen": "127\.0\.0\.1:9477"/"listen": "0.0.0.0:9477"/' \
  -e 's|"socket": "control\.sock"|"socket": "/run/ostrel-server/control.sock"|' \
  "$root_dir/scripts/default-config.json" >"$out/config.json"
grep -q '"listen": "0.0.0.0:9477"' "$out/config.json" || { echo "the default config's metrics address changed" >&2; exit 1; }
grep -q '"socket": "/run/ostrel-server/control.sock"' "$out/config.json" ||
  { echo "the default config's control socket changed" >&2; exit 1; }
install -m 0600 -o 65532 -g 65532 "$out/config.json" "$tree/var/lib/ostrel-server/config.json"
install -d -m 1777 "$tree/tmp"
install -d -m 0755 -o 65532 -g 65532 "$tree/run/ostrel-server"
# The package's copy in /etc is not used in the image (the volume's is).
rm -rf "$tree/etc/ostrel-server" "$tree/lib/systemd" "$tree/usr/lib/systemd"
echo "rootfs: $(du -sm "$tree" | cut -f1) MB" >&2

ctr="$(buildah from scratch)"
trap 'buildah rm "$ctr" >/dev/null 2>&1 || true' EXIT
mnt="$(buildah mount "$ctr")"
cp -a "$tree"/. "$mnt"/
buildah umount "$ctr" >/dev/null
buildah config \
  --entrypoint '["/usr/bin/ostrel-server"]' --cmd '' \
  --workingdir /var/lib/ostrel-server \
  --user 65532:65532 \
  --volume /var/lib/ostrel-server \
  --port 7777/udp --port 9477/tcp \
  --stop-signal SIGTERM \
  --healthcheck 'CMD /usr/bin/ostrel-ctl --timeout 5 status' \
  --healthcheck-interval 30s --healthcheck-timeout 5s --healthcheck-start-period 10s --healthcheck-retries 3 \
  --label org.opencontainers.image.title=ostrel-server \
  --label org.opencontainers.image.version="$version" \
  --label org.opencontainers.image.description="Ostrel voice intercom relay server" \
  "$ctr"
buildah commit --quiet --format docker --rm "$ctr" "$tag" >/dev/null
trap - EXIT
rm -f "$out/ostrel-server-image.tar"
buildah push --quiet "$tag" "docker-archive:$out/ostrel-server-image.tar:$tag" >/dev/null
rm -rf "$tree"
echo "image $tag: $(buildah inspect --type image --format '{{.FromImageID}}' "$tag" 2>/dev/null | cut -c1-12) \
archive $(du -m "$out/ostrel-server-image.tar" | cut -f1) MB" >&2
echo "$out/ostrel-server-image.tar"
