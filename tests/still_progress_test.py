#!/usr/bin/env python3
"""lumarq-still's progress bar on a terminal (a pseudo-terminal of a width the test sets): every redraw
fits the terminal's width, so that none wraps and scrolls; with a noise target, once there is an
estimate, the bar runs to the passes the target is estimated to need ("~N"), and when --passes will
end the run first the line says so.

    still_progress_test.py BUILD_DIR
"""

import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import sys
import tempfile
import termios
import unittest

BUILD = None


def on_terminal(columns, args):
    """Runs lumarq-still with standard error on a terminal `columns` wide; returns every redraw."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    with tempfile.TemporaryDirectory() as scratch:
        run = subprocess.Popen([os.path.join(BUILD, "lumarq-still"), *args, "--out", os.path.join(scratch, "p.png")],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave, close_fds=True,
                               env=dict(os.environ, MESA_SHADER_CACHE_DISABLE="true"))
        os.close(slave)
        text = b""
        while True:
            ready, _, _ = select.select([master], [], [], 300)
            if not ready:
                run.kill()
                break
            try:
                piece = os.read(master, 65536)
            except OSError:  # the terminal closes with the program
                break
            if not piece:
                break
            text += piece
        os.close(master)
        run.wait(timeout=60)
    # Each redraw starts with a carriage return; the end line comes after the last one's newline.
    draws = text.decode(errors="replace").replace("\r\n", "\n").split("\r")
    return [d.split("\n")[0] for d in draws if d.startswith("[")], run.returncode


class ProgressBar(unittest.TestCase):
    def test_bar(self):
        region = ["--region", "900,500,16,16"]
        cases = [
            # (what, columns, arguments, a redraw must match, no redraw may match)
            ("a target the cap cuts short, in a narrow terminal", 60, region + ["--passes", "300", "--noise", "1"],
             r"^\[[#.]+\] \d+/300 passes", r"~"),
            ("a target the cap cuts short, told in a wide one", 130, region + ["--passes", "300", "--noise", "1"],
             r"about \d+ more passes to 1\.0 %; --passes ends the run first", r"~"),
            ("a target within reach: the bar runs to its estimate", 130, region + ["--passes", "3000", "--noise", "8"],
             r"^\[[#.]+\] \d+/~\d+ passes .*about \d+ more pass(es)? to 8\.0 %", r"ends the run first"),
            ("no target", 40, region + ["--passes", "20"], r"^\[[#.]+\] 20/20 passes", r"~"),
        ]
        for what, columns, args, wanted, unwanted in cases:
            with self.subTest(what):
                draws, status = on_terminal(columns, args)
                self.assertEqual(status, 0, draws[-3:])
                self.assertTrue(draws, "no progress bar drawn")
                for draw in draws:
                    self.assertLessEqual(len(draw), columns - 1, f"wider than the terminal: {draw!r}")
                    self.assertNotRegex(draw, unwanted)
                self.assertTrue(any(re.search(wanted, d) for d in draws), "\n".join(draws[-5:]))
                goals = [int(m.group(1)) for m in (re.search(r"/~(\d+) passes", d) for d in draws) if m]
                if goals:
                    self.assertLess(max(goals), 3000, "the estimate's goal past the cap")


if __name__ == "__main__":
    BUILD = sys.argv.pop(1)
    unittest.main()
