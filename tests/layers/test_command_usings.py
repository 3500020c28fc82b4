#!/usr/bin/env python3
"""No command file brings names into a namespace that other files share.

The commands' library compiles in unity batches: the files of a batch are one translation unit,
so a `using namespace x;` or `using x::name;` written at namespace scope, in the package's
namespace (quorvex::cmds::quotes) or in an anonymous namespace, reaches every file after it in the
batch. A `using` belongs inside a function, a class, or a namespace of the file's own
(quorvex::cmds::quotes::sec for sec.cpp). Alias declarations (`using Row = ...;`) define a name
and are not looked at here.
"""
import os
import re
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
COMMANDS = os.path.join("src", "quorvex", "cmds")

RAW_STRING = re.compile(r'R"([^(\s]*)\(')


def code_of(text):
    """The text with comments and string and character literals blanked, line breaks kept."""
    out, i, n = [], 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
            continue
        m = RAW_STRING.match(text, i)
        if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = ")" + m.group(1) + '"'
            j = text.find(end, m.end())
            j = n if j < 0 else j + len(end)
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
            continue
        if text[i] in "\"'":
            quote, j = text[i], i + 1
            while j < n and text[j] != quote and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append('""')
            i = j + 1
            continue
        out.append(text[i])
        i += 1
    return "".join(out)


TOKEN = re.compile(r"[{};]|\busing\b")
NAMESPACE_OPENING = re.compile(r"\bnamespace\s*([\w:]*)\s*(?:\[\[[^\]]*\]\]\s*)?$")


def shared_usings(rel, text):
    """(line, statement) of each using-declaration or directive of the file at a namespace scope
    that the file does not own."""
    code = code_of(text)
    package = os.path.relpath(os.path.dirname(rel), COMMANDS).replace(os.sep, "/")
    package_depth = 2 if package == "." else 3  # quorvex::cmds[::package]
    own = os.path.splitext(os.path.basename(rel))[0]
    stack, last, found = [], 0, []
    for t in TOKEN.finditer(code):
        token = t.group(0)
        if token == "{":
            m = NAMESPACE_OPENING.search(code, last, t.start())
            stack.append(None if not m else [p for p in m.group(1).split("::") if p])
            last = t.end()
        elif token in "};":
            if token == "}" and stack:
                stack.pop()
            last = t.end()
        elif all(level is not None for level in stack):
            statement = " ".join(code[t.start():code.find(";", t.start())].split())
            if re.match(r"using\s+\w+\s*=", statement):
                continue
            names = [p for level in stack for p in level]
            if len(names) > package_depth and names[package_depth] == own:
                continue
            found.append((code.count("\n", 0, t.start()) + 1, statement))
    return found


def command_files():
    out = []
    for d, _, files in os.walk(os.path.join(ROOT, COMMANDS)):
        for f in files:
            if f.endswith(".cpp"):
                out.append(os.path.relpath(os.path.join(d, f), ROOT).replace(os.sep, "/"))
    return sorted(out)


def offenders():
    out = {}
    for rel in command_files():
        with open(os.path.join(ROOT, rel), encoding="utf-8") as f:
            found = shared_usings(rel, f.read())
        if found:
            out[rel] = found
    return out


class CommandUsings(unittest.TestCase):
    def test_what_the_scan_finds(self):
        text = """
            #include "x.hpp"  // using namespace nothing;
            namespace quorvex::cmds::quotes {
            namespace log = hobkit::log;
            using Row = std::vector<int>;
            using hobkit::frame::Frame;
            using namespace investors;
            namespace {
            using statement_table::cellOf;
            int f() { using host::lower; return 0; }
            struct S : B { using B::B; };
            const char* s = "using a::b;";
            const char* r = R"(using c::d;)";
            }  // namespace
            namespace sec {
            using host::upper;
            namespace { using host::trim; }
            }  // namespace sec
            namespace other { using host::strip; }
            }  // namespace quorvex::cmds::quotes
            using std::string;
        """
        found = [s for _, s in shared_usings("src/quorvex/cmds/quotes/sec.cpp", text)]
        self.assertEqual(found, ["using hobkit::frame::Frame", "using namespace investors",
                                 "using statement_table::cellOf", "using host::strip", "using std::string"])
        # A file of the commands' own folder owns quorvex::cmds::<its name>.
        self.assertEqual(shared_usings("src/quorvex/cmds/base.cpp",
                                       "namespace quorvex::cmds { namespace base { using a::b; } using c::d; }"),
                         [(1, "using c::d")])

    def test_no_command_file_brings_names_into_a_shared_namespace(self):
        report = "\n".join(f"{rel}:{line}: {statement}" for rel, lines in offenders().items() for line, statement in lines)
        self.assertEqual(report, "")


if __name__ == "__main__":
    unittest.main()
