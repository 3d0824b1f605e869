#!/usr/bin/env python3
"""lumarq's command line: --help and --version answer with no display, and nothing else is taken.

    install_window_args_test.py BIN_DIR

With no display at all, `lumarq --help` and `lumarq --version` must print their answer and exit 0
without the banner or the window notice (a window program that opened its window first would say
"Oh dear" here, and switch a desktop to fullscreen); the version must be lumarq-still's. Any other
argument, or one of those with another, is refused with exit 2 before anything is printed on
standard output.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import command_line_test  # noqa: E402  (its run: no display, as help2man and a script see a program)

run = command_line_test.run


class WindowCommandLine(unittest.TestCase):
    def test_answers(self):
        still = run("lumarq-still", "--version").stdout.split()
        for args, first_line in ((["--help"], "Usage: lumarq"), (["-h"], "Usage: lumarq"),
                                 (["--version"], f"lumarq {still[-1]}")):
            with self.subTest(args):
                result = run("lumarq", *args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                self.assertTrue(result.stdout.startswith(first_line), result.stdout)
                self.assertNotIn("Oh dear", result.stdout)
        self.assertIn("--version", run("lumarq", "--help").stdout)

    def test_refusals(self):
        for args, named in ((["--pases", "4"], "--pases"), (["picture.png"], "picture.png"),
                            (["--help", "--version"], "--version"), (["--version", "x"], "x")):
            with self.subTest(args):
                result = run("lumarq", *args)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertEqual(result.stdout, "", "the window program started before the refusal")
                self.assertIn(f"'{named}'", result.stderr)
                self.assertIn("lumarq --help", result.stderr)


if __name__ == "__main__":
    command_line_test.BIN = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)
