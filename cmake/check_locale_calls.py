#!/usr/bin/env python3
"""Fails when a source file calls a character class or case mapping bound to the process's locale.

The C library's isalpha, isdigit, isspace, tolower, toupper and their kin (and the wide ones,
strcasecmp, Boost's string algorithms) answer by the process's character type: under a Turkish
one tolower('I') is 'I' and toupper('i') is 'i', and under a single-byte one isalpha takes bytes of
UTF-8 text for letters. The program's own words are ASCII and are read with the ASCII helper set
of hobkit/text.hpp (isAsciiDigit, toLowerAscii, equalsNoCase, ...), which the check names for each
call it refuses. It refuses too what would bring such calls in (<cctype>, <cwctype>, <strings.h>,
<boost/algorithm/string...>), and what would set more of the locale than the character type from
the environment (setlocale of another category, std::locale::global), or make a locale of the
user's (a std::locale or a newlocale named by "" or by an environment variable's value, and a
newlocale of more than the character type, which uselocale would give a thread): the program's
numbers are read with strtod and written with printf, in the C locale's form, a decimal point
whatever the user's language. glibc's unchecked _tolower and _toupper are refused with tolower.

A locale can be made in more ways than this reading of the text knows (a type alias, make_unique,
a _byname facet): cmake/check_locale_symbols.py reads what each built object of src/, bench/ and
fuzz/ calls to make or set one. This check keeps what the objects cannot show: the character
classes (table lookups, no call), the headers, and the tests' files, which set locales on purpose.

Comments and the insides of string and character literals are not read. A member function of the
same name (a facet's toupper) or one of another namespace (boost::beast::iequals, ASCII-only) is
not the check's business. The helper files themselves (hobkit/text.hpp and text.cpp) are exempt.

    check_locale_calls.py --root DIR [--dirs src tests fuzz bench] [--stamp FILE]

--stamp is touched when the check passes, for the build's dependency tracking.
Exit status 0: no such call; 1: calls found (one line each on standard error); 2: bad input.
"""
import argparse
import os
import re
import sys

# The shared reader of C++ source, beside this script; no compiled copy is left in the source tree.
sys.dont_write_bytecode = True
from cxx_source import code_only  # noqa: E402

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".inc", ".ipp", ".cc", ".hh")
HELPER_FILES = ("src/hobkit/text.hpp", "src/hobkit/text.cpp")
HEADER = "hobkit/text.hpp"

# Each locale-bound function, and what to use instead.
_ASCII = {
    "isalnum": "hobkit::text::isAsciiAlnum",
    "isalpha": "hobkit::text::isAsciiAlpha",
    "isdigit": "hobkit::text::isAsciiDigit",
    "islower": "hobkit::text::isAsciiLower",
    "isspace": "hobkit::text::isAsciiSpace",
    "isupper": "hobkit::text::isAsciiUpper",
    "isxdigit": "hobkit::text::isAsciiXDigit",
    "tolower": "hobkit::text::toLowerAscii (a text: hobkit::text::lower)",
    "toupper": "hobkit::text::toUpperAscii",
    "strcasecmp": "hobkit::text::equalsNoCase",
    "strncasecmp": "hobkit::text::startsWithNoCase or equalsNoCase",
    "strcasestr": "hobkit::text::lower on both texts, then find",
}
_NO_HELPER = "a test of the ASCII range, or a helper added to the set"
for _name in ("isblank", "iscntrl", "isgraph", "isprint", "ispunct"):
    _ASCII[_name] = _NO_HELPER
for _name in ("alnum", "alpha", "blank", "cntrl", "digit", "graph", "lower", "print", "punct", "space", "upper",
              "xdigit"):
    _ASCII["isw" + _name] = _ASCII.get("is" + _name, _NO_HELPER) + " on ASCII, hobkit::text on UTF-8 text"
for _name in ("iswctype", "wctype", "wctrans", "towctrans", "wcscasecmp", "wcsncasecmp"):
    _ASCII[_name] = "hobkit::text (upper for UTF-8 text; the ASCII set for the program's own words)"
_ASCII["towlower"] = "hobkit::text::toLowerAscii on ASCII"
_ASCII["towupper"] = "hobkit::text::toUpperAscii on ASCII, hobkit::text::upper on UTF-8 text"
# The C library's unchecked forms, macros over the same locale's tables.
_ASCII["_tolower"] = _ASCII["tolower"]
_ASCII["_toupper"] = _ASCII["toupper"]
REPLACEMENT = _ASCII

NAME = re.compile(r"\b(" + "|".join(sorted(REPLACEMENT, key=len, reverse=True)) + r")\b")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
REFUSED_INCLUDES = {
    "cctype": "the C library's character classes",
    "ctype.h": "the C library's character classes",
    "cwctype": "the C library's wide character classes",
    "wctype.h": "the C library's wide character classes",
    "strings.h": "strcasecmp and strncasecmp",
}
BOOST_STRING = re.compile(r"^boost/algorithm/string(\.hpp|/)")
SETLOCALE = re.compile(r"\bsetlocale\s*\(\s*([A-Za-z_]\w*)")
LOCALE_GLOBAL = re.compile(r"\blocale\s*::\s*global\b")
# A locale made, as a std::locale (a temporary or a named one) or by newlocale: what it is named by
# is read up to its closing bracket.
LOCALE_MADE = re.compile(r"\b(?:(?P<newlocale>newlocale)\s*\(|locale\b\s*(?:[A-Za-z_]\w*\s*)?[({])")
# An empty string literal, as code_only leaves it (a blanked literal keeps its room: "C" is "  ").
EMPTY_LITERAL = re.compile(r'(?<!")""(?!")')
GETENV = re.compile(r"\b(?:secure_)?getenv\b")
# A name given the value of an environment variable: `const char* lang = std::getenv("LANG")`.
FROM_GETENV = re.compile(r"\b([A-Za-z_]\w*)\s*=\s*(?:(?:std\s*)?::\s*)?(?:secure_)?getenv\s*\(")




# A file that holds none of these holds nothing the check refuses, and is not read further.
MAY_REFUSE = re.compile(NAME.pattern + r"|setlocale|locale|#\s*include\s*<(?:c?w?ctype|ctype\.h|wctype\.h|strings\.h|boost/algorithm/string)")


def refusals(rel, text):
    """The locale-bound calls and includes of one file: (line number, what, why and what instead)."""
    found = []
    if not MAY_REFUSE.search(text):
        return found
    code = code_only(text)
    lines = code.split("\n")
    for number, line in enumerate(lines, 1):
        inc = INCLUDE.match(line)  # a quoted include's name is blanked: the refused headers are <...> ones
        if inc:
            header = inc.group(1)
            if header in REFUSED_INCLUDES:
                found.append((number, f"#include <{header}>",
                              f"declares {REFUSED_INCLUDES[header]}, bound to the process's locale; "
                              f"use the ASCII set of {HEADER}"))
            elif BOOST_STRING.match(header):
                found.append((number, f"#include <{header}>",
                              f"Boost's string algorithms take case and classes from std::locale; "
                              f"use the ASCII set of {HEADER}"))
            continue
        for m in NAME.finditer(line):
            before = line[:m.start()].rstrip()
            if before.endswith(".") or before.endswith("->"):
                continue  # a member function: an explicit facet's, or a type's own
            if before.endswith("::"):
                qualifier = re.search(r"(\w*)\s*::$", before)
                if qualifier and qualifier.group(1) not in ("", "std"):
                    continue  # another namespace's function of the same name
            name = m.group(1)
            found.append((number, name, f"answers by the process's locale; use {REPLACEMENT[name]} ({HEADER})"))
        for m in SETLOCALE.finditer(line):
            if m.group(1) != "LC_CTYPE":
                found.append((number, f"setlocale({m.group(1)}, ...)",
                              "only the character type is taken from the environment "
                              "(hobkit::text::setCharacterType): numbers are read and written in the C locale's form"))
        if LOCALE_GLOBAL.search(line):
            found.append((number, "std::locale::global",
                          "sets every category of the C library's locale too: numbers are read and written in the "
                          "C locale's form; pass a std::locale to what needs one"))
    found += locales_made(code)
    return sorted(found, key=lambda f: f[0])


def bracketed(code, open_at):
    """The text between the bracket at `open_at` and its match (to the end when it has none)."""
    pairs = {"(": ")", "{": "}", "[": "]"}
    depth, i = 0, open_at
    while i < len(code):
        if code[i] in pairs:
            depth += 1
        elif code[i] in pairs.values():
            depth -= 1
            if depth == 0:
                return code[open_at + 1:i]
        i += 1
    return code[open_at + 1:]


def top_level_arguments(args):
    """The arguments of a call, split at the commas outside brackets."""
    out, depth, start = [], 0, 0
    for i, c in enumerate(args):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            out.append(args[start:i].strip())
            start = i + 1
    out.append(args[start:].strip())
    return out


def locales_made(code):
    """The locales a file makes from the user's environment: a std::locale or a newlocale named by
    "" or by an environment variable (getenv, or a name the file gave getenv's value), and a
    newlocale of more categories than the character type, which a uselocale would give the
    thread's number reading and writing. (line number, what, why) each."""
    from_env = set(FROM_GETENV.findall(code))
    found = []
    for m in LOCALE_MADE.finditer(code):
        args = bracketed(code, m.end() - 1)
        number = code.count("\n", 0, m.start()) + 1
        words = set(re.findall(r"[A-Za-z_]\w*", args))
        users = EMPTY_LITERAL.search(args) or GETENV.search(args) or words & from_env
        if m.group("newlocale"):
            parts = top_level_arguments(args)
            if users:
                found.append((number, "newlocale of the user's locale",
                              "takes the environment's case rules and classes; the one place that does is "
                              f"hobkit::text::setCharacterType; use the ASCII set of {HEADER}"))
            elif re.sub(r"\s", "", parts[0]) != "LC_CTYPE_MASK":
                found.append((number, f"newlocale({parts[0]}, ...)",
                              "a locale of more than the character type, which uselocale would give the thread's "
                              "strtod and printf: numbers are read and written in the C locale's form"))
        elif users:
            found.append((number, 'std::locale("")' if EMPTY_LITERAL.search(args) else "std::locale from the environment",
                          "the user's locale, with its case rules and decimal comma; use the ASCII set of "
                          f"{HEADER}, or name the locale"))
    return found


def files_under(root, dirs):
    """Every source file below the folders `dirs` of the root, as paths relative to it, sorted."""
    out = []
    for d in dirs:
        for folder, _, files in os.walk(os.path.join(root, d)):
            for f in files:
                if f.endswith(SOURCE_SUFFIXES):
                    out.append(os.path.relpath(os.path.join(folder, f), root).replace(os.sep, "/"))
    return sorted(out)


def check(root, dirs):
    violations = []
    for rel in files_under(root, dirs):
        if rel in HELPER_FILES:
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for number, what, why in refusals(rel, text):
            violations.append((rel, number, what, why))
    return violations


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--root", required=True)
    ap.add_argument("--dirs", nargs="+", default=["src", "tests", "fuzz", "bench"])
    ap.add_argument("--stamp")
    args = ap.parse_args(argv)
    if not os.path.isdir(os.path.join(args.root, "src")):
        print(f"check_locale_calls: {args.root} holds no src folder", file=sys.stderr)
        return 2
    try:
        violations = check(args.root, args.dirs)
    except OSError as e:
        print(f"check_locale_calls: {e}", file=sys.stderr)
        return 2
    for rel, number, what, why in violations:
        print(f"{os.path.join(args.root, rel)}:{number}: error: {what}: {why}", file=sys.stderr)
    if violations:
        print(f"check_locale_calls: {len(violations)} locale-bound call(s) or include(s)", file=sys.stderr)
        return 1
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8"):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
