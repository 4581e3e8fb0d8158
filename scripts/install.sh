#!/usr/bin/env bash
# Installs the Ostrel server as a system service on a fresh Debian machine
# from source (the Debian package, scripts/package.sh, is the other way):
# the build's packages, a Release build of the server alone in a build folder
# of its own (build-install/, so that build-release/ keeps the tools and
# benchmarks the docs build there), then `cmake --install`:
#   <prefix>/bin/ostrel-server                    (prefix /usr/local unless given)
#   <prefix>/lib/systemd/system/ostrel-server.service
#   /var/lib/ostrel-server/config.json            (only when absent)
#   /etc/ostrel-server/ostrel-server.env          (only when absent; root-only)
#   <prefix>/bin/ostrel-ctl and its bash completion
# and makes the system group of the service and its control socket
# (ostrel-operators unless -DOSTREL_OPERATORS_GROUP=... is given): its members
# run ostrel-ctl (usermod -aG ostrel-operators <name>).
# When it creates the environment file it writes a random OSTREL_MASTER_KEY
# into it. An existing config.json or environment file is never replaced.
# With systemd running, the unit is loaded (daemon-reload) and a running
# service is restarted on the new binary; a new one is not started: edit
# config.json first, then `systemctl enable --now ostrel-server`.
#
# Usage: sudo bash scripts/install.sh [extra cmake arguments, e.g. -DCMAKE_INSTALL_PREFIX=/usr]
# With DESTDIR set, everything goes below it (staging, packaging) and systemd
# is left alone.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/install.sh installs into /usr/local, /etc and /var/lib: run it as root (sudo)." >&2
  exit 1
fi
bash "$root/scripts/install-deps.sh"
build="$root/build-install"
# Earlier versions of this script installed from build-release/: its storage
# pepper and check text (part of the storage key, README "Stored state") carry
# over into a new build-install/, or the installed server's state would no
# longer open. Arguments given here still win.
carried=()
if [ ! -f "$build/CMakeCache.txt" ] && [ -f "$root/build-release/CMakeCache.txt" ]; then
  for var in OSTREL_STORAGE_PEPPER OSTREL_STORAGE_CHECK_TEXT; do
    value="$(sed -n "s/^$var:[A-Z]*=//p" "$root/build-release/CMakeCache.txt")"
    if [ -n "$value" ]; then carried+=("-D$var=$value"); fi
  done
fi
bash "$root/scripts/build.sh" Release "$build" \
  -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF -DOSTREL_BUILD_TOOLS=OFF "${carried[@]}" "$@"

conf_dir="$(sed -n 's/^OSTREL_CONFIG_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")"
envfile="${DESTDIR:-}$conf_dir/ostrel-server.env"
if [ ! -e "$envfile" ]; then
  install -d -m 0755 "$(dirname "$envfile")"
  key="$(head -c 48 /dev/urandom | base64 | tr -d '\n/+=' | head -c 48)"
  (umask 077 && sed "s|^OSTREL_MASTER_KEY=\$|OSTREL_MASTER_KEY=$key|" "$root/dist/ostrel-server.env" >"$envfile")
  echo "Wrote $envfile with a random OSTREL_MASTER_KEY (keep a copy with your backups)"
fi

group="$(sed -n 's/^OSTREL_OPERATORS_GROUP:[A-Z]*=//p' "$build/CMakeCache.txt")"
if [ -z "${DESTDIR:-}" ] && ! getent group "$group" >/dev/null; then
  groupadd --system "$group"
  echo "Made the group $group: its members may run ostrel-ctl (usermod -aG $group <user>)"
fi

cmake --install "$build"

if [ -n "${DESTDIR:-}" ]; then
  echo "Installed below $DESTDIR"
elif [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
  systemctl daemon-reload
  if systemctl is-active --quiet ostrel-server; then
    systemctl restart ostrel-server
    echo "Restarted ostrel-server on the new binary"
  else
    echo "Installed. Edit /var/lib/ostrel-server/config.json, then: systemctl enable --now ostrel-server"
  fi
else
  echo "Installed. systemd is not running here: see docs/operations.md to run the server without it."
fi
