"""A scan reads each whole local datafile as a view of the mapping that row
reads copy out of, not as a copy of the file beside it: every dtype scans
as written (filters and orderings against numpy), a file cut or written
again under the mapping gives a clear error or the new bytes and never ends
the process, and repeated exact scans under an address-space limit keep
the process's anonymous memory far below the column's size while answering
as numpy does."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _morvenic

t = _morvenic.types
ROWS = 3000

# (kind, values, threshold): each filter `x > threshold` keeps some rows.
NUMBERS = {
    "int8": ("int8", (np.arange(ROWS) % 255 - 127).astype(np.int8), 50),
    "uint8": ("uint8", (np.arange(ROWS) * 7 % 256).astype(np.uint8), 200),
    "int16": ("int16", (np.arange(ROWS) * 37 % 60000 - 30000).astype(np.int16), 1000),
    "uint16": ("uint16", (np.arange(ROWS) * 71 % 65536).astype(np.uint16), 40000),
    "int32": ("int32", np.arange(ROWS, dtype=np.int32) * -1001 + 5, -1_000_000),
    "uint32": ("uint32", (np.arange(ROWS, dtype=np.uint32) * 2654435761) % 4_000_000_000, 3_000_000_000),
    "int64": ("int64", np.arange(ROWS, dtype=np.int64) * (2**33 + 1) - 2**40, 2**41),
    "uint64": ("uint64", np.arange(ROWS, dtype=np.uint64) * np.uint64(2**40 + 3), 2**50),
    "float32": ("float32", np.sin(np.arange(ROWS)).astype(np.float32), 0.5),
    "float64": ("float64", np.cos(np.arange(ROWS) / 3), -0.25),
}


def ids_of(result):
    return np.asarray(result["id"][0:len(result)]).ravel()


@pytest.fixture(scope="module")
def numbers(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("views") / "ds")
    ds = _morvenic.create(path, schema={"id": "int64", **{name: kind for name, (kind, _, _) in NUMBERS.items()},
                                        "v": t.Array("float32", [16])})
    vectors = np.random.default_rng(4).standard_normal((ROWS, 16)).astype(np.float32)
    # Three datafiles per column.
    for first in range(0, ROWS, 1000):
        part = slice(first, first + 1000)
        ds.append({"id": np.arange(first, first + 1000, dtype=np.int64), "v": vectors[part],
                   **{name: values[part] for name, (_, values, _) in NUMBERS.items()}})
        ds.commit("part")
    return _morvenic.open(path), vectors


@pytest.mark.parametrize("name", NUMBERS)
def test_a_scan_of_every_dtype_keeps_the_rows_numpy_keeps(numbers, name):
    ds, _ = numbers
    _, values, threshold = NUMBERS[name]
    expected = np.nonzero(values > values.dtype.type(threshold))[0]
    assert 0 < len(expected) < ROWS
    for _ in range(2):  # the second scan reads the views the first made
        got = np.sort(ids_of(ds.query(f"SELECT id WHERE {name} > {threshold}")))
        assert np.array_equal(got, expected)


def literal(q):
    return "ARRAY[" + ",".join(f"{float(c):.9g}" for c in q) + "]"


def test_an_exact_scan_of_an_array_column_orders_as_numpy(numbers):
    ds, vectors = numbers
    q = np.random.default_rng(9).standard_normal(16).astype(np.float32)
    distances = ((vectors.astype(np.float64) - q) ** 2).sum(axis=1)
    expected = np.argsort(distances, kind="stable")[:10]
    for _ in range(2):
        got = ids_of(ds.query(f"SELECT id ORDER BY L2_NORM(v - {literal(q)}) LIMIT 10"))
        assert np.array_equal(got, expected)


# Run in a child, so that a SIGBUS would show as its end by a signal. The
# child scans, changes the column's largest datafile under the mapping
# (cut, or written again in place with other values), and scans again.
CHANGED = """
    import os, sys
    import numpy as np
    import _morvenic
    path, how = sys.argv[1], sys.argv[2]
    rows = 4000
    vectors = np.arange(rows * 128, dtype=np.float32).reshape(rows, 128) / 1000
    ds = _morvenic.create(path, schema={"id": "int64", "v": _morvenic.types.Array("float32", [128])})
    ds.append({"id": np.arange(rows, dtype=np.int64), "v": vectors})
    ds.commit("one datafile")
    q = np.full(128, 2.0, dtype=np.float32)
    text = "SELECT id ORDER BY L2_NORM(v - ARRAY[" + ",".join(["2.0"] * 128) + "]) LIMIT 5"

    def nearest(values):
        return np.argsort(((values.astype(np.float64) - q) ** 2).sum(axis=1), kind="stable")[:5].tolist()

    def scan():
        got = ds.query(text)
        return np.asarray(got["id"][0:len(got)]).ravel().tolist()

    assert scan() == nearest(vectors)
    files = [os.path.join(d, f) for d, _, names in os.walk(path) if "_morvenic_log" not in d for f in names]
    datafile = max(files, key=os.path.getsize)
    raw = open(datafile, "rb").read()
    at = raw.find(vectors.tobytes())
    assert at > 0
    if how == "cut":
        os.truncate(datafile, at + 100 * 512)
    else:
        changed = vectors[::-1].copy()
        with open(datafile, "r+b") as f:
            f.seek(at)
            f.write(changed.tobytes())
    for _ in range(2):
        try:
            got = scan()
        except Exception as error:
            print("error:", type(error).__name__, str(error), flush=True)
            assert str(error), error
        else:
            # Never rows ranked by zeros a cut left in the mapping; a copy
            # read before the cut may still give the values written.
            assert got == (nearest(changed) if how == "rewrite" else nearest(vectors)), got
            print("new bytes" if how == "rewrite" else "as written", flush=True)
    print("done", flush=True)
"""


@pytest.mark.parametrize("how", ["cut", "rewrite"])
def test_a_datafile_changed_under_its_view_gives_a_clear_error_or_the_new_bytes(tmp_path, how):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(CHANGED), str(tmp_path / "ds"), how],
                          capture_output=True, text=True, timeout=300, env=dict(os.environ))
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr[-3000:])
    lines = done.stdout.splitlines()
    assert lines[-1] == "done"
    assert len(lines) == 3, lines
    for line in lines[:2]:
        if how == "rewrite":
            assert line == "new bytes", lines
        else:
            # The file read again as it now is, too short for its rows; or
            # the view found cut once its bytes were read.
            assert line == "as written" or "cannot supply" in line or "changed while it was mapped" in line, lines


# Exact scans under a 3 GB address-space limit, where the reader cache's
# budget is an eighth of it: the column (200,000 float32[128] rows, 102 MB)
# is read in place, so the anonymous memory the scans add stays far below
# the column's bytes, and every scan answers as numpy.
SCANS = """
    import sys, tempfile
    import numpy as np
    import _morvenic

    def anon_kib():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("RssAnon:"))

    rows = 200_000
    rng = np.random.default_rng(2)
    vectors = rng.standard_normal((rows, 128)).astype(np.float32)
    squares = np.einsum("ij,ij->i", vectors, vectors)
    ds = _morvenic.create(tempfile.mkdtemp(dir=sys.argv[1]), schema={"id": "int64",
                                                 "v": _morvenic.types.Array("float32", [128])})
    for first in range(0, rows, 50_000):
        ds.append({"id": np.arange(first, first + 50_000, dtype=np.int64), "v": vectors[first:first + 50_000]})
    ds.commit("rows")
    before = anon_kib()
    for seed in range(4):
        q = np.random.default_rng(100 + seed).standard_normal(128).astype(np.float32)
        got = ds.query("SELECT id ORDER BY L2_NORM(v - ARRAY[" + ",".join(f"{float(c):.9g}" for c in q) + "]) LIMIT 10")
        ids = np.asarray(got["id"][0:len(got)]).ravel()
        distances = squares - 2 * (vectors @ q)
        expected = np.argpartition(distances, 10)[:10]
        assert set(ids.tolist()) == set(expected.tolist()), seed
    print((anon_kib() - before) * 1024, vectors.nbytes, flush=True)
"""


def test_exact_scans_under_an_address_space_limit_read_the_column_in_place(tmp_path):
    done = subprocess.run(["prlimit", "--as=3000000000", sys.executable, "-c", textwrap.dedent(SCANS),
                           str(tmp_path)], capture_output=True, text=True, timeout=600, env=dict(os.environ))
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr[-3000:])
    grown, column = (int(x) for x in done.stdout.split())
    assert grown < column // 4, (grown, column)
