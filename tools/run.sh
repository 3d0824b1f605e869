#!/usr/bin/env bash
# Builds lumarq and runs it. With no display, it runs on a virtual 1920 x 1080 screen (Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target lumarq
if [ -n "${DISPLAY:-}" ]; then
  exec ./build/lumarq
fi
echo "No DISPLAY: running on a virtual screen (xvfb-run). Press Ctrl+C to stop." >&2
exec xvfb-run -a -s "-screen 0 1920x1080x24" ./build/lumarq
