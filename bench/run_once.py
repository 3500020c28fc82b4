#!/usr/bin/env python3
"""Runs a benchmark program once, briefly, as its run-once test (bench_<name>_once) does, and fails
unless every benchmark family of the program ran at least one instance without an error.

    bench/run_once.py PROGRAM [ARG...]

ARGs go to the program (the test's --benchmark_min_time and --benchmark_filter). The program's
families are the names before the first '/' of every instance it lists with no filter
(--benchmark_list_tests); what ran is read from the run's own JSON report. A benchmark renamed, or
a size the test's filter picks changed, leaves a family without a run, which fails here; so does a
filter that matches nothing (the library then exits 0), an instance that reports an error, and a
program that fails or a sanitizer stops. The run's console output is passed through.
"""
import json
import os
import subprocess
import sys
import tempfile


def family(name):
    return name.split("/", 1)[0]


def listed(program, args=()):
    """The instances the program would run with `args`, in its order."""
    p = subprocess.run([program, "--benchmark_list_tests=true", *args], capture_output=True, text=True)
    if p.returncode != 0:
        sys.stderr.write(p.stdout + p.stderr)
        raise SystemExit(f"run_once: {program} --benchmark_list_tests failed (status {p.returncode})")
    return [line.strip() for line in p.stdout.splitlines() if line.strip()]


def main(argv):
    if not argv or argv[0].startswith("-"):
        print("usage: bench/run_once.py PROGRAM [ARG...]", file=sys.stderr)
        return 2
    program, args = argv[0], argv[1:]
    families = list(dict.fromkeys(family(n) for n in listed(program)))
    if not families:
        print(f"run_once: {program} lists no benchmark", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as scratch:
        report = os.path.join(scratch, "run.json")
        sys.stdout.flush()
        status = subprocess.run([program, *args, f"--benchmark_out={report}", "--benchmark_out_format=json"]).returncode
        if status != 0:
            print(f"run_once: {program} exited with status {status}", file=sys.stderr)
            return 1
        try:
            with open(report, encoding="utf-8") as f:
                runs = json.load(f).get("benchmarks", [])
        except (OSError, ValueError):
            runs = []
    failed = [r for r in runs if r.get("error_occurred")]
    for r in failed:
        print(f"run_once: {r.get('name')}: {r.get('error_message', 'error')}", file=sys.stderr)
    ran = {family(r.get("run_name") or r.get("name", "")) for r in runs if not r.get("error_occurred")}
    missing = [f for f in families if f not in ran]
    if missing:
        print(f"run_once: {os.path.basename(program)} ran no instance of {len(missing)} of its {len(families)} "
              f"benchmark families: {', '.join(missing)} (renamed, or a size the test's filter picks changed?)",
              file=sys.stderr)
    if failed or missing:
        return 1
    print(f"run_once: every one of the {len(families)} benchmark families of {os.path.basename(program)} ran "
          f"({len(runs)} instances)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
