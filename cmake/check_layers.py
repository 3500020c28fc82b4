#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer that its own layer does not link.

The layers and what each links come from a rules file that the build writes from the library
targets (src/CMakeLists.txt, quorvex_layer). One line a layer:

    <layer> | <paths under the root, a folder ending in "/" or a file> | <layers it links>

A layer may include its own headers and those of every layer it links, directly or through
another. An include is resolved as the compiler resolves it: a quoted include names a file beside
the including file first ("../host/helpers.hpp", "state.hpp") when there is one there, and
otherwise, like an angle-bracket include, a path under the root ("quorvex/host/state.hpp",
<hobkit/log.hpp>). "." and ".." are resolved from the real folders, so no spelling of a path
climbs past the rule, not even one that leaves the root and comes back into it
("../../../src/quorvex/host/helpers.hpp"). An include that names no layer's path (the standard
library, outside libraries) is not the check's business.

    check_layers.py --root src --rules layers.txt [--layer NAME ...] [--stamp FILE]

--layer checks only the named layers (all by default). --stamp is touched when the check passes, for the build's dependency tracking.
Exit status 0: no violation; 1: violations (one line each on standard error); 2: bad input.
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".inc", ".ipp", ".cc", ".hh")


class RulesError(Exception):
    pass


def read_rules(path):
    """Layer name -> (paths, linked layers), in file order."""
    layers = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = [p.strip() for p in line.split("|")]
            if len(parts) != 3 or not parts[0] or not parts[1]:
                raise RulesError(f"{path}:{number}: expected '<layer> | <paths> | <linked layers>'")
            name, paths, links = parts[0], parts[1].split(), parts[2].split()
            if name in layers:
                raise RulesError(f"{path}:{number}: layer {name} given twice")
            layers[name] = (paths, links)
    for name, (_, links) in layers.items():
        for dep in links:
            if dep not in layers:
                raise RulesError(f"{path}: layer {name} links {dep}, which is no layer")
    return layers


def reachable(layers, name):
    """The layers `name` links, directly or through others (itself excluded)."""
    seen, todo = [], list(layers[name][1])
    while todo:
        dep = todo.pop(0)
        if dep not in seen:
            seen.append(dep)
            todo.extend(layers[dep][1])
    if name in seen:
        raise RulesError(f"layer {name} links itself through {', '.join(seen)}")
    return seen


def owner(layers, relpath):
    """The layer whose paths hold `relpath` (the longest matching path wins), or None."""
    best, best_len = None, -1
    for name, (paths, _) in layers.items():
        for p in paths:
            if (relpath == p or (p.endswith("/") and relpath.startswith(p))) and len(p) > best_len:
                best, best_len = name, len(p)
    return best


def under_root(root, path):
    """`path` (absolute, normalised) as a path relative to the root, or None when it lies outside."""
    rel = os.path.relpath(path, root).replace(os.sep, "/")
    return None if rel == ".." or rel.startswith("../") else rel


def resolve(root, including, included, quoted):
    """The path under the root that an include names, or None when it names nothing under the
    root. The path is resolved as the compiler resolves it, from real folders: a quoted include
    looks beside the including file first, then (like an angle-bracket include) under the root.
    "." and ".." are resolved on the way, so a path that leaves the root and comes back into it
    ("../../../src/quorvex/host/helpers.hpp") names the file it reaches."""
    root = os.path.realpath(root)
    if os.path.isabs(included):
        return under_root(root, os.path.realpath(included))
    if quoted:
        beside = os.path.realpath(os.path.join(root, os.path.dirname(including), included))
        if os.path.isfile(beside):
            return under_root(root, beside)
    return under_root(root, os.path.realpath(os.path.join(root, included)))


def files_of(root, layers, name):
    """Every source file of the layer, as paths relative to the root, sorted."""
    out = set()
    for p in layers[name][0]:
        full = os.path.join(root, p)
        if p.endswith("/"):
            for d, _, files in os.walk(full):
                for f in files:
                    if f.endswith(SOURCE_SUFFIXES):
                        rel = os.path.relpath(os.path.join(d, f), root).replace(os.sep, "/")
                        if owner(layers, rel) == name:  # a nested layer's files are its own
                            out.add(rel)
        elif os.path.isfile(full):
            out.add(p)
    return sorted(out)


def check(root, layers, names):
    """The violations of the named layers: (file, line number, include, message)."""
    violations = []
    for name in names:
        below = reachable(layers, name)
        for rel in files_of(root, layers, name):
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    included = m.group(2)
                    header = resolve(root, rel, included, m.group(1) == '"')
                    target = owner(layers, header) if header is not None else None
                    if target is None or target == name or target in below:
                        continue
                    may = ", ".join(below) if below else "no other layer"
                    named = "" if header == included else f" ({header})"
                    violations.append((rel, number, included,
                                       f"layer {name} includes a header of layer {target}{named}; "
                                       f"{name} may include only its own headers and those of: {may}"))
    return violations


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--root", required=True)
    ap.add_argument("--rules", required=True)
    ap.add_argument("--layer", action="append")
    ap.add_argument("--stamp")
    args = ap.parse_args(argv)
    try:
        layers = read_rules(args.rules)
        names = args.layer or list(layers)
        for n in names:
            if n not in layers:
                raise RulesError(f"no layer {n} in {args.rules}")
        violations = check(args.root, layers, names)
    except (RulesError, OSError) as e:
        print(f"check_layers: {e}", file=sys.stderr)
        return 2
    for rel, number, included, message in violations:
        print(f"{os.path.join(args.root, rel)}:{number}: error: #include \"{included}\": {message}", file=sys.stderr)
    if violations:
        print(f"check_layers: {len(violations)} include(s) run up the layers (rules: {args.rules})", file=sys.stderr)
        return 1
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8"):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
