#!/bin/sh
# Runs the Secret Service tests ($1, further arguments passed on) in a private D-Bus session where
# gnome-keyring, unlocked with a throw-away password, serves org.freedesktop.secrets
# (scripts/keyring-session). Everything the keyring writes stays in a temporary folder removed at
# the end.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/orvel-secret-XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/home" "$work/config" "$work/data" "$work/runtime"
chmod 700 "$work/runtime"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime"
"$root/scripts/keyring-session" "$@"
