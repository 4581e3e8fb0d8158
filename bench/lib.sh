# Shell helpers shared by the load scripts of bench/ (sourced, not run).
# A UDP port that nothing on this machine has bound.
free_port() {
  local p hex
  for _ in $(seq 1000); do
    p=$(( 20000 + RANDOM % 40000 ))
    hex=$(printf '%04X' "$p")
    if ! awk -v h=":$hex" 'NR > 1 && substr($2, length($2) - 4) == h { found = 1 } END { exit !found }' \
        /proc/net/udp; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# Waits until process $1 has bound UDP port $2 (at most 10 s).
wait_bound() {
  local pid=$1 hex
  hex=$(printf '%04X' "$2")
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 1
    if awk -v h=":$hex" 'NR > 1 && substr($2, length($2) - 4) == h { found = 1 } END { exit !found }' \
        /proc/net/udp; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Stops process $1: SIGTERM, up to 5 s, then SIGKILL.
stop_pid() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Value of a numeric key in a flat JSON line.
jget() { grep -o "\"$2\":[-0-9.e+]*" <<<"$1" | head -1 | cut -d: -f2; }

# Median of the numbers given as arguments.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
