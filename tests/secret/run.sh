#!/bin/sh
# Runs the Secret Service tests ($1, further arguments passed on) in a private D-Bus session where
# gnome-keyring, unlocked with a throw-away password, serves org.freedesktop.secrets. Everything the
# keyring writes stays in a temporary folder removed at the end.
set -u
test_binary=$1
shift
work=$(mktemp -d /tmp/orvel-secret-XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/home" "$work/config" "$work/data" "$work/runtime"
chmod 700 "$work/runtime"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

dbus-run-session -- sh -c '
    printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
    # Wait until the keyring owns the name, so that no second, locked keyring gets activated.
    tries=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
        tries=$((tries + 1))
        [ "$tries" -ge 100 ] && { echo "gnome-keyring does not serve org.freedesktop.secrets" >&2; exit 1; }
        sleep 0.05
    done
    "$0" "$@"
' "$test_binary" "$@"
