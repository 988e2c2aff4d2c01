"""What the benchmarks do so that their anchors leave room under an
address-space limit: the DuckDB library's allocator gives back the address
space of a dropped table once the database is closed and its free pages are
purged, its answers unchanged; the memory touched before a cold read is
touched in a process of its own, so a caller holding most of its limit can
still touch more than is left of it; a block stuck in native code past its
patience first prints what it measured and removes its files, then ends
the process with the Python stack of each thread instead of hanging."""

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
    # A setting of the caller's own asking to keep freed address space does
    # not stand: the module's own allocator options, which the allocator
    # reads last, give freed extents back.
    ("retain:true", True),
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
# touch more than the limit leaves it, and prints by how many KiB its own
# address space grew meanwhile.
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
before = bench_support.status_kib("VmSize")
bench_support.touch_memory(1_200_000_000)
print("grew", bench_support.status_kib("VmSize") - before)
"""


def test_memory_is_touched_beside_a_caller_with_no_room_left_for_it():
    done = subprocess.run(["prlimit", "--as=2000000000", sys.executable, "-c", TOUCH, BENCH],
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.split("\n")
    assert lines[0] == "no room in place" and lines[1].startswith("grew "), done.stdout
    # The memory is touched in another process: the caller's own address
    # space grows by no more than a few MiB, not by the 1.2 GB touched.
    assert int(lines[1].split()[1]) <= 4 << 10, done.stdout


# A block of the given seconds in native code, under a patience of 2 s and
# a backstop of the given seconds after it. The native call either releases
# the interpreter's lock, as numpy's BLAS calls do (OpenBLAS waiting for a
# buffer), or keeps it. The stuck callback prints without flushing and
# removes a directory, as the benchmarks print their figures and remove
# their files. A block that finishes then waits past patience and backstop.
STUCK = """
import ctypes, shutil, sys, time
sys.path.insert(0, sys.argv[1])
import bench_support
library = ctypes.PyDLL(None) if sys.argv[3] == "keeps" else ctypes.CDLL(None)

def on_stuck():
    print("figures so far")
    shutil.rmtree(sys.argv[5])

with bench_support.ends_if_stuck(2, on_stuck, backstop_s=int(sys.argv[4])):
    library.sleep(int(sys.argv[2]))
time.sleep(5)
print("went on", flush=True)
"""


@pytest.mark.parametrize("seconds, lock, backstop, ends", [
    (0, "releases", 30, None),
    (0, "keeps", 2, None),
    # The timer thread runs: the callback, then the stacks.
    (60, "releases", 30, "timer"),
    # No Python thread runs: the fault handler ends it without the callback.
    (60, "keeps", 2, "backstop"),
])
def test_a_block_stuck_in_native_code_ends_the_process_with_its_stacks(tmp_path, seconds, lock, backstop, ends):
    files = tmp_path / "files"
    files.mkdir()
    done = subprocess.run([sys.executable, "-c", STUCK, BENCH, str(seconds), lock, str(backstop), str(files)],
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, capture_output=True,
                          text=True, timeout=50)
    if ends is None:
        assert done.returncode == 0 and done.stdout == "went on\n", (done.stdout, done.stderr)
        assert files.exists()
        return
    assert done.returncode == 1 and "went on" not in done.stdout, (done.returncode, done.stdout)
    # Each thread's Python stack, the main thread's in the stuck block.
    assert "Thread 0x" in done.stderr and "<string>" in done.stderr, done.stderr
    if ends == "timer":
        assert done.stdout == "figures so far\n" and not files.exists(), done.stdout
        assert "did not finish within 2 s" in done.stderr and "Timeout" not in done.stderr, done.stderr
    else:
        assert done.stdout == "" and files.exists(), done.stdout
        assert "Timeout" in done.stderr, done.stderr
