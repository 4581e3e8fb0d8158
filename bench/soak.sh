#!/usr/bin/env bash
# soak.sh: one server under steady audio and constant churn for a long time;
# fails when its memory or its descriptors keep growing.
#
# Builds ostrel-server, ostrel-loadgen, ostrel-ctl and ostrel-churn (Release),
# starts one server in a directory of its own (config.json with the metrics
# endpoint on a free loopback port and the control socket; log level WARN),
# and runs against it for DURATION_MIN minutes:
#
#   audio  ostrel-loadgen: ROOMS x MEMBERS members (default 40 x 5 = 200) at
#          FPS frames/s of PAYLOAD bytes (default 50 and 100) for the whole
#          run; its JSON summary (loss, latency over the whole run) at the end.
#   churn  ostrel-churn with seed SEED at CHURN_RATE actions/s (default 4):
#          joins to password rooms (with the password, half of them also with a
#          share token issued earlier), DISCONNECTs, silent departures (left to the client
#          time-out), room admins' kicks, `ostrel-ctl kick UID` through the
#          control socket, share-token requests, sender-key deposits into the
#          (encrypted) rooms' inboxes, PHONE_CALL/PHONE_CALL_END, and now and
#          then the end of a conversation (every member of a churn room leaves,
#          and the server deletes the room with its tokens); one JSON line of
#          counts per minute. The closes matter to the verdict: invitations
#          live an hour and permanent tokens as long as their room (at most
#          1,000 per room), so in rooms that never empty the token store, and
#          the memory that follows it, fills for hours by design.
#   probes two members of ostrel-churn in a room of their own sending AUDIO at
#          50 frames/s with a CLOCK_MONOTONIC stamp in each frame: the relay's
#          one-way latency per minute (p50, p99), measured beside the
#          loadgen's 200 members and timed by a thread of the churn tool (its
#          scheduling on this machine is part of the figure).
#
# Every SAMPLE_S seconds (60; the churn tool's report interval) a sample: the
# server's VmRSS, open descriptors (/proc/PID/fd, counted before the metrics
# scrape, whose connection would count), threads, the load average, the
# metrics endpoint's ostrel_clients, ostrel_rooms, the share tokens stored
# (ostrel-ctl rooms and tokens, after the descriptor count), ostrel_reliable_sends_in_flight,
# ostrel_handshakes_in_progress, ostrel_key_agreements_queued,
# ostrel_password_checks_queued, and the probes' latency and the churn actions
# of that minute. At the end: the table of samples, the least-squares slopes
# of RSS (MiB/h) and descriptors (/h), and the verdict.
#
# The rule. Warm-up: the first max(5 min, 10 % of the run), at most half of it;
# samples before it are shown, not judged. Of the samples after it:
#   memory       FAILS when the RSS slope over the second half of them is above
#                max(2 MiB/h, 2 % of their mean RSS per hour) AND above three
#                times its own standard error. Allocators and caches step up
#                early and then hold, so the early part is left out; a leak
#                keeps the same slope to the end. Noise from churn moves RSS by
#                a few hundred KiB sample to sample; such noise gives a slope
#                with a large standard error, so a steady climb is told from it
#                by the t-ratio, and the floor keeps a real but negligible drift
#                (a few MiB a day) from failing the run.
#   descriptors  FAILS when the largest count in the last quarter of them is
#                above the largest in their first half by more than FD_MARGIN
#                (8): the server's own descriptors are a fixed set, and the
#                margin covers the control connections of kicks in progress at
#                the moment of a sample.
# With fewer than 4 samples in the judged half there is no verdict on memory
# (exit 0, said so). Exit status: 0 flat, 1 growth, 2 the run itself failed
# (a tool or the server stopped early).
#
# Usage: bench/soak.sh [output-dir]
#        bench/soak.sh --report DIR   (the report of an earlier run's samples)
# Environment: DURATION_MIN (60), ROOMS (40), MEMBERS (5), FPS (50), PAYLOAD
# (100), CHURN_RATE (4), CHURN_ROOMS (8), CHURN_MAX (60 members), CHURN_WEIGHTS
# (ostrel-churn --weights, e.g. "token=0"; default its own), SEED (1),
# SAMPLE_S (60), FD_MARGIN (8), BUILD_DIR (build-release), JOBS (2).
#
# Needs: cmake, ninja, g++, curl, awk; the project's build dependencies.
# Everything runs on 127.0.0.0/8; every process is stopped by its pid and
# every wait is bounded. CI does not run it.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DURATION_MIN="${DURATION_MIN:-60}"
ROOMS="${ROOMS:-40}"
MEMBERS="${MEMBERS:-5}"
FPS="${FPS:-50}"
PAYLOAD="${PAYLOAD:-100}"
CHURN_RATE="${CHURN_RATE:-4}"
CHURN_ROOMS="${CHURN_ROOMS:-8}"
CHURN_MAX="${CHURN_MAX:-60}"
CHURN_WEIGHTS="${CHURN_WEIGHTS:-}"
SEED="${SEED:-1}"
SAMPLE_S="${SAMPLE_S:-60}"
FD_MARGIN="${FD_MARGIN:-8}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-release}"
JOBS="${JOBS:-2}"
if [[ ${1:-} != --report ]]; then
  OUT="${1:-$BUILD_DIR/soak-$(date +%Y%m%d-%H%M%S)}"
  mkdir -p "$OUT"
  OUT="$(cd "$OUT" && pwd)"  # the server runs in a directory below it
fi

log() { printf '%s\n' "$*" >&2; }

# ---- the report -----------------------------------------------------------------------------
# The table of $SAMPLES, the slopes and the verdict; the exit status as the
# header says. Reads STATUS, OUT, SAMPLES and server_log.
report() {
  echo
  echo "Soak: $DURATION_MIN min against one server; audio ${ROOMS}x${MEMBERS} at $FPS fps of $PAYLOAD bytes;" \
    "churn $CHURN_RATE actions/s (seed $SEED); $(nproc) cores, shared"
  echo "Samples every $SAMPLE_S s (RSS MiB; descriptors; threads; 1-min load average; clients, rooms; tokens stored; metrics gauges;" \
    "probe one-way latency of that minute; churn actions of that minute):"
  column -t -s $'\t' "$SAMPLES"

  # Slopes and verdict over the samples after the warm-up.
  verdict=$(awk -F'\t' -v dur="$DURATION_MIN" -v margin="$FD_MARGIN" '
    NR > 1 && $2 != "-" { n++; t[n] = $1 / 60; r[n] = $2; f[n] = $3 }
    function fit(a, lo, hi, out,   i, m, st, sy, sxx, sxy, sr, b, c) {
      m = hi - lo + 1
      if (m < 2) { out["b"] = 0; out["se"] = 0; return }
      for (i = lo; i <= hi; i++) { st += t[i]; sy += a[i] }
      st /= m; sy /= m
      for (i = lo; i <= hi; i++) { sxx += (t[i] - st) ^ 2; sxy += (t[i] - st) * (a[i] - sy) }
      b = (sxx > 0 ? sxy / sxx : 0); c = sy - b * st
      for (i = lo; i <= hi; i++) sr += (a[i] - c - b * t[i]) ^ 2
      out["b"] = b; out["se"] = (m > 2 && sxx > 0 ? sqrt(sr / (m - 2) / sxx) : 0); out["mean"] = sy
    }
    END {
      w = dur / 10; if (w < 5) w = 5; if (w > dur / 2) w = dur / 2
      lo = 0
      for (i = 1; i <= n; i++) if (t[i] * 60 >= w && lo == 0) lo = i
      if (lo == 0 || n - lo + 1 < 2) { print "verdict=none reason=too_few_samples"; exit }
      mid = lo + int((n - lo + 1) / 2)
      fit(r, lo, n, all); fit(r, mid, n, half); fit(f, lo, n, fda)
      limit = 2; if (0.02 * all["mean"] > limit) limit = 0.02 * all["mean"]
      fdfirst = 0; for (i = lo; i < mid; i++) if (f[i] > fdfirst) fdfirst = f[i]
      q = n - int((n - lo + 1) / 4); if (q > n) q = n
      fdlast = 0; for (i = q; i <= n; i++) if (f[i] > fdlast) fdlast = f[i]
      mem = "flat"
      if (n - mid + 1 < 4) mem = "no_verdict"
      else if (half["b"] > limit && half["b"] > 3 * half["se"]) mem = "GROWING"
      fd = (fdlast > fdfirst + margin ? "GROWING" : "flat")
      printf "warmup_min=%g judged=%d rss_slope=%.2f rss_se=%.2f rss_half_slope=%.2f rss_half_se=%.2f", w, n - lo + 1, all["b"], all["se"], half["b"], half["se"]
      printf " rss_mean=%.1f rss_limit=%.2f fd_slope=%.2f fd_first_half_max=%d fd_last_quarter_max=%d mem=%s fd=%s\n", all["mean"], limit, fda["b"], fdfirst, fdlast, mem, fd
    }' "$SAMPLES")

  echo
  echo "Slopes after the warm-up (least squares, per hour): $verdict"
  loadgen=$(tail -1 "$OUT/loadgen.json" 2>/dev/null || true)
  [[ -n $loadgen ]] || echo "Loadgen: no summary (stopped before it printed one)"
  [[ -z $loadgen ]] || echo "Loadgen (whole run): joined $(jget "$loadgen" joined), loss $(jget "$loadgen" loss_pct) %," \
    "latency p50 $(jget "$loadgen" lat_p50_us) us, p99 $(jget "$loadgen" lat_p99_us) us, max $(jget "$loadgen" lat_max_us) us"
  echo "Churn totals: $(grep '"final":true' "$OUT/churn.jsonl" 2>/dev/null || echo none)"
  echo "Server log: $(grep -c '' "$server_log" 2>/dev/null || echo 0) lines (WARN and above); output in $OUT"

  if [[ $STATUS != 0 ]]; then
    echo "VERDICT: the run failed before its end (status $STATUS)"
    exit "$STATUS"
  fi
  case $verdict in
    *mem=GROWING* | *fd=GROWING*) echo "VERDICT: GROWTH ($verdict)"; return 1 ;;
    *mem=no_verdict* | *verdict=none*) echo "VERDICT: flat descriptors; too few samples for a memory verdict"; return 0 ;;
    *) echo "VERDICT: flat"; return 0 ;;
  esac
}

# bench/soak.sh --report DIR: the report of an earlier run from DIR/samples.tsv
# (its duration taken from the last sample), without running anything.
if [[ ${1:-} == --report ]]; then
  OUT="$(cd "${2:?--report needs the run directory}" && pwd)"
  SAMPLES="$OUT/samples.tsv"
  server_log="$OUT/server/logs/server.log"
  STATUS=0
  # shellcheck source=bench/lib.sh
  source "$ROOT/bench/lib.sh"
  DURATION_MIN=$(awk -F'\t' 'END { printf "%d", $1 + 0.5 }' "$SAMPLES")
  SAMPLE_S=$(awk -F'\t' 'NR == 3 { printf "%d", $1 * 60 + 0.5 }' "$SAMPLES")
  report
  exit $?
fi

# ---- build ------------------------------------------------------------------------------
log "== building the server, ostrel-loadgen, ostrel-ctl and ostrel-churn (Release) in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" --target ostrel-server ostrel-loadgen ostrel-ctl ostrel-churn -j "$JOBS" >/dev/null
BIN="$BUILD_DIR"

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"

# ---- the server ---------------------------------------------------------------------------
DURATION_S=$(( DURATION_MIN * 60 ))
SERVER_DIR="$OUT/server"
mkdir -p "$SERVER_DIR"
PORT=$(free_port)
METRICS_PORT=$(free_port tcp)
SOCKET="$SERVER_DIR/control.sock"
cat >"$SERVER_DIR/config.json" <<EOF
{
  "server": {"port": $PORT, "bind_address": "127.0.0.1", "public_address": "", "statusbar": 0,
             "server_name": "soak", "max_users": 2000, "public": false,
             "password_protected": false, "password_hash": "", "sqlite_path": "", "max_state_age": 15},
  "timeouts": {"clientCheckInterval": 5, "clientTimeout": 60, "handshakeTimeout": 10},
  "logging": {"logDir": "logs", "filename": "server.log", "maxSize": "50M", "maxFiles": "14d",
              "level": "WARN", "dateFormat": "2006-01-02 15:04:05"},
  "validation": {"maxUsernameLength": 32, "maxRoomNameLength": 64, "allowedCharsRegex": ""},
  "metrics": {"listen": "127.0.0.1:$METRICS_PORT"},
  "control": {"socket": "$SOCKET", "group": ""}
}
EOF

SERVER_PID="" LOADGEN_PID="" CHURN_PID=""
cleanup() {
  [[ -n $CHURN_PID ]] && stop_pid "$CHURN_PID"
  [[ -n $LOADGEN_PID ]] && stop_pid "$LOADGEN_PID"
  [[ -n $SERVER_PID ]] && stop_pid "$SERVER_PID"
  CHURN_PID="" LOADGEN_PID="" SERVER_PID=""
  exec 7>&- || true
}
trap cleanup EXIT

# The console ends the server when its input ends: hold a FIFO open instead.
mkfifo "$SERVER_DIR/stdin"
exec 7<>"$SERVER_DIR/stdin"
(cd "$SERVER_DIR" && TERM=dumb OSTREL_MASTER_KEY=soak-bench exec "$BIN/ostrel-server" \
    <"$SERVER_DIR/stdin" >"$SERVER_DIR/stdout.txt" 2>"$SERVER_DIR/stderr.txt" 7>&-) &
SERVER_PID=$!
if ! wait_bound "$SERVER_PID" "$PORT"; then
  log "soak: the server did not start; see $SERVER_DIR"
  exit 2
fi

metrics() { curl -s --max-time 5 "http://127.0.0.1:$METRICS_PORT/metrics" 2>/dev/null || true; }
# Value of an unlabelled series in a metrics text ("-" when absent).
metric() { awk -v n="$2" '$1 == n { v = $2 } END { print (v == "" ? "-" : v) }' <<<"$1"; }
alive() { kill -0 "$1" 2>/dev/null; }

# ---- audio --------------------------------------------------------------------------------
log "== machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r)"
log "== $DURATION_MIN min: audio ${ROOMS}x${MEMBERS} at $FPS fps of $PAYLOAD bytes, churn $CHURN_RATE/s (seed $SEED); output in $OUT"
# The loadgen's audio outlasts the churn: its joins come first, and it stops on its own.
"$BIN/ostrel-loadgen" --server "127.0.0.1:$PORT" --rooms "$ROOMS" --clients-per-room "$MEMBERS" --fps "$FPS" \
  --payload "$PAYLOAD" --duration $(( DURATION_S + 30 )) --server-pid "$SERVER_PID" --json \
  >"$OUT/loadgen.json" 2>"$OUT/loadgen.log" 7>&- &
LOADGEN_PID=$!
want=$(( ROOMS * MEMBERS ))
for _ in $(seq 240); do
  clients=$(metric "$(metrics)" ostrel_clients)
  [[ $clients != - ]] && (( clients >= want )) && break
  alive "$LOADGEN_PID" || break
  sleep 0.5
done
if ! alive "$LOADGEN_PID" || [[ $clients == - ]] || (( clients < want )); then
  log "soak: the loadgen's $want members did not all join within 120 s (clients: $clients); see $OUT/loadgen.log"
  exit 2
fi
log "== $clients members sending audio"

# ---- churn and probes -----------------------------------------------------------------------
"$BIN/ostrel-churn" --server "127.0.0.1:$PORT" --duration "$DURATION_S" --seed "$SEED" --rate "$CHURN_RATE" \
  --rooms "$CHURN_ROOMS" --max-members "$CHURN_MAX" --interval "$SAMPLE_S" --ctl "$BIN/ostrel-ctl" \
  --control-socket "$SOCKET" ${CHURN_WEIGHTS:+--weights "$CHURN_WEIGHTS"} --json >"$OUT/churn.jsonl" 2>"$OUT/churn.log" 7>&- &
CHURN_PID=$!

# ---- samples ----------------------------------------------------------------------------------
SAMPLES="$OUT/samples.tsv"
printf 'min\trss_mib\tfds\tthreads\tload1\tclients\trooms\ttokens\treliable\thandshakes\tkeyagree\tpwchecks\tp50_us\tp99_us\tcopies_pct\tactions\n' \
  >"$SAMPLES"
# Share tokens stored in all rooms, through the control socket ("-" when it does not answer).
count_tokens() {
  local uids uid n=0 t
  uids=$(timeout 10 "$BIN/ostrel-ctl" --socket "$SOCKET" --json rooms 2>/dev/null | grep -o '"uid":"[^"]*"' | cut -d'"' -f4) \
    || { echo -; return; }
  for uid in $uids; do
    t=$(timeout 10 "$BIN/ostrel-ctl" --socket "$SOCKET" --json tokens "$uid" 2>/dev/null | grep -o '"token_start"' | wc -l) \
      || t=0
    n=$(( n + t ))
  done
  echo "$n"
}

# One sample: minute, then the churn line of that minute (or nothing).
sample() {  # minute churn-json-line
  local fds threads rss m line=$2 actions
  rss=$(awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$SERVER_PID/status" 2>/dev/null || echo -)
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$SERVER_PID/status" 2>/dev/null || echo -)
  fds=$(find "/proc/$SERVER_PID/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  m=$(metrics)
  actions=-
  if [[ -n $line ]]; then
    actions=$(( $(jget "$line" joins) + $(jget "$line" leaves) + $(jget "$line" vanishes) \
      + $(jget "$line" admin_kicks_sent) + $(jget "$line" ctl_kicks_sent) + $(jget "$line" tokens_sent) \
      + $(jget "$line" deposits_sent) + $(jget "$line" calls_sent) + $(jget "$line" call_ends_sent) \
      + $(jget "$line" room_closes) ))
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$rss" "$fds" "$threads" \
    "$(cut -d' ' -f1 /proc/loadavg)" "$(metric "$m" ostrel_clients)" "$(metric "$m" ostrel_rooms)" "$(count_tokens)" \
    "$(metric "$m" ostrel_reliable_sends_in_flight)" "$(metric "$m" ostrel_handshakes_in_progress)" \
    "$(metric "$m" ostrel_key_agreements_queued)" "$(metric "$m" ostrel_password_checks_queued)" \
    "${line:+$(jget "$line" probe_p50_us)}" "${line:+$(jget "$line" probe_p99_us)}" \
    "${line:+$(jget "$line" probe_copy_ratio_pct)}" "$actions" >>"$SAMPLES"
  log "   $(tail -1 "$SAMPLES")"
}

sample 0 ""
STATUS=0
minutes=$(( DURATION_S / SAMPLE_S ))
for k in $(seq "$minutes"); do
  # The churn tool's line for interval k, at most SAMPLE_S + 30 s after the one before.
  line=""
  for _ in $(seq $(( (SAMPLE_S + 30) * 2 ))); do
    line=$(grep "\"interval\":$k," "$OUT/churn.jsonl" 2>/dev/null | head -1 || true)
    [[ -n $line ]] && break
    alive "$CHURN_PID" || break
    sleep 0.5
  done
  if ! alive "$SERVER_PID"; then
    log "soak: the server stopped at minute $k; see $SERVER_DIR"
    STATUS=2
    break
  fi
  if [[ -z $line ]]; then
    log "soak: no churn report for minute $k; see $OUT/churn.log"
    STATUS=2
    break
  fi
  sample "$(awk -v s="$SAMPLE_S" -v k="$k" 'BEGIN { printf "%.4g", s * k / 60 }')" "$line"
  alive "$LOADGEN_PID" || { log "soak: the loadgen stopped early; see $OUT/loadgen.log"; STATUS=2; break; }
done

# ---- the end ------------------------------------------------------------------------------------
# The churn tool prints its totals and ends by itself; the loadgen some seconds later.
for _ in $(seq 120); do alive "$CHURN_PID" || break; sleep 0.5; done
stop_pid "$CHURN_PID"; CHURN_PID=""
for _ in $(seq 180); do alive "$LOADGEN_PID" || break; sleep 0.5; done
stop_pid "$LOADGEN_PID"; LOADGEN_PID=""
server_log="$SERVER_DIR/logs/server.log"
stop_pid "$SERVER_PID"; SERVER_PID=""
exec 7>&-

report || exit $?
