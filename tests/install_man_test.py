#!/usr/bin/env python3
"""The manual pages as `man` shows them: every section a user looks for, and examples that work.

    install_man_test.py SOURCE_DIR MAN_DIR

MAN_DIR holds PROGRAM.1.gz for each program, as they are installed. Each page, rendered by
`man -l`, must have NAME, SYNOPSIS, DESCRIPTION, OPTIONS, EXIT STATUS, ENVIRONMENT, EXAMPLES and
SEE ALSO, the last naming another of lumarq's programs. Every command line of its EXAMPLES must be
one of the README's command lines, which install_readme runs (or says which test covers): so an
example in a page is never one that nobody tried.
"""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from readme_test import readme_blocks  # noqa: E402

SOURCE = MAN = None
PROGRAMS = ["lumarq", "lumarq-still", "lumarq-merge", "lumarq-atlas", "lumarq-slurm"]
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "EXAMPLES", "SEE ALSO"]


def rendered(page):
    # A wide terminal, so that an example's command line stays on one line.
    env = dict(os.environ, MANWIDTH="300", MAN_KEEP_FORMATTING="", LC_ALL="C.UTF-8")
    result = subprocess.run(["man", "-l", page], capture_output=True, text=True, env=env, timeout=60)
    if result.returncode != 0:
        raise AssertionError(f"man -l {page} failed: {result.stderr}")
    return result.stdout


def sections(text):
    """Section name -> its lines, as man lays a page out: headings at the left margin."""
    found, name = {}, None
    for line in text.split("\n")[1:]:
        if re.fullmatch(r"[A-Z][A-Z ]+", line):
            name = line
            found[name] = []
        elif name:
            found[name].append(line)
    return found


class ManualPages(unittest.TestCase):
    def test_pages(self):
        readme_lines = {line.strip() for block in readme_blocks(SOURCE) for line in block}
        for program in PROGRAMS:
            with self.subTest(program):
                page = os.path.join(MAN, program + ".1.gz")
                self.assertTrue(os.path.isfile(page), f"no compressed manual page {page}")
                found = sections(rendered(page))
                for name in SECTIONS:
                    self.assertIn(name, found, f"{program}(1) has no {name} section: {sorted(found)}")
                self.assertTrue(found["NAME"] and program in " ".join(found["NAME"]), found["NAME"])
                # The examples are the lines indented deeper than the section's text.
                examples = [line.strip() for line in found["EXAMPLES"] if line.startswith("           ")]
                self.assertTrue(examples, f"{program}(1)'s EXAMPLES holds no command line")
                for line in examples:
                    self.assertIn(line, readme_lines,
                                  f"{program}(1)'s example is not one of the README's command lines")
                see_also = " ".join(found["SEE ALSO"])
                self.assertTrue(any(f"{other}(1)" in see_also for other in PROGRAMS if other != program),
                                f"{program}(1)'s SEE ALSO names none of the other programs: {see_also}")


if __name__ == "__main__":
    SOURCE, MAN = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
