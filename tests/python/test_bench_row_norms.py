"""The benchmarks' row norms: numpy's own norm of every row, bit for bit,
computed block by block so that it fits under an address-space limit where
the norm of the whole array does not."""

import os
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import pytest

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "bench")
sys.path.insert(0, BENCH)

import bench_support  # noqa: E402

ROWS, DIM, SEED = 600_000, 128, 7


@pytest.mark.parametrize("rows, dim", [
    (0, 4),
    (1, 128),
    # One row past a block, so the last block holds a single row.
    (bench_support.NORM_BLOCK_ROWS + 1, 8),
    (2 * bench_support.NORM_BLOCK_ROWS, 3),
])
def test_row_norms_are_numpys_norms_bit_for_bit(rows, dim):
    vectors = np.random.default_rng(rows).standard_normal((rows, dim), dtype=np.float32)
    got = bench_support.row_norms(vectors)
    assert got.dtype == np.float32 and got.shape == (rows,)
    assert got.tobytes() == np.linalg.norm(vectors, axis=1).tobytes()


# Under a limit that leaves room for three quarters of one more copy of the
# vectors: not for a temporary of the whole array's norm, while two blocks'
# temporaries (128 MiB) fit.
LIMITED = """
    import resource, sys
    import numpy as np
    sys.path.insert(0, sys.argv[1])
    import bench_support
    rows, dim, seed, out = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    vectors = np.random.default_rng(seed).standard_normal((rows, dim), dtype=np.float32)
    with open("/proc/self/status") as status:
        in_use = next(int(l.split()[1]) << 10 for l in status if l.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (in_use + vectors.nbytes * 3 // 4, resource.RLIM_INFINITY))
    try:
        np.linalg.norm(vectors, axis=1)
        print("whole ok")
    except MemoryError:
        print("whole MemoryError")
    bench_support.row_norms(vectors).tofile(out)
    print("blocks ok")
"""


def test_row_norms_fit_under_a_limit_where_the_whole_norm_does_not():
    with tempfile.TemporaryDirectory(prefix="morvenic_row_norms_") as scratch:
        out = os.path.join(scratch, "norms.f32")
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(LIMITED), BENCH, str(ROWS), str(DIM), str(SEED),
                               out], capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr[-3000:]
        assert done.stdout.split("\n")[:2] == ["whole MemoryError", "blocks ok"], done.stdout
        got = np.fromfile(out, dtype=np.float32)
    vectors = np.random.default_rng(SEED).standard_normal((ROWS, DIM), dtype=np.float32)
    assert got.tobytes() == np.linalg.norm(vectors, axis=1).tobytes()
