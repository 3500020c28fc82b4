#!/usr/bin/env python3
"""The build's check of what compiled code calls to make or set a locale
(cmake/check_locale_symbols.py): small files compiled here by the build's own compiler at the
build's own optimisation (the release build's, optimised, inlines the facets' constructors; the
sanitizer build's does not), laid out as the build lays out its objects, and the build's own
objects.

    test_check_locale_symbols.py BUILD_DIR CXX NM OPTIMISATION
"""
import concurrent.futures
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.normpath(os.path.join(HERE, "..", ".."))
CHECKER = os.path.join(PROJECT, "cmake", "check_locale_symbols.py")
BUILD = CXX = NM = OPTIMISE = None

HEADERS = "#include <clocale>\n#include <locale>\n#include <memory>\n#include <string>\n#include <locale.h>\n"

# Every way the source may spell making the user's locale, or setting one: each compiles to a call
# the check refuses outside the one file that sets the locale up.
MAKERS = [
    ("a const named locale", 'void f() { std::locale const user(""); (void)user; }'),
    ("a type alias", 'void f() { using Loc = std::locale; Loc user(""); (void)user; }'),
    ("make_unique", 'void f() { auto user = std::make_unique<std::locale>(""); }'),
    ("braces and a string", "void f() { std::locale user{std::string()}; (void)user; }"),
    ("a numpunct_byname facet",
     'void f() { std::locale l(std::locale::classic(), new std::numpunct_byname<char>("")); (void)l; }'),
    ("a ctype_byname facet",
     'void f() { std::locale l(std::locale::classic(), new std::ctype_byname<char>("tr_TR.UTF-8")); (void)l; }'),
    ("a name in a variable", 'const char* name = "C.UTF-8";\nvoid f() { std::locale l(name); (void)l; }'),
    ("an inline function of a header",
     'inline std::locale users() { return std::locale(""); }\nvoid f() { (void)users(); }'),
    ("std::locale::global", "void f() { std::locale::global(std::locale::classic()); }"),
    ("setlocale through a pointer", "auto set = &std::setlocale;\nvoid f() { set(LC_ALL, \"\"); }"),
    ("newlocale", 'void f() { freelocale(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))); }'),
]

# What reads a locale without making one from a name.
CLEAN = """
struct Words : std::ctype<char> {};
bool f(char c) {
  const std::locale classic = std::locale::classic();
  std::locale copy;
  std::locale withFacet(classic, new Words);
  return std::use_facet<std::ctype<char>>(withFacet).is(std::ctype_base::alpha, c) && copy == classic;
}
"""


def compile_to(text, obj, optimise):
    """Compiles the text, after the standard headers, to the object file."""
    os.makedirs(os.path.dirname(obj), exist_ok=True)
    p = subprocess.run([CXX, "-std=c++20", optimise, "-c", "-x", "c++", "-", "-o", obj], input=HEADERS + text,
                       capture_output=True, text=True)
    if p.returncode != 0:
        raise AssertionError(f"{CXX} failed:\n{p.stderr}")


def check(build, objects, *extra):
    p = subprocess.run([sys.executable, CHECKER, "--source", PROJECT, "--build", build, "--nm", NM, *extra, *objects],
                       capture_output=True, text=True)
    return p.returncode, p.stderr


class CheckLocaleSymbols(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.build = scratch.name
        # Where the build puts the object of src/quorvex/host/words.cpp and of src/hobkit/text.cpp.
        self.words = os.path.join(self.build, "src", "CMakeFiles", "quorvex_host.dir", "quorvex", "host", "words.cpp.o")
        self.text = os.path.join(self.build, "src", "CMakeFiles", "hobkit.dir", "hobkit", "text.cpp.o")
        for obj in (self.words, self.text):
            os.makedirs(os.path.dirname(obj))

    def test_every_form_of_making_or_setting_a_locale_fails_outside_the_file_that_sets_it_up(self):
        rows = [(what, text, OPTIMISE, os.path.join(self.build, f"form{i}", "words.cpp.o"))
                for i, (what, text) in enumerate(MAKERS)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
            list(pool.map(lambda r: compile_to(r[1], r[3], r[2]), rows))
        for what, text, optimise, obj in rows:
            with self.subTest(what=what, optimise=optimise):
                shutil.copy(obj, self.words)
                status, err = check(self.build, [self.words])
                self.assertEqual(status, 1, err)
                self.assertTrue(err.startswith(os.path.join(PROJECT, "src/quorvex/host/words.cpp") + ": error: calls "),
                                err)
                self.assertIn("only src/hobkit/text.cpp makes or sets a locale", err)
                shutil.copy(obj, self.text)
                self.assertEqual(check(self.build, [self.text]), (0, ""))

    def test_reading_a_locale_without_a_name_passes(self):
        compile_to(CLEAN, self.words, OPTIMISE)
        self.assertEqual(check(self.build, [self.words]), (0, ""))

    def test_a_unity_batch_names_every_file_it_holds(self):
        batch = os.path.join(self.build, "src", "CMakeFiles", "quorvex_host.dir", "Unity", "unity_0_cxx.cxx")
        os.makedirs(os.path.dirname(batch))
        members = [os.path.join(PROJECT, "src", "quorvex", "host", n) for n in ("a.cpp", "b.cpp")]
        with open(batch, "w") as f:
            f.write("".join(f'#include "{m}"\n' for m in members))
        compile_to(MAKERS[0][1], batch + ".o", OPTIMISE)
        status, err = check(self.build, [batch + ".o"])
        self.assertEqual(status, 1, err)
        self.assertIn("one of src/quorvex/host/a.cpp, src/quorvex/host/b.cpp (the unity batch", err)

    def test_the_builds_own_objects_pass_and_the_file_that_sets_the_locale_up_is_seen_to(self):
        objects = sorted(glob.glob(os.path.join(BUILD, "src", "CMakeFiles", "*.dir", "**", "*.o"), recursive=True))
        text = [o for o in objects if o.endswith(os.path.join("hobkit.dir", "hobkit", "text.cpp.o"))]
        self.assertEqual(len(text), 1, "src/hobkit/text.cpp is not compiled alone in the build")
        self.assertEqual(check(BUILD, objects), (0, ""))
        # Were it any other file, its object would fail: the check reads the build's real code.
        status, err = check(BUILD, text, "--exempt", "src/hobkit/other.cpp")
        self.assertEqual(status, 1, err)
        self.assertIn("calls setlocale", err)
        self.assertIn("calls newlocale", err)
        self.assertIn("calls std::locale::locale(char const*)", err)


if __name__ == "__main__":
    if len(sys.argv) < 5:
        print("usage: test_check_locale_symbols.py BUILD_DIR CXX NM OPTIMISATION", file=sys.stderr)
        sys.exit(2)
    BUILD, CXX, NM, OPTIMISE = sys.argv[1:5]
    del sys.argv[1:5]
    unittest.main()
