#!/usr/bin/env python3
"""Where a farm task's start-up goes: lumarq-still from launch to its first pass drawn, with the
driver's shader compile cold and taken from Mesa's on-disk shader cache.

    python3 bench/startup_bench.py --bin build [--runs 5]

Each run draws one pass of a 32 x 32 region, so the pass itself costs a few milliseconds and the
whole process is the start-up a task pays: context, shader builds, glyph atlas and distance
transform (lumarq-still's own "start-up" figure), then the driver's compile at the first draw, then
the sum file written. Cold runs disable the cache; warm runs use a cache folder of this benchmark's
own, filled by one run first, as a node's cache is after its first task (or a cache folder that
every node shares, MESA_SHADER_CACHE_DIR on the shared file system, after the very first task).
Prints medians.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REGION = "944,524,32,32"


def run(still, work, env):
    started = time.monotonic()
    result = subprocess.run([still, "--passes", "1", "--region", REGION, "--sum-out", os.path.join(work, "part.exr")],
                            capture_output=True, text=True, env=env, timeout=600)
    wall = time.monotonic() - started
    if result.returncode != 0:
        sys.exit("lumarq-still failed:\n" + result.stderr)
    own = re.search(r"\(start-up ([0-9.]+) s\)", result.stderr)
    drawn = re.search(r"1 pass, ([0-9.]+) s", result.stderr)
    return wall, float(own.group(1)) if own else float("nan"), float(drawn.group(1)) if drawn else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder holding lumarq-still")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    still = os.path.join(os.path.abspath(args.bin), "lumarq-still")
    work = tempfile.mkdtemp(prefix="lumarq-startup-bench-")
    try:
        cold_env = dict(os.environ, MESA_SHADER_CACHE_DISABLE="true")
        warm_env = dict(os.environ, MESA_SHADER_CACHE_DISABLE="false",
                        MESA_SHADER_CACHE_DIR=os.path.join(work, "shader-cache"))
        run(still, work, warm_env)   # fills the cache
        rows = []
        for name, env in (("cold: the driver compiles the shaders", cold_env),
                          ("warm: the compiled shaders from Mesa's cache", warm_env)):
            runs = [run(still, work, env) for _ in range(args.runs)]
            wall = statistics.median(r[0] for r in runs)
            own = statistics.median(r[1] for r in runs)
            first = statistics.median(r[2] for r in runs)
            rows.append((name, wall, own, first))
        print(f"lumarq-still --passes 1 --region {REGION}, medians of {args.runs}:")
        print("| start | launch to exit | program's own start-up | first pass (with the driver's compile) |")
        print("|---|---|---|---|")
        for name, wall, own, first in rows:
            print(f"| {name} | {wall:.2f} s | {own:.2f} s | {first:.2f} s |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
