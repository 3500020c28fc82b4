#!/usr/bin/env python3
"""The usage lines that README.md and docs/ give for the project's scripts show the forms each
script takes, as the script's own header lists them:

    # Builds ...
    #   scripts/fuzz                    every target, 60 s each
    #   scripts/fuzz TARGET [SECONDS]   one target ...
    #   scripts/fuzz all SECONDS        every target, SECONDS each

A usage line (a quoted `scripts/NAME ...` with optional words in brackets, "[TARGET|all]") must
offer every word of those forms, and no word that no form takes.
"""
import os
import re
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DOCS = ["README.md"] + [os.path.join("docs", n) for n in sorted(os.listdir(os.path.join(ROOT, "docs")))
                        if n.endswith(".md")]
USAGE = re.compile(r"`(scripts/[\w-]+)((?: [^`]*)?\[[^`]*)`")
FORM = re.compile(r"^#\s+(scripts/[\w-]+)((?: .*?)?)(?:\s{2,}.*)?$")


def words(text):
    """The words a usage line or form offers, brackets and alternatives taken apart."""
    return {w for w in re.split(r"[\s\[\]|]+", text) if w and not w.startswith("(")}


def script_forms(name):
    """The forms that the script's header comment lists, each as its argument text."""
    forms = []
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        for line in f:
            if not line.startswith("#"):
                break
            m = FORM.match(line.rstrip("\n"))
            if m and m.group(1) == name:
                forms.append(m.group(2).strip())
    return forms


def usage_lines():
    """(document, line number, script, argument text) of every usage line of a script."""
    out = []
    for doc in DOCS:
        with open(os.path.join(ROOT, doc), encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                for m in USAGE.finditer(line):
                    out.append((doc, number, m.group(1), m.group(2).strip()))
    return out


class UsageLines(unittest.TestCase):
    def test_the_checks_read_what_they_should(self):
        self.assertEqual(words("[TARGET|all] [SECONDS]"), {"TARGET", "all", "SECONDS"})
        self.assertEqual(script_forms("scripts/fuzz"), ["", "TARGET [SECONDS]", "all SECONDS"])
        self.assertIn("scripts/fuzz", {script for _, _, script, _ in usage_lines()})

    def test_each_usage_line_offers_the_words_of_the_scripts_forms(self):
        for doc, number, script, args in usage_lines():
            with self.subTest(f"{doc}:{number}"):
                forms = script_forms(script)
                self.assertTrue(forms, f"{script} lists no forms in its header")
                taken = set().union(*(words(f) for f in forms))
                self.assertEqual(words(args), taken, f"{doc}:{number}: `{script} {args}`")


if __name__ == "__main__":
    unittest.main()
