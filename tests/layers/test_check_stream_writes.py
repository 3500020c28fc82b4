#!/usr/bin/env python3
"""The build's check for writes around the writer (cmake/check_stream_writes.py) on small trees
made here, and on the project's own."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.normpath(os.path.join(HERE, "..", ".."))
CHECKER = os.path.join(PROJECT, "cmake", "check_stream_writes.py")

# The writer's own files, the line editor's stream, and text that only looks like a refused
# write: comments, literals, members of the same name, writes to other files and descriptors,
# flushes, and tests (outside src/).
CLEAN = {
    "src/hobkit/writer.hpp": "#pragma once\nvoid drawnByEditor(std::string_view bytes);\n",
    "src/hobkit/writer.cpp": (
        "void toError(const Shown& s) { signals::writeAll(STDERR_FILENO, s.bytes()); }\n"
        "void toOutput(const Shown& s) { std::fwrite(s.bytes().data(), 1, s.bytes().size(), stdout); }\n"),
    "src/quorvex/host/terminal_output.cpp": "void f(std::string_view b) { hobkit::writer::drawnByEditor(b); }\n",
    "src/hobkit/quiet.cpp": (
        "// std::cout << x; printf(\"a\"); ::write(1, p, n); fputs(s, stderr);\n"
        "/* std::cerr in a block\n   comment */\n"
        'const char* doc = "std::cout << printf(x) fwrite(p, 1, n, stdout) write(2, p, n)";\n'
        "const char* raw = R\"x(fprintf(stderr, \"\") )\" )x\";\n"
        "void a(Table& t) { t.printf(\"%d\", 1); t->puts(\"x\"); }\n"
        "void b(FILE* f) { std::fputs(\"x\", f); std::fwrite(p, 1, n, f); fmt::print(f, \"{}\", 1); }\n"
        "void c(int fd) { ::write(fd, p, n); signals::writeAll(fd, text); ::write(pipe_[1], &b, 1); }\n"
        "void d() { std::fflush(stdout); std::fflush(stderr); rl_outstream = stdout; }\n"
        "void e() { ::isatty(STDOUT_FILENO); ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws); }\n"
        "std::string g() { return fmt::format(\"{}\", 1); }\n"
        "void h(std::ostream& os) { os << 1; fmt::print(os, \"{}\", 2); }\n"),
    "tests/support/screen.cpp": "void say() { std::cout << 1; fprintf(stderr, \"x\"); ::write(2, p, n); }\n",
    "src/README": "std::cout << x in a file that is no source\n",
}


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


class CheckStreamWrites(unittest.TestCase):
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

    def test_each_write_around_the_writer_fails_naming_file_line_and_the_writer(self):
        cases = [
            # (file, its text, the start of the error line)
            ("src/hobkit/frame.cpp", "int a;\nvoid f() { std::fwrite(t.data(), 1, t.size(), stdout); }\n",
             "src/hobkit/frame.cpp:2: error: fwrite(stdout/stderr)"),
            ("src/apps/main.cpp", 'int u(const std::string& m) {\n  std::fputs(m.c_str(), stderr);\n}\n',
             "src/apps/main.cpp:2: error: fputs(stdout/stderr)"),
            ("src/a.cpp", "void f() { std::cout << x; }\n", "src/a.cpp:1: error: std::cout"),
            ("src/b.cpp", "void f() { std::cerr << x; }\n", "src/b.cpp:1: error: std::cerr"),
            ("src/c.cpp", "void f() { std::clog << x; }\n", "src/c.cpp:1: error: std::clog"),
            ("src/d.cpp", 'void f() { printf("%s", x); }\n', "src/d.cpp:1: error: printf"),
            ("src/e.cpp", 'void f() { std::puts(x); }\n', "src/e.cpp:1: error: puts"),
            ("src/g.cpp", "void f() { putchar('x'); }\n", "src/g.cpp:1: error: putchar"),
            ("src/h.cpp", 'void f() { perror("open"); }\n', "src/h.cpp:1: error: perror"),
            ("src/i.cpp", 'void f() { fprintf(stderr, "%s\\n", x); }\n', "src/i.cpp:1: error: fprintf(stdout/stderr)"),
            ("src/j.cpp", "void f() { std::fputc('\\n', stdout); }\n", "src/j.cpp:1: error: fputc(stdout/stderr)"),
            ("src/k.cpp", 'void f() { fmt::print("{}\\n", x); }\n', "src/k.cpp:1: error: fmt::print"),
            ("src/l.cpp", 'void f() { fmt::print(stderr, "{}", x); }\n', "src/l.cpp:1: error: fmt::print(stdout/stderr)"),
            ("src/m.cpp", "void f() { ::write(STDOUT_FILENO, p, n); }\n", "src/m.cpp:1: error: write(1 or 2)"),
            ("src/n.cpp", "void f() { (void)!write(2, p, n); }\n", "src/n.cpp:1: error: write(1 or 2)"),
            ("src/o.cpp", "void f() { hobkit::signals::writeAll(STDERR_FILENO, t); }\n",
             "src/o.cpp:1: error: writeAll(1 or 2)"),
            ("src/p.cpp", 'void f() { dprintf(1, "%s", x); }\n', "src/p.cpp:1: error: dprintf(1 or 2)"),
            ("src/q.cpp", "void f() { ::writev(fileno(stdout), v, 2); }\n", "src/q.cpp:1: error: writev(1 or 2)"),
            ("src/r.cpp", "auto l = spdlog::stderr_color_mt(\"x\");\n", "src/r.cpp:1: error: stderr_color_mt"),
            ("src/s.cpp", "#include <spdlog/sinks/ansicolor_sink.h>\n", "src/s.cpp:1: error: ansicolor_sink"),
            ("src/t.cpp", "#include <err.h>\n", "src/t.cpp:1: error: #include <err.h>"),
            ("src/quorvex/host/menu.cpp", "void f(std::string_view t) { hobkit::writer::drawnByEditor(t); }\n",
             "src/quorvex/host/menu.cpp:1: error: drawnByEditor"),
            # A write after what the reading of literals and comments must close right.
            ("src/u.cpp", 'auto s = R"(a ) " b)"; void f() { std::cout << 1; }\n', "src/u.cpp:1: error: std::cout"),
            ("src/v.cpp", "/* a block\n   comment */ void f() { puts(x); }\n", "src/v.cpp:2: error: puts"),
        ]
        for rel, text, line in cases:
            with self.subTest(rel):
                status, err, stamped = self.run_check({rel: text})
                self.assertEqual(status, 1, err)
                self.assertFalse(stamped)
                first = err.splitlines()[0]
                self.assertTrue(first.startswith(line), err)
                self.assertIn("hobkit::writer", first)
                self.assertIn("1 write(s) around the writer", err)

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
