#!/usr/bin/env python3
"""The sanitizer tests' LeakSanitizer suppressions (tests/lsan.supp) hide no memory the program
owns that readline allocated: a program that reads three lines with readline and drops the line
readline handed it, an entry it took off the history, or a copy of the editing buffer's text, is
reported and fails; the same program freeing them all passes. The stacks of readline's
allocations end at its allocator (it has no frame pointers), so a suppression naming readline's
library would hide them all.

    test_lsan_supp.py PROGRAM SUPPRESSIONS
"""
import os
import subprocess
import sys
import unittest

PROGRAM = SUPPRESSIONS = None
LINES = "first line\nsecond\nthird 3\n"


def run(drop):
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=23",
               LSAN_OPTIONS=f"suppressions={SUPPRESSIONS}:exitcode=23")
    return subprocess.run([PROGRAM, drop], input=LINES, capture_output=True, text=True, env=env, timeout=60)


class LsanSuppressions(unittest.TestCase):
    def test_freeing_everything_passes(self):
        p = run("none")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, "3 lines\n")

    def test_each_thing_the_program_drops_is_reported(self):
        for drop in ("line", "history-entry", "copy"):
            with self.subTest(drop):
                p = run(drop)
                self.assertEqual(p.returncode, 23, p.stdout + p.stderr)
                self.assertIn("ERROR: LeakSanitizer: detected memory leaks", p.stderr)
                self.assertIn("3 lines", p.stdout)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        print("usage: test_lsan_supp.py PROGRAM SUPPRESSIONS", file=sys.stderr)
        sys.exit(2)
    PROGRAM, SUPPRESSIONS = sys.argv[1:3]
    del sys.argv[1:3]
    unittest.main()
