"""What the benchmarks do so that their anchors leave room under an
address-space limit: the DuckDB library's allocator gives back the address
space of a dropped table once the database is closed and its free pages are
purged, its answers unchanged; the memory touched before a cold read is
touched in a process of its own, so a caller holding most of its limit can
still touch more than is left of it; a block stuck in native code past its
patience ends the process with every thread's stack instead of hanging."""

import os
import subprocess
import sys

import pytest

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "bench")
sys.path.insert(0, BENCH)

import bench_support  # noqa: E402

ROWS = 20_000_000

# Prints the address space (MiB) before the table, with it, and after it was
# dropped, the database closed and the allocator's free pages purged, then
# the table's count and sum as DuckDB gave them.
DROPPED_TABLE = """
import sys
sys.path.insert(0, sys.argv[1])
import bench_support
from query_paths import DuckDB
import numpy as np

def size():
    return bench_support.status_kib("VmSize") >> 10

rows = int(sys.argv[2])
before = size()
duck = DuckDB()
duck.run(f"CREATE TABLE t AS SELECT range AS id, range * 3 AS y FROM range({rows})")
_, (count, total) = duck.run("SELECT count(*), sum(y)::BIGINT FROM t", [(0, np.int64), (1, np.int64)])
held = size()
duck.run("DROP TABLE t")
duck.close()
duck.close()
duck.give_back_freed()
print(before, held, size(), int(count[0]), int(total[0]))
"""


def run_dropped_table(setting):
    env = {k: v for k, v in os.environ.items() if k != bench_support.ENGINE_ALLOCATOR_VARIABLE}
    if setting is not None:
        env[bench_support.ENGINE_ALLOCATOR_VARIABLE] = setting
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    done = subprocess.run(["prlimit", "--as=4000000000", sys.executable, "-c", DROPPED_TABLE, BENCH, str(ROWS)],
                          env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    before, held, after, count, total = map(int, done.stdout.split())
    assert (count, total) == (ROWS, 3 * (ROWS - 1) * ROWS // 2)
    return before, held, after


@pytest.mark.parametrize("setting, gives_back", [
    # The benchmarks' own setting under a limit.
    (None, True),
    # A setting of the caller's own stands: the allocator then keeps the
    # table's address space, which is what the benchmarks' setting mends.
    ("retain:true", False),
])
def test_a_dropped_table_gives_back_its_address_space_under_a_limit(setting, gives_back):
    before, held, after = run_dropped_table(setting)
    # 20,000,000 rows of two int64 columns: 305 MiB of values.
    assert held - before >= 250, (before, held)
    if gives_back:
        assert after - before <= 128, (before, held, after)
    else:
        assert after - before >= 200, (before, held, after)


# Holds most of its limit in an untouched array, then has `touch_memory`
# touch more than the limit leaves it.
TOUCH = """
import sys
sys.path.insert(0, sys.argv[1])
import bench_support
import numpy as np
held = np.empty(1_200_000_000, dtype=np.uint8)
try:
    np.ones(1_200_000_000 // 8)
    print("fits in place")
except MemoryError:
    print("no room in place")
bench_support.touch_memory(1_200_000_000)
print("touched", bench_support.status_kib("VmSize") >> 10 < 2_000_000_000 >> 20)
"""


def test_memory_is_touched_beside_a_caller_with_no_room_left_for_it():
    done = subprocess.run(["prlimit", "--as=2000000000", sys.executable, "-c", TOUCH, BENCH],
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split("\n")[:2] == ["no room in place", "touched True"], done.stdout


# A block of the given seconds in native code that keeps the interpreter's
# lock, as OpenBLAS waiting for a buffer does, under a patience of 2 s.
STUCK = """
import ctypes, sys
sys.path.insert(0, sys.argv[1])
import bench_support
with bench_support.ends_if_stuck(2):
    ctypes.PyDLL(None).sleep(int(sys.argv[2]))
print("went on", flush=True)
"""


@pytest.mark.parametrize("seconds, ends", [(0, False), (60, True)])
def test_a_block_stuck_in_native_code_ends_the_process_with_its_stacks(seconds, ends):
    done = subprocess.run([sys.executable, "-c", STUCK, BENCH, str(seconds)],
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, capture_output=True,
                          text=True, timeout=50)
    if ends:
        assert done.returncode != 0 and "went on" not in done.stdout
        assert "Timeout" in done.stderr and "<string>" in done.stderr, done.stderr
    else:
        assert done.returncode == 0 and done.stdout == "went on\n", (done.stdout, done.stderr)
