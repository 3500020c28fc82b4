#!/usr/bin/env python3
"""The build's layer check (cmake/check_layers.py) on small source trees made here."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "..", "..", "cmake", "check_layers.py")

# The project's shape in small: a base library, two siblings above it, a file-sized layer, and
# a chain services -> host -> cmds.
RULES = """\
# comment lines and blank lines are skipped

base | base/ |
ib | ib/ | base
wire | wire/ | base
calc | app/calc.hpp app/calc.cpp |
services | app/services/ | ib wire base
host | app/host/ | services calc
cmds | app/cmds/ | host
"""

# Every file includes only what its layer may: its own, and everything it links directly or
# through another layer.
CLEAN = {
    "base/log.hpp": '#pragma once\n#include <string>\n',
    "base/log.cpp": '#include "base/log.hpp"\n',
    "ib/client.hpp": '#include "base/log.hpp"\n',
    "wire/tmpl.cpp": '#include "base/log.hpp"\n#include "wire/tmpl.hpp"\n',
    "app/calc.hpp": '#include <vector>\n',
    "app/calc.cpp": '#include "app/calc.hpp"\n',
    "app/services/yahoo.cpp": '#include "ib/client.hpp"\n#include "wire/tmpl.hpp"\n#include "base/log.hpp"\n',
    "app/host/state.hpp": '#include "app/calc.hpp"\n#include "app/services/yahoo.hpp"\n',
    "app/host/state.cpp": '#  include <base/log.hpp>\n#include "ib/client.hpp"\n',
    "app/cmds/add.cpp": '#include "app/host/state.hpp"\n#include "base/log.hpp"\n#include "app/calc.hpp"\n',
    "app/cmds/list.inc": 'ENTRY(add)\n',
    "app/cmds/README": '#include "nothing/read.hpp"\n',  # not a source file
}


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


class CheckLayers(unittest.TestCase):
    def run_check(self, extra_files=None, rules=RULES, layers=()):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        root = os.path.join(tmp.name, "src")
        write_tree(root, dict(CLEAN, **(extra_files or {})))
        rules_path = os.path.join(tmp.name, "rules.txt")
        with open(rules_path, "w", encoding="utf-8") as f:
            f.write(rules)
        stamp = os.path.join(tmp.name, "ok")
        cmd = [sys.executable, CHECKER, "--root", root, "--rules", rules_path, "--stamp", stamp]
        for layer in layers:
            cmd += ["--layer", layer]
        p = subprocess.run(cmd, capture_output=True, text=True)
        return p.returncode, p.stderr.replace(root + os.sep, ""), os.path.exists(stamp)

    def test_a_clean_tree_passes_and_leaves_the_stamp(self):
        status, err, stamped = self.run_check()
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(stamped)

    def test_an_include_up_or_sideways_fails_naming_file_include_and_rule(self):
        cases = [
            # (file, its text, the error line)
            ("app/services/tradier.cpp", '#include "base/log.hpp"\n#include "app/host/state.hpp"\n',
             'app/services/tradier.cpp:2: error: #include "app/host/state.hpp": layer services includes a header '
             "of layer host; services may include only its own headers and those of: ib, wire, base"),
            ("base/bad.hpp", '#include <app/cmds/add.hpp>\n',
             'base/bad.hpp:1: error: #include "app/cmds/add.hpp": layer base includes a header of layer cmds; '
             "base may include only its own headers and those of: no other layer"),
            # siblings link only downward, not each other
            ("ib/bad.cpp", '#include "wire/tmpl.hpp"\n',
             'ib/bad.cpp:1: error: #include "wire/tmpl.hpp": layer ib includes a header of layer wire; '
             "ib may include only its own headers and those of: base"),
            # a file-sized layer in the middle of another's folder is a layer of its own
            ("app/calc.cpp", '#include "app/calc.hpp"\n#include "app/services/yahoo.hpp"\n',
             'app/calc.cpp:2: error: #include "app/services/yahoo.hpp": layer calc includes a header of layer '
             "services; calc may include only its own headers and those of: no other layer"),
            ("app/services/x.hpp", '#include "app/calc.hpp"\n',
             'app/services/x.hpp:1: error: #include "app/calc.hpp": layer services includes a header of layer '
             "calc; services may include only its own headers and those of: ib, wire, base"),
            # a quoted include resolves beside the including file first, ".." and "." included
            ("app/services/tradier.cpp", '#include "yahoo.cpp"\n#include "../host/state.hpp"\n',
             'app/services/tradier.cpp:2: error: #include "../host/state.hpp": layer services includes a header '
             "of layer host (app/host/state.hpp); services may include only its own headers and those of: "
             "ib, wire, base"),
            ("app/services/deep/x.cpp", '#include "./../../cmds/add.cpp"\n',
             'app/services/deep/x.cpp:1: error: #include "./../../cmds/add.cpp": layer services includes a header '
             "of layer cmds (app/cmds/add.cpp); services may include only its own headers and those of: "
             "ib, wire, base"),
            ("base/bad.cpp", '#include "../app/calc.hpp"\n',
             'base/bad.cpp:1: error: #include "../app/calc.hpp": layer base includes a header of layer calc '
             "(app/calc.hpp); base may include only its own headers and those of: no other layer"),
            # a path under the root that climbs back out of its own folder
            ("app/services/y.cpp", '#include <app/services/../host/state.hpp>\n',
             'app/services/y.cpp:1: error: #include "app/services/../host/state.hpp": layer services includes a '
             "header of layer host (app/host/state.hpp); services may include only its own headers and those of: "
             "ib, wire, base"),
            # a path that leaves the root and comes back into it names the file it reaches, from
            # the including file's real folder or from the root
            ("app/services/edgar/client.cpp", '#include "../../../../src/app/host/state.hpp"\n',
             'app/services/edgar/client.cpp:1: error: #include "../../../../src/app/host/state.hpp": layer services '
             "includes a header of layer host (app/host/state.hpp); services may include only its own headers and "
             "those of: ib, wire, base"),
            ("app/services/z.cpp", '#include <../src/app/host/state.hpp>\n',
             'app/services/z.cpp:1: error: #include "../src/app/host/state.hpp": layer services includes a header '
             "of layer host (app/host/state.hpp); services may include only its own headers and those of: "
             "ib, wire, base"),
            # an included list file is checked like any source
            ("app/host/list.inc", '#include "app/cmds/add.hpp"\n',
             'app/host/list.inc:1: error: #include "app/cmds/add.hpp": layer host includes a header of layer '
             "cmds; host may include only its own headers and those of: services, calc, ib, wire, base"),
        ]
        for rel, text, message in cases:
            with self.subTest(rel):
                status, err, stamped = self.run_check({rel: text})
                self.assertEqual(status, 1)
                self.assertFalse(stamped)
                lines = err.splitlines()
                self.assertEqual(len(lines), 2, err)
                self.assertEqual(lines[0], message)
                self.assertTrue(lines[1].startswith("check_layers: 1 include(s) run up the layers"), err)

    def test_what_is_not_an_include_of_a_layer_passes(self):
        status, err, _ = self.run_check({
            "base/quiet.cpp": textwrap.dedent("""\
                // #include "app/cmds/add.hpp"
                #include <app_cmds/add.hpp>
                #include "appx/cmds/add.hpp"
                #include <vector>
                #include "log.hpp"
                #include "../base/log.hpp"
                #include "../../outside/x.hpp"
                #include <log.cpp>
                const char* s = "#include \\"app/cmds/add.hpp\\"";
            """)})
        self.assertEqual((status, err), (0, ""))

    def test_only_the_named_layers_are_checked(self):
        upward = {"app/services/tradier.cpp": '#include "app/host/state.hpp"\n'}
        self.assertEqual(self.run_check(upward, layers=["host", "cmds"])[0], 0)
        self.assertEqual(self.run_check(upward, layers=["services"])[0], 1)

    def test_bad_rules_stop_the_check(self):
        cases = [
            ("base | base/ |\nhost | app/host/ | services\n", "links services, which is no layer"),
            ("base | base/ | host\nhost | app/host/ | base\n", "links itself"),
            ("base base/\n", "expected '<layer> | <paths> | <linked layers>'"),
            ("base | base/ |\nbase | ib/ |\n", "given twice"),
        ]
        for rules, message in cases:
            with self.subTest(rules):
                status, err, stamped = self.run_check(rules=rules)
                self.assertEqual(status, 2)
                self.assertIn(message, err)
                self.assertFalse(stamped)
        self.assertEqual(self.run_check(layers=["nosuch"])[0], 2)


if __name__ == "__main__":
    unittest.main()
