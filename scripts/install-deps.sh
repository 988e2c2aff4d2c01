#!/usr/bin/env bash
# Installs what the build and the tests need. Idempotent: installs only what is
# missing, and fetches DuckDB only when it is not unpacked yet.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build ccache lld git
  python3 python3-dev python3-numpy python3-pytest python3-pydicom python3-pil pybind11-dev
  libboost1.81-dev libboost-json1.81-dev
  libfmt-dev libsimdjson-dev rapidjson-dev libroaring-dev libmimalloc-dev libabsl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev liblz4-dev libssl-dev libcurl4-openssl-dev
  libpng-dev libjpeg62-turbo-dev libtiff-dev libopenjp2-7-dev libdcmtk-dev libicu-dev
  liburing-dev libre2-dev libhiredis-dev redis-server
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev
  bison flex libpugixml-dev nginx
  clang-format-15
  # Real CSV files of Debian packages that the import tests read.
  ieee-data distro-info-data
  # Real TIFF, BMP and JPEG 2000 files that the linked image tests read.
  libsdl2-image-tests libpython3.11-testsuite afl++-doc
)
# The baselines the benchmarks measure against (`make bench` passes --bench);
# the module never links them.
# OpenBLAS is numpy's BLAS in the benchmarks only: `make bench` points their
# processes to its directory through LD_LIBRARY_PATH, and the system's BLAS
# alternative (what `make test` and everything else load) stays as it was.
if [ "${1:-}" = "--bench" ]; then
  packages+=(libsqlite3-dev libfaiss-dev libhnswlib-dev python3-hnswlib libopenblas0-pthread)
fi
blas_alternatives=(libblas.so.3-x86_64-linux-gnu liblapack.so.3-x86_64-linux-gnu)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm fetches DuckDB; a machine that already has Node.js keeps its own.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  # A new BLAS of higher priority would take over an alternative in auto
  # mode: pin each one to what it points to now, before and after.
  declare -A blas_kept=()
  for alternative in "${blas_alternatives[@]}"; do
    if current=$(update-alternatives --query "$alternative" 2>/dev/null | sed -n 's/^Value: //p') && [ -n "$current" ]; then
      blas_kept[$alternative]=$current
      as_root update-alternatives --quiet --set "$alternative" "$current"
    fi
  done
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
  for alternative in "${!blas_kept[@]}"; do
    as_root update-alternatives --quiet --set "$alternative" "${blas_kept[$alternative]}"
  done
fi

duckdb_root=third_party/duckdb
if [ ! -f "$duckdb_root/lib/libduckdb.so" ] || [ ! -f "$duckdb_root/include/duckdb.hpp" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent @duckdb/node-bindings-linux-x64@1.4.1-r.4 duckdb@1.4.1 >/dev/null)
  mkdir -p "$duckdb_root/lib" "$duckdb_root/include"
  tar -xzf "$work"/duckdb-node-bindings-linux-x64-1.4.1-r.4.tgz -C "$work" package/libduckdb.so
  mv "$work/package/libduckdb.so" "$duckdb_root/lib/"
  rm -rf "$work/package"
  tar -xzf "$work"/duckdb-1.4.1.tgz -C "$work" package/src/duckdb/src/include
  rm -rf "$duckdb_root/include"
  mv "$work/package/src/duckdb/src/include" "$duckdb_root/include"
  echo "DuckDB 1.4.1 unpacked under $duckdb_root"
fi

# Azurite, the Azure Blob Storage emulator the storage tests start on loopback.
azurite_root=third_party/azurite
if [ ! -x "$azurite_root/node_modules/.bin/azurite-blob" ]; then
  mkdir -p "$azurite_root"
  (cd "$azurite_root" && npm install --silent --no-audit --no-fund azurite@3.35.0 >/dev/null)
  echo "Azurite 3.35.0 installed under $azurite_root"
fi
