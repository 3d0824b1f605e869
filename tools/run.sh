#!/usr/bin/env bash
# Builds lumarq and runs it. With no display, it runs on a virtual 1920 x 1080 screen (Xvfb), where
# nobody sees it: Ctrl+C then saves what the screen shows as a PNG before the run ends.
set -euo pipefail
here=$PWD
cd "$(dirname "$0")/.."
build=${LUMARQ_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target lumarq
if [ -n "${DISPLAY:-}" ]; then
  exec "$build/lumarq"
fi

display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
  display=$((display + 1))
done
echo "No DISPLAY: running on a virtual screen :$display (Xvfb). Ctrl+C saves what it shows and ends the run." >&2
# In a session of its own: Ctrl+C in the terminal must not take the screen away from lumarq.
setsid Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
app=""
# However this script ends (its output gone with a `| tee` that Ctrl+C killed, a failed command),
# lumarq ends first, through its teardown, and only then the screen it draws on.
finish() {
  if [ -n "$app" ]; then
    kill -TERM "$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
  fi
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
}
trap finish EXIT
# A closed output (the reader of a pipe gone) is a failed write, never a reason to die: the script
# must live to end lumarq. lumarq inherits this, and writes its dots into the void until it ends.
trap '' PIPE
for _ in $(seq 50); do
  [ -e "/tmp/.X11-unix/X$display" ] && break
  sleep 0.1
done

# A background job of a script starts with SIGINT ignored, so Ctrl+C reaches this script alone:
# it saves the screen while the window is surely still up, and only then asks lumarq to end, with
# SIGTERM, which takes the same teardown. The screen must outlive lumarq, and this script waits.
DISPLAY=":$display" "$build/lumarq" &
app=$!
screenshot() {
  local file
  file="$here/lumarq-$(date +%Y%m%d-%H%M%S).png"
  if DISPLAY=":$display" import -window root "$file" 2>/dev/null; then
    echo "Saved what the screen showed: $file" >&2 || true
  else
    echo "Could not save the screen as $file (ImageMagick's import is needed)." >&2 || true
  fi
  kill -TERM "$app" 2>/dev/null || true
}
trap screenshot INT
# A closed terminal: lumarq ends through its teardown, then the screen goes.
trap 'kill -TERM "$app" 2>/dev/null || true' TERM HUP
status=0
while :; do
  status=0
  wait "$app" || status=$?
  # A handled signal cuts the wait short; lumarq's own end is the one that counts.
  kill -0 "$app" 2>/dev/null || break
done
exit "$status"
