#!/usr/bin/env python3
"""Figures of lumarq-slurm on a single-node cluster of this machine, and the time they project for
a picture on many such nodes.

    python3 bench/slurm_bench.py --bin build [--full-tasks 4] [--passes 512]

It starts the tests' own cluster, then measures, each task with the node to itself (--exclusive):
  - start-up per task: Slurm's dispatch (submission to the batch script) and the program's own
    start-up, from a farm of one-pass tasks over a 32 x 32 region;
  - the time per full-frame pass, from a farm of one-pass full-frame tasks, beside the same pass
    drawn straight away without Slurm;
  - the merge: that farm's merge job, and lumarq-merge alone over 1 to N full-frame parts.
A full-frame pass takes a quarter of a minute on an idle machine, so the whole run takes a few
minutes. On a machine shared with other work the pass time says more about the load than about
Slurm: `--pass-seconds S` also projects with a pass time measured at a quiet moment.
"""

import argparse
import datetime
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import slurm_cluster  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SUBMIT = os.path.join(HERE, "..", "tools", "slurm", "lumarq-slurm")
DONE = {"COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL", "OUT_OF_MEMORY"}


def stamp(text, pattern):
    """The time stamp (seconds since the epoch) that lumarq-slurm's scripts print after `pattern`."""
    m = re.search(pattern + r".* at (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})", text)
    return datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp() if m else None


def farm(cluster, work, passes, tasks, region=None):
    """Runs one farm to its end; returns when it was submitted and its work folder."""
    args = ["bash", SUBMIT, "--passes", str(passes), "--tasks", str(tasks), "--out", os.path.join(work, "p.png"),
            "--bin", ARGS.bin]
    if region:
        args += ["--region", region]
    submitted = time.time()
    result = cluster.run(args + ["--", "--exclusive", "--time=30"], limit=60)
    jobs = re.findall(r"job (\d+)", result.stdout)
    deadline = time.monotonic() + 3600
    while True:
        states = {}
        for job in jobs:
            states.update(cluster.job_states(job))
        if states and all(s in DONE for s in states.values()):
            break
        if time.monotonic() > deadline:
            sys.exit(f"the farm did not end: {states}")
        time.sleep(0.5)
    if set(states.values()) != {"COMPLETED"}:
        sys.exit(f"the farm failed: {states}\n" + cluster.logs())
    return submitted, os.path.join(work, "p.work")


def tasks_of(workdir, tasks):
    """For each task: when its script started, when its part was last written, its start-up."""
    rows = []
    for i in range(tasks):
        with open(os.path.join(workdir, f"task-{i}.log")) as f:
            log = f.read()
        startup = re.search(r"start-up ([0-9.]+) s", log)
        rows.append((stamp(log, r"task \d+/"), os.path.getmtime(os.path.join(workdir, f"part-{i}.exr")),
                     float(startup.group(1)) if startup else math.nan))
    return rows


def median(values):
    return statistics.median(values)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder holding lumarq-still and lumarq-merge")
    parser.add_argument("--small-tasks", type=int, default=8)
    parser.add_argument("--full-tasks", type=int, default=4)
    parser.add_argument("--passes", type=int, default=512, help="passes of the projected picture")
    parser.add_argument("--pass-seconds", type=float, help="also project with this full-frame pass time")
    ARGS = parser.parse_args()
    ARGS.bin = os.path.abspath(ARGS.bin)
    work = tempfile.mkdtemp(prefix="lumarq-slurm-bench-")

    with slurm_cluster.Cluster() as cluster:
        # Start-up: tasks that each draw one pass of a small region, so the pass costs nothing.
        os.makedirs(os.path.join(work, "small"))
        submitted, workdir = farm(cluster, os.path.join(work, "small"), ARGS.small_tasks, ARGS.small_tasks,
                                  "944,524,32,32")
        small = tasks_of(workdir, ARGS.small_tasks)
        dispatch = min(start for start, _, _ in small) - submitted
        in_task = median([end - start for start, end, _ in small])
        program_startup = median([s for _, _, s in small])
        # One node runs the tasks one after another: the gap between them is Slurm's, per task.
        ordered = sorted(small)
        gaps = [b[0] - a[1] for a, b in zip(ordered, ordered[1:])]
        gap = median(gaps) if gaps else math.nan

        # One full-frame pass drawn straight away, then the same through Slurm.
        direct = time.monotonic()
        subprocess.run([os.path.join(ARGS.bin, "lumarq-still"), "--passes", "1", "--quiet",
                        "--sum-out", os.path.join(work, "direct.exr")], check=True, timeout=1800)
        direct = time.monotonic() - direct
        # Full-frame passes, and the merge job over their parts.
        os.makedirs(os.path.join(work, "full"))
        submitted, workdir = farm(cluster, os.path.join(work, "full"), ARGS.full_tasks, ARGS.full_tasks)
        full = tasks_of(workdir, ARGS.full_tasks)
        full_task = median([end - start for start, end, _ in full])
        pass_time = full_task - in_task
        with open(os.path.join(workdir, "merge.log")) as f:
            merge_log = f.read()
        merge_start, merged = stamp(merge_log, "merging"), stamp(merge_log, "merged")
        picture = os.path.getmtime(os.path.join(work, "full", "p.png"))
        merge_job = picture - merge_start
        last_task = max(end for _, end, _ in full)

    # lumarq-merge alone over 1..N full-frame parts: a fixed cost and a cost per part.
    parts = [os.path.join(workdir, f"part-{i}.exr") for i in range(ARGS.full_tasks)]
    merge_alone = []
    for n in range(1, ARGS.full_tasks + 1):
        runs = []
        for _ in range(3):
            out = os.path.join(work, "m.exr")
            t = time.monotonic()
            subprocess.run([os.path.join(ARGS.bin, "lumarq-merge"), out, *parts[:n]], check=True, timeout=600,
                           capture_output=True)
            runs.append(time.monotonic() - t)
            os.remove(out)
        merge_alone.append(median(runs))
    n = list(range(1, ARGS.full_tasks + 1))
    mean_n, mean_t = statistics.mean(n), statistics.mean(merge_alone)
    per_part = (sum((a - mean_n) * (b - mean_t) for a, b in zip(n, merge_alone))
                / sum((a - mean_n) ** 2 for a in n)) if len(n) > 1 else merge_alone[0]
    merge_fixed = merge_job - (merged - merge_start)   # the picture: start-up, presentation, PNG

    print(f"cluster: 1 node, {os.cpu_count()} CPUs; each task had the node to itself; "
          "load average (1, 5, 15 min) at the end: " + " ".join(f"{v:.2f}" for v in os.getloadavg()))
    print(f"Slurm's dispatch, submission to the first task's script: {dispatch:.2f} s")
    print(f"gap between two tasks on one node (Slurm's own): {gap:.2f} s")
    print(f"a task drawing one 32 x 32 pass, script start to part written: {in_task:.2f} s "
          f"(lumarq-still's own start-up {program_startup:.2f} s)")
    print(f"a task drawing one full-frame pass: {full_task:.2f} s, so one full-frame pass takes {pass_time:.2f} s; "
          f"the same drawn without Slurm, whole process: {direct:.2f} s")
    print(f"merge job over {ARGS.full_tasks} full-frame parts: {merge_job:.2f} s "
          f"(lumarq-merge {merged - merge_start:.2f} s, the picture {merge_fixed:.2f} s); "
          f"last part to picture {picture - last_task:.2f} s")
    print("lumarq-merge alone over 1.." + str(ARGS.full_tasks) + " full-frame parts: "
          + ", ".join(f"{t:.2f} s" for t in merge_alone) + f" ({per_part:.3f} s a part)")

    startup = dispatch + in_task
    # A settled picture, and the few passes that a denoised picture needs. Efficiency is the time on
    # one node over the nodes' count times the time on them.
    for passes in sorted({ARGS.passes, 32}, reverse=True):
        for seconds in [pass_time] + ([ARGS.pass_seconds] if ARGS.pass_seconds else []):
            print(f"\n{passes} full-frame passes of {seconds:.1f} s, one task a node: "
                  "start-up + pass x passes / tasks + merge")
            print("| nodes | passes a task | start-up | drawing | merge | total | efficiency |")
            print("|---|---|---|---|---|---|---|")
            one = None
            for nodes in (1, 8, 32, 128):
                share = math.ceil(passes / nodes)
                merge = dispatch + merge_fixed + merge_alone[0] + per_part * (nodes - 1)
                total = startup + seconds * share + merge
                one = one or total
                print(f"| {nodes} | {share} | {startup:.1f} s | {seconds * share / 60:.1f} min | {merge:.1f} s "
                      f"| {total / 60:.1f} min | {one / (nodes * total):.0%} |")
            # What 90 % at 128 nodes leaves beside the drawing, against what the farm spends there.
            share = math.ceil(passes / 128)
            budget = one / (0.9 * 128) - seconds * share
            spent = startup + dispatch + merge_fixed + merge_alone[0] + per_part * 127
            print(f"90 % at 128 nodes leaves {budget:.1f} s beside the {share} passes a task draws; the farm spends "
                  f"{spent:.1f} s there: dispatch {dispatch:.1f} s twice (the tasks, then the merge job), a task's "
                  f"start-up {in_task:.1f} s, lumarq-merge of 128 parts {merge_alone[0] + per_part * 127:.1f} s, "
                  f"the picture {merge_fixed:.1f} s")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
