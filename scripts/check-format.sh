#!/usr/bin/env bash
# Checks that the C++ sources are in the house style (.clang-format); with
# --fix, rewrites them in place. The formatter's version is pinned, since
# versions differ in how they break lines.
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=clang-format-15
if ! command -v "$formatter" >/dev/null 2>&1; then
  echo "$formatter is not installed (make deps installs it)" >&2
  exit 1
fi
mode=(--dry-run --Werror)
if [ "${1:-}" = "--fix" ]; then
  mode=(-i)
fi
git ls-files -z 'cpp/*.cpp' 'cpp/*.hpp' 'cpp/*.h' 'tests/cpp/*.cpp' 'tests/cpp/*.hpp' 'tests/cpp/*.h' \
  'bench/*.cpp' 'bench/*.hpp' 'examples/*.cpp' |
  xargs -0 -n 50 -P "$(nproc)" "$formatter" "${mode[@]}"
