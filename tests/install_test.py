#!/usr/bin/env python3
"""`cmake --install` into a fresh prefix, then a farm job run from the installed copy alone.

    install_test.py --build BUILD --compare SUM_COMPARE

The installed tree must hold the five programs and a compressed manual page for each. Then, in a mount
namespace of its own where the build tree is hidden under an empty folder (so nothing installed can
lean on it), a single-node Slurm cluster runs a small farm submitted through a link to the installed
lumarq-slurm, with decoy programs first on PATH: the jobs must run the installed lumarq-still and
lumarq-merge beside the real lumarq-slurm, and the picture must equal one run of the installed
lumarq-still. Exits 77 (skipped) where Slurm is missing or no mount namespace can be had.
"""

import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

PROGRAMS = ["lumarq", "lumarq-still", "lumarq-merge", "lumarq-atlas", "lumarq-slurm"]
# lumarq-slurm's job scripts, beside it, run by bash.
JOB_SCRIPTS = ["lumarq-farm.sh", "lumarq-task.sh", "lumarq-merge-job.sh"]
REGION = "944,524,32,32"
SKIP = 77


def fail(message):
    print("FAILED: " + message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def install(build, prefix):
    result = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True, text=True,
                            timeout=120)
    check(result.returncode == 0, "cmake --install failed:\n" + result.stdout + result.stderr)
    check(sorted(os.listdir(os.path.join(prefix, "bin"))) == sorted(PROGRAMS + JOB_SCRIPTS),
          f"bin/ holds {sorted(os.listdir(os.path.join(prefix, 'bin')))}")
    for name in PROGRAMS:
        check(os.access(os.path.join(prefix, "bin", name), os.X_OK), f"bin/{name} is not executable")
        page = os.path.join(prefix, "share", "man", "man1", name + ".1.gz")
        check(os.path.isfile(page), f"no compressed manual page {page}")
        with gzip.open(page, "rt") as f:
            text = f.read()
        if name == "lumarq":
            # Written by hand: lumarq reads no arguments, so there is no --help to make it from.
            check(text.startswith(".TH LUMARQ 1"), f"{page} is not a manual page")
            continue
        # help2man's page: the title, the summary line, and the options taken from --help.
        check(text.startswith(".\\\"") and f'.TH {name.upper()} "1"' in text, f"{page} is not a manual page")
        options = text.replace("\\-", "-")
        check("--version" in options and "--help" in options, f"{page} lacks the options of {name} --help")


def hidden_run(args, scratch):
    """Runs the farm part of this test again, in a mount namespace where the build tree is hidden."""
    me = [sys.executable, os.path.abspath(__file__), "--farm", *args]
    unshare = shutil.which("unshare")
    if not unshare:
        print("skipped: unshare (util-linux) is not installed")
        return SKIP
    base = [unshare, "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        base.insert(1, "--map-root-user")
    probe = subprocess.run(base + ["true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print(f"skipped: no mount namespace to hide the build tree in ({probe.stderr.strip()})")
        return SKIP
    # Started from the scratch folder: the build tree, the test's usual folder, goes dark.
    return subprocess.run(base + me, cwd=scratch).returncode


def farm(args):
    # Only in the namespace: the build tree becomes an empty folder for this process and its children,
    # the cluster's daemons and the jobs among them.
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "lumarq-build-hidden", args.build], check=True)
    check(os.listdir(args.build) == [], "the build tree is still visible")

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import slurm_cluster
    for daemon in ("munged", "mungekey", "slurmctld", "slurmd", "sbatch"):
        if not slurm_cluster.program(daemon):
            print(f"skipped: {daemon} is not installed (tools/setup.sh installs slurm-wlm and munge)")
            return SKIP

    bin_dir = os.path.join(args.prefix, "bin")
    scratch = args.scratch
    # A link on PATH to the installed command, as /usr/local/bin would hold; and, before it, another
    # build's programs, which the jobs must not pick up.
    links = os.path.join(scratch, "links")
    decoys = os.path.join(scratch, "decoys")
    os.makedirs(links)
    os.makedirs(decoys)
    os.symlink(os.path.join(bin_dir, "lumarq-slurm"), os.path.join(links, "lumarq-slurm"))
    for name in ("lumarq-still", "lumarq-merge"):
        with open(os.path.join(decoys, name), "w") as f:
            f.write("#!/bin/sh\necho 'a decoy ran' >&2\nexit 1\n")
        os.chmod(os.path.join(decoys, name), 0o755)

    single = os.path.join(scratch, "single")
    os.makedirs(single)
    result = subprocess.run([os.path.join(bin_dir, "lumarq-still"), "--passes", "4", "--region", REGION,
                             "--sum-out", os.path.join(single, "single.exr"),
                             "--out", os.path.join(single, "single.png"), "--quiet"],
                            capture_output=True, text=True, timeout=300)
    check(result.returncode == 0, "the installed lumarq-still failed:\n" + result.stderr)

    started = time.monotonic()
    with slurm_cluster.Cluster(log=lambda text: print(text, file=sys.stderr)) as cluster:
        print(f"cluster up in {time.monotonic() - started:.1f} s", file=sys.stderr)
        path = os.pathsep.join([decoys, links, "/usr/bin", "/bin"])
        out = os.path.join(scratch, "farm.png")
        result = cluster.run(["lumarq-slurm", "--passes", "4", "--tasks", "2", "--out", out, "--region", REGION,
                              "--", "--time=5", "--export=ALL,PATH=/usr/bin:/bin"],
                             env={"PATH": path}, check=False, limit=60)
        check(result.returncode == 0, "lumarq-slurm failed:\n" + result.stdout + result.stderr)
        jobs = re.findall(r"^(?:tasks|merge): job (\d+),", result.stdout, re.M)
        check(len(jobs) == 2, "no job ids in:\n" + result.stdout)
        work = os.path.join(scratch, "farm.work")
        # The job scripts are the installed ones, and the settings they read name the installed programs.
        with open(os.path.join(work, "task.sbatch")) as f:
            task = f.read()
        with open(os.path.join(work, "merge.sbatch")) as f:
            merge = f.read()
        with open(os.path.join(work, "job.settings")) as f:
            settings = dict(line.rstrip("\n").split("=", 1) for line in f if not line.startswith("#"))
        real_bin = os.path.realpath(bin_dir)
        check(os.path.join(real_bin, "lumarq-task.sh") in task, "the task is not the installed job script:\n" + task)
        check(os.path.join(real_bin, "lumarq-merge-job.sh") in merge,
              "the merge is not the installed job script:\n" + merge)
        check(settings.get("still") == os.path.join(real_bin, "lumarq-still"),
              f"the task does not run the installed lumarq-still: {settings}")
        check(settings.get("merge") == os.path.join(real_bin, "lumarq-merge"),
              f"the merge does not run the installed lumarq-merge: {settings}")
        check(decoys not in task + merge + str(settings), "a decoy from PATH made it into a job script")

        deadline = time.monotonic() + 240
        done = {"COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL", "OUT_OF_MEMORY"}
        while True:
            states = {}
            for job in jobs:
                states.update(cluster.job_states(job))
            if states and all(state in done for state in states.values()):
                break
            check(time.monotonic() < deadline, f"jobs not done after 240 s: {states}\n" + cluster.logs())
            time.sleep(0.5)
        logs = "".join(open(os.path.join(work, name), errors="replace").read()
                       for name in sorted(os.listdir(work)) if name.endswith(".log"))
        check(set(states.values()) == {"COMPLETED"} and len(states) == 3, f"{states}\n{logs}")

    for kind, a, b in (("exr", os.path.join(work, "merged.exr"), os.path.join(single, "single.exr")),
                       ("png", out, os.path.join(single, "single.png"))):
        result = subprocess.run([args.compare, kind, a, b], capture_output=True, text=True, timeout=60)
        check(result.returncode == 0, f"the farm's {kind} differs from one run:\n{result.stdout}{result.stderr}")
    print(f"farm from the installed copy equals one run ({time.monotonic() - started:.1f} s with the cluster)",
          file=sys.stderr)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build tree to install from")
    parser.add_argument("--compare", required=True, help="the sum_compare tool")
    parser.add_argument("--farm", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--prefix", help=argparse.SUPPRESS)
    parser.add_argument("--scratch", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if args.farm:
        return farm(args)

    scratch = tempfile.mkdtemp(prefix="lumarq-install-")
    os.chmod(scratch, 0o755)
    try:
        prefix = os.path.join(scratch, "prefix")
        install(args.build, prefix)
        print(f"installed into {prefix}: bin/ and share/man/man1/ complete", file=sys.stderr)
        # The comparison tool lives in the build tree, which the farm cannot see.
        compare = os.path.join(scratch, "sum_compare")
        shutil.copy(args.compare, compare)
        return hidden_run(["--build", args.build, "--compare", compare, "--prefix", prefix,
                           "--scratch", scratch], scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
