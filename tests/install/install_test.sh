#!/usr/bin/env bash
# Installs the build into a temporary root (DESTDIR) and runs the installed
# server the way its systemd unit runs it: the unit's ExecStart, its working
# directory (the state directory), the variables of its EnvironmentFile,
# standard input from /dev/null, and, when this script runs as root, an
# unprivileged user of its own (as DynamicUser= gives it). Checks:
#   - the files and their modes; a reinstall keeps config.json and the
#     environment file as the operator left them;
#   - systemd-analyze verify finds nothing to report (when it is installed);
#   - the server starts, takes OSTREL_MASTER_KEY from the environment file,
#     writes its vault and database into data/ with mode 0600, answers a
#     metrics scrape, stops with status 0 on SIGTERM, after a backup and
#     restore of data/ opens its stored state again with the same vault, and
#     under another master key does not.
# A sanitizer build's *SAN_OPTIONS pass through to the server.
#
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
work="$(mktemp -d)"
chmod 0755 "$work"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then kill -KILL "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/out.txt" ] && sed 's/^/  server: /' "$work/out.txt" >&2; exit 1; }
check() { local what="$1"; shift; "$@" || fail "$what"; echo "ok: $what"; }

dest="$work/root"
DESTDIR="$dest" cmake --install "$build" >"$work/install1.txt"

# Paths from the build's own settings.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix="$(cache_value CMAKE_INSTALL_PREFIX)"
unit_dir="$(cache_value OSTREL_SYSTEMD_UNIT_DIR)"
conf_dir="$(cache_value OSTREL_CONFIG_DIR)"
state_name="$(cache_value OSTREL_STATE_NAME)"
unit="$dest$unit_dir/ostrel-server.service"
state="$dest/var/lib/$state_name"
envfile="$dest$conf_dir/ostrel-server.env"

mode() { stat -c %a "$1"; }
check "server binary installed" test -x "$dest$prefix/bin/ostrel-server"
check "unit installed" test -f "$unit"
check "default config.json installed in the state directory" grep -q '"server_name"' "$state/config.json"
check "environment file installed root-only" test "$(mode "$envfile")" = 600
check "ostrel-ctl installed beside the server" test -x "$dest$prefix/bin/ostrel-ctl"
check "ostrel-ctl's bash completion installed" test -f "$dest$prefix/share/bash-completion/completions/ostrel-ctl"
check "the control socket under the runtime directory" \
  grep -q "\"socket\": \"/run/$state_name/control.sock\"" "$state/config.json"

# The unit's own settings are what the run below follows.
unit_value() { sed -n "s/^$1=//p" "$unit" | tail -1; }
exec_start="$(unit_value ExecStart)"
check "ExecStart is the installed binary" test "$exec_start" = "$prefix/bin/ostrel-server"
check "WorkingDirectory is the state directory" test "$(unit_value WorkingDirectory)" = "%S/$state_name"
check "StateDirectory" test "$(unit_value StateDirectory)" = "$state_name"
check "EnvironmentFile" test "$(unit_value EnvironmentFile)" = "$conf_dir/ostrel-server.env"
check "standard input is /dev/null" test "$(unit_value StandardInput)" = null
check "standard output to the journal" test "$(unit_value StandardOutput)" = journal
check "a dynamic unprivileged user" test "$(unit_value DynamicUser)" = yes
check "an empty capability set" grep -qx 'CapabilityBoundingSet=' "$unit"
operators="$(cache_value OSTREL_OPERATORS_GROUP)"
check "RuntimeDirectory for the control socket" test "$(unit_value RuntimeDirectory)" = "$state_name"
check "the operators' group is the service's" test "$(unit_value Group)" = "$operators"
check "the socket's group in config.json" grep -q "\"group\": \"$operators\"" "$state/config.json"
for key in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes Restart=on-failure; do
  check "unit has $key" grep -qx "$key" "$unit"
done

# A reinstall keeps what the operator changed.
echo '# operator edit' >>"$state/config.json"
echo 'OSTREL_MASTER_KEY=install-test-master-key' >>"$envfile"
DESTDIR="$dest" cmake --install "$build" >"$work/install2.txt"
check "reinstall keeps config.json" grep -q '# operator edit' "$state/config.json"
check "reinstall keeps the environment file" grep -q 'install-test-master-key' "$envfile"
check "reinstall says so" grep -q 'Keeping existing' "$work/install2.txt"
sed -i '$d' "$state/config.json"

# systemd-analyze verify, on a copy whose ExecStart points into the temporary root.
if command -v systemd-analyze >/dev/null 2>&1; then
  sed "s|^ExecStart=.*|ExecStart=$dest$exec_start|" "$unit" >"$work/ostrel-server.service"
  if ! systemd-analyze verify "$work/ostrel-server.service" >"$work/verify.txt" 2>&1 || [ -s "$work/verify.txt" ]; then
    cat "$work/verify.txt" >&2
    fail "systemd-analyze verify reported problems"
  fi
  echo "ok: systemd-analyze verify ran and reported nothing"
else
  echo "note: systemd-analyze is not installed; the unit was not verified"
fi

# Free ports: the UDP port and the metrics port picked by the system.
# The control socket in the state directory (no /run/ostrel-server here), with
# the service user's own group (the operators' group may not exist here).
sed -i -e 's/"port": *[0-9]*/"port": 0/' -e 's/"bind_address": *"[^"]*"/"bind_address": "127.0.0.1"/' \
  -e 's/"listen": *"[^"]*"/"listen": "127.0.0.1:0"/' \
  -e 's|"socket": *"[^"]*"|"socket": "control.sock"|' -e 's/"group": *"[^"]*"/"group": ""/' "$state/config.json"

# The run: the unit's user, working directory, environment and input.
run_as=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R 65534:65534 "$state"  # systemd gives the state directory to the service's user
  chmod 0700 "$state"
  run_as=(setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs)
  echo "note: running as uid 65534"
else
  echo "note: not root; running as $(id -un)"
fi
start_server() {
  : >"$work/out.txt"
  (
    cd "$state"
    # systemd's EnvironmentFile: KEY=VALUE lines, comments and blank lines skipped.
    mapfile -t vars < <(grep -E '^[A-Za-z_][A-Za-z0-9_]*=' "$envfile")
    # A sanitizer build's options (where its reports go) pass through.
    san=()
    for v in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS LSAN_OPTIONS; do
      if [ -n "${!v:-}" ]; then san+=("$v=${!v}"); fi
    done
    exec env -i PATH=/usr/bin:/bin "${san[@]}" "${vars[@]}" "${run_as[@]}" "$dest$exec_start" </dev/null >>"$work/out.txt" 2>&1
  ) &
  server_pid=$!
  for _ in $(seq 1 200); do
    grep -q 'THE SERVER IS LISTENING' "$work/out.txt" && return 0
    kill -0 "$server_pid" 2>/dev/null || fail "the server ended during start-up"
    sleep 0.1
  done
  fail "the server did not start within 20 s"
}
stop_server() {
  kill -TERM "$server_pid"
  local rc=0
  wait "$server_pid" || rc=$?
  server_pid=""
  check "SIGTERM ends the server with status 0" test "$rc" -eq 0
  check "the shutdown ran to its last line" grep -q 'The server has been safely shut down' "$work/out.txt"
}
scrape() {
  local port
  port="$(sed -n 's/.*Metrics endpoint listening address=127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/out.txt" | head -1)"
  [ -n "$port" ] || fail "no metrics port in the output"
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  timeout 10 cat <&3 >"$work/scrape.txt" || true
  exec 3<&-
}

start_server
tr '\0' '\n' <"/proc/$server_pid/environ" >"$work/environ.txt"
check "the server got the master key of the environment file" \
  grep -qx 'OSTREL_MASTER_KEY=install-test-master-key' "$work/environ.txt"
check "the vault is in data/ with mode 0600" test "$(mode "$state/data/vault.bin")" = 600
if [ "$(id -u)" -eq 0 ]; then
  check "data/ belongs to the service's user" test "$(stat -c %u "$state/data")" = 65534
fi
scrape
check "metrics answer with 200" grep -q '^HTTP/1.[01] 200' "$work/scrape.txt"
check "metrics carry the client count" grep -q '^ostrel_clients 0' "$work/scrape.txt"
check "the control socket has mode 0660" test "$(mode "$state/control.sock")" = 660
"$dest$prefix/bin/ostrel-ctl" --socket "$state/control.sock" --json status >"$work/ctl.txt" 2>&1 || fail "ostrel-ctl status"
check "ostrel-ctl reads the installed server" grep -q '"clients":0' "$work/ctl.txt"
stop_server
check "the control socket is removed at shutdown" test ! -e "$state/control.sock"
check "the database is in data/ with mode 0600" test "$(mode "$state/data/server_state.db")" = 600

# Back up data/, lose it, restore it: the stored state opens with the same key.
tar -C "$state" -cpf "$work/backup.tar" data
cp "$state/data/vault.bin" "$work/vault.before"
rm -rf "$state/data"
tar -C "$state" -xpf "$work/backup.tar"
start_server
# The check value sealed under the key opened: the store went on to restore
# (a key mismatch wipes the database and restores nothing).
check "the restored state opens under the same key" grep -q 'State restoration complete' "$work/out.txt"
check "the restored state opens under the same key (no mismatch)" \
  bash -c "! grep -q 'Encryption key mismatch' '$work/out.txt'"
stop_server
check "the restored vault is used, byte for byte" cmp -s "$work/vault.before" "$state/data/vault.bin"

# The environment file's key is part of the storage key: under another one the
# stored state does not open.
sed -i 's/^OSTREL_MASTER_KEY=.*/OSTREL_MASTER_KEY=another-master-key/' "$envfile"
start_server
check "another master key does not open the stored state" grep -q 'Encryption key mismatch' "$work/out.txt"
stop_server
echo "install test: all checks passed"
