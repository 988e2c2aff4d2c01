#!/usr/bin/env python3
"""Print, per target, the share of its files that reach each given header.

Usage: scripts/header-usage.py <build dir> <header> [<header>...]

Reads the dependencies Ninja recorded in a finished build, so it shows what
each file includes directly or through other headers. Headers are matched by
the end of their path, e.g. "async/promise.hpp" or "gtest/gtest.h". A header
that most files of a target reach and that takes long to parse is worth
precompiling for that target (cmake/Precompile.cmake). Run it on a build
configured with -DMORVENIC_PRECOMPILE=OFF: a file compiled against a
precompiled header does not list the headers in it.
"""
import collections
import re
import subprocess
import sys


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    build_dir, headers = argv[1], argv[2:]
    deps = subprocess.run(["ninja", "-C", build_dir, "-t", "deps"],
                          capture_output=True, text=True, check=True).stdout
    files = collections.Counter()
    reach = collections.defaultdict(collections.Counter)
    target = None
    for line in deps.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):
            # An object line: ".../CMakeFiles/<target>.dir/<file>.o: #deps ..."
            match = re.search(r"CMakeFiles/([^/]+)\.dir/", line)
            target = match.group(1) if match and "cmake_pch" not in line else None
            if target:
                files[target] += 1
        elif target:
            path = line.strip()
            for header in headers:
                if path.endswith("/" + header):
                    reach[target][header] += 1
    width = max(len(h) for h in headers)
    for name in sorted(files):
        shares = [f"{h:<{width}} {100 * reach[name][h] // files[name]:3d}%"
                  for h in headers if reach[name][h]]
        print(f"{name} ({files[name]} files)")
        for share in shares:
            print("    " + share)


if __name__ == "__main__":
    main(sys.argv)
