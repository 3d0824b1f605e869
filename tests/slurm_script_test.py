#!/usr/bin/env python3
"""The job scripts of lumarq-slurm, run by bash without Slurm: which on-disk shader cache each job's
lumarq-still and lumarq-merge get, who merges what inside the array, who draws the features' bands
and who joins them, the settings file as data, and the note on a killed run. A stand-in sbatch lets
lumarq-slurm write its job files, and stand-in programs log what they were asked to do.

    python3 tests/slurm_script_test.py --submit tools/slurm/lumarq-slurm --merge build/lumarq-merge
"""

import argparse
import os
import shutil
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
SHOW = '#!/bin/sh\necho "cache=${MESA_SHADER_CACHE_DIR:-default}"\n'


def stand_ins(folder, still, merge):
    """FOLDER/bin with a stand-in sbatch, squeue, lumarq-still and lumarq-merge; squeue shows an empty
    queue, so that the jobs of one case leave the folder free for the next."""
    path = os.path.join(folder, "bin")
    os.makedirs(path)
    for name, text in (("sbatch", "#!/bin/sh\necho 42\n"), ("squeue", "#!/bin/sh\n"), ("lumarq-still", still),
                       ("lumarq-merge", merge)):
        with open(os.path.join(path, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(path, name), 0o755)
    return path


class ShaderCacheTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lumarq-slurm-script-")
        self.bin = stand_ins(self.dir, SHOW, SHOW)
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home)
        # A file where a folder must be: no cache can be made under it, even by root.
        self.blocked = os.path.join(self.dir, "not-a-folder")
        open(self.blocked, "w").close()
        self.work = os.path.join(self.dir, "p.work")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_jobs(self, env):
        """The cache each program of a task and of the merge job was given."""
        submitted = subprocess.run(["bash", ARGS.submit, "--passes", "4", "--tasks", "2", "--out",
                                    os.path.join(self.dir, "p.png"), "--bin", self.bin],
                                   env=dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"]),
                                   capture_output=True, text=True, timeout=60)
        self.assertEqual(submitted.returncode, 0, submitted.stderr)
        said = []
        for script, extra in (("task.sbatch", {"SLURM_ARRAY_TASK_ID": "1"}), ("merge.sbatch", {"SLURM_JOB_ID": "7"})):
            env_run = {"PATH": os.environ["PATH"], **extra, **env}
            result = subprocess.run(["bash", os.path.join(self.work, script)], env=env_run, capture_output=True,
                                    text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            said += [line for line in result.stdout.splitlines() if line.startswith("cache=")]
        return said

    def test_cache_of_each_job(self):
        own = os.path.join(self.dir, "own-cache")
        in_work = "cache=" + os.path.join(self.work, "shader-cache")
        cases = [
            ("a writable home keeps Mesa's own cache there", {"HOME": self.home}, "cache=default"),
            ("the submitter's cache folder is kept", {"HOME": self.home, "MESA_SHADER_CACHE_DIR": own}, "cache=" + own),
            ("a home where no cache can be made", {"HOME": self.blocked}, in_work),
            ("a cache home where no cache can be made", {"HOME": self.home, "XDG_CACHE_HOME": self.blocked + "/c"},
             in_work),
            ("no home at all", {}, in_work),
        ]
        for name, env, expected in cases:
            with self.subTest(name):
                # A task's lumarq-still, then the merge job's lumarq-merge and lumarq-still.
                self.assertEqual(self.run_jobs(env), [expected] * 3)


# Stand-ins that log each call as "TASK PROGRAM ARGS" (the merge job's TASK is "-") and write the
# files the real ones would. lumarq-still fails with STILL_FAILS=I in task I, and ends with STATUS
# when it draws task I's band of the features with BAND_ENDS="I STATUS"; lumarq-merge fails
# when its output's name is MERGE_FAILS, answers --describe with DESCRIBE and leaves --shares to the
# real lumarq-merge (REAL_MERGE), whose rule splits the passes. With MEANWHILE=
# "NAME I", the merge into NAME runs task I's script to its end before it writes: a task that ends
# while another task's merge is under way.
STILL = """#!/bin/bash
echo "${SLURM_ARRAY_TASK_ID:--} still $*" >>"$CALLS"
[ -z "${STILL_FAILS:-}" ] || [ "$STILL_FAILS" != "${SLURM_ARRAY_TASK_ID:-}" ] || exit 1
if [ -n "${BAND_ENDS:-}" ] && [ "${BAND_ENDS% *}" = "${SLURM_ARRAY_TASK_ID:-}" ] && [ "$2" = 0 ] && [ "$3" = --region ]; then
    exit "${BAND_ENDS#* }"
fi
while [ $# -gt 0 ]; do
    [ "$1" != --out ] || touch "$2"
    # Features it does not find it draws and writes, as the real one does.
    [ "$1" != --features ] || [ -e "$2" ] || touch "$2"
    shift
done
"""
MERGE = """#!/bin/bash
if [ "$1" = --describe ]; then echo "$DESCRIBE"; exit 0; fi
if [ "$1" = --shares ]; then exec "$REAL_MERGE" "$@"; fi
echo "${SLURM_ARRAY_TASK_ID:--} merge $*" >>"$CALLS"
out=$3
[ "$out" != -o ] || out=$4
[ "${out##*/}" != "${MERGE_FAILS:-}" ] || { echo "lumarq-merge: refused" >&2; exit 2; }
if [ -n "${MEANWHILE:-}" ] && [ "${out##*/}" = "${MEANWHILE% *}" ]; then
    SLURM_ARRAY_TASK_ID=${MEANWHILE#* } MEANWHILE= bash "${out%/*}/task.sbatch" 2>/dev/null
fi
touch "$out"
"""


class InArrayMergeTest(unittest.TestCase):
    """Who adds what inside the array, run task by task in a given order, and what the merge job
    then does. Ten passes over five tasks: shares of two passes, groups of tasks 0-2 and 3-4."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lumarq-slurm-array-")
        self.bin = stand_ins(self.dir, STILL, MERGE)
        self.work = os.path.join(self.dir, "p.work")
        self.calls = os.path.join(self.dir, "calls")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def submit(self, passes, tasks):
        result = subprocess.run(["bash", ARGS.submit, "--passes", str(passes), "--tasks", str(tasks), "--out",
                                 os.path.join(self.dir, "p.png"), "--bin", self.bin],
                                env=dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"]),
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        if os.path.exists(self.calls):
            os.remove(self.calls)

    def run_script(self, script, env):
        env = {"PATH": os.environ["PATH"], "CALLS": self.calls, "HOME": self.dir, "REAL_MERGE": ARGS.merge, **env}
        return subprocess.run(["bash", os.path.join(self.work, script)], env=env, capture_output=True, text=True,
                              timeout=60)

    def merges(self):
        """The calls of the real work, with the folder's path left out."""
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            lines = [line.replace(self.work + "/", "").replace(self.dir + "/", "").split() for line in f]
        # A task's own drawing is not a merge.
        return [" ".join(w[:2] + [a for a in w[2:] if a.endswith((".exr", ".png")) or a[0].isdigit()])
                for w in lines if not (w[1] == "still" and "--share" in w)]

    def test_who_merges_what(self):
        group0 = "merge 1-6 group-0.exr part-0.exr part-1.exr part-2.exr"
        group1 = "merge 7-10 group-1.exr part-3.exr part-4.exr"
        final = "merge 1-10 merged.exr group-0.exr group-1.exr"
        # The last group's parts go straight into the merged sum with the other group's sum.
        last1 = "merge 1-10 merged.exr part-3.exr part-4.exr group-0.exr"
        last0 = "merge 1-10 merged.exr part-0.exr part-1.exr part-2.exr group-1.exr"
        picture = "still merged.exr 0 p.png"
        cases = [
            # (what, passes, tasks, order of the tasks, environment, calls as "TASK ...", last task's word)
            ("in order", 10, 5, [0, 1, 2, 3, 4], {},
             [f"2 {group0}", f"4 {last1}", f"4 {picture}"], "this task wrote the picture"),
            ("the last group first", 10, 5, [4, 3, 1, 0, 2], {},
             [f"3 {group1}", f"2 {last0}", f"2 {picture}"], "this task wrote the picture"),
            ("the last group ends while the first one's sum is written: each writes its group sum, and the "
             "first to finish its own adds them", 10, 5, [0, 1, 3, 2], {"MEANWHILE": "group-0.exr 4"},
             [f"2 {group0}", f"4 {group1}", f"2 {final}", f"2 {picture}"], "this task wrote the picture"),
            ("the merged sum is refused: no picture", 10, 5, [0, 1, 2, 3, 4],
             {"MERGE_FAILS": "merged.exr"}, [f"2 {group0}", f"4 {last1}"], "the merged sum was not added"),
            ("one group: the parts straight into the merged sum", 3, 2, [1, 0], {},
             ["0 merge 1-3 merged.exr part-0.exr part-1.exr", f"0 still merged.exr 0 p.png"],
             "this task wrote the picture"),
            ("a task fails: its group is never added", 10, 5, [0, 1, 2, 3, 4], {"STILL_FAILS": "3"},
             [f"2 {group0}"], None),
            ("a group's merge fails: nothing more is added", 10, 5, [3, 4, 0, 1, 2], {"MERGE_FAILS": "group-1.exr"},
             [f"4 {group1}", f"2 {group0}"], None),
            ("the merged sum of the group sums is refused: no picture", 10, 5, [0, 1, 3, 2],
             {"MERGE_FAILS": "merged.exr", "MEANWHILE": "group-0.exr 4"},
             [f"2 {group0}", f"4 {group1}", f"2 {final}"], "the merged sum was not added"),
        ]
        for what, passes, tasks, order, env, expected, word in cases:
            with self.subTest(what):
                self.submit(passes, tasks)
                for i in order:
                    result = self.run_script("task.sbatch", {"SLURM_ARRAY_TASK_ID": str(i), **env})
                    # Only a task whose own drawing failed fails, and it then says nothing more.
                    failed = env.get("STILL_FAILS") == str(i)
                    self.assertEqual(result.returncode, 1 if failed else 0, result.stderr)
                    if failed:
                        self.assertNotIn("lumarq-slurm: group", result.stderr)
                self.assertEqual(self.merges(), expected)
                if word:
                    self.assertIn(word, result.stderr)
                with open(os.path.join(self.work, "finished")) as f:
                    self.assertEqual("picture" in f.read().split(), word == "this task wrote the picture")

    def test_merge_job_takes_the_tasks_picture_only_when_whole(self):
        parts = "merge 1-10 merged.exr part-0.exr part-1.exr part-2.exr part-3.exr part-4.exr"
        def summed(region, passes, holds):
            return (f"kind=sum region={region} passes={passes} count=10 fingerprint=0123abcd halves=yes share=1-10 "
                    f"holds={holds} noise=1.2")
        whole = summed("0,0,1920,1080", "1-10", "all")
        cases = [
            # (what, the tasks' record, what --describe says of merged.exr, calls of the merge job)
            ("written by the tasks", "picture", whole, []),
            ("the record without a whole merged sum", "picture", summed("0,0,1920,1080", "1-6", "start"),
             [f"- {parts}", "- still merged.exr 0 p.png"]),
            ("a merged sum of another region", "picture", summed("0,0,64,64", "1-10", "all"),
             [f"- {parts}", "- still merged.exr 0 p.png"]),
            ("a damaged merged sum", "picture", "kind=bad share=1-10 holds=other why=its checksum does not match",
             [f"- {parts}", "- still merged.exr 0 p.png"]),
            ("no record of the picture", "group 1", whole, [f"- {parts}", "- still merged.exr 0 p.png"]),
        ]
        for what, record, describe, expected in cases:
            with self.subTest(what):
                self.submit(10, 5)
                for name in ("merged.exr", "group-0.exr", "p.png"):
                    path = os.path.join(self.work, name) if name.endswith(".exr") else os.path.join(self.dir, name)
                    with open(path, "w"):
                        pass
                with open(os.path.join(self.work, "finished"), "w") as f:
                    f.write(record + "\n")
                result = self.run_script("merge.sbatch", {"SLURM_JOB_ID": "7", "DESCRIBE": describe})
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.merges(), expected)
                self.assertTrue(result.stderr.rstrip().endswith(
                    f"lumarq-slurm: done: the picture {os.path.join(self.dir, 'p.png')} holds passes 1-10"),
                    result.stderr)
                # The sums in the middle and the record go once the picture is done.
                self.assertEqual(sorted(n for n in os.listdir(self.work) if n in ("finished", "group-0.exr")), [])


class FeatureBandsTest(unittest.TestCase):
    """With --denoise, each task draws its band of the features before its passes while
    DIR/features.exr is not there, and the step that writes the picture joins the bands into it
    first; the calls show who drew and joined what, in which order."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lumarq-slurm-features-")
        self.bin = stand_ins(self.dir, STILL, MERGE)
        self.work = os.path.join(self.dir, "p.work")
        self.calls = os.path.join(self.dir, "calls")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_farm(self, tasks, region, kept=False, env=None, extra=()):
        """Submits a denoised farm of 4 passes and runs its tasks in order; the calls made (the
        folder's path left out, a part's drawing as "I still passes I/N"), each task's status
        and their logs."""
        shutil.rmtree(self.work, ignore_errors=True)
        if kept:
            os.makedirs(self.work)
            open(os.path.join(self.work, "features.exr"), "w").close()
        if os.path.exists(self.calls):
            os.remove(self.calls)
        result = subprocess.run(["bash", ARGS.submit, "--passes", "4", "--tasks", str(tasks), "--denoise",
                                 "--region", region, "--out", os.path.join(self.dir, "p.png"), "--bin", self.bin,
                                 *extra], env=dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"]),
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.count(": job "), 2, result.stdout)
        self.assertNotIn("features:", result.stdout)
        statuses, err = [], ""
        for i in range(tasks):
            task = subprocess.run(["bash", os.path.join(self.work, "task.sbatch")],
                                  env={"PATH": os.environ["PATH"], "CALLS": self.calls, "HOME": self.dir,
                                       "REAL_MERGE": ARGS.merge, "SLURM_ARRAY_TASK_ID": str(i), **(env or {})},
                                  capture_output=True, text=True, timeout=60)
            statuses.append(task.returncode)
            err += task.stderr
        calls = []
        with open(self.calls) as f:
            for line in f:
                w = line.replace(self.work + "/", "").split()
                if w[1] == "still" and "--share" in w:
                    calls.append(f"{w[0]} still passes {w[w.index('--share') + 1]}")
                elif w[1] == "still" and "--resume" in w:
                    calls.append(f"{w[0]} still picture")
                elif w[1] == "still":
                    calls.append(f"{w[0]} still band {w[w.index('--region') + 1]} {w[w.index('--features') + 1]}")
                elif "--join-features" in w:
                    calls.append(" ".join(w[:2] + w[3:]))
        return calls, statuses, err

    def test_the_tasks_draw_the_bands_and_the_picture_joins_them(self):
        picture = "1 still picture"
        joined = "the picture read the features from "
        drew = "the picture drew the features itself and wrote them to "
        cases = [
            # (what, tasks, region, features kept before, environment, calls, each task's status,
            # words in the last task's log, files left in the folder)
            ("each task its band before its passes, the picture joins them", 2, "0,0,8,6", False, {},
             ["0 still band 0,0,8,3 features-0.exr", "0 still passes 0/2", "1 still band 0,3,8,3 features-1.exr",
              "1 still passes 1/2", "1 merge -o features.exr features-0.exr features-1.exr", picture], [0, 0],
             [joined], ["features.exr"]),
            ("features kept: no band and no join", 2, "0,0,8,6", True, {},
             ["0 still passes 0/2", "1 still passes 1/2", picture], [0, 0], [joined], ["features.exr"]),
            ("more tasks than rows: a task of no band draws none", 3, "4,10,8,2", False, {},
             ["0 still passes 0/3", "1 still band 4,10,8,1 features-1.exr", "1 still passes 1/3",
              "2 still band 4,11,8,1 features-2.exr", "2 still passes 2/3",
              "2 merge -o features.exr features-1.exr features-2.exr", "2 still picture"], [0, 0, 0], [joined],
             ["features.exr"]),
            ("a join refused: the picture draws the features itself", 2, "0,0,8,6", False,
             {"MERGE_FAILS": "features.exr"},
             ["0 still band 0,0,8,3 features-0.exr", "0 still passes 0/2", "1 still band 0,3,8,3 features-1.exr",
              "1 still passes 1/2", "1 merge -o features.exr features-0.exr features-1.exr", picture], [0, 0],
             ["the tasks' bands of the features were not joined (see above): the picture draws the features "
              "itself", drew], ["features-0.exr", "features-1.exr", "features.exr"]),
            ("a band not drawn: its task draws its passes all the same", 2, "0,0,8,6", False, {"BAND_ENDS": "0 1"},
             ["0 still band 0,0,8,3 features-0.exr", "0 still passes 0/2", "1 still band 0,3,8,3 features-1.exr",
              "1 still passes 1/2", "1 merge -o features.exr features-0.exr features-1.exr", picture], [0, 0],
             ["task 0's band of the features (0,0,8,3) was not drawn (see above): the picture draws the features "
              "itself"], ["features.exr"]),
            ("a stop while the band is drawn ends the task before its passes", 2, "0,0,8,6", False,
             {"BAND_ENDS": "1 143"},
             ["0 still band 0,0,8,3 features-0.exr", "0 still passes 0/2", "1 still band 0,3,8,3 features-1.exr"],
             [0, 143], ["task 1 was told to stop while it drew its band of the features: its next run draws its "
                        "passes"], ["features-0.exr"]),
        ]
        for what, tasks, region, kept, env, expected, statuses, words, left in cases:
            with self.subTest(what):
                calls, ended, err = self.run_farm(tasks, region, kept, env)
                self.assertEqual(calls, expected, err)
                self.assertEqual(ended, statuses, err)
                for word in words:
                    self.assertIn("lumarq-slurm: " + word, err)
                self.assertEqual(sorted(n for n in os.listdir(self.work) if n.startswith("features")), left)

    def test_a_band_that_is_not_features_is_refused_at_submission(self):
        os.makedirs(self.work)
        with open(os.path.join(self.work, "features-1.exr"), "w") as f:
            f.write("somebody's notes\n")
        result = subprocess.run(["bash", ARGS.submit, "--passes", "4", "--tasks", "2", "--denoise", "--out",
                                 os.path.join(self.dir, "p.png"), "--bin", self.bin],
                                env=dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"],
                                         DESCRIBE="kind=bad why=it is not an OpenEXR file"),
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(os.path.join(self.work, "features-1.exr") + " is not a band of the denoiser's features (it is "
                      "not an OpenEXR file), and its task would refuse to replace it", result.stderr)


class SettingsTest(unittest.TestCase):
    """The settings file a submission writes is data: every value comes back to the job scripts as it
    was given, whatever it holds, and nothing in it runs."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lumarq-slurm-settings-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_values_come_back_as_written(self):
        farm = os.path.join(os.path.dirname(ARGS.submit), "lumarq-farm.sh")
        values = ["plain", "", "two words", "a\nline break", "back\\slash", "a \\n that is no line break",
                  "$(touch ran)", "`touch ran`", "'single' \"double\"", "-n", "\\c\\x41\\0101", " edges \t",
                  "key=value=more", "\n"]
        # Each value as the region setting and as a word of the sbatch options, then printed back
        # NUL-separated by the job scripts' own reader.
        script = f"""
. {shlex.quote(farm)}
for value in "$@"; do
    {{ write_setting region "$value"; write_setting sbatch_arg "$value" "$value"; }} >settings
    read_settings settings
    printf '%s\\0' "$region" "${{sbatch_args[@]}}"
done
"""
        result = subprocess.run(["bash", "-c", script, "bash", *values], cwd=self.dir, capture_output=True,
                                timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        back = result.stdout.decode().split("\0")[:-1]
        self.assertEqual(back, [v for value in values for v in (value, value, value)])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "ran")), "a value ran as a command")

    def test_a_work_folder_of_shell_words_runs_as_named(self):
        # The jobs of a work folder whose name the shell would read as commands run as for any
        # other, and nothing of the name runs.
        bin_dir = stand_ins(self.dir, STILL, MERGE)
        work = os.path.join(self.dir, "a $(touch ran) `touch ran` 'q' work")
        calls = os.path.join(self.dir, "calls")
        result = subprocess.run(["bash", ARGS.submit, "--passes", "3", "--tasks", "2", "--out",
                                 os.path.join(self.dir, "p.png"), "--workdir", work, "--bin", bin_dir],
                                env=dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"]),
                                capture_output=True, text=True, timeout=60, cwd=self.dir)
        self.assertEqual(result.returncode, 0, result.stderr)
        env = {"PATH": os.environ["PATH"], "CALLS": calls, "HOME": self.dir, "REAL_MERGE": ARGS.merge}
        for i in (0, 1):
            task = subprocess.run(["bash", os.path.join(work, "task.sbatch")], env=dict(env, SLURM_ARRAY_TASK_ID=str(i)),
                                  capture_output=True, text=True, timeout=60, cwd=self.dir)
            self.assertEqual(task.returncode, 0, task.stderr)
        self.assertIn("lumarq-slurm: this task wrote the picture " + os.path.join(self.dir, "p.png"), task.stderr)
        with open(calls) as f:
            said = f.read()
        self.assertIn(f"0 still --passes 3 --share 0/2 --checkpoint {work}/part-0.exr", said)
        self.assertIn(f"1 merge --passes 1-3 -o {work}/merged.exr {work}/part-0.exr {work}/part-1.exr", said)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "ran")), "a part of the folder's name ran")


class PictureNameTest(unittest.TestCase):
    """The raw picture and the work folder are named from the picture's name less its .png, whatever
    its case, as lumarq-still names its raw picture."""

    def test_the_stem_of_any_case(self):
        folder = tempfile.mkdtemp(prefix="lumarq-slurm-name-")
        self.addCleanup(shutil.rmtree, folder, True)
        bin_dir = stand_ins(folder, STILL, MERGE)
        for name, stem in (("p.png", "p"), ("Pic.PNG", "Pic"), ("a.Png", "a"), ("b.png.png", "b.png"), ("c", "c")):
            with self.subTest(name):
                result = subprocess.run(["bash", ARGS.submit, "--passes", "4", "--tasks", "2", "--denoise", "--out",
                                         os.path.join(folder, name), "--bin", bin_dir],
                                        env=dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"]),
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("raw picture: " + os.path.join(folder, stem + "-raw.png"), result.stdout)
                self.assertIn("logs " + os.path.join(folder, stem + ".work", "task-I.log"), result.stdout)


class KilledRunTest(unittest.TestCase):
    """A task's next run says that the run before it was killed exactly when lumarq-still's run file
    was left behind: the real programs, run by the task's script without Slurm, ended each way."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lumarq-slurm-killed-")
        self.work = os.path.join(self.dir, "p.work")
        self.run_file = os.path.join(self.work, "task-0.run")
        self.env = dict(os.environ, SLURM_ARRAY_TASK_ID="0", HOME=self.dir)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    @staticmethod
    def stamp(path):
        try:
            return os.stat(path).st_mtime_ns
        except OSError:
            return None

    def wait_for(self, path, job, before):
        """Until PATH is written anew (it was `before`), or the job has ended."""
        deadline = time.monotonic() + 60
        while self.stamp(path) == before and job.poll() is None:
            self.assertLess(time.monotonic(), deadline, f"{path} was not written")
            time.sleep(0.02)

    def run_task(self, end):
        """Runs task 0 and ends its lumarq-still as `end` says: "done" lets it draw, else the signal
        sent to it once it draws (SIGTERM only once it has checkpointed, when it stops cleanly).
        Returns what the task said."""
        # The run file is written as lumarq-still starts, the checkpoint once its stop signals are caught.
        waited = os.path.join(self.work, "part-0.exr") if end == signal.SIGTERM else self.run_file
        before = self.stamp(waited)
        job = subprocess.Popen(["bash", os.path.join(self.work, "task.sbatch")], env=self.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if end != "done":
            self.wait_for(waited, job, before)
            if job.poll() is None:
                with open(self.run_file) as f:
                    pid = int(dict(w.split("=", 1) for w in f.read().split())["pid"])
                os.kill(pid, end)
        _, err = job.communicate(timeout=120)
        return err

    def test_only_a_killed_run_is_told(self):
        note = "lumarq-slurm: the run before this one of task 0 ended without a last word from lumarq-still: it was killed"
        cases = [
            # (what, passes, how the first run ends, whether the next run tells a killed one)
            ("it drew its share", 2, "done", False),
            ("it stopped on SIGTERM", 100000, signal.SIGTERM, False),
            ("it was killed outright", 100000, signal.SIGKILL, True),
        ]
        for what, passes, end, told in cases:
            with self.subTest(what):
                shutil.rmtree(self.work, ignore_errors=True)
                result = subprocess.run(["bash", ARGS.submit, "--passes", str(passes), "--tasks", "1",
                                         "--region", "944,524,8,8", "--checkpoint-every", "1", "--out",
                                         os.path.join(self.dir, "p.png"), "--bin", os.path.dirname(ARGS.merge)],
                                        env=dict(os.environ, PATH=self.stand_in_sbatch() + os.pathsep +
                                                 os.environ["PATH"]),
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                first = self.run_task(end)
                self.assertNotIn(note, first)
                self.assertEqual(os.path.exists(self.run_file), told, first)
                # The next run tells it, once, and leaves no note for the run after it.
                second = self.run_task("done" if passes == 2 else signal.SIGTERM)
                self.assertEqual(note in second, told, second)
                self.assertFalse(os.path.exists(self.run_file), second)

    def stand_in_sbatch(self):
        folder = os.path.join(self.dir, "slurm")
        if not os.path.isdir(folder):
            os.makedirs(folder)
            for name, text in (("sbatch", "#!/bin/sh\necho 42\n"), ("squeue", "#!/bin/sh\n")):
                with open(os.path.join(folder, name), "w") as f:
                    f.write(text)
                os.chmod(os.path.join(folder, name), 0o755)
        return folder


class MergeJobWordsTest(unittest.TestCase):
    """What a round's merge job says when it writes no picture, with the real programs on parts of a
    4 x 4 window: the cause as it is, and the exact command that goes on once it is mended."""

    REGION = "168,448,4,4"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lumarq-slurm-words-")
        self.bin = os.path.dirname(ARGS.merge)
        self.work = os.path.join(self.dir, "p.work")
        self.picture = os.path.join(self.dir, "p.png")
        slurm = os.path.join(self.dir, "slurm")
        os.makedirs(slurm)
        for name, text in (("sbatch", "#!/bin/sh\necho 42\n"), ("squeue", "#!/bin/sh\n")):
            with open(os.path.join(slurm, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(slurm, name), 0o755)
        self.env = dict(os.environ, PATH=slurm + os.pathsep + os.environ["PATH"], HOME=self.dir)
        result = subprocess.run(["bash", ARGS.submit, "--passes", "64", "--tasks", "2", "--noise", "50",
                                 "--first-round", "32", "--region", self.REGION, "--out", self.picture,
                                 "--bin", self.bin], env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.fixture = os.path.join(self.dir, "fixture")
        os.makedirs(self.fixture)
        for name, region, share in (("part-1-0.exr", self.REGION, "0/2"), ("part-1-1.exr", self.REGION, "1/2"),
                                    ("elsewhere.exr", "0,0,4,4", "1/2")):
            drawn = subprocess.run([os.path.join(self.bin, "lumarq-still"), "--passes", "32", "--share", share,
                                    "--region", region, "--checkpoint", os.path.join(self.fixture, name), "--quiet"],
                                   env=self.env, capture_output=True, text=True, timeout=120)
            self.assertEqual(drawn.returncode, 0, drawn.stderr)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_what_the_merge_job_says(self):
        again = "run the merge again: sbatch " + os.path.join(self.work, "merge-1.sbatch")
        cases = [
            # (what, the parts there, what else is in the way, words in the merge job's log)
            ("a task's part falls short", {"part-1-0.exr": "part-1-0.exr"}, None,
             ["no picture: the parts of task 1 do not hold all their passes (the task failed, was stopped or was "
              "cancelled: see " + os.path.join(self.work, "task-1-1.log") + ")", "with --retry 1 added"]),
            ("the merged sum cannot be written", {"part-1-0.exr": "part-1-0.exr", "part-1-1.exr": "part-1-1.exr"},
             os.path.join(self.work, "merged-1.exr"),
             ["no picture: " + os.path.join(self.work, "merged-1.exr") + " could not be written", again]),
            ("parts that hold their shares but do not add up",
             {"part-1-0.exr": "part-1-0.exr", "part-1-1.exr": "elsewhere.exr"}, None,
             ["lumarq-merge refused the parts for the reason above, though each holds its share", again]),
            ("the picture cannot be written", {"part-1-0.exr": "part-1-0.exr", "part-1-1.exr": "part-1-1.exr"},
             self.picture,
             [f"the picture {self.picture} was not written (see above); " + os.path.join(self.work, "merged-1.exr")
              + " holds passes 1-32", again]),
        ]
        for what, parts, blocked, words in cases:
            with self.subTest(what):
                for name in os.listdir(self.work):
                    if name.startswith(("part-", "merged-")):
                        path = os.path.join(self.work, name)
                        shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
                if os.path.isdir(self.picture):
                    os.rmdir(self.picture)
                for name, source in parts.items():
                    shutil.copy(os.path.join(self.fixture, source), os.path.join(self.work, name))
                if blocked:
                    os.makedirs(blocked)
                job = subprocess.run(["bash", os.path.join(self.work, "merge-1.sbatch")],
                                     env=dict(self.env, SLURM_JOB_ID="7"), capture_output=True, text=True, timeout=120)
                self.assertEqual(job.returncode, 1, job.stderr)
                for word in words:
                    self.assertIn("lumarq-slurm: " + word if word.startswith(("no picture", "the picture")) else word,
                                  job.stderr)
                self.assertNotIn("-I.log", job.stderr)
                self.assertNotIn("the tasks whose parts it names", job.stderr)

    def test_a_round_is_judged_by_the_estimate_of_its_own_sum(self):
        # A denoised farm's round is judged by the estimate its picture's lumarq-still wrote; an
        # estimate of other passes (a file left from an earlier round) must never decide.
        merged = os.path.join(self.dir, "merged.exr")
        added = subprocess.run([ARGS.merge, "--passes", "1-32", "-o", merged, os.path.join(self.fixture, "part-1-0.exr"),
                                os.path.join(self.fixture, "part-1-1.exr")], capture_output=True, text=True, timeout=60)
        self.assertEqual(added.returncode, 0, added.stderr)
        estimates = os.path.join(self.dir, "estimate.txt")
        cases = [
            # (what, the estimate file's line or None for no file, exit status, what lumarq-merge says)
            ("below the target", "passes=1-32 noise=none denoised=0.5", 0,
             "verdict=met held=1-32 noise=0.50 judged=denoised"),
            ("above it", "passes=1-32 noise=12.5 denoised=75", 0,
             "verdict=more held=1-32 noise=75.0 judged=denoised more=32 passes=33-64"),
            ("not estimated", "passes=1-32 noise=none denoised=none", 0,
             "verdict=unknown held=1-32 noise=none judged=denoised"),
            ("of other passes", "passes=1-16 noise=none denoised=0.5", 2,
             f"tells the estimates of passes 1-16, and {merged} holds passes 1-32: they are not of this sum"),
            ("no figure", "passes=1-32 noise=none denoised=0x1", 2, "its denoised= is '0x1', not a figure"),
            ("no file", None, 2, f"--estimates {estimates}: No such file"),
        ]
        for what, line, status, said in cases:
            with self.subTest(what):
                if line is None:
                    os.remove(estimates)
                else:
                    with open(estimates, "w") as f:
                        f.write(line + "\n")
                verdict = subprocess.run([ARGS.merge, "--next-round", "50", "--passes", "1-64", "--estimates", estimates,
                                          merged], capture_output=True, text=True, timeout=60)
                self.assertEqual(verdict.returncode, status, verdict.stdout + verdict.stderr)
                self.assertIn(said, verdict.stdout if status == 0 else verdict.stderr)
        raw = subprocess.run([ARGS.merge, "--next-round", "50", "--passes", "1-64", merged], capture_output=True,
                             text=True, timeout=60)
        self.assertIn(" judged=raw", raw.stdout, raw.stderr)


class NoiseTargetTest(unittest.TestCase):
    """lumarq-slurm takes a noise target exactly when the programs do: lumarq-merge's own rule
    decides, whatever the spelling."""

    def test_the_programs_rule_decides(self):
        folder = tempfile.mkdtemp(prefix="lumarq-slurm-noise-")
        self.addCleanup(shutil.rmtree, folder, True)
        bin_dir = stand_ins(folder, STILL, MERGE)
        for value in ("12", "1.5%", "0.25", ".5", "0x10", " 2", "2 ", "1e-300", "1e2", "99.99", "100", "0", "-1",
                      "nan", "inf", "abc", "5%%", "%", "1,5"):
            with self.subTest(value=value):
                programs = subprocess.run([ARGS.merge, "--next-round", value], capture_output=True, text=True,
                                          timeout=30)
                farm = subprocess.run(["bash", ARGS.submit, "--passes", "64", "--tasks", "2", "--noise", value,
                                       "--out", os.path.join(folder, "p.png"), "--bin", os.path.dirname(ARGS.merge)],
                                      env=dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"]),
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(farm.returncode == 0, programs.returncode == 0, farm.stderr + programs.stderr)
                if farm.returncode:
                    self.assertEqual(farm.returncode, 2)
                    self.assertIn(f"--noise must be a per cent above 0 and below 100, as 1.5 or 1.5%, not '{value}'",
                                  farm.stderr)
                shutil.rmtree(os.path.join(folder, "p.work"), ignore_errors=True)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--submit", required=True, help="tools/slurm/lumarq-slurm")
    parser.add_argument("--merge", required=True, help="the real lumarq-merge, for the shares of the passes")
    parser.add_argument("tests", nargs="*")
    ARGS = parser.parse_args()
    ARGS.submit = os.path.abspath(ARGS.submit)
    ARGS.merge = os.path.abspath(ARGS.merge)
    suite = unittest.defaultTestLoader.loadTestsFromNames(ARGS.tests and [f"__main__.{n}" for n in ARGS.tests]
                                                          or ["__main__.ShaderCacheTest", "__main__.InArrayMergeTest",
                                                              "__main__.FeatureBandsTest", "__main__.SettingsTest",
                                                              "__main__.KilledRunTest", "__main__.MergeJobWordsTest", "__main__.PictureNameTest",
                                                              "__main__.NoiseTargetTest"])
    return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
