#!/usr/bin/python3
"""Checks that every library links exactly the libraries its files include.

Each library (a morvenic_component call in a CMakeLists.txt under cpp/, and
the Python module) must name in its DEPS every library whose header one of its
own files includes, and no other library of the tree. An include counts in
either form: "name" (looked up beside the including file first, so that
"../room/file.hpp" counts) and <name>.
A library reached only through another one does not count: who includes a
header links its library. External libraries in DEPS are not checked.

The libraries stay layered: none reaches itself through what it includes or
lists, and each comes after every library it includes in the component list
of the top CMakeLists.txt ("Components, in dependency order").

A test suite of tests/cpp/CMakeLists.txt names the library it tests; every
library its files include must be one of its DEPS or reached through them.

A folder of cpp/ whose README.md holds a table of rooms (a row per room:
| `room/` | what it holds | may include |) has each of its files checked
against it: the file belongs to the room whose path is the longest prefix of
its own, and may include the headers of its own room and of the rooms named
(in backticks) in its room's "may include" cell, and no other header of the
folder. A cell that begins with "nothing" allows no other room. Words in
parentheses say what a room takes from another and are not checked. A room
named in a cell but never included is reported too, so that the table stays
true.

Run from anywhere: /usr/bin/python3 scripts/check-includes.py
Prints one line per mismatch and exits with 1 when there is any.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
CPP = ROOT / "cpp"
TESTS = ROOT / "tests" / "cpp"

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)', re.MULTILINE)
TOP = ROOT / "CMakeLists.txt"
ORDER_MARK = "# Components, in dependency order"


def includes(path):
    """The files of the tree that `path` includes, in either form.

    A quoted name is looked up beside the including file first, as the
    compiler does, then under cpp/; a name in angle brackets only under cpp/.
    Names that are no file of the tree (system and external headers) are
    left out.
    """
    found = []
    for quoted, angled in INCLUDE.findall(path.read_text()):
        candidates = [path.parent / quoted, CPP / quoted] if quoted else [CPP / angled]
        for target in candidates:
            if target.is_file():
                found.append(target.resolve())
                break
    return found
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


class room_table:
    """The rooms of a folder of cpp/ and which may include which, from its README."""

    def __init__(self, folder, readme):
        self.folder = folder
        self.readme = readme
        self.allowed = {}
        self.problems = []
        header = None
        for number, line in enumerate(readme.read_text().splitlines(), 1):
            cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.startswith("|") else None
            if cells is None:
                header = None
                continue
            if header is None:
                header = [c.lower() for c in cells]
                continue
            if set("".join(cells)) <= set("-: "):
                continue
            if header[:1] != ["room"] or "may include" not in header:
                continue
            row = dict(zip(header, cells))
            name = re.fullmatch(r"`([^`]+)`", row["room"])
            if not name:
                self.problems.append(f"{self.where(number)}: a room is named as `path/`, not {row['room']!r}")
                continue
            room = name.group(1).strip("/")
            cell = row["may include"]
            while re.search(r"\([^()]*\)", cell):
                cell = re.sub(r"\([^()]*\)", "", cell)
            rooms = [] if cell.lower().startswith("nothing") else re.findall(r"`([^`]+)`", cell)
            self.allowed[room] = (number, {r.strip("/") for r in rooms})
        for room, (number, rooms) in self.allowed.items():
            for other in sorted(rooms - set(self.allowed)):
                self.problems.append(f"{self.where(number)}: `{room}/` may include `{other}`, which is no room")

    def where(self, number):
        return f"{self.readme.relative_to(ROOT)}:{number}"

    def room_of(self, path):
        """The room whose path is the longest prefix of `path`'s, or None."""
        parts = path.relative_to(self.folder).parts[:-1]
        for depth in range(len(parts), 0, -1):
            room = "/".join(parts[:depth])
            if room in self.allowed:
                return room
        return None

    def check(self):
        problems = list(self.problems)
        used = {room: set() for room in self.allowed}
        for path in sorted(self.folder.rglob("*")):
            if path.suffix not in (".cpp", ".hpp"):
                continue
            room = self.room_of(path)
            if room is None:
                problems.append(f"{path.relative_to(ROOT)}: lies in no room of {self.readme.relative_to(ROOT)}")
                continue
            for target in includes(path):
                if not target.is_relative_to(self.folder):
                    continue
                name = target.relative_to(CPP).as_posix()
                other = self.room_of(target)
                if other is None or other == room:
                    continue
                used[room].add(other)
                if other not in self.allowed[room][1]:
                    problems.append(
                        f"{path.relative_to(ROOT)}: includes {name}, but room `{room}/` may not include "
                        f"`{other}/` ({self.readme.relative_to(ROOT)})"
                    )
        for room, (number, rooms) in self.allowed.items():
            for other in sorted(rooms - used[room] - {room}):
                if other in self.allowed:
                    problems.append(f"{self.where(number)}: `{room}/` may include `{other}/` but includes none of it")
        return problems


def room_tables():
    tables = []
    for readme in sorted(CPP.rglob("README.md")):
        table = room_table(readme.parent, readme)
        if table.allowed:
            tables.append(table)
    return tables


def component_order():
    """The folders of the top CMakeLists.txt's component list, in its order."""
    lines = TOP.read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(ORDER_MARK)) + 1
    order = []
    for line in lines[start:]:
        line = line.strip()
        if not line:
            break
        if line.startswith("#"):
            continue
        match = re.fullmatch(r"add_subdirectory\((cpp/[^)\s]+)\)", line)
        if match:
            order.append(ROOT / match.group(1))
    return order


def reachable(graph, start):
    """Every name `start` reaches in `graph` (name -> names), itself only through a cycle."""
    seen, todo = set(), list(graph.get(start, ()))
    while todo:
        node = todo.pop()
        if node not in seen:
            seen.add(node)
            todo += graph.get(node, ())
    return seen


def cycles(graph):
    """The groups of names that reach each other in `graph`, each group sorted, once."""
    reach = {node: reachable(graph, node) for node in graph}
    groups = []
    for node in sorted(graph):
        if node in reach[node]:
            group = sorted(other for other in reach[node] if node in reach.get(other, ()))
            if group not in groups:
                groups.append(group)
    return groups


def layering(libraries, edges):
    """Edges that close a cycle or point to a library built later in the component list."""
    problems = []
    graph = {lib.name: {dep.split("::", 1)[1] for dep in edges[lib.name]} for lib in libraries}
    for cycle in cycles(graph):
        problems.append("libraries include each other in a cycle: " + ", ".join(cycle))
    position = {folder: index for index, folder in enumerate(component_order())}
    by_name = {lib.name: lib for lib in libraries}
    for lib in libraries:
        if lib.root not in position:
            problems.append(f"{lib.name} ({lib.root.relative_to(ROOT)}): missing from the component list of {TOP.name}")
            continue
        for dep in sorted(graph[lib.name]):
            other = by_name[dep]
            if other.root in position and position[other.root] > position[lib.root]:
                problems.append(
                    f"{lib.name} ({lib.root.relative_to(ROOT)}): depends on {dep}, which comes after it "
                    f"in the component list of {TOP.name}"
                )
    return problems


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
            for target in includes(path):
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

    edges = {}
    for lib in libraries:
        included = included_by(lib)
        edges[lib.name] = included | {d for d in lib.deps if d in by_alias}
        listed = {d for d in lib.deps if d in by_alias}
        where = lib.root.relative_to(ROOT)
        for dep in sorted(included - listed):
            problems.append(f"{lib.name} ({where}): includes {dep} but does not list it")
        for dep in sorted(listed - included):
            problems.append(f"{lib.name} ({where}): lists {dep} but includes none of its headers")

    problems += layering(libraries, edges)

    for suite in test_suites():
        where = suite.root.relative_to(ROOT)
        for dep in sorted(included_by(suite) - reached(suite.deps)):
            problems.append(f"{suite.name} ({where}): includes {dep}, which none of its DEPS links")

    for table in room_tables():
        problems += table.check()

    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
