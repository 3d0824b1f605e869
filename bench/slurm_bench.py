#!/usr/bin/env python3
"""Figures of lumarq-slurm on a single-node cluster of this machine, and the time they project for
a picture on many such nodes.

    python3 bench/slurm_bench.py --bin build [--full-tasks 4] [--passes 512] [--pass-seconds S]

It starts the tests' own cluster, then measures, each task with the node to itself (--exclusive):
  - start-up per task: Slurm's dispatch (submission to the batch script) and the program's own
    start-up, from a farm of one-pass tasks over a 32 x 32 region;
  - the time per full-frame pass, from a farm of one-pass full-frame tasks, beside the same pass
    drawn straight away without Slurm;
  - the merge inside the array: in that farm, the last task's part written to the picture written
    (the merged sum of its group's parts and the other groups' sums, then the picture), and the
    merge job that then only checks it;
  - lumarq-merge alone over as many full-frame files as the last task adds at 1, 8, 32 and 128
    nodes (in groups of ceil(sqrt(N)) tasks, the last group's parts and the other groups' sums),
    timed by build/sum_bench on parts of its own, niced, with their CPU time and the load average;
    and the picture alone, `lumarq-still --resume merged.exr --passes 0`, over the farm's
    full-frame sum.
The projection takes a merge's CPU time (user + system) as its time on an idle node, and the other
figures as measured. It assumes the other groups' sums are in when the last task ends, as they are
when the tasks end a merge's time apart or more; groups that end together each write their sum,
and one more merge of the group sums follows. A full-frame pass takes a quarter of a minute on an idle machine, so the whole run takes a few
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
        logs = []
        for i in range(ARGS.full_tasks):
            with open(os.path.join(workdir, f"task-{i}.log")) as f:
                logs.append(f.read())
        writer = [log for log in logs if "this task wrote the picture" in log]
        if not writer:
            sys.exit("no task wrote the picture: the merge inside the array did not run\n" + "\n".join(logs) + merge_log)
        picture = os.path.getmtime(os.path.join(work, "full", "p.png"))
        last_task = max(end for _, end, _ in full)
        final_start, merged = stamp(writer[0], "every task is drawn"), stamp(writer[0], "lumarq-slurm: merged")
        checked = stamp(merge_log, "merge job")
        merge_job = os.path.getmtime(os.path.join(workdir, "merge.log")) - checked

    # The picture alone, over the farm's full-frame sum.
    pictures = []
    for _ in range(3):
        before = os.times()
        t = time.monotonic()
        # --quiet as in the farm: the noise estimate, about a second of CPU, is then left out.
        said = subprocess.run(["nice", os.path.join(ARGS.bin, "lumarq-still"), "--resume",
                               os.path.join(workdir, "merged.exr"), "--passes", "0", "--out",
                               os.path.join(work, "again.png"), "--quiet"], capture_output=True, text=True,
                              timeout=600)
        wall = time.monotonic() - t
        after = os.times()
        if said.returncode != 0:
            sys.exit("the picture alone failed:\n" + said.stderr)
        pictures.append((wall, after.children_user + after.children_system - before.children_user
                         - before.children_system))
    picture_wall = median([w for w, _ in pictures])
    picture_cpu = median([c for _, c in pictures])
    picture_load = os.getloadavg()[0]

    # lumarq-merge over as many full-frame files as the last task adds: its group's parts and the
    # other groups' sums.
    def shape(nodes):
        size = math.ceil(math.sqrt(nodes))
        groups = math.ceil(nodes / size)
        return (size, groups) if groups > 1 else (nodes, 0)

    def last_merge(nodes):
        size, groups = shape(nodes)
        return size + groups - 1 if groups else size
    counts = sorted({last_merge(nodes) for nodes in (1, 8, 32, 128)})
    merge_of = {}
    for k in counts:
        said = subprocess.run(["nice", os.path.join(ARGS.bin, "sum_bench"), "--parts", str(k), "--runs", "3", "--dir",
                               work], capture_output=True, text=True, timeout=3600, check=True).stdout
        wall = re.search(r"lumarq-merge of \d+ sum files \(whole process\) +median +([0-9.]+) s", said)
        cpu = re.search(r"its CPU time, user \+ system +median +([0-9.]+) s", said)
        load = re.search(r"load average \(1, 5, 15 min\) before the runs: (\S+)", said)
        merge_of[k] = (float(wall.group(1)), float(cpu.group(1)), float(load.group(1)))

    print(f"cluster: 1 node, {os.cpu_count()} CPUs; each task had the node to itself; "
          "load average (1, 5, 15 min) at the end: " + " ".join(f"{v:.2f}" for v in os.getloadavg()))
    print(f"Slurm's dispatch, submission to the first task's script: {dispatch:.2f} s")
    print(f"gap between two tasks on one node (Slurm's own): {gap:.2f} s")
    print(f"a task drawing one 32 x 32 pass, script start to part written: {in_task:.2f} s "
          f"(lumarq-still's own start-up {program_startup:.2f} s)")
    print(f"a task drawing one full-frame pass: {full_task:.2f} s, so one full-frame pass takes {pass_time:.2f} s; "
          f"the same drawn without Slurm, whole process: {direct:.2f} s")
    size, groups = shape(ARGS.full_tasks)
    print(f"the merge inside the array over {ARGS.full_tasks} full-frame parts ("
          + (f"groups of {size}; the last adds its {size} parts and {groups - 1} group sum"
             + ("s" if groups > 2 else "") if groups
             else f"{size} parts at once") + "): "
          f"last part written to picture written {picture - last_task:.2f} s (the merged sum "
          f"{merged - final_start:.2f} s, the picture {picture - merged:.2f} s); the merge job then checked it in "
          f"{merge_job:.2f} s")
    print(f"the picture alone, lumarq-still --resume merged.exr --passes 0 --quiet over the full frame: {picture_wall:.2f} s, "
          f"CPU {picture_cpu:.2f} s, median of 3, load {picture_load:.2f}")
    for k in counts:
        wall, cpu, load = merge_of[k]
        print(f"lumarq-merge of {k} full-frame files (build/sum_bench --parts {k} --runs 3, niced): {wall:.2f} s, "
              f"CPU {cpu:.2f} s, load {load:.2f}")

    startup = dispatch + in_task
    # A settled picture, and the few passes that a denoised picture needs. Efficiency is the time on
    # one node over the nodes' count times the time on them. After the last pass: one merge of the
    # last group's parts and the other groups' sums, then the picture; a merge at its CPU time, the
    # picture as measured alone.
    for passes in sorted({ARGS.passes, 32}, reverse=True):
        for seconds in [pass_time] + ([ARGS.pass_seconds] if ARGS.pass_seconds else []):
            print(f"\n{passes} full-frame passes of {seconds:.1f} s, one task a node: "
                  "start-up + pass x passes / tasks + merge inside the array + picture")
            print("| nodes | passes a task | start-up | drawing | the last merge | picture | total | efficiency |")
            print("|---|---|---|---|---|---|---|---|")
            one = None
            for nodes in (1, 8, 32, 128):
                share = math.ceil(passes / nodes)
                size, groups = shape(nodes)
                merge = merge_of[last_merge(nodes)][1]
                total = startup + seconds * share + merge + picture_wall
                one = one or total
                merges = f"{size} parts + {groups - 1} sums" if groups else f"{size} file" + ("s" if size > 1 else "")
                print(f"| {nodes} | {share} | {startup:.1f} s | {seconds * share / 60:.1f} min | {merges}: {merge:.1f} s "
                      f"| {picture_wall:.1f} s | {total / 60:.2f} min | {one / (nodes * total):.0%} |")
            share = math.ceil(passes / 128)
            size, groups = shape(128)
            last = merge_of[last_merge(128)][1]
            budget = one / (0.9 * 128) - seconds * share
            spent = startup + last + picture_wall
            print(f"90 % at 128 nodes leaves {budget:.1f} s beside the {share} passes a task draws; the farm spends "
                  f"{spent:.1f} s there: dispatch {dispatch:.1f} s, a task's start-up {in_task:.1f} s, the merge of "
                  f"{size} parts and {groups - 1} group sums {last:.1f} s, the picture {picture_wall:.1f} s")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
