#!/usr/bin/env bash
# End-to-end test of the container image (scripts/build-image.sh) under
# podman, as root: the image is loaded, `--version` runs in it, then a
# container starts on a fresh named volume (the image's default config.json
# is copied into it), in a network namespace of this test's own, so its ports
# touch nothing on the machine. Two clients of the load generator join a room
# in it and send audio; the image's HEALTHCHECK passes; `podman stop` sends
# the image's stop signal and the server exits with status 0 after its
# shutdown lines, leaving its vault and database on the volume, which a second
# container opens again with the same master key (no key mismatch).
#
# Usage: bash scripts/test-image.sh [path/to/ostrel-server-image.tar]
#   Without an argument it builds the image first (scripts/build-image.sh).
# The container runtime is runc (crun refuses the hybrid cgroup layout some
# machines have), the storage driver vfs, and the container's limits are set
# no higher than this shell's, which a sandbox may cap.
set -euo pipefail
root_dir="$(cd "$(dirname "$0")/.." && pwd)"
if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/test-image.sh runs podman as root and makes a network namespace: run it as root." >&2
  exit 1
fi
start=$SECONDS
need=()
for p in podman runc iproute2; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}"
  env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
export STORAGE_DRIVER="${STORAGE_DRIVER:-vfs}"
if [ $# -ge 1 ]; then archive="$1"; else archive="$(bash "$root_dir/scripts/build-image.sh" | tail -n 1)"; fi
version="$(cd "$root_dir" && sh debian/cmake-version)"
tag="localhost/ostrel-server:$version"

# The test client: the load generator, built alone (it needs only client/).
client_build="$root_dir/build-pkgtest"
cmake -S "$root_dir" -B "$client_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF -DOSTREL_MAN_PAGES=OFF >/dev/null
cmake --build "$client_build" --target ostrel-loadgen >/dev/null

id="ostrel-imgtest-$$"
netns="$id"
work="$(mktemp -d)"
podman_() { podman --storage-driver "$STORAGE_DRIVER" --runtime runc "$@"; }
cleanup() {
  podman_ rm -f -t 0 "$id" "$id-2" >/dev/null 2>&1 || true
  podman_ volume rm -f "$id" >/dev/null 2>&1 || true
  ip netns del "$netns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; podman_ logs "$id" 2>&1 | tail -n 40 | sed 's/^/  container: /' >&2 || true; exit 1; }
check() { local what="$1"; shift; "$@" || fail "$what"; echo "ok: $what"; }

podman_ load -q -i "$archive" >/dev/null
size_mb="$(podman_ image inspect --format '{{.Size}}' "$tag" | awk '{printf "%.1f", $1 / 1000000}')"
echo "image $tag: $size_mb MB"
limits=(--ulimit "nofile=$(ulimit -Hn):$(ulimit -Hn)" --ulimit nproc=4096:4096)
check "--version in the image" test "$(podman_ run --rm "${limits[@]}" --network none "$tag" --version | head -n 1)" \
  = "ostrel-server $version"
check "runs as a non-root user" test "$(podman_ image inspect --format '{{.Config.User}}' "$tag")" = 65532:65532
check "stop signal SIGTERM" test "$(podman_ image inspect --format '{{.Config.StopSignal}}' "$tag")" = SIGTERM
check "HEALTHCHECK runs ostrel-ctl status, no shell" test \
  "$(podman_ image inspect --format '{{json .HealthCheck.Test}}' "$tag")" \
  = '["CMD","/usr/bin/ostrel-ctl","--timeout","5","status"]'

ip netns add "$netns"
ip netns exec "$netns" ip link set lo up
# The master key reaches the container through a root-only file, not a command line.
(umask 077 && printf 'OSTREL_MASTER_KEY=%s\n' "$(head -c 32 /dev/urandom | base64 | tr -d '\n/+=')" >"$work/env")
podman_ volume create "$id" >/dev/null
run_container() {
  podman_ run -d --name "$1" "${limits[@]}" --network "ns:/run/netns/$netns" \
    -v "$id:/var/lib/ostrel-server" --env-file "$work/env" "$tag" >/dev/null
}
run_container "$id"
joined=0
for _ in $(seq 1 30); do
  joined="$(ip netns exec "$netns" "$client_build/ostrel-loadgen" --server 127.0.0.1:7777 --rooms 1 \
    --clients-per-room 2 --duration 2 --join-timeout 5 --json 2>/dev/null | sed -n 's/.*"joined":\([0-9]*\).*/\1/p')" || true
  [ "${joined:-0}" = 2 ] && break
  sleep 1
done
check "two clients joined a room in the container and sent audio" test "${joined:-0}" = 2
check "HEALTHCHECK passes (control socket)" podman_ healthcheck run "$id"
ctl_version="$(podman_ exec "$id" /usr/bin/ostrel-ctl --json version || true)"
check "ostrel-ctl in the container reaches the server" grep -qF "\"version\":\"$version\"" <<<"$ctl_version"
t0=$SECONDS
podman_ stop -t 30 "$id" >/dev/null
echo "stopped in $(( SECONDS - t0 )) s"
check "exit status 0 after SIGTERM" test "$(podman_ inspect --format '{{.State.ExitCode}}' "$id")" = 0
podman_ logs "$id" >"$work/logs.txt" 2>&1
for line in "Saving final server state..." "Shutting down the server..." "The server has been safely shut down"; do
  check "shutdown line: $line" grep -qF "$line" "$work/logs.txt"
done
check "master key from the environment (no warning)" bash -c "! grep -q 'OSTREL_MASTER_KEY is not set' '$work/logs.txt'"
vol="$(podman_ volume inspect --format '{{.Mountpoint}}' "$id")"
check "vault and database on the volume, owned by the image's user" \
  test "$(stat -c '%u %a' "$vol/data/vault.bin")" = "65532 600" -a -s "$vol/data/server_state.db"

# A second container on the same volume and key opens the stored state.
run_container "$id-2"
for _ in $(seq 1 30); do
  podman_ logs "$id-2" 2>&1 | grep -q "THE SERVER IS LISTENING" && break
  sleep 1
done
podman_ logs "$id-2" >"$work/logs2.txt" 2>&1
check "second container listens" grep -q "THE SERVER IS LISTENING" "$work/logs2.txt"
check "second container opens the stored state (no key mismatch)" bash -c "! grep -q 'Encryption key mismatch' '$work/logs2.txt'"
podman_ stop -t 30 "$id-2" >/dev/null

echo "test-image: all checks passed in $(( SECONDS - start )) s (image $size_mb MB)"
