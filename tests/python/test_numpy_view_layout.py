"""The numpy arrays handed out for numbers: their shape, steps and flags, for
every rank, from row reads, range reads and batches."""

import gc

import numpy as np
import pytest

import _morvenic

mt = _morvenic.types

# (element type, row shape); the last is of more dimensions than the usual
# ones, which take another path to numpy.
CASES = [
    ("int64", ()),
    ("float32", (3,)),
    ("uint8", (2, 3, 4)),
    ("float64", (2, 1, 3, 1, 2, 1, 1, 2, 1, 2)),
]


def column_type(dtype, shape):
    return np.dtype(dtype).type if not shape else mt.Array(dtype, shape=list(shape))


def written_rows(dtype, shape, rows):
    count = rows * int(np.prod(shape, dtype=np.int64))
    return (np.arange(count) % 200).astype(dtype).reshape((rows,) + shape)


def assert_layout(array, expected):
    assert isinstance(array, np.ndarray)
    assert array.dtype == expected.dtype
    assert array.shape == expected.shape
    # Row-major steps of the element size, computed independently.
    steps = []
    step = expected.dtype.itemsize
    for extent in reversed(expected.shape):
        steps.insert(0, step)
        step *= extent
    assert array.strides == tuple(steps)
    assert array.flags.c_contiguous
    # Rows mapped from a datafile need not start on an element boundary;
    # the flag says whether they do.
    assert array.flags.aligned == (array.ctypes.data % array.dtype.alignment == 0)
    assert not array.flags.writeable and not array.flags.owndata
    with pytest.raises(ValueError, match="read-only"):
        array[...] = 0
    np.testing.assert_array_equal(array, expected)


@pytest.mark.parametrize("dtype,shape", CASES)
def test_number_reads_have_row_major_read_only_layout(tmp_path, dtype, shape):
    rows = 600
    values = written_rows(dtype, shape, rows)
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"c": column_type(dtype, shape)})
    ds.append({"c": values})
    ds.commit("rows")
    view = _morvenic.open_read_only(str(tmp_path / "ds"))
    del ds
    column = view["c"]
    assert_layout(np.asarray(column[5]), values[5])
    assert_layout(column[10:300], values[10:300])
    kept = []
    first = 0
    for batch in view.batches(256):
        assert_layout(batch["c"], values[first:first + len(batch["c"])])
        first += len(batch["c"])
        kept.append(batch["c"])
    assert first == rows
    # The arrays keep their memory after the view and the loop are gone.
    del view, column, batch
    gc.collect()
    np.testing.assert_array_equal(np.concatenate(kept), values)
