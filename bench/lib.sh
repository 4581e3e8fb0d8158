# Shell helpers shared by the load scripts of bench/ (sourced, not run).
# A port that nothing on this machine has bound: UDP, or TCP with "tcp".
free_port() {
  local p hex table="/proc/net/${1:-udp}"
  for _ in $(seq 1000); do
    p=$(( 20000 + RANDOM % 40000 ))
    hex=$(printf '%04X' "$p")
    if ! awk -v h=":$hex" 'NR > 1 && substr($2, length($2) - 4) == h { found = 1 } END { exit !found }' \
        "$table"; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# Writes the config.json of a benchmark server into directory $1: UDP port $2
# on 127.0.0.1, server name $3, log level $4 (logs/server.log), 2,000 users;
# $5, when given, is more members of the top object (e.g. "relay": {...}).
write_server_config() {
  cat >"$1/config.json" <<EOF
{
  "server": {"port": $2, "bind_address": "127.0.0.1", "public_address": "", "statusbar": 0,
             "server_name": "$3", "max_users": 2000, "public": false,
             "password_protected": false, "password_hash": "", "sqlite_path": "", "max_state_age": 15},
  "timeouts": {"clientCheckInterval": 5, "clientTimeout": 60, "handshakeTimeout": 10},
  "logging": {"logDir": "logs", "filename": "server.log", "maxSize": "50M", "maxFiles": "14d",
              "level": "$4", "dateFormat": "2006-01-02 15:04:05"},
  "validation": {"maxUsernameLength": 32, "maxRoomNameLength": 64, "allowedCharsRegex": ""}${5:+,
  $5}
}
EOF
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
