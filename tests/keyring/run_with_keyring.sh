#!/usr/bin/env bash
# Runs a test program inside a private D-Bus session with a fresh, unlocked
# Secret Service (gnome-keyring) in a temporary home, so keyring tests use a
# real keyring and never the user's own.
set -euo pipefail
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset VELLUMARK_DB_KEY_FILE
exec dbus-run-session -- bash -c '
  eval "$(printf test-password | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
  RA_REAL_KEYRING=1 "$@"' _ "$@" 2>&1 | grep -v "Failed to set fd limit"
