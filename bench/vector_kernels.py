#!/usr/bin/python3
"""numpy's throughput on the scans bench_vector_kernels times, for comparison.

Run with /usr/bin/python3 (Debian's, which has numpy)."""

import time

import numpy as np


def best_seconds(f, runs=7):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - start)
    return best


def report(name, elements, seconds):
    print(f"numpy {name:<22} {elements / seconds / 1e9:8.2f} G elem/s")


def floats(dim, count):
    rng = np.random.default_rng(5)
    stored = rng.uniform(-1, 1, (count, dim)).astype(np.float32)
    query = rng.uniform(-1, 1, dim).astype(np.float32)
    report(f"l2_squared dim {dim}", stored.size, best_seconds(lambda: ((stored - query) ** 2).sum(axis=1)))
    report(f"inner_product dim {dim}", stored.size, best_seconds(lambda: stored @ query))


def hamming(code_size, count):
    rng = np.random.default_rng(9)
    codes = rng.integers(0, 256, (count, code_size), dtype=np.uint8)
    query = rng.integers(0, 256, code_size, dtype=np.uint8)
    report(f"hamming {code_size}-byte codes", codes.size,
           best_seconds(lambda: np.unpackbits(codes ^ query, axis=1).sum(axis=1, dtype=np.uint16)))


floats(128, 100_000)
floats(1000, 10_000)
floats(17, 500_000)
hamming(16, 1_000_000)
hamming(128, 100_000)
