#!/usr/bin/env python3
"""Runs a benchmark program once, briefly, as its run-once test (bench_<name>_once) does, and fails
unless every benchmark family of the program ran at least one instance without an error.

    bench/run_once.py [--source NAME] PROGRAM [ARG...]

ARGs go to the program (the test's --benchmark_min_time and --benchmark_filter). The program's
families are the names before the first '/' of every instance it lists with no filter
(--benchmark_list_tests); what ran is read from the run's own JSON report. With --source, the
program holds the benchmarks of several sources (the sanitizer build's bench_all) and those of the
source NAME are checked: the ones it lists after the mark "source:NAME" (bench/source_mark.hpp) up
to the next mark; the run is given the instances of those that the ARGs' filter picks, by name. A benchmark renamed, or
a size the test's filter picks changed, leaves a family without a run, which fails here; so does a
filter that matches nothing (the library then exits 0), an instance that reports an error, and a
program that fails or a sanitizer stops. A filter that picks no instance of a family fails before
the program runs. The run's console output is passed through.
"""
import json
import os
import re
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


MARK = "source:"


def of_source(names, source):
    """The names listed after the mark of the source, up to the next mark."""
    out, inside = [], False
    for n in names:
        if family(n).startswith(MARK):
            inside = family(n) == MARK + source
        elif inside:
            out.append(n)
    return out


def only(names):
    """A filter (POSIX extended, as the library reads it) that matches exactly these instances."""
    return "--benchmark_filter=^(" + "|".join(re.sub(r"([.^$|()\\[\]{}*+?])", r"\\\1", n) for n in names) + ")$"


def picked(program, source, args):
    """The families the run must cover, and the instances that the ARGs' filter picks of them."""
    everything = listed(program)
    mine = everything if source is None else of_source(everything, source)
    # Without a filter the program runs what it lists: a second listing (a start of the program,
    # a sanitized one in the sanitizer build) would only repeat the first.
    filtered = any(a.startswith("--benchmark_filter") for a in args)
    chosen = set(listed(program, args)) if filtered else set(everything)
    return list(dict.fromkeys(family(n) for n in mine)), [n for n in mine if n in chosen]


def plan(program, source, args):
    """The benchmark families the run must cover, those of them the ARGs' filter picks no
    instance of, and the arguments the run is given."""
    families, instances = picked(program, source, args)
    covered = {family(n) for n in instances}
    unpicked = [f for f in families if f not in covered]
    if source is None:
        return families, unpicked, args
    return families, unpicked, args + [only(instances or ["no benchmark is picked"])]


def left_out(name, missing, families, why):
    print(f"run_once: {name} {why} no instance of {len(missing)} of its {len(families)} "
          f"benchmark families: {', '.join(missing)} (renamed, or a size the test's filter picks changed?)",
          file=sys.stderr)


def main(argv):
    source = None
    if argv[:1] == ["--source"] and len(argv) > 1:
        source, argv = argv[1], argv[2:]
    if not argv or argv[0].startswith("-"):
        print("usage: bench/run_once.py [--source NAME] PROGRAM [ARG...]", file=sys.stderr)
        return 2
    program, args = argv[0], argv[1:]
    families, unpicked, args = plan(program, source, args)
    name = source or os.path.basename(program)
    if not families:
        print(f"run_once: {program} lists no benchmark" + (f" of {source}" if source else ""), file=sys.stderr)
        return 1
    # A family the filter picks nothing of fails before the run: the run could not cover it, and
    # under the sanitizers it would take seconds to show that.
    if unpicked:
        left_out(name, unpicked, families, "picks")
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
        left_out(name, missing, families, "ran")
    if failed or missing:
        return 1
    print(f"run_once: every one of the {len(families)} benchmark families of {name} ran "
          f"({len(runs)} instances)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
