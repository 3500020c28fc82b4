#!/usr/bin/env python3
"""Each benchmark program's run-once test (bench_<name>_once) fails when its run leaves one of the
program's benchmark families out, or runs no benchmark: the benchmark library exits 0 when its
filter matches fewer benchmarks than it did, or none ("Failed to match any benchmarks"), as after a
benchmark is renamed or a size the test picks is changed. For every such test the build folder
holds, as ctest lists it with its properties, the test's own command is run with a filter that
matches nothing, and with one that keeps what the test picks of every family but one, and ctest's
judgement of that output (the exit status and the test's FAIL_REGULAR_EXPRESSION) must be a
failure that names the family left out. (The tests themselves show that their own commands, which
run every family, pass it.)

    test_bench_once.py BUILD_DIR
"""
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import unittest

BUILD = None
NOTHING = "--benchmark_filter=^no benchmark has this name$"

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import run_once  # noqa: E402  (bench/run_once.py, the runner the tests go through)


def program_of(command):
    """The benchmark program a run-once test's command runs (the runner's first argument, after
    the source it checks, if any), the source and the program's arguments."""
    for i, word in enumerate(command):
        if os.path.basename(word) == "run_once.py":
            rest = command[i + 1:]
            source = None
            if rest[:1] == ["--source"]:
                source, rest = rest[1], rest[2:]
            return rest[0], source, rest[1:]
    raise AssertionError(f"a run-once test that does not go through bench/run_once.py: {command}")


def once_tests(build):
    """(name, command, working directory, fail expressions) of every benchmark's run-once test."""
    r = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], capture_output=True, text=True,
                       check=True)
    out = []
    for t in json.loads(r.stdout)["tests"]:
        if not re.fullmatch(r"bench_\w+_once", t["name"]):
            continue
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        fails = props.get("FAIL_REGULAR_EXPRESSION", [])
        out.append((t["name"], t["command"], props.get("WORKING_DIRECTORY", build),
                    [fails] if isinstance(fails, str) else fails))
    return out


def judged_failed(command, directory, fails):
    """Whether ctest would count the command's run as failed: a status other than 0, or output that
    one of the fail expressions matches. The output too, for the message."""
    p = subprocess.run(command, cwd=directory, capture_output=True, text=True, timeout=300)
    output = p.stdout + p.stderr
    return p.returncode != 0 or any(re.search(f, output) for f in fails), output


class BenchOnce(unittest.TestCase):
    def test_every_run_once_test_fails_when_its_filter_matches_no_benchmark(self):
        tests = once_tests(BUILD)
        programs = sorted(n[:-len(".cpp")] for n in os.listdir(os.path.join(os.path.dirname(__file__), "..", "..",
                                                                              "bench"))
                          if re.fullmatch(r"bench_\w+\.cpp", n))
        self.assertEqual(sorted(name[:-len("_once")] for name, *_ in tests), programs)

        def run_nothing(test):
            name, command, directory, fails = test
            return (name, *judged_failed(command + [NOTHING], directory, fails))

        # Two at a time, as below.
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            results = list(pool.map(run_nothing, tests))
        for name, failed, output in results:
            with self.subTest(name):
                self.assertTrue(failed, f"{name} passes having run no benchmark:\n{output}")

    def test_every_run_once_test_fails_when_its_run_leaves_one_family_out(self):
        """The family the test's own pick runs first is left out; of every other family, the
        first instance the test picks runs (the fewest that show that one family missing is
        enough). Two tests at a time: most of the time goes to starting the programs."""
        tests = once_tests(BUILD)
        self.assertTrue(tests)

        def leave_one_out(test):
            name, command, directory, fails = test
            program, source, args = program_of(command)
            _, picked = run_once.picked(program, source, args)
            if not picked:
                return name, None, None, f"{name} picks no benchmark"
            family = run_once.family
            dropped = family(picked[0])
            kept = list({family(n): n for n in reversed(picked) if family(n) != dropped}.values())
            failed, output = judged_failed(command + [run_once.only(kept) if kept else NOTHING], directory, fails)
            return name, dropped, failed, output

        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            results = list(pool.map(leave_one_out, tests))
        for name, dropped, failed, output in results:
            with self.subTest(name):
                self.assertIsNotNone(dropped, output)
                self.assertTrue(failed, f"{name} passes having left {dropped} out:\n{output}")
                self.assertIn(dropped, output)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print("usage: test_bench_once.py BUILD_DIR", file=sys.stderr)
        sys.exit(2)
    BUILD = sys.argv.pop(1)
    unittest.main()
