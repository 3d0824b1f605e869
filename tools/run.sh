#!/usr/bin/env bash
# Builds lumarq and runs it. With no display, it runs on a virtual 1920 x 1080 screen (Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target lumarq
if [ -n "${DISPLAY:-}" ]; then
  exec ./build/lumarq
fi

display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
  display=$((display + 1))
done
echo "No DISPLAY: running on a virtual screen :$display (Xvfb). Ctrl+C ends the run." >&2
# In a session of its own: Ctrl+C in the terminal must not take the screen away from lumarq.
setsid Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null || true' EXIT
# Ctrl+C reaches lumarq, which finishes its frame and tears down; the screen must outlive it, and
# this script must wait for it. (A handler, not an ignored signal: lumarq would inherit that.)
trap ':' INT TERM
for _ in $(seq 50); do
  [ -e "/tmp/.X11-unix/X$display" ] && break
  sleep 0.1
done
status=0
DISPLAY=":$display" ./build/lumarq || status=$?
exit "$status"
