#!/usr/bin/python3
"""Checks that every library links exactly the libraries its files include.

Each library (a morvenic_component call in a CMakeLists.txt under cpp/, and
the Python module) must name in its DEPS every library whose header one of its
own files includes as "<folder>/<file>.hpp", and no other library of the tree.
A library reached only through another one does not count: who includes a
header links its library. External libraries in DEPS are not checked.

A test suite of tests/cpp/CMakeLists.txt names the library it tests; every
library its files include must be one of its DEPS or reached through them.

Run from anywhere: /usr/bin/python3 scripts/check-includes.py
Prints one line per mismatch and exits with 1 when there is any.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
CPP = ROOT / "cpp"
TESTS = ROOT / "tests" / "cpp"

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
KEYWORDS = {"SUBDIRS", "EXCLUDE", "DEPS", "PRIVATE", "PUBLIC", "INTERFACE"}


class library:
    def __init__(self, name, root, deps, subdirs=None, exclude=(), recursive=True):
        self.name = name
        self.root = root
        self.deps = deps
        self.subdirs = subdirs
        self.exclude = list(exclude)
        self.recursive = recursive

    def owns(self, path):
        """Whether `path` is one of the files this library is built from."""
        try:
            rel = path.relative_to(self.root)
        except ValueError:
            return False
        parts = rel.parts
        if any(parts[: len(pathlib.Path(e).parts)] == pathlib.Path(e).parts for e in self.exclude):
            return False
        if self.subdirs is None:
            return True
        for sub in self.subdirs:
            if sub == ".":
                if len(parts) == 1:
                    return True
            elif parts[: len(pathlib.Path(sub).parts)] == pathlib.Path(sub).parts:
                return True
        return False

    def files(self):
        for path in sorted(self.root.rglob("*")):
            if path.suffix in (".cpp", ".hpp") and self.owns(path):
                yield path


def calls(text, function):
    """The argument lists of each call of `function` in a CMake file."""
    text = re.sub(r"#[^\n]*", "", text)
    for match in re.finditer(r"\b%s\s*\(" % re.escape(function), text):
        depth, start = 1, match.end()
        i = start
        while depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        yield text[start : i - 1].split()


def sections(args):
    """The values after each keyword of a CMake argument list."""
    out, key = {}, None
    for word in args:
        if word in KEYWORDS:
            key = word
            out.setdefault(key, [])
        elif key:
            out[key].append(word)
    return out


def tree_libraries():
    found = []
    for cmake in sorted(CPP.rglob("CMakeLists.txt")):
        text = cmake.read_text()
        for args in calls(text, "morvenic_component"):
            parts = sections(args[1:])
            found.append(
                library(
                    args[0],
                    cmake.parent,
                    parts.get("DEPS", []),
                    parts.get("SUBDIRS"),
                    parts.get("EXCLUDE", ()),
                )
            )
        for args in calls(text, "pybind11_add_module"):
            deps = []
            for link in calls(text, "target_link_libraries"):
                if link[0] == args[0]:
                    deps += [w for w in link[1:] if w not in KEYWORDS]
            found.append(library(args[0], cmake.parent, deps))
    return found


def test_suites():
    cmake = TESTS / "CMakeLists.txt"
    found = []
    for args in calls(cmake.read_text(), "morvenic_test"):
        parts = sections(args[1:])
        found.append(library("test_" + args[0], TESTS / args[0], parts.get("DEPS", [])))
    return found


def main():
    libraries = tree_libraries()
    by_alias = {"morvenic::" + lib.name: lib for lib in libraries}
    problems = []

    def owner(path):
        # The deepest library folder wins: a subfolder that is its own library
        # is excluded from its parent's files.
        owners = [lib for lib in libraries if lib.owns(path)]
        return max(owners, key=lambda lib: len(lib.root.parts)) if owners else None

    for path in sorted(CPP.rglob("*")):
        if path.suffix in (".cpp", ".hpp") and owner(path) is None:
            problems.append(f"{path.relative_to(ROOT)}: belongs to no library")

    def included_by(lib):
        included = set()
        for path in lib.files():
            for name in INCLUDE.findall(path.read_text()):
                target = CPP / name
                if not target.is_file():
                    continue
                other = owner(target)
                if other is not None and other is not lib:
                    included.add("morvenic::" + other.name)
        return included

    def reached(deps):
        seen, todo = set(), [d for d in deps if d in by_alias]
        while todo:
            dep = todo.pop()
            if dep not in seen:
                seen.add(dep)
                todo += [d for d in by_alias[dep].deps if d in by_alias]
        return seen

    for lib in libraries:
        included = included_by(lib)
        listed = {d for d in lib.deps if d in by_alias}
        where = lib.root.relative_to(ROOT)
        for dep in sorted(included - listed):
            problems.append(f"{lib.name} ({where}): includes {dep} but does not list it")
        for dep in sorted(listed - included):
            problems.append(f"{lib.name} ({where}): lists {dep} but includes none of its headers")

    for suite in test_suites():
        where = suite.root.relative_to(ROOT)
        for dep in sorted(included_by(suite) - reached(suite.deps)):
            problems.append(f"{suite.name} ({where}): includes {dep}, which none of its DEPS links")

    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
