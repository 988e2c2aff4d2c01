"""Arithmetic, comparisons and reads of numeric columns whose stored bytes
lie off their element's alignment: an in-memory dataset packs the samples of
its datafiles end to end, so a column of 16-byte integers beside a column of
bytes may start at any offset. Every answer is checked against numpy (Python
integers for int128) over the values written; commits of odd row counts and
odd row offsets move the stored bytes about."""
import uuid

import numpy as np
import pytest

import _morvenic

DTYPES = ["int16", "uint16", "int32", "uint32", "int64", "uint64", "int128", "float32", "float64"]
COMMITS = [1, 3, 5, 2]


def written(dtype, n):
    k = np.arange(n)
    if dtype == "int128":
        return [2**100 + int(v) if v % 2 else -(2**90) - int(v) for v in k]
    if dtype.startswith("float"):
        return (k * 0.75 - 3).astype(dtype)
    if dtype.startswith("u"):
        return (k % 11 + 1).astype(dtype)
    return (k % 11 - 4).astype(dtype)


@pytest.fixture(params=["mem", "local"])
def location(request, tmp_path):
    return f"mem://unaligned-{uuid.uuid4().hex}" if request.param == "mem" else str(tmp_path / "ds")


@pytest.mark.parametrize("dtype", DTYPES)
def test_columns_off_their_alignment_compute_as_numpy(location, dtype):
    n = sum(COMMITS)
    values = written(dtype, n)
    small = (np.arange(n) % 3 + 1).astype(np.int8)
    ds = _morvenic.create(location)
    ds.add_column("b", "int8")
    ds.add_column("x", dtype)
    ds.add_column("k", "int32")
    start = 0
    for count in COMMITS:
        part = slice(start, start + count)
        ds.append({"b": small[part], "x": values[part], "k": np.arange(start, start + count, dtype=np.int32)})
        ds.commit()
        start += count
    exact = [int(v) for v in values] if dtype == "int128" else None

    def column(view, name):
        got = view[name][:]
        return [int(v) for v in got] if isinstance(got, list) else np.asarray(got).tolist()

    if exact is not None:
        assert column(ds, "x") == exact
        assert column(ds.query("SELECT x * b AS z"), "z") == [v * int(s) for v, s in zip(exact, small)]
        assert column(ds.query("SELECT x + x AS z"), "z") == [2 * v for v in exact]
        assert column(ds.query("SELECT k WHERE x > 0"), "k") == [i for i, v in enumerate(exact) if v > 0]
        return
    assert column(ds, "x") == values.tolist()
    for first in (1, 3):
        assert np.asarray(ds["x"][first:]).tolist() == values[first:].tolist()
    # numpy's own promotion of the two operands, as the query gives it.
    want = (values * small.astype(dtype)).tolist()
    assert column(ds.query("SELECT x * b AS z"), "z") == want
    assert column(ds.query("SELECT x + x AS z"), "z") == (values + values).tolist()
    assert column(ds.query("SELECT k WHERE x > 0"), "k") == np.flatnonzero(values > 0).tolist()
    assert column(ds.query("SELECT k WHERE x < 0.5"), "k") == np.flatnonzero(values < 0.5).tolist()
    odd_rows = ds.query("SELECT x * x AS z WHERE k % 2 = 1")
    assert column(odd_rows, "z") == (values * values)[1::2].tolist()
