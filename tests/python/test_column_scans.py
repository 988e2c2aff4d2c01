"""Range reads of a column (`ds["v"][a:b]`, `ds[a:b]["v"]` and their
`get_async`) that land in one numpy array made before the read, against the
general read of the same rows (a list of rows, read row by row): the same
values, dtypes, shapes, flags and errors. Ranges of a mebibyte or more take
the numpy array; the cases here are sized so that the whole column does and
the smaller ranges do not. Results of 32 MiB and more are checked against
the values written."""

import gc
import glob
import os
import subprocess
import sys
import uuid

import numpy as np
import pytest

import _morvenic

ROWS = 300
MIB = 1 << 20


def same_result(got, expected):
    assert type(got) is type(expected)
    if isinstance(expected, np.ndarray):
        assert got.dtype == expected.dtype
        assert got.shape == expected.shape
        assert got.flags.writeable == expected.flags.writeable
        assert np.array_equal(got, expected)
    elif isinstance(expected, list):
        assert len(got) == len(expected)
        for g, e in zip(got, expected):
            same_result(g, e)
    else:
        assert got == expected


def general_read(opened, a, b):
    return opened["v"][list(range(len(opened)))[a:b]]


def same_as_general_read(opened, a, b):
    expected = general_read(opened, a, b)
    same_result(opened["v"][a:b], expected)
    same_result(opened[a:b]["v"], expected)
    same_result(opened["v"].get_async(slice(a, b)).result(), expected)
    same_result(opened[a:b].get_async("v").result(), expected)


def location(kind, tmp_path):
    if kind == "mem":
        return f"mem://scan-{uuid.uuid4().hex}"
    return str(tmp_path / "ds")


def values_of(dtype, row_shape, first, count):
    rows = np.arange(first, first + count * int(np.prod(row_shape, dtype=np.int64)), dtype=np.int64)
    rows = rows.reshape((count, *row_shape))
    if dtype == "bool":
        return (rows % 3 == 0)
    return (rows % 120).astype(dtype)


# (dtype, row shape): fixed-shape arrays of every numpy dtype the columns
# store, each row at least 4 KiB so that ROWS rows pass a mebibyte.
FIXED = [
    ("bool", (4096,)), ("uint8", (64, 64)), ("int8", (4096,)), ("uint16", (2048,)), ("int16", (32, 64)),
    ("uint32", (1024,)), ("int32", (1024,)), ("uint64", (512,)), ("int64", (2, 256)), ("float16", (2048,)),
    ("float32", (1024,)), ("float64", (16, 32)),
]


def column_type(dtype, row_shape):
    if row_shape == ():
        return dtype
    return _morvenic.types.Array(dtype, shape=list(row_shape))


@pytest.mark.parametrize("kind", ["local", "mem"])
@pytest.mark.parametrize("dtype,row_shape", FIXED)
def test_fixed_shape_ranges_match_the_general_read(tmp_path, kind, dtype, row_shape):
    path = location(kind, tmp_path)
    ds = _morvenic.create(path, schema={"v": column_type(dtype, row_shape)})
    # Three commits: the column's rows lie in several datafiles.
    for first in (0, 100, 200):
        ds.append({"v": values_of(dtype, row_shape, first, 100)})
        ds.commit(f"rows {first}")
    for opened in (ds, _morvenic.open(path)):
        column = opened["v"]
        for a, b in [(0, ROWS), (0, 1), (17, 250), (-5, ROWS), (ROWS - 1, ROWS), (-ROWS - 9, 2)]:
            same_as_general_read(opened, a, b)
        whole = column[:]
        assert whole.nbytes >= MIB
        assert whole.shape == (ROWS, *row_shape)
        assert np.array_equal(whole, np.concatenate([values_of(dtype, row_shape, f, 100) for f in (0, 100, 200)]))
        same_result(opened[:]["v"], whole)


def test_scalar_columns_of_many_rows_match_the_general_read(tmp_path):
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"v": "float64"})
    expected = np.arange(140_000, dtype=np.float64) / 7
    ds.append({"v": expected})
    ds.commit("rows")
    for got in (ds["v"][:], ds[:]["v"]):
        assert got.nbytes >= MIB
        assert got.dtype == np.float64 and not got.flags.writeable
        assert np.array_equal(got, expected)
    same_as_general_read(ds, 1000, 1200)


def test_uncommitted_and_updated_rows_read_their_newest_values(tmp_path):
    row = (1024,)
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"v": _morvenic.types.Array("float32", shape=list(row))})
    ds.append({"v": values_of("float32", row, 0, 300)})
    ds.commit("stored")
    ds.append({"v": values_of("float32", row, 1000, 100)})
    new_row = np.full(row, -1, np.float32)
    ds["v"][10] = new_row
    ds["v"][320] = new_row
    expected = np.concatenate([values_of("float32", row, 0, 300), values_of("float32", row, 1000, 100)])
    expected[10] = expected[320] = new_row
    for a, b in [(0, 400), (5, 15), (0, 330), (290, 330), (300, 400)]:
        same_as_general_read(ds, a, b)
        assert np.array_equal(ds["v"][a:b], expected[a:b])
    ds.commit("updated")
    reopened = _morvenic.open(str(tmp_path / "ds"))
    same_as_general_read(reopened, 0, 400)
    assert np.array_equal(reopened["v"][:], expected)


@pytest.mark.parametrize("make_type,rows", [
    # Rows of different shapes: a list of arrays.
    (lambda: _morvenic.types.Array("float32", 1), [np.arange(n, dtype=np.float32) for n in (1, 3, 2, 5)]),
    # Rows of one shape in a column that allows any: one array.
    (lambda: _morvenic.types.Array("int32", 1), [np.arange(3, dtype=np.int32) + i for i in range(4)]),
    # Compressed chunks of boolean masks.
    (lambda: _morvenic.types.BinaryMask(chunk_compression="lz4"),
     [np.eye(3, dtype=bool), np.ones((3, 3), bool), np.zeros((3, 3), bool), np.eye(3, dtype=bool)]),
    # Compressed samples.
    (lambda: _morvenic.types.Image(sample_compression="png"),
     [np.full((4, 5, 3), i, np.uint8) for i in range(4)]),
    (lambda: _morvenic.types.Embedding(6), [np.full(6, i, np.float32) for i in range(4)]),
    (lambda: "text", ["a", "bb", "", "dddd"]),
])
def test_other_columns_read_as_before(tmp_path, make_type, rows):
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"v": make_type()})
    ds.append({"v": rows})
    ds.commit("rows")
    reopened = _morvenic.open(str(tmp_path / "ds"))
    for opened in (ds, reopened):
        got = opened["v"][:]
        assert_rows_written(got, rows)
        same_result(got, opened[:]["v"])
        assert_rows_written(opened["v"][1:3], rows[1:3])
        same_result(opened["v"][1:3], opened[1:3]["v"])
        assert_rows_written(opened["v"].get_async(slice(0, 4)).result(), rows)
        same_result(opened["v"].get_async(slice(0, 4)).result(), opened[0:4]["v"])


def assert_rows_written(got, rows):
    """The rows read equal the rows written, value by value."""
    if isinstance(got, np.ndarray):
        got = list(got)
    assert isinstance(got, list) and len(got) == len(rows)
    for g, r in zip(got, rows):
        if isinstance(r, str):
            # A text column without Nullable reads its empty texts back.
            assert g == r
        else:
            assert isinstance(g, np.ndarray)
            assert g.dtype == r.dtype and g.shape == r.shape
            assert np.array_equal(g, r)


@pytest.mark.parametrize("schema_type", ["float64", _morvenic.types.Array("float32", shape=[3])])
def test_empty_columns_and_empty_ranges_read_as_before(tmp_path, schema_type):
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"v": schema_type})
    for got in (ds["v"][:], ds[:]["v"]):
        assert len(got) == 0
    same_result(ds["v"][:], ds[:]["v"])
    rows = ([np.arange(3, dtype=np.float32) + i for i in range(3)] if not isinstance(schema_type, str)
            else [1.0, 2.0, 3.0])
    ds.append({"v": rows})
    ds.commit("rows")
    for a, b in [(2, 2), (5, 9), (3, 3)]:
        for got in (ds["v"][a:b], ds[a:b]["v"]):
            assert len(got) == 0
        same_result(ds["v"][a:b], ds[a:b]["v"])
    # The rows around the empty ranges read as written.
    assert np.array_equal(np.asarray(ds["v"][1:3]), np.asarray(rows[1:3]))
    assert np.array_equal(np.asarray(ds[0:3]["v"]), np.asarray(rows))


def test_the_result_outlives_the_dataset(tmp_path):
    path = str(tmp_path / "ds")
    ds = _morvenic.create(path, schema={"v": _morvenic.types.Array("float32", shape=[256])})
    expected = values_of("float32", (256,), 0, 1100)
    ds.append({"v": expected})
    ds.commit("rows")
    del ds
    reopened = _morvenic.open(path)
    column = reopened["v"]
    results = [column[:], column.get_async(slice(None)).result(),
               reopened[:]["v"], reopened[:].get_async("v").result()]
    del column, reopened
    gc.collect()
    for result in results:
        assert np.array_equal(result, expected)
        assert not result.flags.writeable


def test_a_missing_datafile_fails_as_the_general_read(tmp_path):
    path = str(tmp_path / "ds")
    ds = _morvenic.create(path, schema={"v": _morvenic.types.Array("float32", shape=[1024])})
    ds.append({"v": values_of("float32", (1024,), 0, 300)})
    ds.commit("rows")
    del ds
    datafiles = [f for f in glob.glob(f"{path}/*/*/*") if os.path.isfile(f) and "_morvenic_log" not in f]
    assert datafiles
    os.remove(datafiles[0])
    errors = []
    reads = (lambda opened: opened["v"][:], lambda opened: opened[:]["v"], lambda opened: general_read(opened, 0, 300))
    for read in reads:
        with pytest.raises(Exception) as raised:
            read(_morvenic.open(path))
        errors.append((type(raised.value), str(raised.value)))
    assert errors[0] == errors[1] == errors[2]


# Results of tens of megabytes, the size from which the containers map
# blocks in large pages: (column type, rows of each of three commits, row
# maker) on both sides of 32 MiB, a list column whose rows all have one
# length, and one whose last row is shorter (its result is a list of
# arrays, read into the numpy array first and then let go).
LARGE = [
    ("fixed, one row under 32 MiB", _morvenic.types.Array("float32", shape=[1024]), (2730, 2730, 2731),
     lambda first, count: values_of("float32", (1024,), first, count)),
    ("fixed, 32 MiB", _morvenic.types.Array("float32", shape=[1024]), (2730, 2730, 2732),
     lambda first, count: values_of("float32", (1024,), first, count)),
    ("list of one length", list[np.float32], (30_000, 30_000, 10_000),
     lambda first, count: values_of("float32", (128,), first, count)),
    ("list with a shorter last row", list[np.float32], (30_000, 30_000, 10_000),
     lambda first, count: [row[:100] if first + i == 69_999 else row
                           for i, row in enumerate(values_of("float32", (128,), first, count))]),
]


@pytest.mark.parametrize("label,schema_type,counts,make", LARGE, ids=[c[0] for c in LARGE])
def test_large_results_hold_the_values_written_and_outlive_their_dataset(tmp_path, label, schema_type, counts, make):
    path = str(tmp_path / "ds")
    ds = _morvenic.create(path, schema={"v": schema_type})
    written = []
    first = 0
    for count in counts:
        rows = make(first, count)
        ds.append({"v": rows})
        ds.commit(f"rows {first}")
        written.extend(rows)
        first += count
    del ds
    opened = _morvenic.open_read_only(path)
    total = len(written)
    # Slices of 32 MiB or more whose first row is not the column's first,
    # and the whole column through both reads and their asynchronous forms.
    cases = [(0, total), (1, total), (3, total - 2)]
    results = []
    for a, b in cases:
        results.append(((a, b), opened["v"][a:b]))
        results.append(((a, b), opened[a:b]["v"]))
    results.append(((0, total), opened["v"].get_async(slice(None)).result()))
    results.append(((0, total), opened[:].get_async("v").result()))
    del opened
    gc.collect()
    for (a, b), got in results:
        expected = written[a:b]
        assert len(got) == len(expected)
        if isinstance(got, np.ndarray):
            assert got.flags.c_contiguous and not got.flags.writeable
            assert got.dtype == np.float32
            assert np.array_equal(got, np.stack(expected))
            copied = np.array(got)
            del got
            gc.collect()
            assert np.array_equal(copied, np.stack(expected))
        else:
            for g, e in zip(got, expected):
                assert np.array_equal(g, e)
    # Every block let go, the next reads still work.
    results.clear()
    gc.collect()
    again = _morvenic.open_read_only(path)["v"]
    assert np.array_equal(np.asarray(again[total - 3:total][0]), written[total - 3])


# Under an address-space limit that leaves little room beside what the
# process holds, a read of 40 MiB gives the values written or raises
# MemoryError; once the limit is lifted the next read holds the values
# written again.
LIMITED = """
import resource, sys
import numpy as np
import _morvenic
path = sys.argv[1]
ds = _morvenic.create(path, schema={"v": _morvenic.types.Array("float32", shape=[1024])})
written = (np.arange(10_240 * 1024, dtype=np.int64) % 1000).astype(np.float32).reshape(10_240, 1024)
ds.append({"v": written})
ds.commit("rows")
del ds
column = _morvenic.open_read_only(path)["v"]
assert np.array_equal(column[0:4], written[0:4])
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (size + (16 << 20), hard))
try:
    limited = column[:]
    print("read", np.array_equal(limited, written))
    del limited
except MemoryError:
    print("MemoryError")
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print("then", np.array_equal(column[:], written))
"""


def test_a_large_read_under_an_address_space_limit_fails_cleanly_and_the_next_read_works(tmp_path):
    done = subprocess.run([sys.executable, "-c", LIMITED, str(tmp_path / "ds")], capture_output=True, text=True,
                          timeout=300, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    first, then = done.stdout.splitlines()
    assert first in ("read True", "MemoryError")
    assert then == "then True"
