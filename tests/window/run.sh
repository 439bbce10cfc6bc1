#!/usr/bin/env bash
# The real window under Xvfb: the program starts, its window shows the page (pixels that are not
# one flat colour), and the program is still running. With a second argument, the bridge probe
# then checks the page bridge inside the real web view, in two runs that share the data folder
# (localStorage across runs), and in a third run holds replies past the life of WebKit's shared
# JavaScript context and repeats the stop sequence of a silent platform, with a CPU hog beside it.
# With a third argument, the theme probe pictures the page's screens under a
# light and a dark GTK theme and checks their controls and error lines on the window's pixels and
# their layout in the web view; the pictures are kept in Testing/Temporary/window beside the
# program.
# Usage: run.sh PATH/TO/orvel-desktopapp [PATH/TO/orvel_bridge_probe [PATH/TO/orvel_theme_probe]]
set -uo pipefail

APP=${1:?usage: run.sh PATH/TO/orvel-desktopapp [PATH/TO/orvel_bridge_probe [PATH/TO/orvel_theme_probe]]}
PROBE=${2:-}
THEME_PROBE=${3:-}
TIMEOUT=${WINDOW_TEST_TIMEOUT:-60}
[[ -x "$APP" ]] || { echo "window: no program at $APP"; exit 1; }
for tool in Xvfb import convert; do
  command -v "$tool" >/dev/null || { echo "window: $tool is missing (run scripts/setup)"; exit 1; }
done

WORK=$(mktemp -d /tmp/orvel-window-XXXXXX)
XVFB_PID=""
APP_PID=""
HOG_PIDS=()
stop_hogs() {
  local pid
  for pid in "${HOG_PIDS[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  HOG_PIDS=()
}
cleanup() {
  stop_hogs
  [[ -n "$APP_PID" ]] && kill "$APP_PID" 2>/dev/null && wait "$APP_PID" 2>/dev/null
  [[ -n "$XVFB_PID" ]] && kill "$XVFB_PID" 2>/dev/null && wait "$XVFB_PID" 2>/dev/null
  if [[ -n "${KEEP_WINDOW_SHOT:-}" && -f "$WORK/shot.png" ]]; then cp "$WORK/shot.png" "$KEEP_WINDOW_SHOT"; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# A private home: nothing of the user's is read or written, no D-Bus or accessibility bus.
mkdir -p "$WORK/home" "$WORK/config" "$WORK/data" "$WORK/cache" "$WORK/runtime"
chmod 700 "$WORK/runtime"
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data"
export XDG_CACHE_HOME="$WORK/cache" XDG_RUNTIME_DIR="$WORK/runtime"
export DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY GATEWAY_URL GATEWAY_CERT GATEWAY_KEY GATEWAY_CA
# No platform behind the window: start-up must not reach outside this machine.
export AUTH_PROXY_URL=https://127.0.0.1:9/

# -displayfd: Xvfb picks a free display and writes its number when it is ready. -noreset: by
# default the server resets when its last client leaves and drops a client that connects meanwhile,
# which is each run here starting right after the one before.
exec {DISPLAY_FD}<> <(:)
Xvfb -displayfd "$DISPLAY_FD" -screen 0 1280x800x24 -nolisten tcp -br -noreset >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
DISPLAY_NUMBER=""
read -r -t 30 DISPLAY_NUMBER <&"$DISPLAY_FD"
exec {DISPLAY_FD}<&-
if [[ -z "$DISPLAY_NUMBER" ]]; then
  echo "window: Xvfb did not start"; cat "$WORK/xvfb.log"; exit 1
fi
export DISPLAY=":$DISPLAY_NUMBER"

"$APP" >"$WORK/app.log" 2>&1 &
APP_PID=$!

# The window's area: found by its title when xwininfo is there; without a window manager the
# window sits at the top left at its default size.
window_geometry() {
  local info
  if command -v xwininfo >/dev/null && info=$(xwininfo -name orvel-desktopapp 2>/dev/null); then
    local x y w h
    x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
    y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
    w=$(awk '/Width:/ {print $2}' <<<"$info")
    h=$(awk '/Height:/ {print $2}' <<<"$info")
    [[ -n "$w" && "$w" -gt 1 ]] && { echo "${w}x${h}+${x}+${y}"; return; }
  fi
  echo "800x600+0+0"
}

# Whether the display server still runs, and what it said: a probe that finds no display.
show_xvfb() {
  kill -0 "$XVFB_PID" 2>/dev/null && echo "window: Xvfb still running" || echo "window: Xvfb has ended"
  tail -n 20 "$WORK/xvfb.log"
}

started=$SECONDS
colours=0
while (( SECONDS - started < TIMEOUT )); do
  if ! kill -0 "$APP_PID" 2>/dev/null; then
    wait "$APP_PID"; status=$?; APP_PID=""
    echo "window: the program ended early (exit $status)"; cat "$WORK/app.log"; exit 1
  fi
  if import -display "$DISPLAY" -window root "$WORK/root.png" 2>/dev/null &&
     convert "$WORK/root.png" -crop "$(window_geometry)" +repage "$WORK/shot.png" 2>/dev/null; then
    colours=$(identify -format '%k' "$WORK/shot.png" 2>/dev/null || echo 0)
    # A page with text has many colours (antialiasing); blank or unpainted windows have one.
    if (( colours >= 16 )); then break; fi
  fi
  sleep 0.5
done

if (( colours < 16 )); then
  echo "window: no page in the window after ${TIMEOUT}s (${colours} colours)"; cat "$WORK/app.log"; exit 1
fi
if ! kill -0 "$APP_PID" 2>/dev/null; then
  echo "window: the program ended after showing its window"; cat "$WORK/app.log"; exit 1
fi
echo "window: page shown after $((SECONDS - started))s (${colours} colours), program running"
kill "$APP_PID" 2>/dev/null; wait "$APP_PID" 2>/dev/null; APP_PID=""

if [[ -n "$PROBE" ]]; then
  for run in first second; do
    if ! timeout 120 "$PROBE" "$run" >"$WORK/probe.log" 2>&1; then
      echo "window: bridge probe ($run run) failed"; cat "$WORK/probe.log"; show_xvfb; exit 1
    fi
    grep -E '^(ok|FAIL)' "$WORK/probe.log" | sed "s/^/window: probe $run: /"
  done
  # Replies held past WebKit's context life, under load: the probe process must live through them.
  for _ in 1 2; do
    ( while :; do :; done ) &
    HOG_PIDS+=($!)
  done
  timeout 300 "$PROBE" held >"$WORK/probe.log" 2>&1
  status=$?
  stop_hogs
  if (( status != 0 )); then
    echo "window: bridge probe (held run) failed (exit $status)"; cat "$WORK/probe.log"; show_xvfb; exit 1
  fi
  grep -E '^(ok|FAIL)' "$WORK/probe.log" | sed "s/^/window: probe held: /"
fi

if [[ -n "$THEME_PROBE" ]]; then
  PICTURES="$(cd "$(dirname "$APP")" && pwd)/Testing/Temporary/window"
  rm -rf "$PICTURES"
  for theme in light dark; do
    gtk_theme=Adwaita
    [[ $theme == dark ]] && gtk_theme=Adwaita:dark
    if ! GTK_THEME=$gtk_theme timeout 180 "$THEME_PROBE" "$theme" "$PICTURES" >"$WORK/theme.log" 2>&1; then
      echo "window: theme probe ($theme) failed (pictures in $PICTURES)"; cat "$WORK/theme.log"; show_xvfb; exit 1
    fi
    echo "window: theme probe ($theme): $(grep -c '^ok' "$WORK/theme.log") checks passed, pictures in $PICTURES"
  done
fi
exit 0
