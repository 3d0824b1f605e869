#!/usr/bin/env bash
# Sets up the machine (quick when that is done), builds lumarq for Linux and Windows and runs the
# whole test suite. Arguments go to ctest: -R GROUP runs one group.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh

build=${LUMARQ_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)"

# Mesa's on-disk cache would report a stale compile of the same text as clean; the tests that start
# the programs many times share a cache of their own instead, emptied when the run begins.
export MESA_SHADER_CACHE_DISABLE=true
# Tests run side by side, one a core: much of a test is single-threaded (the driver's compile, X and
# Slurm starting, Wine), and those that draw full frames take the full_render lock, so no two of them
# ever share the cores.
ctest --test-dir "$build" --output-on-failure --timeout 900 --parallel "$(nproc)" "$@"
