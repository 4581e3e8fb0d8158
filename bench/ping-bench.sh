#!/usr/bin/env bash
# Whole-path benchmark of the receive loop: discovery PINGs from many source
# addresses answered by PONGs. Prints answered datagrams per second and the
# server's CPU time per datagram, three runs.
#   bash bench/ping-bench.sh [addresses] [rounds-per-second] [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
addresses="${1:-200}"; rate="${2:-250}"; secs="${3:-5}"
bash "$root/scripts/build.sh" Release "$root/build-release" >/dev/null
work="$(mktemp -d)"; trap 'kill "${pid:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
sed -e "s/\"port\": 7777/\"port\": $port/" -e 's/"level": "INFO"/"level": "WARN"/' \
    -e 's/"bind_address": "0.0.0.0"/"bind_address": "127.0.0.1"/' "$root/scripts/default-config.json" > "$work/config.json"
cd "$work"
mkfifo stdin.fifo; exec 3<>stdin.fifo  # keeps the server's standard input open
TERM=dumb taskset -c 0 "$root/build-release/ostrel-server" <stdin.fifo >server.out 2>&1 &
pid=$!
sleep 1
for run in 1 2 3; do
  taskset -c 1 "$root/build-release/ostrel-pingbench" --server "127.0.0.1:$port" --addresses "$addresses" \
      --rate "$rate" --duration "$secs" --server-pid "$pid"
done
