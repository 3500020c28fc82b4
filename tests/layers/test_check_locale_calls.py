#!/usr/bin/env python3
"""The build's check for locale-bound calls (cmake/check_locale_calls.py) on small trees made
here, and on the project's own."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.normpath(os.path.join(HERE, "..", ".."))
CHECKER = os.path.join(PROJECT, "cmake", "check_locale_calls.py")

# Files that read their words with the ASCII set, and text that only looks like a refused call:
# comments, literals, member functions, another namespace's function, the character type set
# from the environment, and the helper file itself.
CLEAN = {
    "src/hobkit/text.hpp": "#pragma once\nconstexpr char toLowerAscii(char c) { return c; }\n",
    "src/hobkit/text.cpp": "#include <cctype>\nint f(int c) { return std::tolower(c); }  // the helper file\n",
    "src/hobkit/words.cpp": (
        '#include "hobkit/text.hpp"\n'
        "// std::tolower would lower-case no 'I' under a Turkish locale; isdigit( is not read here\n"
        "/* nor std::isspace(c) in a block comment\n"
        "   over lines */\n"
        'const char* doc = "std::toupper(c) in a string, \\" escaped quote, isalpha(c)";\n'
        "const char* raw = R\"x(std::isdigit(c) \" tolower(c) )\" )x\";\n"
        "const char quote = '\"'; const long n = 1'000'000; int k = toLowerAscii('I');\n"
        "char up(const std::ctype<char>& f, char c) { return f.toupper(c); }\n"
        "char low(const Table* t, char c) { return t->tolower(c); }\n"
        "bool same(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }\n"
        "bool mine(char c) { return words::isdigit(c); }\n"
        "void start() { std::setlocale(LC_CTYPE, \"\"); }\n"
        "std::locale utf8(\"C.UTF-8\");\n"
        "namespace locale_words { const std::locale& c = std::locale::classic(); }\n"
        "std::locale withFacet(std::locale::classic(), new Facet);\n"
        "const char* home = std::getenv(\"HOME\");\n"
        "static const locale_t ctype = ::newlocale(LC_CTYPE_MASK, \"C.UTF-8\", static_cast<locale_t>(nullptr));\n"
        "void here() { const locale_t before = ::uselocale(ctype); ::uselocale(before); }\n"),
    "tests/hobkit/test_words.cpp": '#include "hobkit/text.hpp"\n#include <locale.h>\n',
    "fuzz/words.cpp": "int blank(char c) { return c == ' '; }\n",
    "bench/bench_words.cpp": "// nothing locale-bound\n",
    "src/README": "std::tolower(c) in a file that is no source\n",
}


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


class CheckLocaleCalls(unittest.TestCase):
    def run_check(self, extra_files=None, root=None):
        stamp_dir = tempfile.TemporaryDirectory()
        self.addCleanup(stamp_dir.cleanup)
        if root is None:
            tree = tempfile.TemporaryDirectory()
            self.addCleanup(tree.cleanup)
            root = tree.name
            write_tree(root, dict(CLEAN, **(extra_files or {})))
        stamp = os.path.join(stamp_dir.name, "ok")
        p = subprocess.run([sys.executable, CHECKER, "--root", root, "--stamp", stamp], capture_output=True, text=True)
        return p.returncode, p.stderr.replace(root + os.sep, ""), os.path.exists(stamp)

    def test_a_clean_tree_passes_and_leaves_the_stamp(self):
        status, err, stamped = self.run_check()
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(stamped)

    def test_each_locale_bound_call_fails_naming_file_line_and_the_helper_to_use(self):
        cases = [
            # (file, its text, the start of the error line, the helper it names)
            ("src/quorvex/host/style.cpp", "int a;\nchar c = static_cast<char>(std::tolower(x));\n",
             "src/quorvex/host/style.cpp:2: error: tolower: answers by the process's locale", "toLowerAscii"),
            ("src/ib/symbols.cpp", "auto s = ::toupper(c);\n", "src/ib/symbols.cpp:1: error: toupper", "toUpperAscii"),
            ("tests/support/words.cpp", "if (isdigit(c)) {}\n", "tests/support/words.cpp:1: error: isdigit",
             "isAsciiDigit"),
            ("fuzz/split.cpp", "bool b = std::isspace(static_cast<unsigned char>(c)) != 0;\n",
             "fuzz/split.cpp:1: error: isspace", "isAsciiSpace"),
            ("bench/bench_case.cpp", "std::transform(s.begin(), s.end(), s.begin(), ::tolower);\n",
             "bench/bench_case.cpp:1: error: tolower", "toLowerAscii"),
            ("src/a.cpp", "bool b = std::isalpha(c, std::locale());\n", "src/a.cpp:1: error: isalpha", "isAsciiAlpha"),
            ("src/b.cpp", "bool b = std::isalnum(c) || c == '_';\n", "src/b.cpp:1: error: isalnum", "isAsciiAlnum"),
            ("src/b2.cpp", "bool b = std::isxdigit(c);\n", "src/b2.cpp:1: error: isxdigit", "isAsciiXDigit"),
            ("src/c.cpp", "bool b = std::isupper(c);\n", "src/c.cpp:1: error: isupper", "isAsciiUpper"),
            ("src/c2.cpp", "bool b = std::islower(c);\n", "src/c2.cpp:1: error: islower", "isAsciiLower"),
            ("src/d.cpp", "bool b = std::ispunct(c);\n", "src/d.cpp:1: error: ispunct", "helper added to the set"),
            ("src/e.cpp", "wchar_t w = std::towupper(L'i');\n", "src/e.cpp:1: error: towupper", "hobkit::text::upper"),
            ("src/f.cpp", "bool b = std::iswspace(w);\n", "src/f.cpp:1: error: iswspace", "isAsciiSpace"),
            ("src/g.cpp", "int r = strcasecmp(a, b);\n", "src/g.cpp:1: error: strcasecmp", "equalsNoCase"),
            ("src/h.cpp", "int r = ::strncasecmp(a, b, 3);\n", "src/h.cpp:1: error: strncasecmp", "startsWithNoCase"),
            ("src/i.cpp", '#include <string>\n#include <cctype>\n', "src/i.cpp:2: error: #include <cctype>",
             "hobkit/text.hpp"),
            ("src/j.cpp", '#  include <ctype.h>\n', "src/j.cpp:1: error: #include <ctype.h>", "hobkit/text.hpp"),
            ("src/k.cpp", '#include <cwctype>\n', "src/k.cpp:1: error: #include <cwctype>", "hobkit/text.hpp"),
            ("src/l.cpp", '#include <strings.h>\n', "src/l.cpp:1: error: #include <strings.h>", "hobkit/text.hpp"),
            ("tests/m.cpp", '#include <boost/algorithm/string/predicate.hpp>\n',
             "tests/m.cpp:1: error: #include <boost/algorithm/string/predicate.hpp>", "std::locale"),
            ("src/n.cpp", '#include <boost/algorithm/string.hpp>\n',
             "src/n.cpp:1: error: #include <boost/algorithm/string.hpp>", "std::locale"),
            ("src/apps/main.cpp", 'int main() { std::setlocale(LC_ALL, ""); }\n',
             "src/apps/main.cpp:1: error: setlocale(LC_ALL, ...)", "C locale's form"),
            ("src/o.cpp", 'void f() { setlocale(LC_NUMERIC, "de_DE.UTF-8"); }\n',
             "src/o.cpp:1: error: setlocale(LC_NUMERIC, ...)", "setCharacterType"),
            ("src/p.cpp", 'void f() { std::locale::global(std::locale("C")); }\n',
             "src/p.cpp:1: error: std::locale::global", "C locale's form"),
            ("src/q.cpp", 'std::ostringstream o; void f() { o.imbue(std::locale("")); }\n',
             'src/q.cpp:1: error: std::locale("")', "hobkit/text.hpp"),
            # Every way of making a locale from the user's environment: "" or a variable's value,
            # a named std::locale as a temporary, a newlocale that uselocale would give the thread.
            ("src/q2.cpp", 'std::locale user("");\n', 'src/q2.cpp:1: error: std::locale("")', "name the locale"),
            ("src/q3.cpp", 'std::locale user{""};\n', 'src/q3.cpp:1: error: std::locale("")', "name the locale"),
            ("src/q4.cpp", 'void f() {\n  std::locale user(std::getenv("LANG"));\n}\n',
             "src/q4.cpp:2: error: std::locale from the environment", "name the locale"),
            ("src/q5.cpp", 'const char* lang = getenv("LC_ALL");\nstd::ostringstream o;\nvoid f() {\n'
             '  o.imbue(std::locale(lang));\n}\n', "src/q5.cpp:4: error: std::locale from the environment",
             "name the locale"),
            ("src/q6.cpp", 'void f() {\n  locale_t l = newlocale(LC_ALL_MASK, "", nullptr);\n  uselocale(l);\n}\n',
             "src/q6.cpp:2: error: newlocale of the user's locale", "setCharacterType"),
            ("src/q7.cpp", 'locale_t l = ::newlocale(LC_CTYPE_MASK,\n    secure_getenv("LANG"), nullptr);\n',
             "src/q7.cpp:1: error: newlocale of the user's locale", "setCharacterType"),
            ("src/q8.cpp", 'locale_t l = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", nullptr);\n',
             "src/q8.cpp:1: error: newlocale(LC_NUMERIC_MASK, ...)", "C locale's form"),
            ("src/q9.cpp", "int c = _tolower(x);\n", "src/q9.cpp:1: error: _tolower", "toLowerAscii"),
            ("src/q10.cpp", "int c = _toupper(x);\n", "src/q10.cpp:1: error: _toupper", "toUpperAscii"),
            # A call after what the reading of literals and comments must close right.
            ("src/r.cpp", 'auto s = R"(a ) " b)"; bool d = std::isdigit(c);\n', "src/r.cpp:1: error: isdigit",
             "isAsciiDigit"),
            ("src/s.cpp", "const char* s = \"\\\\\"; char q = '\\''; int x = std::tolower(c);\n",
             "src/s.cpp:1: error: tolower", "toLowerAscii"),
            ("src/t.cpp", "long n = 0x1'ff'00; /* c */ int y = std::toupper(c); // isdigit(c)\n",
             "src/t.cpp:1: error: toupper", "toUpperAscii"),
            ("src/u.cpp", "/* a block\n   comment */ bool b = std::isspace(c);\n", "src/u.cpp:2: error: isspace",
             "isAsciiSpace"),
        ]
        for rel, text, line, helper in cases:
            with self.subTest(rel):
                status, err, stamped = self.run_check({rel: text})
                self.assertEqual(status, 1, err)
                self.assertFalse(stamped)
                first = err.splitlines()[0]
                self.assertTrue(first.startswith(line), err)
                self.assertIn(helper, first)
                self.assertIn("1 locale-bound call(s) or include(s)", err)

    def test_every_call_of_a_file_is_named(self):
        text = "int a = std::tolower(x);\nint b = 0;\nbool c = std::isdigit(y) || std::isalpha(z);\n"
        status, err, _ = self.run_check({"src/many.cpp": text})
        self.assertEqual(status, 1)
        self.assertEqual([l.split(": error: ")[0] + " " + l.split(": error: ")[1].split(":")[0]
                          for l in err.splitlines()[:-1]],
                         ["src/many.cpp:1 tolower", "src/many.cpp:3 isdigit", "src/many.cpp:3 isalpha"])

    def test_the_helper_file_alone_is_exempt(self):
        status, err, _ = self.run_check({"src/hobkit/text_more.cpp": "int f(int c) { return std::tolower(c); }\n"})
        self.assertEqual(status, 1)
        self.assertIn("src/hobkit/text_more.cpp:1: error: tolower", err)

    def test_the_projects_own_tree_passes(self):
        status, err, stamped = self.run_check(root=PROJECT)
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(stamped)

    def test_a_root_without_sources_is_bad_input(self):
        with tempfile.TemporaryDirectory() as empty:
            p = subprocess.run([sys.executable, CHECKER, "--root", empty], capture_output=True, text=True)
        self.assertEqual(p.returncode, 2)
        self.assertIn("holds no src folder", p.stderr)


if __name__ == "__main__":
    unittest.main()
