#!/usr/bin/env python3
"""Every program's --help, --version and a bad command line, as a script and help2man see them.

    command_line_test.py BIN_DIR

BIN_DIR holds lumarq-still, lumarq-merge, lumarq-atlas and lumarq-slurm (a build folder or an
installed bin/). --help and --version must exit 0 without a display or a GL context, all four must
give one version, and a bad command line must exit 2 with the program's name and a way on, on
standard error. (lumarq itself reads no arguments: its manual page is written by hand.)
"""

import os
import subprocess
import sys
import unittest

BIN = None
PROGRAMS = ["lumarq-still", "lumarq-merge", "lumarq-atlas", "lumarq-slurm"]


def run(name, *args):
    # No display: --help and --version must never need one.
    env = {key: value for key, value in os.environ.items() if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
    return subprocess.run([os.path.join(BIN, name), *args], capture_output=True, text=True, timeout=30,
                          env=env, stdin=subprocess.DEVNULL)


class CommandLine(unittest.TestCase):
    def test_version(self):
        versions = set()
        for name in PROGRAMS:
            with self.subTest(name):
                result = run(name, "--version")
                self.assertEqual(result.returncode, 0, result.stderr)
                words = result.stdout.split()
                self.assertEqual(words[:1], [name], result.stdout)
                self.assertEqual(len(words), 2, result.stdout)
                versions.add(words[1])
        self.assertEqual(len(versions), 1, f"the programs disagree on their version: {versions}")

    def test_help(self):
        for name in PROGRAMS:
            with self.subTest(name):
                result = run(name, "--help")
                self.assertEqual(result.returncode, 0, result.stderr)
                # help2man takes the first line for the synopsis and the options from the rest.
                self.assertIn(name, result.stdout.splitlines()[0] + result.stdout.splitlines()[1])
                self.assertIn("--version", result.stdout)
                self.assertEqual(result.stderr, "")

    def test_bad_command_lines(self):
        cases = [
            # (program, arguments, what the message must say)
            ("lumarq-still", ["--passes", "many"], "--passes"),
            ("lumarq-still", ["--no-such-option"], "--no-such-option"),
            ("lumarq-merge", [], "OUT"),
            # An empty value is an unset variable in a script: refused by name, never taken as "not given".
            *[("lumarq-still", [option, ""], option + " needs a file name")
              for option in ("--out", "--checkpoint", "--sum-out", "--resume", "--raw-out", "--features",
                             "--noise-out", "--float-out", "--atlas-out", "--run-file", "--estimate-out")],
            ("lumarq-still", ["--noise", ""], "--noise"),
            ("lumarq-merge", ["--passes", "", "m.exr", "a.exr"], "--passes needs a value"),
            ("lumarq-merge", ["-o", "", "a.exr"], "--output needs a file name"),
            # A noise target is a decimal per cent, read one way by every program, within bounds whose
            # estimates a run can print and reach.
            *[("lumarq-still", ["--noise", target], f'"{target}" is not a noise target')
              for target in ("0x10", "1e-300", " 2", "2 ", "-2", "0.001", "100", "inf", "nan", "1.5%%")],
            ("lumarq-merge", ["--next-round", "0x10", "--passes", "1-8", "a.exr"], '"0x10" is not a noise target'),
            # The estimate judged is that of the one sum whose round is sized.
            ("lumarq-merge", ["--estimates", "e.txt", "--describe", "a.exr"], "--estimates goes with --next-round"),
            ("lumarq-merge", ["--next-round", "2", "--estimates", "e.txt"], "--estimates goes with --next-round"),
            # A repeated option is a command line pieced together twice: whichever copy won would be a guess.
            ("lumarq-still", ["--noise", "5", "--noise", "6"], "--noise"),
            ("lumarq-still", ["--region", "0,0,8,8", "--region", "8,8,8,8"], "--region"),
            ("lumarq-still", ["--denoise", "--denoise"], "--denoise is given 2 times"),
            ("lumarq-merge", ["--passes", "1-2", "--passes", "1-3", "m.exr", "a.exr"], "--passes"),
            ("lumarq-merge", ["-o", "m.exr", "--describe", "a.exr"], "-o names a merge's output"),
            # An unknown option named as typed, with the option it nearly matches; a repeated option that
            # takes a value told in the same words as a repeated flag.
            ("lumarq-still", ["--pases", "4"], "unknown option '--pases'; did you mean '--passes'?"),
            ("lumarq-still", ["--pases=4"], "unknown option '--pases'; did you mean '--passes'?"),
            ("lumarq-still", ["--denois"], "did you mean '--denoise'?"),
            ("lumarq-still", ["--run"], "unknown option '--run'; did you mean '--run-file'?"),
            ("lumarq-merge", ["--pases", "1-2", "m.exr", "a.exr"], "did you mean '--passes'?"),
            ("lumarq-merge", ["-o", "m.exr", "--output", "n.exr", "a.exr"], "--output is given 2 times: give it once"),
            ("lumarq-still", ["--noise", "5", "--noise=6", "--noise", "7"], "--noise is given 3 times: give it once"),
            ("lumarq-atlas", ["--drawng"], "unknown option '--drawng'; did you mean '--drawing'?"),
            ("lumarq-atlas", ["--no-such-option"], "--no-such-option"),
            ("lumarq-atlas", ["a.png", "b.png"], "b.png"),
            ("lumarq-slurm", ["--no-such-option"], "unknown option '--no-such-option'"),
            ("lumarq-slurm", ["--pases", "4"], "unknown option '--pases'; did you mean '--passes'?"),
            ("lumarq-slurm", ["--tas=4"], "unknown option '--tas'; did you mean '--tasks'?"),
            # --threads sets llvmpipe's threads: none is no drawing at all.
            *[("lumarq-still", ["--threads", n], f'"{n}" is not a whole number of threads from 1')
              for n in ("0", "-2", "two", "1.5", "")],
        ]
        for name, args, message in cases:
            with self.subTest(name=name, args=args):
                result = run(name, *args)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertTrue(result.stderr.startswith(name + ": "), result.stderr)
                self.assertIn(message, result.stderr)
                self.assertIn("--help", result.stderr)

    def test_names_that_say_another_format(self):
        # A file named for another format than the one written misleads every viewer and script
        # that goes by the name; the case of the extension does not matter.
        cases = [
            *[("lumarq-still", [option, name, *extra], f"{option} {name}: {option} writes {written}; give a name "
               f"ending in {extension}")
              for option, written, extension, extra in (
                  ("--out", "a PNG", ".png", []), ("--raw-out", "a PNG", ".png", ["--denoise"]),
                  ("--noise-out", "a PNG", ".png", []), ("--atlas-out", "a PNG", ".png", []),
                  ("--float-out", "an OpenEXR file", ".exr", []), ("--sum-out", "an OpenEXR file", ".exr", []),
                  ("--checkpoint", "an OpenEXR file", ".exr", []), ("--features", "an OpenEXR file", ".exr", []))
              for name in ("x.jpg", "dir.d/x" + (".exr" if extension == ".png" else ".PNG"))],
            ("lumarq-merge", ["m.png", "a.exr"], "OUT m.png: OUT writes an OpenEXR file; give a name ending in .exr"),
            ("lumarq-merge", ["-o", "m.jpg", "a.exr"], "-o m.jpg: -o writes an OpenEXR file; give a name ending in .exr"),
            ("lumarq-slurm", ["--passes", "8", "--tasks", "2", "--out", "p.jpg"],
             "--out p.jpg: --out writes a PNG; give a name ending in .png"),
        ]
        for name, args, message in cases:
            with self.subTest(name=name, args=args):
                result = run(name, *args)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertEqual(result.stderr.splitlines()[0], f"{name}: {message}")
        # The format's extension in any case, none at all, a hidden file's leading dot and standard
        # output are taken: each run goes on to the next check, the folder that does not exist.
        taken = [
            ("lumarq-still", ["--out", "no.d/x.PNG"], 1, "no.d"),
            ("lumarq-still", ["--out", "no.d/picture", "--float-out", "no.d/.float"], 1, "no.d"),
            ("lumarq-still", ["--sum-out", "no.d/s.Exr"], 1, "no.d"),
            ("lumarq-still", ["--out", "-", "--write-every", "1"], 2, "--out - and --write-every do not go together"),
            ("lumarq-merge", ["-o", "no.d/merged", "a.exr"], 1, "no.d"),
            ("lumarq-slurm", ["--passes", "8", "--tasks", "2", "--out", "no.d/p.PnG"], 2, "no.d does not exist"),
            ("lumarq-slurm", ["--passes", "8", "--tasks", "2", "--out", "no.d/p"], 2, "no.d does not exist"),
        ]
        for name, args, status, message in taken:
            with self.subTest(name=name, args=args):
                result = run(name, *args)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertNotIn("writes", result.stderr)
                self.assertIn(message, result.stderr)

if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
