#!/usr/bin/env python3
"""Fails when a source file of src/ writes to the terminal or the standard streams around the writer.

Every answer, table, question, log line, list row and start-up message leaves through the one
writer, hobkit/writer.hpp: it writes out every control character in text and sends only the
controls the console makes (hobkit::writer::Control). A write that goes around it would put text
on the terminal raw, so the check refuses, anywhere in src/ but the writer's own files:

  - the standard C++ streams: std::cout, std::cerr, std::clog (and their wide kin);
  - the C library's and fmt's writers to standard output: printf, vprintf, puts, putchar, perror,
    fmt::print and std::print without a stream, <err.h>;
  - a stdio writer (fprintf, fputs, fwrite, fputc, putc, ...) or fmt::print given stdout or stderr;
  - a write of the system (write, writev, pwrite, dprintf, signals::writeAll, ...) to the
    descriptors 1 and 2 (STDOUT_FILENO, STDERR_FILENO, fileno(stdout));
  - spdlog's own console sinks (stdout_color_mt, ansicolor_sink, stderr_sink, ...);
  - the line editor's raw way out (hobkit::writer::drawnByEditor) outside the line editor's stream
    (src/quorvex/host/terminal_output.cpp).

Comments and the insides of string and character literals are not read.

    check_stream_writes.py --root DIR [--stamp FILE]

--stamp is touched when the check passes, for the build's dependency tracking.
Exit status 0: no such write; 1: writes found (one line each on standard error); 2: bad input.
"""
import argparse
import os
import re
import sys

# The shared reader of C++ source, beside this script; no compiled copy is left in the source tree.
sys.dont_write_bytecode = True
from cxx_source import code_only  # noqa: E402

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".inc", ".ipp", ".cc", ".hh")
WRITER_FILES = ("src/hobkit/writer.hpp", "src/hobkit/writer.cpp")
# The line editor's stream: readline's drawing of its prompt line goes out there as its own.
EDITOR_STREAM_FILES = ("src/quorvex/host/terminal_output.cpp",)
USE = "write through hobkit::writer (toOutput, toError; text as a Shown, controls as a Control)"



# Names that write to the standard streams whatever their arguments. A member of the same name
# (obj.printf, x->puts) is not the check's business.
_NOT_MEMBER = r"(?<![\w.>])(?<!->)"
ALWAYS = re.compile(
    r"\b(?:std\s*::\s*)?(?P<stream>w?cout|w?cerr|w?clog)\b"
    r"|" + _NOT_MEMBER + r"(?:(?:std\s*)?::\s*)?(?P<call>printf|vprintf|wprintf|vwprintf|puts|putchar|putwchar"
    r"|putchar_unlocked|perror|psignal|psiginfo)\s*\(")
# A stdio or fmt writer given a FILE*: refused when that is stdout or stderr.
TO_FILE = re.compile(
    _NOT_MEMBER + r"(?:(?:std\s*)?::\s*)?(?P<name>fprintf|vfprintf|fputs|fputc|putc|putc_unlocked|fwrite|fwrite_unlocked"
    r"|fputs_unlocked|fputwc|putwc|fputws|fwprintf|vfwprintf)\s*\("
    r"|\b(?P<fmt>fmt\s*::\s*v?print|std\s*::\s*print(?:ln)?)\s*\(")
STD_FILE = re.compile(r"\b(?:stdout|stderr)\b")
# A write of the system, or the signals' bounded one, to a descriptor: refused for 1 and 2.
TO_FD = re.compile(
    _NOT_MEMBER + r"(?:(?:\w+\s*)?::\s*)*(?P<name>write|writev|pwrite|pwritev|dprintf|vdprintf|writeAll|send|sendmsg)\s*\(")
STD_FD = re.compile(r"^\s*(?:1|2|STDOUT_FILENO|STDERR_FILENO|(?:::\s*)?fileno\s*\(\s*(?:stdout|stderr)\s*\))\s*$")
SPDLOG_CONSOLE = re.compile(
    r"\b(?:stdout|stderr)_(?:color_)?(?:sink|logger)_?(?:mt|st)?\b|\b(?:stdout|stderr)_color_(?:mt|st)\b"
    r"|\bansicolor_(?:stdout|stderr)?_?sink\b")
ERR_H = re.compile(r'^\s*#\s*include\s*<err\.h>', re.M)
EDITOR_WAY = re.compile(r"\bdrawnByEditor\b")


def bracketed(code, open_at):
    """The text inside the bracket that opens at code[open_at], up to its partner (or the end)."""
    depth = 0
    for i in range(open_at, len(code)):
        if code[i] in "([{":
            depth += 1
        elif code[i] in ")]}":
            depth -= 1
            if depth == 0:
                return code[open_at + 1:i]
    return code[open_at + 1:]


def first_argument(args):
    depth = 0
    for i, ch in enumerate(args):
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            return args[:i]
    return args


def line_of(code, at):
    return code.count("\n", 0, at) + 1


def refusals(rel, text):
    """(line, what, why) for each write around the writer in the file `rel` holding `text`."""
    code = code_only(text)
    out = []
    for m in ALWAYS.finditer(code):
        name = ("std::" + m.group("stream")) if m.group("stream") else m.group("call")
        out.append((line_of(code, m.start()), name, "writes to a standard stream around the writer; " + USE))
    for m in TO_FILE.finditer(code):
        args = bracketed(code, m.end() - 1)
        first = first_argument(args)
        if m.group("fmt"):
            # fmt::print and std::print write to standard output unless given another stream first.
            to_std = STD_FILE.search(first) or re.match(r'\s*(?:u8|u|U|L)?"|\s*(?:fmt\s*::\s*runtime|FMT_STRING)\b', first)
        else:
            to_std = STD_FILE.search(args)
        if to_std:
            name = re.sub(r"\s+", "", m.group("name") or m.group("fmt"))
            out.append((line_of(code, m.start()), name + "(stdout/stderr)" if STD_FILE.search(first) or not m.group("fmt")
                        else name, "writes to a standard stream around the writer; " + USE))
    for m in TO_FD.finditer(code):
        if STD_FD.match(first_argument(bracketed(code, m.end() - 1))):
            out.append((line_of(code, m.start()), m.group("name") + "(1 or 2)",
                        "writes to a standard descriptor around the writer; " + USE))
    for m in SPDLOG_CONSOLE.finditer(code):
        out.append((line_of(code, m.start()), m.group(0), "spdlog's console sink writes around the writer; " + USE))
    for m in ERR_H.finditer(code):
        out.append((line_of(code, m.start()), "#include <err.h>", "err() and warn() write to standard error around "
                    "the writer; " + USE))
    if rel not in EDITOR_STREAM_FILES:
        for m in EDITOR_WAY.finditer(code):
            out.append((line_of(code, m.start()), "drawnByEditor",
                        "the line editor's own drawing, for its stream in " + EDITOR_STREAM_FILES[0] + " only; " + USE))
    return sorted(out)


def files_under(root):
    out = []
    for folder, _, files in os.walk(os.path.join(root, "src")):
        for f in files:
            if f.endswith(SOURCE_SUFFIXES):
                out.append(os.path.relpath(os.path.join(folder, f), root).replace(os.sep, "/"))
    return sorted(out)


def check(root):
    violations = []
    for rel in files_under(root):
        if rel in WRITER_FILES:
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for number, what, why in refusals(rel, text):
            violations.append((rel, number, what, why))
    return violations


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--root", required=True)
    ap.add_argument("--stamp")
    args = ap.parse_args(argv)
    if not os.path.isdir(os.path.join(args.root, "src")):
        print(f"check_stream_writes: {args.root} holds no src folder", file=sys.stderr)
        return 2
    try:
        violations = check(args.root)
    except OSError as e:
        print(f"check_stream_writes: {e}", file=sys.stderr)
        return 2
    for rel, number, what, why in violations:
        print(f"{os.path.join(args.root, rel)}:{number}: error: {what}: {why}", file=sys.stderr)
    if violations:
        print(f"check_stream_writes: {len(violations)} write(s) around the writer", file=sys.stderr)
        return 1
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8"):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
