#!/usr/bin/env bash
# Runs one script of bench/ once at its tiny size (the environment says ORVEL_BENCH_TINY=1), in a
# network namespace of its own when the system allows it: the program it starts binds
# 127.0.0.1:8765, which another program running on this machine may hold.
# Usage: run_tiny.sh SCRIPT
set -euo pipefail
script=${1:?usage: run_tiny.sh SCRIPT}
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$0"' "$script"
fi
exec "$script"
