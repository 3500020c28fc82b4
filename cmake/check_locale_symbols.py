#!/usr/bin/env python3
"""Fails when compiled code other than the one file that sets the locale up makes a locale.

The program takes the character type from the environment in one place, src/hobkit/text.cpp
(hobkit::text::setCharacterType and the UTF-8 locale it names); everywhere else it reads its words
with the ASCII set of hobkit/text.hpp and its numbers in the C locale's form. A locale is made or
set by a call of the C library (setlocale, newlocale), by a named std::locale (its constructors
that take a name, which "" makes the user's), by a _byname facet (made from a locale's name), or by
std::locale::global; however the source spells it (a type alias, make_unique, braces, a facet's
template), the compiled code calls one of those, so each object file's undefined symbols say
whether it does. This reads them with nm (demangled) from the objects of a target, after the build
made them, and refuses each such symbol in an object whose source is not the exempt file.

In a unity build an object holds a batch of files: the message names them all, and the exempt file
is compiled alone (its own object). The tests set locales by name on purpose (the locales users
start the console in) and are not checked; cmake/check_locale_calls.py reads every file's text for
the calls an object does not show (the C library's character classes are table lookups, no call).

    check_locale_symbols.py --source DIR --build DIR [--nm NM] [--exempt FILE]... OBJECT...

--exempt: a source file, relative to the source folder, whose own object may make locales
(default src/hobkit/text.cpp). Exit status 0: none found; 1: found (one line each on standard
error); 2: bad input.
"""
import argparse
import os
import re
import subprocess
import sys

EXEMPT = ["src/hobkit/text.cpp"]

# What makes or sets a locale, as nm --demangle writes the undefined symbol, and what it is.
MAKERS = [
    (re.compile(r"^(?:__)?setlocale$"), "setlocale"),
    (re.compile(r"^(?:__)?newlocale$"), "newlocale"),
    (re.compile(r"^std::locale::locale\(.*(?:char const\*|basic_string<)"), "a std::locale made from a name"),
    (re.compile(r"^std::locale::global\("), "std::locale::global"),
    (re.compile(r"\b(\w+_byname)<.*>::\1\("), "a _byname facet, made from a locale's name"),
    # The same facets with their constructors inlined (optimised): the facet's vtable, and the C
    # library locale a facet makes from a name.
    (re.compile(r"^vtable for .*\b\w+_byname<"), "a _byname facet, made from a locale's name"),
    (re.compile(r"^std::locale::facet::_S_create_c_locale\("), "a facet's locale, made from a name"),
]
UNITY_MEMBER = re.compile(r'^#include "(.+)"\s*$')
TARGET_FOLDER = re.compile(r"(^|/)CMakeFiles/[^/]+\.dir/")


def sources_of(obj, source, build):
    """The source files (relative to the source folder) compiled into an object of the build: a
    unity batch's members, or the one file whose path the object's mirrors."""
    stem = obj[:-len(".o")] if obj.endswith(".o") else obj
    if "/Unity/unity_" in stem and os.path.isfile(stem):
        with open(stem, encoding="utf-8", errors="replace") as f:
            members = [m.group(1) for m in map(UNITY_MEMBER.match, f) if m]
        return [os.path.relpath(m, source) for m in members]
    rel = os.path.relpath(os.path.abspath(stem), os.path.abspath(build))
    return [TARGET_FOLDER.sub(r"\1", rel, count=1)]


def undefined(nm, obj):
    p = subprocess.run([nm, "--undefined-only", "--demangle", obj], capture_output=True, text=True)
    if p.returncode != 0:
        raise OSError(f"{nm} {obj}: {p.stderr.strip() or 'failed'}")
    out = []
    for line in p.stdout.splitlines():
        parts = line.strip().split(None, 1)
        if len(parts) == 2 and parts[0] in ("U", "w", "v"):
            out.append(parts[1])
    return out


def refusals(nm, obj, source, build, exempt):
    """(object, its sources, symbol, what it is) of every locale maker the object needs."""
    sources = sources_of(obj, source, build)
    if sources and all(s in exempt for s in sources):
        return []
    found = []
    for symbol in dict.fromkeys(undefined(nm, obj)):
        for pattern, what in MAKERS:
            if pattern.search(symbol):
                found.append((obj, sources, symbol, what))
                break
    return found


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--nm", default="nm")
    ap.add_argument("--exempt", action="append")
    ap.add_argument("objects", nargs="*")
    args = ap.parse_args(argv)
    exempt = set(args.exempt or EXEMPT)
    found = []
    try:
        for obj in args.objects:
            found += refusals(args.nm, obj, args.source, args.build, exempt)
    except OSError as e:
        print(f"check_locale_symbols: {e}", file=sys.stderr)
        return 2
    for obj, sources, symbol, what in found:
        where = sources[0] if len(sources) == 1 else f"one of {', '.join(sources)} (the unity batch {obj})"
        print(f"{os.path.join(args.source, where) if len(sources) == 1 else where}: error: calls {symbol}: "
              f"{what}: only {', '.join(sorted(exempt))} makes or sets a locale (hobkit::text::setCharacterType); "
              f"read words with the ASCII set of hobkit/text.hpp, numbers in the C locale's form",
              file=sys.stderr)
    if found:
        print(f"check_locale_symbols: {len(found)} locale made or set outside {', '.join(sorted(exempt))}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
