#!/usr/bin/env bash
# The Debian package on a machine that never saw the build: mmdebstrap makes
# a minimal Debian 12 (bookworm) tree from Debian's archive with the .deb
# installed into it from the local file (apt resolves its Depends there, so a
# missing dependency fails here), then, inside that tree (chroot, in a network
# namespace of its own):
#   - the installed files, their modes, the conffile and the generated
#     environment file (random OSTREL_MASTER_KEY, 0600, root) are checked;
#   - `ostrel-server --version` prints the version of CMakeLists.txt;
#   - the server runs the way its unit does (state directory as working
#     directory, the config handed over as the unit's credential, the
#     environment file's variables, an unprivileged user), answers PINGs from
#     the test client (ostrel-pingbench), lets two clients of the load
#     generator join a room and talk, serves its metrics and stops on
#     SIGTERM with its shutdown lines and status 0;
#   - `dpkg --remove` keeps the configuration, the environment file and the
#     state; `dpkg --purge` then leaves nothing of the package in the tree.
#
# Usage: bash scripts/test-package.sh [path/to/ostrel-server_*.deb]
#   Without an argument it builds the package first (scripts/package.sh).
#   Runs as root (chroot, unshare); needs Debian's archive. The tree is made
#   in a temporary directory and removed at the end (OSTREL_KEEP_ROOT=1 keeps it).
set -euo pipefail
root_dir="$(cd "$(dirname "$0")/.." && pwd)"
if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/test-package.sh uses chroot and network namespaces: run it as root." >&2
  exit 1
fi
start=$SECONDS
need=()
for p in mmdebstrap iproute2 util-linux; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}"
  env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

if [ $# -ge 1 ]; then
  deb="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
else
  deb="$(bash "$root_dir/scripts/package.sh" | tail -n 1)"
fi
[ -f "$deb" ] || { echo "no package at $deb" >&2; exit 1; }
version="$(sh -c 'cd "$1" && sh debian/cmake-version' _ "$root_dir")"

# The test clients: the PING tool and the load generator, built alone (they
# need only client/).
client_build="$root_dir/build-pkgtest"
cmake -S "$root_dir" -B "$client_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF -DOSTREL_MAN_PAGES=OFF >/dev/null
cmake --build "$client_build" --target ostrel-pingbench ostrel-loadgen >/dev/null

work="$(mktemp -d /tmp/ostrel-pkgtest.XXXXXX)"
tree="$work/root"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill -KILL "$server_pid" 2>/dev/null || true; fi
  if [ "${OSTREL_KEEP_ROOT:-0}" = 1 ]; then echo "kept $tree"; else rm -rf "$work"; fi
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/server.txt" ] && sed 's/^/  server: /' "$work/server.txt" >&2; exit 1; }
check() { local what="$1"; shift; "$@" || fail "$what"; echo "ok: $what"; }
in_tree() { chroot "$tree" "$@"; }

# The .deb must be readable at the same path inside the tree; the hook copies it there.
chmod 0644 "$deb"
t0=$SECONDS
mmdebstrap --variant=apt --quiet \
  --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
  --include="$deb" \
  bookworm "$tree" http://deb.debian.org/debian >"$work/mmdebstrap.txt" 2>&1 ||
  { cat "$work/mmdebstrap.txt" >&2; fail "mmdebstrap could not install the package"; }
echo "ok: mmdebstrap made a bookworm tree with the package installed ($(( SECONDS - t0 )) s, $(du -sm "$tree" | cut -f1) MB)"
# The hook's copy of the .deb is this test's, not the package's: the purge
# check below must not find it.
rm -f "$tree$deb"

# --- installed files ------------------------------------------------------
mode_owner() { stat -c '%a %U' "$tree$1"; }
check "package installed" test "$(in_tree dpkg-query -W -f='${Status}' ostrel-server)" = "install ok installed"
check "server in /usr/bin" test -x "$tree/usr/bin/ostrel-server"
check "unit in /lib/systemd/system" test -f "$tree/lib/systemd/system/ostrel-server.service"
check "unit enabled (multi-user.target.wants)" test -L "$tree/etc/systemd/system/multi-user.target.wants/ostrel-server.service"
check "unit hands the config over as a credential" \
  grep -qx 'LoadCredential=config.json:/etc/ostrel-server/config.json' "$tree/lib/systemd/system/ostrel-server.service"
check "manual pages installed" test -f "$tree/usr/share/man/man8/ostrel-server.8.gz" -a -f "$tree/usr/share/man/man5/ostrel-server.json.5.gz" \
  -a -f "$tree/usr/share/man/man8/ostrel-ctl.8.gz"
check "ostrel-ctl --version" test "$(in_tree ostrel-ctl --version)" = "ostrel-ctl $version"
check "config.json is a conffile" grep -qx ' /etc/ostrel-server/config.json [0-9a-f]*' \
  <(in_tree dpkg-query -W -f='${Conffiles}\n' ostrel-server)
check "config.json root-only" test "$(mode_owner /etc/ostrel-server/config.json)" = "600 root"
envfile=/etc/ostrel-server/ostrel-server.env
check "environment file made, root-only" test "$(mode_owner $envfile)" = "600 root"
key="$(sed -n 's/^OSTREL_MASTER_KEY=//p' "$tree$envfile")"
check "environment file holds a random master key" test "${#key}" -ge 32
check "environment file is not part of the package" bash -c "! chroot '$tree' dpkg -S $envfile >/dev/null 2>&1"
check "state directory links config.json to the credential" \
  test "$(readlink "$tree/var/lib/ostrel-server/config.json")" = /run/credentials/ostrel-server.service/config.json
check "ostrel-server --version" test "$(in_tree ostrel-server --version | head -n 1)" = "ostrel-server $version"
check "ostrel-server --check-config on the installed config" \
  test "$(in_tree ostrel-server --check-config /etc/ostrel-server/config.json)" = OK

# Reinstalling (as an upgrade to the same version does) keeps the key.
cp "$deb" "$tree/tmp/ostrel-server.deb"
in_tree dpkg -i /tmp/ostrel-server.deb >"$work/reinstall.txt" 2>&1 || { cat "$work/reinstall.txt" >&2; fail "reinstall"; }
rm -f "$tree/tmp/ostrel-server.deb"
check "reinstall keeps the master key" test "$(sed -n 's/^OSTREL_MASTER_KEY=//p' "$tree$envfile")" = "$key"

# --- the server, run the way its unit runs it -----------------------------
# systemd would: copy the credential (readable by the service's user only),
# hand the state directory to that user, start the binary in it with the
# environment file's variables and /dev/null as input; make the runtime
# directory of the control socket and run it with the operators' group
# (Group=). Here uid 65534.
operators_gid="$(in_tree getent group ostrel-operators | cut -d: -f3)"
check "postinst made the operators' group" test -n "$operators_gid"
install -d -m 0755 -o 65534 -g "$operators_gid" "$tree/run/ostrel-server"
cred="$tree/run/credentials/ostrel-server.service"
install -d -m 0500 -o 65534 -g 65534 "$cred"
install -m 0400 -o 65534 -g 65534 "$tree/etc/ostrel-server/config.json" "$cred/config.json"
chown -R 65534:65534 "$tree/var/lib/ostrel-server"
chmod 0700 "$tree/var/lib/ostrel-server"
mount -t proc proc "$tree/proc"
trap 'umount "$tree/proc" 2>/dev/null || true; cleanup' EXIT

# In a network namespace of its own: the default config's ports (UDP 7777 on
# all interfaces, metrics on 127.0.0.1:9477) touch nothing on the machine.
cat >"$work/run.sh" <<'RUN'
set -euo pipefail
tree="$1" work="$2" clients="$3" gid="$4"
ip link set lo up
# The environment file's variables reach the server through the environment,
# never a command line.
(
  set -a
  . "$tree/etc/ostrel-server/ostrel-server.env"
  set +a
  exec chroot --userspec="65534:$gid" "$tree" /bin/sh -c 'cd /var/lib/ostrel-server && exec /usr/bin/ostrel-server'
) </dev/null >"$work/server.txt" 2>&1 &
pid=$!
echo "$pid" >"$work/server.pid"
answered=0
for _ in $(seq 1 60); do
  answered="$("$clients/ostrel-pingbench" --server 127.0.0.1:7777 --addresses 1 --rate 10 --duration 1 | sed -n 's/.*answered=\([0-9]*\).*/\1/p')"
  [ "${answered:-0}" -gt 0 ] && break
  kill -0 "$pid" 2>/dev/null || break
done
echo "$answered" >"$work/answered.txt"
# Two members join a room through the whole handshake and send audio.
"$clients/ostrel-loadgen" --server 127.0.0.1:7777 --rooms 1 --clients-per-room 2 --duration 2 --join-timeout 10 \
  --json 2>/dev/null | sed -n 's/.*"joined":\([0-9]*\).*/\1/p' >"$work/joined.txt" || true
# The control socket of the installed configuration, as root (ostrel-ctl's default path).
chroot "$tree" /usr/bin/ostrel-ctl --json version >"$work/ctl.txt" 2>&1 || true
chroot "$tree" stat -c '%a %G' /run/ostrel-server/control.sock >"$work/ctl-mode.txt" 2>&1 || true
# The metrics endpoint of the default configuration, read with bash's /dev/tcp.
exec 3<>/dev/tcp/127.0.0.1/9477 && printf 'GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n' >&3 &&
  cat <&3 >"$work/metrics.txt" || true
exec 3>&- || true
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
echo "$status" >"$work/status.txt"
RUN
unshare --net bash "$work/run.sh" "$tree" "$work" "$client_build" "$operators_gid"
answered="$(cat "$work/answered.txt")"
check "the installed server answered PINGs from the test client ($answered PONGs)" test "${answered:-0}" -gt 0
check "two clients joined a room and sent audio" test "$(cat "$work/joined.txt")" = 2
check "ostrel-ctl answered through the control socket" grep -qF '"version":"'"$version"'"' "$work/ctl.txt"
check "control socket mode 0660, the operators' group" test "$(cat "$work/ctl-mode.txt")" = "660 ostrel-operators"
check "control socket removed at shutdown" test ! -e "$tree/run/ostrel-server/control.sock"
check "metrics endpoint served" grep -q '^ostrel_build_info{version="'"$version"'"' "$work/metrics.txt"
check "stopped on SIGTERM with status 0" test "$(cat "$work/status.txt")" = 0
for line in "Saving final server state..." "Shutting down the server..." "The server has been safely shut down"; do
  check "shutdown line: $line" grep -qF "$line" "$work/server.txt"
done
check "master key taken from the environment file (no warning)" bash -c "! grep -q 'OSTREL_MASTER_KEY is not set' '$work/server.txt'"
check "vault written, mode 0600" test "$(stat -c %a "$tree/var/lib/ostrel-server/data/vault.bin")" = 600
check "state database written" test -s "$tree/var/lib/ostrel-server/data/server_state.db"
umount "$tree/proc"
# What systemd removes when the service stops: the credentials and the
# runtime directory.
rm -rf "$tree/run/credentials" "$tree/run/ostrel-server"

# --- remove, then purge -----------------------------------------------------
in_tree dpkg --remove ostrel-server >"$work/remove.txt" 2>&1 || { cat "$work/remove.txt" >&2; fail "dpkg --remove"; }
check "remove: the binary is gone" test ! -e "$tree/usr/bin/ostrel-server"
check "remove: the unit is gone" test ! -e "$tree/lib/systemd/system/ostrel-server.service"
check "remove keeps config.json" test -f "$tree/etc/ostrel-server/config.json"
check "remove keeps the environment file and its key" test "$(sed -n 's/^OSTREL_MASTER_KEY=//p' "$tree$envfile")" = "$key"
check "remove keeps the state (vault and database)" test -f "$tree/var/lib/ostrel-server/data/vault.bin" -a -f "$tree/var/lib/ostrel-server/data/server_state.db"

in_tree dpkg --purge ostrel-server >"$work/purge.txt" 2>&1 || { cat "$work/purge.txt" >&2; fail "dpkg --purge"; }
left="$(find "$tree" -xdev -name '*ostrel*' -print | sed "s|^$tree||")"
[ -z "$left" ] || echo "$left" >&2
check "purge leaves no file of the package anywhere in the tree" test -z "$left"
check "purge removed the configuration directory" test ! -e "$tree/etc/ostrel-server"
check "purge removed the state directory" test ! -e "$tree/var/lib/ostrel-server" -a ! -e "$tree/var/lib/private/ostrel-server"
check "dpkg forgot the package" bash -c "! chroot '$tree' dpkg-query -W ostrel-server >/dev/null 2>&1"

echo "test-package: all checks passed in $(( SECONDS - start )) s ($(basename "$deb"))"
