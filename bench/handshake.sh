#!/usr/bin/env bash
# Handshake throughput of a Release build: starts the server in a temporary
# directory, runs ostrel-handshake-bench against it (without and with a server
# password), prints the figures and stops the server.
#
#   bench/handshake.sh [build-dir]        (default: build-release)
# Environment: CLIENTS (256), ADDRESSES (250), DURATION (1.5), FINISH (none),
#              PW_CLIENTS (32), PW_DURATION (10),
#              STRACE=1: one more no-password run with `strace -c -f` attached to
#                the server (system calls per handshake; the tracing slows it),
#              PERF=1: one more no-password run under `perf record` (the
#                server's samples by shared object).
# Every run also prints the server's context switches, summed over its
# threads (/proc/PID/task/*/status), per handshake.
# With FINISH=none and warm-up plus duration under 3 s, no retransmission of
# JOIN_ACCEPTED falls into the measured window: the figure is the handshake alone.
# Without ACKs every handshake stays in progress, and the server takes at most
# 64 in progress per source address: the run uses 250 addresses and stops after
# 15,000 handshakes, so that no attempt is refused (a refused attempt costs CPU
# without counting as a handshake).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build-release}"
if [[ ! -x "$dir/ostrel-server" || ! -x "$dir/ostrel-handshake-bench" ]]; then
  bash scripts/build.sh Release "$dir" >/dev/null
fi
server="$(realpath "$dir/ostrel-server")"
bench="$(realpath "$dir/ostrel-handshake-bench")"

free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Voluntary and involuntary context switches of process $1, summed over its threads.
ctx_switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^voluntary_ctxt_switches/ { v += $2 } /^nonvoluntary_ctxt_switches/ { n += $2 } END { print v + 0, n + 0 }'
}

run_case() {  # title, extra server config members, extra bench args...
  local title="$1" extra="$2"; shift 2
  local work port pid before after out handshakes tracer=""
  work="$(mktemp -d)"
  port="$(free_port)"
  cat >"$work/config.json" <<JSON
{"server": {"port": $port, "bind_address": "127.0.0.1", "server_name": "bench", "max_users": 65535$extra},
 "timeouts": {"clientCheckInterval": 5, "clientTimeout": 30},
 "logging": {"logDir": "logs", "filename": "server.log", "level": "WARN"}}
JSON
  # The console ends the server when its input ends: its stdin is a FIFO that
  # it holds open for writing itself, so the input never ends.
  mkfifo "$work/stdin"
  (cd "$work" && exec "$server" <>"$work/stdin" >"$work/stdout.txt" 2>&1) &
  pid=$!
  for _ in $(seq 100); do grep -q "THE SERVER IS LISTENING" "$work/stdout.txt" 2>/dev/null && break; sleep 0.1; done
  echo "== $title"
  case "${ATTACH:-}" in
    strace) strace -c -f -p "$pid" -o "$work/strace.txt" & tracer=$!; sleep 1 ;;
    perf) perf record -q -g -p "$pid" -o "$work/perf.data" 2>/dev/null & tracer=$!; sleep 1 ;;
  esac
  before="$(ctx_switches "$pid")"
  out="$("$bench" --server "127.0.0.1:$port" --server-pid "$pid" "$@" || true)"
  after="$(ctx_switches "$pid")"
  echo "$out"
  handshakes="$(sed -n 's/^handshakes: *\([0-9]*\) in.*/\1/p' <<<"$out")"
  awk -v b="$before" -v a="$after" -v h="${handshakes:-0}" 'BEGIN {
    split(b, x, " "); split(a, y, " "); v = y[1] - x[1]; n = y[2] - x[2]
    printf "server context switches: voluntary %d, involuntary %d", v, n
    if (h > 0) printf " (%.2f and %.2f per handshake)", v / h, n / h
    printf "\n" }'
  if [ -n "$tracer" ]; then
    kill -TERM "$tracer" 2>/dev/null || true
    wait "$tracer" 2>/dev/null || true
    if [ "$ATTACH" = strace ]; then
      echo "system calls of the server (strace -c -f), per handshake:"
      awk -v h="${handshakes:-0}" '$NF ~ /^(sendmmsg|sendto|sendmsg|recvmmsg|recvfrom|getrandom|futex|epoll_wait)$/ {
        calls = $4; printf "  %-12s %8d  %.2f\n", $NF, calls, (h > 0 ? calls / h : 0) }' \
        "$work/strace.txt"
    else
      echo "server samples by shared object (perf record):"
      perf report -i "$work/perf.data" --no-children --sort dso --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -8
    fi
  fi
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$work"
  echo
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
run_case "no server password" "" \
  --clients "${CLIENTS:-256}" --addresses "${ADDRESSES:-250}" --warmup 0 --duration "${DURATION:-1.5}" \
  --max-handshakes 15000 --finish "${FINISH:-none}"
if [ "${STRACE:-0}" = 1 ]; then
  ATTACH=strace run_case "no server password, under strace -c" "" \
    --clients "${CLIENTS:-256}" --addresses "${ADDRESSES:-250}" --warmup 0 --duration "${DURATION:-1.5}" \
    --max-handshakes 15000 --finish "${FINISH:-none}"
fi
if [ "${PERF:-0}" = 1 ]; then
  ATTACH=perf run_case "no server password, under perf record" "" \
    --clients "${CLIENTS:-256}" --addresses "${ADDRESSES:-250}" --warmup 0 --duration "${DURATION:-1.5}" \
    --max-handshakes 15000 --finish "${FINISH:-none}"
fi
hash="$("$server" --hashpass benchpass | grep -E '^\$2[aby]\$')"
run_case "server password (bcrypt cost 10)" ", \"password_protected\": true, \"password_hash\": \"$hash\"" \
  --clients "${PW_CLIENTS:-32}" --addresses 8 --duration "${PW_DURATION:-10}" --timeout 10 \
  --server-password benchpass --finish "${FINISH:-none}"
