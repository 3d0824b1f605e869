#!/usr/bin/env python3
"""The job scripts that lumarq-slurm writes, run by bash without Slurm: which on-disk shader cache
each job's lumarq-still and lumarq-merge get. A stand-in sbatch lets lumarq-slurm write its scripts,
and stand-in programs print the cache they were given.

    python3 tests/slurm_script_test.py --submit tools/slurm/lumarq-slurm
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
SHOW = '#!/bin/sh\necho "cache=${MESA_SHADER_CACHE_DIR:-default}"\n'


class ShaderCacheTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lumarq-slurm-script-")
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.bin)
        # squeue: an empty queue, so that the jobs of one case leave the folder free for the next.
        for name, text in (("sbatch", "#!/bin/sh\necho 42\n"), ("squeue", "#!/bin/sh\n"), ("lumarq-still", SHOW),
                           ("lumarq-merge", SHOW)):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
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


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--submit", required=True, help="tools/slurm/lumarq-slurm")
    parser.add_argument("tests", nargs="*")
    ARGS = parser.parse_args()
    ARGS.submit = os.path.abspath(ARGS.submit)
    suite = unittest.defaultTestLoader.loadTestsFromNames([f"__main__.ShaderCacheTest.{n}" for n in ARGS.tests]
                                                          or ["__main__.ShaderCacheTest"])
    return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
