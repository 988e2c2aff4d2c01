"""The benchmarks' cap on OpenBLAS's threads under an address-space limit:
the most threads whose reservation fits in the budget, and no cap where the
BLAS numpy loads reserves nothing per thread."""

import os
import subprocess
import sys

import pytest

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "bench")
sys.path.insert(0, BENCH)

import bench_support  # noqa: E402

MIB = 1 << 20


@pytest.mark.parametrize("budget, one, per_thread, expected", [
    # OpenBLAS 0.3.21 on this kind of machine: 68 MiB for the first thread,
    # 136 MiB (a 128 MiB buffer and an 8 MiB stack) for each further one;
    # a quarter of a 4 GB limit holds seven.
    (1_000_000_000, 68 * MIB, 136 * MIB, 7),
    # A budget the threads fill exactly, and one byte short of it.
    (68 * MIB + 3 * 136 * MIB, 68 * MIB, 136 * MIB, 4),
    (68 * MIB + 3 * 136 * MIB - 1, 68 * MIB, 136 * MIB, 3),
    # Not even the first thread fits: OpenBLAS cannot go below one.
    (10 * MIB, 68 * MIB, 136 * MIB, 1),
    # Threads that reserve nothing fit any count.
    (10 * MIB, 68 * MIB, 0, sys.maxsize),
    (10 * MIB, 68 * MIB, -4096, sys.maxsize),
])
def test_the_most_threads_whose_reservation_fits(budget, one, per_thread, expected):
    assert bench_support.blas_threads_within(budget, one, per_thread) == expected


CHILD = """
import os, sys
import numpy
sys.path.insert(0, sys.argv[1])
import bench_support
print(bench_support.BLAS_THREADS_CAP, os.environ.get("OPENBLAS_NUM_THREADS"), repr(bench_support.blas_note()))
"""


def run_child(limit, blas_threads=None):
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_NUM_THREADS", bench_support.BLAS_CAP_VARIABLE)}
    if blas_threads is not None:
        env["OPENBLAS_NUM_THREADS"] = blas_threads
    command = [sys.executable, "-c", CHILD, BENCH]
    if limit is not None:
        command = ["prlimit", f"--as={limit}"] + command
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip().split(maxsplit=2)


def reservation_per_thread():
    return bench_support.numpy_reservation(2) - bench_support.numpy_reservation(1)


def test_no_limit_caps_nothing():
    assert run_child(None) == ["None", "None", "''"]


def test_a_thread_count_set_by_the_caller_stands_under_a_limit():
    assert run_child(4_000_000_000, blas_threads="3") == ["None", "3", "''"]


def test_under_a_limit_the_threads_are_capped_only_when_they_reserve_address_space():
    """numpy imported before bench_support: a cap then starts the process
    again with it, so the child reports the cap either way."""
    per_thread = reservation_per_thread()
    cap, variable, note = run_child(4_000_000_000)
    if per_thread <= 0:
        # A single-threaded BLAS (the system's reference BLAS): nothing to cap.
        assert [cap, variable, note] == ["None", "None", "''"]
    else:
        one = bench_support.numpy_reservation(1)
        expected = bench_support.blas_threads_within(1_000_000_000, one, per_thread)
        if expected >= os.cpu_count():
            assert [cap, variable] == ["None", "None"]
        else:
            assert cap == variable == str(expected)
            assert f"capped at {expected} threads" in note
