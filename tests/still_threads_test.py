#!/usr/bin/env python3
"""lumarq-still --threads N: llvmpipe draws with N threads, whatever LP_NUM_THREADS the run inherits,
and LP_NUM_THREADS alone does the same. The threads are counted by their names in /proc while the
run is held with SIGSTOP, once its progress bar (on a pseudo-terminal) shows it drawing.

    still_threads_test.py BUILD_DIR
"""

import os
import pty
import select
import signal
import subprocess
import sys
import tempfile
import unittest

BUILD = None


def drawing_threads(args, environment):
    """Starts a long run, waits for its first progress redraw and counts its llvmpipe threads."""
    master, slave = pty.openpty()
    with tempfile.TemporaryDirectory() as scratch:
        # Far more passes than the counting takes: the run is killed once counted.
        run = subprocess.Popen([os.path.join(BUILD, "lumarq-still"), "--region", "900,500,64,64", "--passes", "4000",
                                *args, "--out", os.path.join(scratch, "p.png")],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave, close_fds=True,
                               env=environment)
        os.close(slave)
        text = b""
        try:
            while b"passes" not in text.split(b"\r", 1)[-1]:
                ready, _, _ = select.select([master], [], [], 120)
                if not ready:
                    raise AssertionError(f"no progress drawn: {text!r}")
                piece = os.read(master, 65536)
                if not piece:
                    raise AssertionError(f"the run ended before it was counted: {text!r}")
                text += piece
            os.kill(run.pid, signal.SIGSTOP)
            if run.poll() is not None:
                raise AssertionError(f"the run ended before it was counted: {text!r}")
            tasks = f"/proc/{run.pid}/task"
            names = []
            for task in os.listdir(tasks):
                try:
                    with open(os.path.join(tasks, task, "comm")) as comm:
                        names.append(comm.read().strip())
                except FileNotFoundError:  # a thread that ended as it was listed
                    pass
            return sum(name.startswith("llvmpipe") for name in names), names
        finally:
            run.kill()
            run.wait(timeout=60)
            os.close(master)


class Threads(unittest.TestCase):
    def test_threads_drawing(self):
        base = {key: value for key, value in os.environ.items() if key != "LP_NUM_THREADS"}
        base["MESA_SHADER_CACHE_DISABLE"] = "true"
        cases = [
            # (arguments, LP_NUM_THREADS inherited or None, llvmpipe threads)
            (["--threads", "2"], None, 2),
            (["--threads", "3"], None, 3),
            (["--threads", "3"], "5", 3),
            ([], "2", 2),
        ]
        for args, inherited, wanted in cases:
            with self.subTest(args=args, inherited=inherited):
                environment = dict(base, **({"LP_NUM_THREADS": inherited} if inherited else {}))
                count, names = drawing_threads(args, environment)
                self.assertEqual(count, wanted, names)


if __name__ == "__main__":
    BUILD = sys.argv.pop(1)
    unittest.main()
