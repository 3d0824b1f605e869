#!/usr/bin/env python3
"""The README's examples, run as a user pastes them, and its Layout against the tree.

    readme_test.py SOURCE_DIR BUILD_DIR

The examples are read from README.md itself: every indented block of command lines (a line ending
in a backslash goes on in the next). Each block is run by bash, in README order, in one scratch
folder (so that a later example finds what an earlier one wrote), with BUILD_DIR first on PATH as
the README asks. One rule keeps them small: a `lumarq-still` command that names neither --region nor
--resume gets `--region 900,500,16,16` (SMALL below) right after the program's name; every other
example names its own small region, or resumes a sum that has one. Run as root, the test runs
every example a second time as an unprivileged user (nobody) with a home and a scratch folder of
its own, so that an example which works only for root fails; it says why when it cannot.

A block is run unless its first word is one of NOT_RUN, which says why and which test covers it
instead; a block this test can neither run nor account for fails it, so that no new example goes
untried. The Layout block (the lines that start with src/ or tools/) must name every file under
src/ and tools/slurm/, and nothing that is not there.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = BUILD = None
SMALL = "--region 900,500,16,16"
# First word of a block -> why this test does not run it.
NOT_RUN = {
    "bash": "the set-up, the window program and the suite themselves (tools/*.sh)",
    "cmake": "the install into a prefix: install_prefix",
    "cd": "the Debian package: install_deb",
    "FROM": "a Containerfile: no container engine runs here",
    "lumarq-slurm": "needs a Slurm cluster: the slurm_* tests start one",
    "lumarq": "opens a fullscreen window on the desktop and changes its mode: the window_run tests",
}
# Commands that need what this machine lacks: hosts to ssh to, a /shared file system.
NEEDS_HOSTS = ("--sshloginfile", "/shared/")
# The unprivileged user the examples run as a second time when the suite runs as root: nobody.
USER_ID = 65534


def readme_blocks(source=None):
    """The indented blocks of README.md as lists of lines, continuations joined."""
    blocks, current = [], []
    previous_blank = True
    with open(os.path.join(source or SOURCE, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    for line in text.split("\n"):
        if line.startswith("    ") and (current or previous_blank):
            current.append(line[4:])
        else:
            if current:
                blocks.append(current)
            current = []
        previous_blank = line.strip() == ""
    if current:
        blocks.append(current)
    joined = []
    for block in blocks:
        lines, pending = [], ""
        for line in block:
            if line.endswith("\\"):
                pending += line[:-1] + " "
            else:
                lines.append(pending + line)
                pending = ""
        joined.append(lines)
    return joined


def small(command):
    """The command with SMALL after every lumarq-still that draws the full frame."""
    def add(match):
        rest = re.split(r"'|&&|\||;", command[match.end():])[0]
        if "--region" in rest or "--resume" in rest:
            return match.group(0)
        return match.group(0) + " " + SMALL
    return re.sub(r"(?<![\w/-])lumarq-still\b", add, command)


def is_layout(block):
    return block[0].startswith(("src/", "tools/"))


class Readme(unittest.TestCase):
    def run_examples(self, scratch, env, as_user=()):
        """Every example block in README order in scratch, each through as_user + bash."""
        ran = 0
        for block in readme_blocks():
            if is_layout(block):
                continue
            first = block[0].split()[0]
            text = "\n".join(block)
            if first in NOT_RUN or any(word in text for word in NEEDS_HOSTS):
                print(f"not run here ({NOT_RUN.get(first, 'needs other hosts')}): {block[0]}")
                continue
            if first == "export":
                continue  # the PATH this test sets itself
            if first.startswith("lumarq-still") or first in ("lumarq-merge", "lumarq-atlas", "mkdir", "seq"):
                if first == "seq" and not shutil.which("parallel", path=env["PATH"]):
                    print(f"not run here (no GNU parallel): {block[0]}")
                    continue
                script = "set -euo pipefail\n" + "\n".join(small(line) for line in block)
                print("running:\n" + script, flush=True)
                result = subprocess.run([*as_user, "bash", "-c", script], cwd=scratch, env=env,
                                        capture_output=True, text=True, timeout=900,
                                        stdin=subprocess.DEVNULL)
                who = f" run as {' '.join(as_user)}" if as_user else ""
                self.assertEqual(result.returncode, 0,
                                 f"the README's example failed{who}:\n{script}\n{result.stderr[-3000:]}")
                ran += 1
                continue
            self.fail(f"an example in README.md that this test neither runs nor accounts for: {block[0]}")
        self.assertGreater(ran, 0, "no example of README.md was run: the blocks were not found")
        # The examples' own promises: the sum file example's picture, the denoiser's pair.
        for name in ("merged.png", "denoised.png", "raw.png", "features.exr", "denoised-merged.png"):
            self.assertTrue(os.path.getsize(os.path.join(scratch, name)) > 0, name)

    def test_examples(self):
        scratch = tempfile.mkdtemp(prefix="lumarq-readme-")
        env = dict(os.environ, PATH=BUILD + os.pathsep + os.environ.get("PATH", ""))
        try:
            self.run_examples(scratch, env)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    def test_examples_as_a_user(self):
        """The examples again as an unprivileged user, in a folder and a home of its own: an
        example that writes outside its folder or needs a path only root may use fails here."""
        if os.geteuid() != 0:
            self.skipTest("the suite does not run as root: the examples ran once, as this user")
        setpriv = shutil.which("setpriv")
        if not setpriv:
            self.skipTest("no setpriv (util-linux) to run the examples as an unprivileged user")
        as_user = (setpriv, f"--reuid={USER_ID}", f"--regid={USER_ID}", "--clear-groups")
        program = os.path.join(BUILD, "lumarq-still")
        if subprocess.run([*as_user, "test", "-x", program]).returncode != 0:
            self.skipTest(f"{program} cannot be run by uid {USER_ID} (a folder on its path is "
                          "closed to other users): the examples ran as root only")
        top = tempfile.mkdtemp(prefix="lumarq-readme-user-")
        try:
            os.chmod(top, 0o755)
            home, scratch = os.path.join(top, "home"), os.path.join(top, "scratch")
            for folder in (home, scratch, os.path.join(home, "tmp")):
                os.mkdir(folder, 0o700)
                os.chown(folder, USER_ID, USER_ID)
            # Only what a login of that user would have: its own home, caches and temporary files;
            # the shader cache of the suite is root's.
            env = {name: value for name, value in os.environ.items()
                   if name not in ("MESA_SHADER_CACHE_DIR", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR")}
            env.update(PATH=BUILD + os.pathsep + os.environ.get("PATH", ""), HOME=home,
                       USER="nobody", LOGNAME="nobody", TMPDIR=os.path.join(home, "tmp"))
            self.run_examples(scratch, env, as_user)
        finally:
            shutil.rmtree(top, ignore_errors=True)

    def test_layout_names_every_file(self):
        layout = [block for block in readme_blocks() if is_layout(block)]
        self.assertEqual(len(layout), 1, "README.md has no Layout block, or more than one")
        named = set()
        for line in layout[0]:
            entry = re.split(r"\s{2,}", line.strip())[0]
            parts = [part.strip() for part in entry.split(",")]
            folder = os.path.dirname(parts[0])
            stem = os.path.splitext(os.path.basename(parts[0]))[0]
            named.add(parts[0])
            for part in parts[1:]:
                # "a.cpp, .h" and "a.cpp, a.h" both name a.h beside a.cpp.
                named.add(os.path.join(folder, stem + part if part.startswith(".") else part))
        present = set()
        for top in ("src", "tools/slurm"):
            for root, _, files in os.walk(os.path.join(SOURCE, top)):
                present.update(os.path.relpath(os.path.join(root, name), SOURCE) for name in files)
        present.update(f"tools/{name}" for name in os.listdir(os.path.join(SOURCE, "tools"))
                       if os.path.isfile(os.path.join(SOURCE, "tools", name)))
        self.assertEqual(sorted(present - named), [], "files the README's Layout does not name")
        self.assertEqual(sorted(named - present), [], "the README's Layout names files that are not there")


if __name__ == "__main__":
    SOURCE, BUILD = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
