#!/usr/bin/env python3
"""lumarq-slurm on a real single-node Slurm cluster started for the test.

A farm's merged sum and picture must equal one lumarq-still run of the same passes; a task
requeued while it draws must stop on SIGTERM with its checkpoint written and resume from it; a
failed task must keep the merge from running, and resubmitting just that share must finish the
picture. Bad command lines and a missing sbatch must be refused before anything is submitted.

    slurm_test.py --bin BUILD --compare BUILD/sum_compare --submit tools/slurm/lumarq-slurm
Exits 77 (skipped) when Slurm or munge is not installed.
"""

import argparse
import filecmp
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import slurm_cluster

ARGS = None
CLUSTER = None
# Near the frame's middle: the door, its lettering and the glass, where the samples vary most.
SMALL = "944,524,32,32"
# Around the same middle, large enough that a task is caught drawing: a pass there takes about half a
# second, and each task draws eight.
LARGE = "928,508,64,64"
DONE = {"COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL", "OUT_OF_MEMORY", "BOOT_FAIL",
        "DEADLINE", "PREEMPTED"}


def program(name):
    return os.path.join(ARGS.bin, name)


class Scratch:
    """A folder of the test's own, removed with everything in it."""

    def __init__(self):
        # Inside the cluster's folder, which goes with the cluster even if the test is killed.
        self.dir = tempfile.mkdtemp(prefix="farm-", dir=CLUSTER.dir)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def names(self, *parts):
        return sorted(os.listdir(self.path(*parts)))

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


_references = {}


def reference(passes, region):
    """One lumarq-still run of passes 1..passes over the region: its sum file and its picture."""
    key = (passes, region)
    if key not in _references:
        scratch = Scratch()
        result = subprocess.run([program("lumarq-still"), "--passes", str(passes), "--region", region,
                                 "--sum-out", scratch.path("single.exr"), "--out", scratch.path("single.png"),
                                 "--quiet"], capture_output=True, text=True, timeout=300)
        if result.returncode != 0:
            raise RuntimeError(f"the single run exited {result.returncode}:\n{result.stderr}")
        _references[key] = scratch
    return _references[key]


def submit(*args, env=None, limit=60):
    """Runs lumarq-slurm against the cluster; returns the result and the two job ids, if printed."""
    result = CLUSTER.run(["bash", ARGS.submit, *args], limit=limit, check=False, env=env)
    tasks = re.search(r"^tasks: job (\d+),", result.stdout, re.M)
    merge = re.search(r"^merge: job (\d+),", result.stdout, re.M)
    return result, tasks and tasks.group(1), merge and merge.group(1)


def all_jobs():
    return CLUSTER.run(["squeue", "-h", "-t", "all", "-r", "-o", "%i"], limit=15).stdout.split()


def wait_done(jobs, limit):
    """Polls until every job and array task has ended; returns {"123_4": "COMPLETED", ...}."""
    deadline = time.monotonic() + limit
    while True:
        states = {}
        for job in jobs:
            states.update(CLUSTER.job_states(job))
        if states and all(state in DONE for state in states.values()):
            return states
        if time.monotonic() > deadline:
            raise AssertionError(f"jobs not done after {limit} s: {states}\n" + CLUSTER.logs())
        time.sleep(0.5)


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


class FarmTest(unittest.TestCase):
    def setUp(self):
        self.started = time.monotonic()
        self.scratch = Scratch()

    def tearDown(self):
        self.scratch.remove()
        print(f"  ({self.id().split('.')[-1]}: {time.monotonic() - self.started:.1f} s)", file=sys.stderr)

    def assertSame(self, kind, a, b):
        result = subprocess.run([ARGS.compare, kind, a, b], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def assertEqualsSingleRun(self, workdir, picture, passes, region):
        single = reference(passes, region)
        self.assertSame("exr", os.path.join(workdir, "merged.exr"), single.path("single.exr"))
        self.assertSame("png", picture, single.path("single.png"))

    @staticmethod
    def cmdline(pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                return f.read()
        except OSError:
            return b""

    @staticmethod
    def signal_pending(pid, signum):
        # A stopped process holds a signal sent to it as pending, to itself or to its group.
        mask = 0
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith(("SigPnd:", "ShdPnd:")):
                        mask |= int(line.split()[1], 16)
        except OSError:
            return True  # gone: whatever it was sent has reached it
        return bool(mask & (1 << (signum - 1)))

    @staticmethod
    def held_still(pid):
        # State T: stopped by a signal and not continued since.
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "T"
        except OSError:
            return False

    def logs(self, workdir):
        return "\n".join(f"--- {name}\n{read(os.path.join(workdir, name))}"
                         for name in sorted(os.listdir(workdir)) if name.endswith(".log"))

    def test_farm_equals_single_run(self):
        # The programs come from PATH at submit time; the jobs run with a PATH that lacks them, so
        # they must run them by the absolute path found then.
        env = {"PATH": ARGS.bin + os.pathsep + os.environ["PATH"]}
        result, tasks, merge = submit("--passes", "8", "--tasks", "4", "--out", self.scratch.path("farm.png"),
                                      "--region", SMALL, "--", "--time=5", "--export=ALL,PATH=/usr/bin:/bin",
                                      env=env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("picture: " + self.scratch.path("farm.png"), result.stdout)
        states = wait_done([tasks, merge], 180)
        work = self.scratch.path("farm.work")
        self.assertEqual(set(states.values()), {"COMPLETED"}, f"{states}\n{self.logs(work)}")
        self.assertEqual(len(states), 5)

        # Nothing but the picture outside the work folder; in it the parts, the sum and the logs.
        self.assertEqual(self.scratch.names(), ["farm.png", "farm.work"])
        self.assertEqual(self.scratch.names("farm.work"), sorted(
            [f"part-{i}.exr" for i in range(4)] + [f"task-{i}.log" for i in range(4)]
            + ["job.settings", "jobs", "merge.log", "merge.sbatch", "merged.exr", "task.sbatch"]))
        # The log of a merge that succeeded names the picture and its passes.
        self.assertIn("lumarq-slurm: done: the picture " + self.scratch.path("farm.png") + " holds passes 1-8",
                      read(os.path.join(work, "merge.log")))
        self.assertEqualsSingleRun(work, self.scratch.path("farm.png"), 8, SMALL)

    def held_bin(self, name, work, hold):
        """A --bin folder whose programs are the real ones, but for the calls `hold` holds back, so
        that the tasks of a test reach the work folder in the order it needs however fast the
        machine draws. `hold` maps "lumarq-still" or "lumarq-merge" to bash run before the real
        program, with the call's arguments, $WORK the work folder, $HERE this folder, and
        `until_seen TEST` waiting (at most five minutes) until a test command succeeds."""
        folder = self.scratch.path("bin-" + name)
        os.makedirs(folder)
        for tool in ("lumarq-still", "lumarq-merge"):
            if tool not in hold:
                os.symlink(program(tool), os.path.join(folder, tool))
                continue
            with open(os.path.join(folder, tool), "w") as f:
                f.write(f"""#!/bin/bash
WORK={shlex.quote(work)}
HERE={shlex.quote(folder)}
until_seen() {{ for k in $(seq 3000); do "$@" && return 0; sleep 0.1; done; return 1; }}
{hold[tool]}
exec {program(tool)} "$@"
""")
            os.chmod(os.path.join(folder, tool), 0o755)
        return folder

    def test_merge_inside_the_array(self):
        # Four tasks in two groups. The last task to finish adds its group's parts and the other
        # group's sum, writes the picture, and the merge job only checks it. Groups that end together
        # (each drawn while the other's sum is still being added) each write a group sum, and the
        # task that records the last of them adds the two. Groups whose sums cannot be written
        # (folders in their place) leave the merge to the merge job, with every task still done.
        # Which of the first two paths a farm takes is a race: each is held to one here.
        wrote = "lumarq-slurm: this task wrote the picture "
        cases = [
            # (what, folders set up in the work folder, the calls held, the groups whose task may
            # write the picture, the line in its log, the merge job's word before it is done)
            ("the other group's sum is in when the last group is drawn", [],
             # Group 1's tasks draw only once group 0's sum is recorded.
             {"lumarq-still": """if [[ " $* " =~ " --share "([0-9]+)/ ]] && [ "${BASH_REMATCH[1]}" -ge 2 ]; then
    until_seen grep -qx 'group 0' "$WORK/finished"
fi"""},
             [1], "and the other group's sum into merged.exr",
             "lumarq-slurm: the tasks merged their parts and wrote the picture"),
            ("the groups end together", [],
             # Each group's sum is added only once the other group has begun adding its own.
             {"lumarq-merge": """if [[ "$4" =~ ^"$WORK"/group-([01]).exr$ ]]; then
    g=${BASH_REMATCH[1]}
    touch "$HERE/adding-$g"
    until_seen test -e "$HERE/adding-$((1 - g))"
fi"""},
             [0, 1], "every task is drawn: adding 2 sums into merged.exr",
             "lumarq-slurm: the tasks merged their parts and wrote the picture"),
            ("the groups' sums cannot be written", ["group-0.exr", "group-1.exr"], {}, [], None,
             "lumarq-slurm: merging 4 parts"),
        ]
        for n, (what, blocked, hold, writer, line, word) in enumerate(cases):
            with self.subTest(what):
                work = self.scratch.path(f"case-{n}.work")
                picture = self.scratch.path(f"case-{n}.png")
                for folder in blocked:
                    os.makedirs(os.path.join(work, folder))
                result, tasks, merge = submit("--passes", "8", "--tasks", "4", "--out", picture, "--region", SMALL,
                                              "--workdir", work, "--bin", self.held_bin(f"case-{n}", work, hold),
                                              "--", "--time=5")
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                states = wait_done([tasks, merge], 300)
                self.assertEqual(set(states.values()), {"COMPLETED"}, f"{states}\n{self.logs(work)}")
                logs = [read(os.path.join(work, f"task-{i}.log")) for i in range(4)]
                writers = [i for i, log in enumerate(logs) if wrote + picture in log]
                merge_log = read(os.path.join(work, "merge.log"))
                self.assertIn(word, merge_log)
                self.assertTrue(merge_log.rstrip().endswith(f"lumarq-slurm: done: the picture {picture} holds passes 1-8"),
                                merge_log)
                if blocked:
                    self.assertEqual(writers, [], self.logs(work))
                    self.assertTrue(any("lumarq-slurm: group 1 was not added" in log for log in logs), self.logs(work))
                else:
                    self.assertEqual(len(writers), 1, self.logs(work))
                    self.assertIn(writers[0] // 2, writer, self.logs(work))
                    self.assertIn(line, logs[writers[0]], self.logs(work))
                    self.assertNotIn("merging", merge_log)
                    self.assertFalse([n for n in os.listdir(work) if n.startswith("group-") or n == "finished"])
                self.assertEqualsSingleRun(work, picture, 8, SMALL)

    def test_denoised_farm_writes_both_pictures(self):
        # The tasks draw the features in bands beside their passes and the picture joins them: the
        # joined file is the one a single run draws, to the byte, and the pictures are one run's
        # sum, raw and denoised. A damaged band is drawn again by its task when it is there before,
        # and refused by the join when it is damaged after, the picture then drawing the features.
        single = reference(8, SMALL)
        denoised = Scratch()
        self.addCleanup(denoised.remove)
        result = subprocess.run([program("lumarq-still"), "--resume", single.path("single.exr"), "--passes", "0",
                                 "--denoise", "--out", denoised.path("drawn.png"), "--features",
                                 denoised.path("whole.exr"), "--quiet"], capture_output=True, text=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        # Task 0's band of two over SMALL, with a bit of its last row flipped.
        x, y, w, h = SMALL.split(",")
        result = subprocess.run([program("lumarq-still"), "--passes", "0", "--region", f"{x},{y},{w},{int(h) // 2}",
                                 "--features", denoised.path("band.exr"), "--quiet"],
                                capture_output=True, text=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        flip = "/usr/bin/python3 -c 'import sys; d = bytearray(open(sys.argv[1], \"rb\").read()); d[-100] ^= 1; " \
               "open(sys.argv[1], \"wb\").write(d)'"
        subprocess.run(f"{flip} {shlex.quote(denoised.path('band.exr'))}", shell=True, check=True)
        read_them = "lumarq-slurm: the picture read the features from "
        drew_them = "lumarq-slurm: the picture drew the features itself and wrote them to "
        joined = "lumarq-merge: joined 2 features files into "
        cases = [
            # (name: what, a damaged band put in the folder before, the calls held, in the logs, not in them)
            ("bands: the tasks' bands are joined", False, {}, [joined, read_them], [drew_them]),
            ("redrawn: a damaged band in the folder is drawn again by its task", True, {},
             ["not reading the features from {work}/features-0.exr: its pixels do not match its checksum", joined,
              read_them], [drew_them]),
            ("refused: a band damaged after it was drawn is refused by the join", False,
             {"lumarq-merge": f'[ "$1" != --join-features ] || {flip} "$WORK/features-1.exr"'},
             ["{work}/features-1.exr: its pixels do not match its checksum",
              "lumarq-slurm: the tasks' bands of the features were not joined (see above): the picture draws the "
              "features itself", drew_them], [read_them, joined]),
        ]
        for what, damaged, hold, words, not_words in cases:
            with self.subTest(what):
                name = what.split(":")[0]
                work, picture = self.scratch.path(name + ".work"), self.scratch.path(name + ".png")
                raw = self.scratch.path(name + "-raw.png")
                if damaged:
                    os.makedirs(work)
                    shutil.copy(denoised.path("band.exr"), os.path.join(work, "features-0.exr"))
                result, tasks, merge = submit("--passes", "8", "--tasks", "2", "--out", picture, "--region", SMALL,
                                              "--denoise", "--workdir", work, "--bin",
                                              self.held_bin(name, work, hold) if hold else ARGS.bin,
                                              "--", "--time=5")
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn("raw picture: " + raw, result.stdout)
                # No job of the features' own: the array and the merge.
                self.assertIn(f"watch: squeue -j {tasks},{merge} lists", result.stdout)
                states = wait_done([tasks, merge], 180)
                self.assertEqual(set(states.values()), {"COMPLETED"}, f"{states}\n{self.logs(work)}")
                # Nothing but the two pictures outside the work folder.
                self.assertEqual([n for n in self.scratch.names() if n.startswith((name + ".", name + "-"))],
                                 [f"{name}-raw.png", f"{name}.png", f"{name}.work"])
                # The picture is written once, by the last task or by the merge job.
                said = self.logs(work)
                self.assertEqual(said.count("lumarq-slurm: the picture read the features ")
                                 + said.count("lumarq-slurm: the picture drew the features "), 1, said)
                for word in words:
                    self.assertIn(word.format(work=work), said)
                for word in not_words:
                    self.assertNotIn(word, said)
                # Joined or drawn by the picture, the features file is one run's, to the byte.
                self.assertTrue(filecmp.cmp(os.path.join(work, "features.exr"), denoised.path("whole.exr"),
                                            shallow=False), said)
                if name != "refused":
                    self.assertFalse([n for n in os.listdir(work) if n.startswith("features-")], said)
                self.assertSame("png", raw, single.path("single.png"))
                self.assertSame("png", picture, denoised.path("drawn.png"))

    def test_requeued_task_resumes_from_its_checkpoint(self):
        work = self.scratch.path("big.work")
        # A checkpoint every second shows when a task has drawn: its part file appears. A share of
        # 32 passes outlasts the first checkpoint however fast the machine draws (with 8 an idle
        # machine ended a task before the requeue reached it).
        passes = 128
        result, tasks, merge = submit("--passes", str(passes), "--tasks", "4", "--out", self.scratch.path("big.png"),
                                      "--region", LARGE, "--checkpoint-every", "1", "--bin", ARGS.bin,
                                      "--", "--time=5")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        # Requeue the first task seen drawing, with passes still to go: its lumarq-still is held
        # still (SIGSTOP) from its first checkpoint until the requeue's stop has reached it.
        victim, pid, deadline = None, None, time.monotonic() + 120
        while victim is None:
            self.assertLess(time.monotonic(), deadline, "no task was seen drawing\n" + self.logs(work))
            for job, state in CLUSTER.job_states(tasks).items():
                needle = os.path.join(work, f"part-{job.split('_')[1]}.exr")
                if state != "RUNNING" or not os.path.exists(needle):
                    continue
                drawing = [int(p) for p in os.listdir("/proc") if p.isdigit() and needle.encode() in self.cmdline(p)]
                if len(drawing) == 1:
                    os.kill(drawing[0], signal.SIGSTOP)
                    victim, pid = job, drawing[0]
                    break
            time.sleep(0.02)
        index = victim.split("_")[1]
        try:
            CLUSTER.run(["scontrol", "requeue", victim], limit=30)
            # Slurm may continue the step itself before its SIGTERM, or leave the SIGTERM pending.
            deadline = time.monotonic() + 60
            while not self.signal_pending(pid, signal.SIGTERM) and self.held_still(pid):
                self.assertLess(time.monotonic(), deadline, "the requeue's stop did not reach the task\n" +
                                self.logs(work))
                time.sleep(0.02)
        finally:
            os.kill(pid, signal.SIGCONT)

        states = wait_done([tasks, merge], 240)
        self.assertEqual(set(states.values()), {"COMPLETED"}, f"{states}\n{self.logs(work)}")
        log = read(os.path.join(work, f"task-{index}.log"))
        print(f"--- task-{index}.log, requeued while drawing\n{log}", file=sys.stderr)
        stopped = re.search(r"^lumarq-still: stopped by SIGTERM.*$", log, re.M)
        self.assertTrue(stopped, "no stop on SIGTERM in the log:\n" + log)
        second = log.find(", run 2 on ", stopped.end())
        self.assertGreater(second, 0, "the task did not run again:\n" + log)
        resumed = re.search(r"^lumarq-still: resuming from " + re.escape(os.path.join(work, f"part-{index}.exr")),
                            log[second:], re.M)
        self.assertTrue(resumed, "the second run did not resume from the checkpoint:\n" + log)
        # The second run took up exactly the passes the first one kept when it stopped.
        kept = re.search(r"kept passes (\S+) in ", stopped.group(0))
        held = re.search(r"it holds passes (\S+);", log[second:])
        self.assertTrue(kept and held and kept.group(1) == held.group(1), log)
        self.assertEqualsSingleRun(work, self.scratch.path("big.png"), passes, LARGE)

    def test_failed_task_keeps_the_merge_from_running(self):
        # Task 2's part lies in a folder that is not there (a shared file system not mounted on its
        # node, say): the task can neither read nor write it, whoever it runs as.
        work = self.scratch.path("work")
        os.makedirs(work)
        os.symlink(self.scratch.path("unmounted", "part-2.exr"), os.path.join(work, "part-2.exr"))
        options = ["--passes", "8", "--tasks", "4", "--out", self.scratch.path("failed.png"), "--region", SMALL,
                   "--workdir", work, "--bin", ARGS.bin]
        result, tasks, merge = submit(*options, "--", "--time=5")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        states = wait_done([tasks, merge], 180)
        # The merge runs once every task has ended, refuses the parts and says what to do next.
        self.assertEqual(states, {f"{tasks}_0": "COMPLETED", f"{tasks}_1": "COMPLETED", f"{tasks}_2": "FAILED",
                                  f"{tasks}_3": "COMPLETED", merge: "FAILED"}, self.logs(work))
        self.assertFalse(os.path.exists(self.scratch.path("failed.png")))
        self.assertFalse(os.path.exists(os.path.join(work, "merged.exr")))
        merge_log = read(os.path.join(work, "merge.log"))
        self.assertIn(os.path.join(work, "part-2.exr"), merge_log)
        self.assertIn("lumarq-slurm: no picture: the parts of task 2 do not hold all their passes", merge_log)
        self.assertIn("run the same lumarq-slurm command with --retry 2 added", merge_log)
        failed_log = read(os.path.join(work, "task-2.log"))
        print(f"--- task-2.log, the task that could not write its part\n{failed_log}", file=sys.stderr)
        self.assertIn(os.path.join(work, "part-2.exr"), failed_log)

        # Once the folder is back, the same command with --retry runs that share and the merge.
        os.remove(os.path.join(work, "part-2.exr"))
        result, tasks, merge = submit(*options, "--retry", "2", "--", "--time=5")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        states = wait_done([tasks, merge], 180)
        self.assertEqual(states, {f"{tasks}_2": "COMPLETED", merge: "COMPLETED"}, self.logs(work))
        for i in (0, 1, 3):
            self.assertEqual(read(os.path.join(work, f"task-{i}.log")).count(", run "), 1,
                             f"task {i} ran again")
        self.assertEqualsSingleRun(work, self.scratch.path("failed.png"), 8, SMALL)

    def test_noise_target_in_rounds(self):
        # A target a little below the noise of 32 passes: the first round of 32 falls short, and the
        # second, sized from the estimate, reaches it.
        single = Scratch()
        try:
            result = subprocess.run([program("lumarq-still"), "--passes", "32", "--region", SMALL, "--sum-out",
                                     single.path("s.exr")], capture_output=True, text=True, timeout=300)
            self.assertEqual(result.returncode, 0, result.stderr)
            at32 = float(re.search(r", noise ([0-9.]+) %", result.stderr).group(1))
        finally:
            single.remove()
        target = f"{at32 / 1.2:.3f}"
        work = self.scratch.path("rounds.work")
        result, tasks, merge = submit("--noise", target, "--passes", "200", "--first-round", "32", "--tasks", "2",
                                      "--out", self.scratch.path("rounds.png"), "--region", SMALL,
                                      "--bin", ARGS.bin, "--", "--time=5")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("round 1: passes 1-32 over 2 tasks", result.stdout)
        # Round 2's jobs come from round 1's merge job: wait for every job there is to end, and
        # for the last round's verdict.
        deadline = time.monotonic() + 300
        while True:
            logs = self.logs(work) if os.path.isdir(work) else ""
            jobs = all_jobs()
            if re.search(r"round \d+: passes 1-\d+, noise [0-9.]+ %: (the target|above the target of [0-9.]+ %, but)",
                         logs) and all(state in DONE for job in jobs for state in CLUSTER.job_states(job).values()):
                break
            self.assertLess(time.monotonic(), deadline, logs + CLUSTER.logs())
            time.sleep(1)
        first = re.search(r"round 1: passes 1-32, noise ([0-9.]+) %: above the target of [0-9.]+ %; asking for "
                          r"(\d+) more passes, 33-(\d+), in round 2", logs)
        self.assertTrue(first, logs)
        last = int(first.group(3))
        print("\n".join(line for line in logs.splitlines() if re.match(r"lumarq-slurm: round \d+:", line)),
              file=sys.stderr)
        self.assertIn(f"round 2: passes 1-{last}, noise", logs)
        self.assertRegex(logs, rf"round 2: passes 1-{last}, noise [0-9.]+ %: the target of {target} % is met")
        self.assertIn("merged-1.exr", os.listdir(work))
        self.assertIn("merged-2.exr", os.listdir(work))
        reference_run = reference(last, SMALL)
        self.assertSame("exr", os.path.join(work, "merged-2.exr"), reference_run.path("single.exr"))
        self.assertSame("png", self.scratch.path("rounds.png"), reference_run.path("single.png"))

        # The same job again finds its target met: nothing is submitted and the picture stays.
        options = ["--passes", "200", "--first-round", "32", "--tasks", "2", "--out", self.scratch.path("rounds.png"),
                   "--region", SMALL, "--bin", ARGS.bin, "--", "--time=5"]
        jobs = all_jobs()
        again, _, _ = submit("--noise", target, *options)
        self.assertEqual(again.returncode, 2, again.stdout + again.stderr)
        self.assertIn(f"merged-2.exr holds passes 1-{last} at ", again.stderr)
        self.assertIn(f"which meets --noise {target} already: nothing to draw", again.stderr)
        self.assertEqual((again.stdout, all_jobs()), ("", jobs))
        # A lower target goes on from the rounds there, never back to round 1 and a picture of fewer
        # passes.
        lower = f"{at32 / 1.6:.3f}"
        more, _, _ = submit("--noise", lower, *options)
        self.assertEqual(more.returncode, 0, more.stdout + more.stderr)
        self.assertRegex(more.stdout, rf"^round 3: passes {last + 1}-\d+ over 2 tasks, towards the noise target of {lower} %")
        deadline = time.monotonic() + 300
        while True:
            logs = self.logs(work)
            if re.search(r"round \d+: passes 1-\d+, noise [0-9.]+ %: (the target of " + re.escape(lower) + " % is met|"
                         r"above the target of [0-9.]+ %, but)", logs) and all(
                    state in DONE for job in all_jobs() for state in CLUSTER.job_states(job).values()):
                break
            self.assertLess(time.monotonic(), deadline, logs + CLUSTER.logs())
            time.sleep(1)
        final = re.findall(r"round (\d+): passes 1-(\d+), noise [0-9.]+ %: the target of " + re.escape(lower), logs)
        self.assertTrue(final, logs)
        reached, held = int(final[-1][0]), int(final[-1][1])
        self.assertGreater(held, last)
        reference_run = reference(held, SMALL)
        self.assertSame("exr", os.path.join(work, f"merged-{reached}.exr"), reference_run.path("single.exr"))
        self.assertSame("png", self.scratch.path("rounds.png"), reference_run.path("single.png"))

    def test_denoised_noise_target_in_one_round(self):
        # The dark ceiling's top right, 16 x 16: 32 passes denoised read near 1.3 %, their raw
        # noise near 12.7 %, so raw needs some 760 passes to 2.6 %, and the denoised figure meets
        # it with a factor of 2 to spare. A farm that denoises must stop on the picture it writes:
        # round 1 meets the target, no round 2 is asked for.
        region, target = "1704,1044,16,16", "2.6"
        work, picture = self.scratch.path("quick.work"), self.scratch.path("quick.png")
        result, tasks, merge = submit("--noise", target, "--passes", "400", "--first-round", "32", "--tasks", "2",
                                      "--denoise", "--out", picture, "--region", region, "--bin", ARGS.bin,
                                      "--", "--time=5")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        states = wait_done([tasks, merge], 240)
        self.assertEqual(set(states.values()), {"COMPLETED"}, f"{states}\n{self.logs(work)}")
        log = read(os.path.join(work, "merge-1.log"))
        self.assertRegex(log, r"lumarq-slurm: round 1: passes 1-32, denoised noise [0-9.]+ %: the target of 2.6 % is "
                              r"met by the denoised estimate; the picture is " + re.escape(picture), self.logs(work))
        self.assertEqual(read(os.path.join(work, "round")).split(), ["1", "1", "32"])
        self.assertFalse([n for n in os.listdir(work) if n.endswith("-2.sbatch")], self.logs(work))
        # The raw estimate alone would have asked for another round.
        described = subprocess.run([program("lumarq-merge"), "--describe", "--keys", os.path.join(work, "merged-1.exr")],
                                   capture_output=True, text=True, timeout=60)
        raw = float(re.search(r" noise=([0-9.]+)", described.stdout).group(1))
        self.assertGreater(raw, float(target), described.stdout)
        self.assertGreater(32 * (raw / float(target)) ** 2, 500, "raw would meet the target within a few hundred "
                           "passes: the region no longer shows what denoising spares")
        # The same job again goes by the denoised estimate its picture left: nothing to draw.
        jobs = all_jobs()
        again, _, _ = submit("--noise", target, "--passes", "400", "--first-round", "32", "--tasks", "2", "--denoise",
                             "--out", picture, "--region", region, "--bin", ARGS.bin, "--", "--time=5")
        self.assertEqual(again.returncode, 2, again.stdout + again.stderr)
        self.assertRegex(again.stderr, r"merged-1.exr holds passes 1-32 at [0-9.]+ % denoised noise, which meets "
                                       r"--noise 2.6 already: nothing to draw")
        self.assertEqual((again.stdout, all_jobs()), ("", jobs))
        # The picture is the denoised picture of one run of those passes.
        single = Scratch()
        self.addCleanup(single.remove)
        one = subprocess.run([program("lumarq-still"), "--passes", "32", "--region", region, "--denoise",
                              "--out", single.path("one.png"), "--quiet"], capture_output=True, text=True, timeout=300)
        self.assertEqual(one.returncode, 0, one.stderr)
        self.assertSame("png", picture, single.path("one.png"))

    def test_submissions_that_would_end_in_a_wrong_picture(self):
        # Each case as a user meets it: the command line and what is in its folder before. Held jobs
        # (sbatch --hold) stand for jobs waiting or running; nothing here draws.
        part = self.scratch.path("fixture")
        os.makedirs(part)

        def draw(name, first, count, region):
            result = subprocess.run([program("lumarq-still"), "--first-pass", str(first), "--passes", str(count),
                                     "--region", region, "--sum-out", os.path.join(part, name), "--quiet"],
                                    capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stderr)
            return os.path.join(part, name)

        tiny = "944,524,8,8"
        good0, good1 = draw("p0.exr", 1, 2, tiny), draw("p1.exr", 3, 1, tiny)
        elsewhere, late = draw("elsewhere.exr", 5, 2, "0,0,8,8"), draw("late.exr", 1, 2, tiny)
        damaged = os.path.join(part, "damaged.exr")
        with open(good0, "rb") as f:
            data = bytearray(f.read())
        data[-20] ^= 0x40
        with open(damaged, "wb") as f:
            f.write(data)
        real_bin = self.scratch.path("builds", "1.0")
        os.makedirs(real_bin)
        for name in ("lumarq-still", "lumarq-merge"):
            os.symlink(program(name), os.path.join(real_bin, name))
        os.symlink(real_bin, self.scratch.path("builds", "current"))

        def folder(name, files=()):
            path = self.scratch.path(name)
            os.makedirs(path, exist_ok=True)
            for target, source in files:
                if isinstance(source, str) and os.path.exists(source):
                    shutil.copy(source, os.path.join(path, target))
                else:
                    with open(os.path.join(path, target), "w") as f:
                        f.write(source)
            return path

        def live(name):
            # A job of the folder's own, held in the queue.
            result, tasks, merge = submit("--passes", "8", "--tasks", "4", "--out", self.scratch.path(name + ".png"),
                                          "--region", tiny, "--bin", ARGS.bin, "--", "--hold")
            self.assertEqual(result.returncode, 0, result.stderr)
            return self.scratch.path(name + ".work")

        base = ["--passes", "8", "--tasks", "4", "--region", tiny, "--bin", ARGS.bin]
        rounds = ["--passes", "64", "--tasks", "4", "--region", tiny, "--bin", ARGS.bin, "--noise", "12",
                  "--first-round", "32"]
        eight, sixty_four = draw("eight.exr", 1, 8, tiny), draw("sixty-four.exr", 1, 64, tiny)
        shape = "would change how the jobs fit together"
        cases = [
            # (what, folder setup or None, arguments, status, message)
            ("picture on the job's part", lambda: folder("w1"),
             base + ["--workdir", self.scratch.path("w1"), "--out", self.scratch.path("w1", "part-1.exr")], 2,
             "is one of the job's own files in the work folder"),
            ("picture on the merged sum", lambda: folder("w2"),
             base + ["--workdir", self.scratch.path("w2"), "--out", self.scratch.path("w2", "..", "w2", "merged.exr")], 2,
             "is one of the job's own files in the work folder"),
            ("picture named as a folder", None,
             base + ["--workdir", self.scratch.path("w3"), "--out", self.scratch.path("w3") + "/"], 2, "names a folder"),
            ("a task.sbatch of the user's own", lambda: folder("mine", [("task.sbatch", "#!/bin/bash\nmake\n")]),
             base + ["--workdir", self.scratch.path("mine"), "--out", self.scratch.path("m.png")], 2,
             "task.sbatch exists and was not written by lumarq-slurm: move it away, or give another --workdir"),
            ("a job.settings of the user's own", lambda: folder("own", [("job.settings", "passes=8\n")]),
             base + ["--workdir", self.scratch.path("own"), "--out", self.scratch.path("o.png")], 2,
             "job.settings exists and was not written by lumarq-slurm: move it away, or give another --workdir"),
            ("more tasks than the cluster's arrays hold", None,
             ["--passes", "999999999", "--tasks", "999999999", "--out", self.scratch.path("t.png"), "--bin", ARGS.bin],
             2, "--tasks 999999999 is more than this cluster's MaxArraySize of 1001"),
            ("backslash in the picture's path", None, base + ["--out", self.scratch.path("a\\b.png")], 2,
             "must not hold \", %, \\ or a line break"),
            ("backslash in the partition", None,
             base + ["--out", self.scratch.path("p.png"), "--partition", "a\\b"], 2, "must not hold"),
            ("time limit under the stop warning", None, base + ["--out", self.scratch.path("t.png"), "--time", "2"], 2,
             "--time 2 is too short: each task is told to stop 2 minutes before its limit"),
            ("time limit after --", None, base + ["--out", self.scratch.path("t.png"), "--", "-t", "0:3:30"], 2,
             "--time 0:3:30 is too short"),
            ("dependency after --", None,
             base + ["--out", self.scratch.path("d.png"), "--", "--dependency=afterany:1"], 2,
             "the sbatch option --dependency=afterany:1 after -- " + shape),
            ("dependency shortened", None, base + ["--out", self.scratch.path("d.png"), "--", "--depend=afterany:1"], 2,
             shape),
            ("dependency, short form", None, base + ["--out", self.scratch.path("d.png"), "--", "-d", "afterany:1"], 2,
             shape),
            ("array after --", None, base + ["--out", self.scratch.path("d.png"), "--", "--array=0-1"], 2, shape),
            ("log file after --", None, base + ["--out", self.scratch.path("d.png"), "--", "-o", "x.log"], 2, shape),
            ("a test run after --", None, base + ["--out", self.scratch.path("d.png"), "--", "--test-only"], 2, shape),
            ("empty retry", None, base + ["--out", self.scratch.path("r.png"), "--retry", ""], 2,
             "--retry needs a list of tasks"),
            ("second job into a live folder", lambda: live("busy"), base + ["--out", self.scratch.path("busy.png")], 2,
             "busy.work is in use by jobs "),
            ("retry of a task still waiting", lambda: live("held"),
             base + ["--out", self.scratch.path("held.png"), "--retry", "1-2"], 2,
             "--retry 1-2: tasks "),
            ("part of another region", lambda: folder("other.work", [("part-0.exr", good0), ("part-2.exr", elsewhere)]),
             base + ["--out", self.scratch.path("other.png")], 2,
             "other.work/part-2.exr covers the region 0,0,8,8, not 944,524,8,8"),
            ("part of other passes", lambda: folder("passes.work", [("part-1.exr", good1), ("part-3.exr", late)]),
             base + ["--out", self.scratch.path("passes.png")], 2,
             "passes.work/part-3.exr holds passes 1-2, not the start of task 3's passes 7-8"),
            ("damaged part", lambda: folder("damaged.work", [("part-0.exr", damaged)]),
             base + ["--out", self.scratch.path("damaged.png")], 2, "damaged.work/part-0.exr cannot be resumed: "),
            # The picture would refuse to replace it only after every pass, or after the first round.
            ("not features at features.exr", lambda: folder("feat.work", [("features.exr", "not features\n" * 150)]),
             base + ["--out", self.scratch.path("feat.png"), "--denoise"], 2,
             "feat.work/features.exr is not the denoiser's features (it is not an OpenEXR file"),
            ("not features at features.exr, in rounds", lambda: folder("featr.work", [("features.exr", "x" * 2000)]),
             rounds + ["--out", self.scratch.path("featr.png"), "--denoise"], 2,
             "featr.work/features.exr is not the denoiser's features"),
            ("a sum at features.exr", lambda: folder("feats.work", [("features.exr", good0)]),
             base + ["--out", self.scratch.path("feats.png"), "--denoise"], 2,
             "feats.work/features.exr is a sum file, not the denoiser's features"),
            # A finished picture of more passes is never replaced by one of fewer.
            ("a job of fewer passes than the folder's picture", lambda: folder("more.work", [("merged.exr", eight)]),
             base[:1] + ["4"] + base[2:] + ["--out", self.scratch.path("more.png")], 2,
             "more.work/merged.exr holds the picture of passes 1-8, and this job's would hold passes 1-4 and replace "
             "it: give --passes 8 or more"),
            ("a noise job of fewer passes than the folder's picture",
             lambda: folder("moren.work", [("merged.exr", sixty_four)]),
             rounds + ["--out", self.scratch.path("moren.png")], 2,
             "moren.work/merged.exr holds the picture of passes 1-64, and this job's would hold passes 1-32"),
        ]
        for what, setup, args, status, message in cases:
            with self.subTest(what):
                work = setup() if setup else None
                before = {name: read(os.path.join(work, name)) if name.endswith(".sbatch") else None
                          for name in os.listdir(work)} if work else {}
                jobs = all_jobs()
                result = CLUSTER.run(["/bin/bash", ARGS.submit, *args], limit=30, check=False)
                print(f"  {what}: {result.returncode}: {result.stderr.strip()}", file=sys.stderr)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(all_jobs(), jobs)
                # The folder is as it was: a refused job writes nothing, and parts are kept.
                if work:
                    self.assertEqual(sorted(os.listdir(work)), sorted(before))
                    for name, text in before.items():
                        if text is not None:
                            self.assertEqual(read(os.path.join(work, name)), text)
        # The parts a refusal does not name are this job's, kept for their tasks to resume.
        self.assertNotIn("part-0.exr", CLUSTER.run(["/bin/bash", ARGS.submit, *base, "--out",
                                                    self.scratch.path("other.png")], check=False).stderr)

        # Submitted: through a link to a build, the scripts name the real programs, and the output says
        # how to follow the job.
        result, tasks, merge = submit("--passes", "8", "--tasks", "4", "--region", tiny, "--out",
                                      self.scratch.path("linked.png"), "--bin", self.scratch.path("builds", "current"),
                                      "--", "--hold", "--time=4")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"watch: squeue -j {tasks},{merge} lists the jobs", result.stdout)
        self.assertIn("tail -f " + self.scratch.path("linked.work", "task-*.log"), result.stdout)
        scripts = "".join(read(self.scratch.path("linked.work", name))
                          for name in ("task.sbatch", "merge.sbatch", "job.settings"))
        self.assertNotIn("builds", scripts)
        self.assertIn(program("lumarq-still"), scripts)
        self.assertIn(program("lumarq-merge"), scripts)
        CLUSTER.run(["scancel", *[job for job in all_jobs()]], check=False)

    def test_retry_while_other_tasks_wait(self):
        # Held tasks stand for tasks still waiting or running; task 1 runs, is stopped half way, and
        # is retried while the others wait: the picture holds every pass or is not written.
        work = self.scratch.path("retry.work")
        picture = self.scratch.path("retry.png")
        # A share of 32 passes outlasts the first checkpoint even on an idle machine (a pass of this
        # region takes some 0.06 s there); with 8 it ended before it.
        passes = 128
        options = ["--passes", str(passes), "--tasks", "4", "--out", picture, "--region", LARGE,
                   "--checkpoint-every", "1", "--bin", ARGS.bin]
        result, tasks, merge = submit(*options, "--", "--time=5", "--hold")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        CLUSTER.run(["scontrol", "release", f"{tasks}_1"])
        deadline = time.monotonic() + 120
        while not os.path.exists(os.path.join(work, "part-1.exr")):
            self.assertLess(time.monotonic(), deadline, "task 1 was not seen drawing\n" + self.logs(work))
            time.sleep(0.02)
        # Held still (SIGSTOP) from its first checkpoint until the stop is pending, so that it is
        # stopped half way however fast the machine draws.
        needle = os.path.join(work, "part-1.exr").encode()
        drawing = [int(pid) for pid in os.listdir("/proc") if pid.isdigit() and needle in self.cmdline(pid)]
        self.assertEqual(len(drawing), 1, drawing)
        os.kill(drawing[0], signal.SIGSTOP)
        # scancel waits for the step while its program is held, so it runs beside; it may report a
        # failure for a signal to one array task that it did deliver.
        stop = subprocess.Popen(["scancel", "--batch", "--signal=TERM", f"{tasks}_1"], env=dict(CLUSTER.env),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while not self.signal_pending(drawing[0], signal.SIGTERM):
                self.assertLess(time.monotonic(), deadline, "the stop did not reach task 1\n" + self.logs(work))
                time.sleep(0.02)
        finally:
            os.kill(drawing[0], signal.SIGCONT)
            stop.communicate(timeout=60)
        self.assertIn(wait_done([f"{tasks}_1"], 120)[f"{tasks}_1"], {"FAILED", "CANCELLED"}, self.logs(work))
        self.assertIn("lumarq-still: stopped by SIGTERM", read(os.path.join(work, "task-1.log")))

        # Task 3 is killed outright while it draws, as a memory limit or a node's end would.
        CLUSTER.run(["scontrol", "release", f"{tasks}_3"])
        deadline = time.monotonic() + 120
        while not os.path.exists(os.path.join(work, "part-3.exr")):
            self.assertLess(time.monotonic(), deadline, "task 3 was not seen drawing\n" + self.logs(work))
            time.sleep(0.1)
        needle = os.path.join(work, "part-3.exr").encode()
        killed = [int(pid) for pid in os.listdir("/proc") if pid.isdigit() and needle in self.cmdline(pid)]
        self.assertEqual(len(killed), 1, killed)
        os.kill(killed[0], signal.SIGKILL)
        self.assertIn(wait_done([f"{tasks}_3"], 120)[f"{tasks}_3"], {"FAILED", "CANCELLED"}, self.logs(work))

        # The merge run again by hand while the tasks have not drawn: no picture, and what to do.
        by_hand = CLUSTER.run(["sbatch", "--parsable", os.path.join(work, "merge.sbatch")]).stdout.strip()
        self.assertEqual(wait_done([by_hand], 120), {by_hand: "FAILED"}, self.logs(work))
        log = read(os.path.join(work, "merge.log"))
        self.assertIn("lumarq-slurm: no picture: the parts of task 0,1,2,3 do not hold all their passes", log)
        self.assertFalse(os.path.exists(picture))

        # A second job into the folder, and a retry of a task still waiting, are refused.
        again, _, _ = submit(*options, "--", "--time=5")
        self.assertEqual(again.returncode, 2, again.stderr)
        self.assertIn(f"is in use by jobs {tasks},{merge}, still waiting or running", again.stderr)
        waiting, _, _ = submit(*options, "--retry", "1-2", "--", "--time=5")
        self.assertEqual(waiting.returncode, 2, waiting.stderr)
        self.assertIn(f"--retry 1-2: task {tasks}_2 is still waiting or running", waiting.stderr)

        # The retry of tasks 1 and 3: its merge waits for the held tasks and the first merge too.
        result, retry_tasks, retry_merge = submit(*options, "--retry", "1,3", "--", "--time=5")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        dependency = CLUSTER.job_field(retry_merge, "Dependency")
        for job in (retry_tasks, tasks, merge):
            self.assertIn(f"afterany:{job}", dependency)
        self.assertEqual(wait_done([retry_tasks], 120), {f"{retry_tasks}_1": "COMPLETED", f"{retry_tasks}_3": "COMPLETED"},
                         self.logs(work))
        # The killed run's log said nothing more; the next run of the task says what happened.
        self.assertIn("lumarq-slurm: the run before this one of task 3 ended without a last word from lumarq-still: "
                      "it was killed", read(os.path.join(work, "task-3.log")))
        self.assertNotIn("the run before this one", read(os.path.join(work, "task-1.log")))
        self.assertEqual(CLUSTER.job_states(retry_merge), {retry_merge: "PENDING"})
        # Slurm reports the finished task 1 as an error, and releases the others.
        CLUSTER.run(["scontrol", "release", tasks], check=False)
        CLUSTER.run(["scontrol", "release", merge])
        states = wait_done([tasks, merge, retry_merge], 240)
        self.assertEqual(states[retry_merge], "COMPLETED", f"{states}\n{self.logs(work)}")
        self.assertTrue(read(os.path.join(work, "merge.log")).rstrip().endswith(
            f"lumarq-slurm: done: the picture {picture} holds passes 1-{passes}"), self.logs(work))
        self.assertEqualsSingleRun(work, picture, passes, LARGE)

    def small_disk(self, name, options):
        """A tmpfs of its own at a new folder NAME of the scratch folder, mounted with OPTIONS; the test
        is skipped where none can be mounted (not root)."""
        path = self.scratch.path(name)
        os.makedirs(path)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "lumarq-test-" + name, path],
                                 capture_output=True, text=True, timeout=30)
        if mounted.returncode != 0:
            self.skipTest(f"no tmpfs can be mounted here: {mounted.stderr.strip()}")
        self.mounts.append(path)
        return path

    @staticmethod
    def fill(folder, leave):
        """A file in FOLDER that takes all its file system's room but LEAVE bytes."""
        st = os.statvfs(folder)
        with open(os.path.join(folder, "filler"), "wb") as f:
            f.write(b"\0" * max(0, st.f_bavail * st.f_frsize - leave))

    def test_a_full_work_folder(self):
        # Work folders on tmpfs file systems of the test's own, each full where a case needs it.
        self.mounts = []
        try:
            self.full_work_folder_cases()
        finally:
            for path in self.mounts:
                subprocess.run(["umount", "-l", path], capture_output=True, timeout=30)

    def full_work_folder_cases(self):
        region = "168,448,16,16"
        # Submitted with too little room: refused, and said so, before any job would fail in silence.
        tight = self.small_disk("tight", "size=1m")
        self.fill(tight, 16 * 1024)
        jobs = all_jobs()
        result, _, _ = submit("--noise", "20", "--passes", "400", "--tasks", "2", "--denoise", "--region", region,
                              "--out", self.scratch.path("tight.png"), "--workdir", os.path.join(tight, "w"),
                              "--bin", ARGS.bin, "--", "--time=5")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertRegex(result.stderr, r"lumarq-slurm: the work folder \S+ has 1[0-9] kB free, and this job keeps about "
                                        r"\d+ kB there \(its parts, the merged sum and the features\): make room")
        self.assertEqual((result.stdout, all_jobs()), ("", jobs))
        # Until the features are kept, the tasks' bands of them sit beside the joined file: the job
        # keeps the region's features twice over more than one whose features are there already.
        needs = [int(re.search(r"keeps about (\d+) kB", result.stderr).group(1))]
        open(os.path.join(tight, "w", "features.exr"), "w").close()
        kept, _, _ = submit("--noise", "20", "--passes", "400", "--tasks", "2", "--denoise", "--region", region,
                            "--out", self.scratch.path("tight.png"), "--workdir", os.path.join(tight, "w"),
                            "--bin", ARGS.bin, "--", "--time=5")
        self.assertEqual(kept.returncode, 1, kept.stdout + kept.stderr)
        needs.append(int(re.search(r"keeps about (\d+) kB", kept.stderr).group(1)))
        self.assertGreaterEqual(needs[0] - needs[1], 2 * 16 * 16 * 48 // 1024, needs)
        self.assertEqual((kept.stdout, all_jobs()), ("", jobs))

        # No file can be made part way through writing the job scripts (no inode left): nothing is
        # submitted, no file is left half written, and once there is room the same command submits.
        inodes = self.small_disk("inodes", "size=1m,nr_inodes=8")
        work = os.path.join(inodes, "w")
        os.makedirs(work)
        for k in range(4):
            open(os.path.join(inodes, f"filler-{k}"), "w").close()
        options = ["--passes", "8", "--tasks", "2", "--region", region, "--out", self.scratch.path("inodes.png"),
                   "--workdir", work, "--bin", ARGS.bin, "--", "--time=5", "--hold"]
        result, _, _ = submit(*options)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(f"lumarq-slurm: cannot write {work}/merge.sbatch (No space left on device): nothing was "
                      "submitted", result.stderr)
        self.assertNotIn("write error", result.stderr)
        self.assertEqual((result.stdout, all_jobs()), ("", jobs))
        self.assertEqual(sorted(os.listdir(work)), ["job.settings", "task.sbatch"])
        for k in range(4):
            os.remove(os.path.join(inodes, f"filler-{k}"))
        result, tasks, merge = submit(*options)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        CLUSTER.run(["scancel", tasks, merge])

        # The disk fills, once, as the round's merged sum is written, and as the features are kept.
        fill = """if [ ! -e "$HERE/filled" ] && {when}; then
    touch "$HERE/filled"
    head -c $(( $(stat -f -c '%a * %S' "$WORK") - {leave} )) /dev/zero >"$WORK/../filler"
fi"""
        cases = [
            # (name, the program that fills the disk, on which of its calls, the room it leaves,
            # --denoise or not); the merge names its output after -o: --passes P -o OUT IN...
            ("merged", "lumarq-merge", '[[ "$4" == */merged-1.exr ]]', 8192, []),
            # As the tasks' bands are joined: the 32 x 32 features (13 pages of tmpfs) fit neither
            # there nor where the picture draws them, and the pictures, the estimates and the log
            # still fit in 8 pages.
            ("features", "lumarq-merge", '[ "$1" = --join-features ]', 32768, ["--denoise"]),
            # Not even the merge job's log has room for its last words.
            ("full", "lumarq-merge", '[[ "$4" == */merged-1.exr ]]', 0, []),
        ]
        started = {}
        for name, tool, when, leave, extra in cases:
            drawn = "168,448,32,32" if extra else region
            disk = self.small_disk(name, "size=1m")
            work = os.path.join(disk, "w")
            binary = self.held_bin(name, work, {tool: fill.format(when=when, leave=leave)})
            result, tasks, merge = submit("--noise", "50", "--passes", "32", "--first-round", "32", "--tasks", "2",
                                          "--region", drawn, "--out", self.scratch.path(name + ".png"), "--workdir",
                                          work, "--bin", binary, *extra, "--", "--time=5")
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            started[name] = (disk, work, tasks, merge)
        for name, (disk, work, tasks, merge) in started.items():
            states = wait_done([tasks, merge], 240)
            merge_log = read(os.path.join(work, "merge-1.log"))
            picture = self.scratch.path(name + ".png")
            if name == "full":
                # The merge job's state and its comment say what its log may not.
                self.assertEqual(states[merge], "FAILED", f"{states}\n{self.logs(work)}")
                comment = CLUSTER.run(["squeue", "-h", "-t", "all", "-j", merge, "-o", "%k"]).stdout.strip()
                self.assertEqual(comment, f"lumarq-slurm: no room left in {work} for the job's files or its log: make "
                                          f"room there, then run it again: sbatch {work}/merge-1.sbatch")
                continue
            if name == "merged":
                # The cause and the exact way back; then, with room again, that command ends the job.
                self.assertEqual(states[merge], "FAILED", f"{states}\n{self.logs(work)}")
                self.assertIn(f"lumarq-slurm: no picture: {work}/merged-1.exr could not be written", merge_log)
                again = re.search(r"run the merge again: (sbatch \S+)$", merge_log, re.M)
                self.assertTrue(again, merge_log)
                self.assertEqual(again.group(1), "sbatch " + os.path.join(work, "merge-1.sbatch"))
                self.assertFalse(os.path.exists(picture))
                os.remove(os.path.join(disk, "filler"))
                by_hand = CLUSTER.run(["sbatch", "--parsable", again.group(1).split()[1]]).stdout.strip()
                self.assertEqual(wait_done([by_hand], 120), {by_hand: "COMPLETED"}, self.logs(work))
                self.assertIn("the target of 50 % is met", read(os.path.join(work, "merge-1.log")))
            else:
                # The pictures are written; the features that could not be kept are a notice.
                self.assertEqual(states[merge], "COMPLETED", f"{states}\n{self.logs(work)}")
                self.assertIn("the tasks' bands of the features were not joined", merge_log)
                self.assertIn("the features are used all the same", merge_log)
                self.assertIn("the target of 50 % is met", merge_log)
                self.assertTrue(os.path.exists(self.scratch.path(name + "-raw.png")), merge_log)
                self.assertNotIn("features.exr", os.listdir(work))
            self.assertTrue(os.path.exists(picture), self.logs(work))

    def test_bad_command_lines_submit_nothing(self):
        out = self.scratch.path("p.png")
        base = ["--passes", "8", "--tasks", "4", "--out", out, "--bin", ARGS.bin]
        empty_bin = self.scratch.path("empty")
        os.makedirs(empty_bin)
        # The system's commands without any lumarq program: an installed package (this machine's
        # user's, or the package test's while it runs beside this one) puts them in /usr/bin.
        system_bin = self.scratch.path("system")
        os.makedirs(system_bin)
        for folder in ("/usr/bin", "/bin"):
            for name in os.listdir(folder):
                if not name.startswith("lumarq") and not os.path.lexists(os.path.join(system_bin, name)):
                    os.symlink(os.path.join(folder, name), os.path.join(system_bin, name))
        cases = [
            # (what, arguments, PATH or None, exit status, message)
            ("no passes", ["--tasks", "4", "--out", out], None, 2, "--passes is required"),
            ("no picture", ["--passes", "8", "--tasks", "4"], None, 2, "--out is required"),
            ("zero tasks", ["--passes", "8", "--tasks", "0", "--out", out], None, 2,
             "--tasks must be a whole number of at least 1, not '0'"),
            ("more tasks than passes", ["--passes", "8", "--tasks", "9", "--out", out], None, 2,
             "--tasks 9 is more than --passes 8"),
            ("region past the frame", base + ["--region", "1900,0,32,32"], None, 2,
             "--region 1900,0,32,32 does not lie inside the 1920 x 1080 frame"),
            ("region not numbers", base + ["--region", "a,b,c,d"], None, 2, "--region must be X,Y,W,H"),
            ("unknown option", base + ["--pases", "8"], None, 2, "unknown option '--pases'"),
            ("option without value", base + ["--time"], None, 2, "--time needs a value"),
            ("time not in sbatch's format", base + ["--time", "2 hours"], None, 2, "--time takes sbatch's format"),
            ("% in the work folder", base + ["--workdir", self.scratch.path("100%")], None, 2, "must not hold"),
            ("retry past the tasks", base + ["--retry", "1,4"], None, 2, "--retry 4: the tasks are 0 to 3"),
            ("retry without work folder", base + ["--retry", "1"], None, 2, "the work folder"),
            ("picture folder missing", ["--passes", "8", "--tasks", "4", "--out", self.scratch.path("no", "p.png"),
                                        "--bin", ARGS.bin], None, 2, "does not exist"),
            ("programs not in --bin", ["--passes", "8", "--tasks", "4", "--out", out, "--bin", empty_bin], None, 2,
             "holds no executable lumarq-still"),
            ("programs not on PATH", ["--passes", "8", "--tasks", "4", "--out", out], system_bin, 2,
             "lumarq-still is not on PATH"),
            ("no sbatch", base, empty_bin, 1, "sbatch is not on PATH"),
            ("sbatch refuses an option", base + ["--", "--no-such-sbatch-option"], None, 1,
             "sbatch refused the task array; nothing was submitted"),
            # A first round that ends before the noise is estimated would give a picture of a pass or
            # two, or size the next round from a wild guess.
            ("first round before the estimate", ["--passes", "512", "--tasks", "2", "--noise", "12", "--first-round", "1",
                                                 "--out", out, "--bin", ARGS.bin], None, 2,
             "--first-round 1 is too few: the noise is estimated from pass 32 on"),
            ("first round of 4", ["--passes", "512", "--tasks", "2", "--noise", "12", "--first-round", "4",
                                  "--out", out, "--bin", ARGS.bin], None, 2, "--first-round 4 is too few"),
            ("a noise target with fewer passes than the estimate", base + ["--noise", "12"], None, 2,
             "--noise needs --passes 32 or more"),
        ]
        # An empty value is refused by name, never taken for no option at all.
        for option in ("--noise", "--region", "--time", "--workdir", "--checkpoint-every", "--bin", "--partition",
                       "--first-round", "--passes", "--tasks", "--out"):
            cases.append((f"empty {option}", base + ["--noise", "12"] * (option == "--first-round") + [option, ""], None, 2,
                          f"{option} needs a value, not an empty one"))
            cases.append((f"empty {option}=", base + [option + "="], None, 2, f"{option} needs a value, not an empty one"))
        before = all_jobs()
        for what, args, path, status, message in cases:
            with self.subTest(what):
                env = {"PATH": path} if path else None
                result = CLUSTER.run(["/bin/bash", ARGS.submit, *args], limit=30, check=False, env=env)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")
        self.assertEqual(all_jobs(), before)
        # The refused command lines wrote nothing; sbatch's refusal comes after the work folder exists.
        self.assertEqual(self.scratch.names(), ["empty", "p.work", "system"])
        self.assertEqual(self.scratch.names("p.work"), ["job.settings", "merge.sbatch", "task.sbatch"])


def main():
    global ARGS, CLUSTER
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder holding lumarq-still and lumarq-merge")
    parser.add_argument("--compare", required=True, help="the sum_compare tool")
    parser.add_argument("--submit", required=True, help="tools/slurm/lumarq-slurm")
    parser.add_argument("--limit", type=float, default=480, help="seconds the whole test may take")
    parser.add_argument("tests", nargs="*", help="test names, as unittest takes them")
    ARGS = parser.parse_args()
    ARGS.bin = os.path.abspath(ARGS.bin)
    ARGS.submit = os.path.abspath(ARGS.submit)
    for daemon in ("munged", "mungekey", "slurmctld", "slurmd", "sbatch"):
        if not slurm_cluster.program(daemon):
            print(f"skipped: {daemon} is not installed (tools/setup.sh installs slurm-wlm and munge)")
            return 77

    # Past the limit the test fails, and the cluster still goes down by its PIDs on the way out.
    def out_of_time(*_):
        raise TimeoutError(f"the Slurm tests ran past {ARGS.limit:.0f} s")
    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(int(ARGS.limit))
    started = time.monotonic()
    try:
        with slurm_cluster.Cluster(log=lambda text: print(text, file=sys.stderr)) as cluster:
            CLUSTER = cluster
            print(f"cluster up in {time.monotonic() - started:.1f} s", file=sys.stderr)
            suite = unittest.defaultTestLoader.loadTestsFromNames(
                [f"__main__.FarmTest.{name}" for name in ARGS.tests] or ["__main__.FarmTest"])
            outcome = unittest.TextTestRunner(verbosity=2).run(suite)
    finally:
        signal.alarm(0)
        for scratch in _references.values():
            scratch.remove()
    print(f"all in {time.monotonic() - started:.1f} s", file=sys.stderr)
    return 0 if outcome.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
