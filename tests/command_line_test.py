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
                             "--noise-out", "--float-out", "--atlas-out", "--run-file")],
            ("lumarq-still", ["--noise", ""], "--noise"),
            ("lumarq-merge", ["--passes", "", "m.exr", "a.exr"], "--passes needs a value"),
            ("lumarq-merge", ["-o", "", "a.exr"], "--output needs a file name"),
            # A noise target is a decimal per cent, read one way by every program, within bounds whose
            # estimates a run can print and reach.
            *[("lumarq-still", ["--noise", target], f'"{target}" is not a noise target')
              for target in ("0x10", "1e-300", " 2", "2 ", "-2", "0.001", "100", "inf", "nan", "1.5%%")],
            ("lumarq-merge", ["--next-round", "0x10", "--passes", "1-8", "a.exr"], '"0x10" is not a noise target'),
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
        ]
        for name, args, message in cases:
            with self.subTest(name=name, args=args):
                result = run(name, *args)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertTrue(result.stderr.startswith(name + ": "), result.stderr)
                self.assertIn(message, result.stderr)
                self.assertIn("--help", result.stderr)


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
