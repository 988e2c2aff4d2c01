"""An empty list of rows of a column whose rows share one numeric shape
reads as numpy's empty selection of the same values: a (0, ...) array of the
column's dtype and row shape, before and after a commit, on a new column and
on one with rows."""

import uuid

import numpy as np
import pytest

import _morvenic

t = _morvenic.types

# (column type, dtype, row shape)
FIXED = [
    ("int64", "int64", ()),
    ("float64", "float64", ()),
    ("uint8", "uint8", ()),
    (lambda: t.Array("float32", [16]), "float32", (16,)),
    (lambda: t.Array("int16", [2, 3]), "int16", (2, 3)),
    (lambda: t.Array("float16", [4]), "float16", (4,)),
]


def column_type(kind):
    return kind() if callable(kind) else kind


def values(dtype, shape, rows=5):
    return (np.arange(rows * int(np.prod(shape, dtype=np.int64))) % 100).astype(dtype).reshape((rows, *shape))


@pytest.mark.parametrize("kind,dtype,shape", FIXED, ids=[f"{d}{list(s)}" for _, d, s in FIXED])
@pytest.mark.parametrize("stage", ["no rows", "appended", "committed"])
def test_an_empty_row_list_reads_as_numpys_empty_selection(kind, dtype, shape, stage):
    ds = _morvenic.create(f"mem://empty-rows-{uuid.uuid4().hex}", schema={"v": column_type(kind)})
    written = values(dtype, shape)
    if stage != "no rows":
        ds.append({"v": written})
    if stage == "committed":
        ds.commit("rows")
    expected = written[[]]
    for name, read in {
        "column[[]]": lambda: ds["v"][[]],
        "get_async([])": lambda: ds["v"].get_async([]).result(),
    }.items():
        got = read()
        assert isinstance(got, np.ndarray), name
        assert (got.dtype, got.shape) == (expected.dtype, expected.shape), name
    # The rows themselves still read as written.
    if stage != "no rows":
        assert np.array_equal(ds["v"][[4, 0]], written[[4, 0]])
