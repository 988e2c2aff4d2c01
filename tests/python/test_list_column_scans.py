"""Whole-column and long range reads of list columns (`list[np.float32]` and
the like) against the values appended.

When every row of the range has one length the rows are read into one
(rows, length) numpy array made before the read; rows of differing lengths
keep the list of per-row arrays they always gave. Ranges are sized past a
mebibyte so that they take the preallocated array.
"""

import uuid

import numpy as np
import pytest

import _morvenic

MIB = 1 << 20
DTYPES = ["float32", "float16", "float64", "uint8", "int16", "int64"]


def location(kind, tmp_path):
    if kind == "mem":
        return f"mem://list-scan-{uuid.uuid4().hex}"
    return str(tmp_path / "ds")


def uniform_values(dtype, rows, tail=(), seed=0):
    """`rows` rows of one shape (a length, then `tail`), together just past
    a mebibyte."""
    length = MIB // (rows * np.dtype(dtype).itemsize * int(np.prod(tail, dtype=np.int64))) + 1
    rng = np.random.default_rng(seed)
    if np.issubdtype(np.dtype(dtype), np.integer):
        return rng.integers(0, 100, (rows, length, *tail)).astype(dtype)
    return rng.standard_normal((rows, length, *tail)).astype(dtype)


# (column type, dtype, row extents after the open first one): plain lists
# of every float width and some integers, stored uncompressed, and masks
# whose rows are stored lz4-compressed.
KINDS = [(lambda d=d: list[np.dtype(d).type], d, ()) for d in DTYPES] + [
    (lambda: _morvenic.types.SegmentMask(dtype="uint8", chunk_compression="lz4"), "uint8", (2, 3)),
    (lambda: _morvenic.types.SegmentMask(dtype="uint16", chunk_compression="lz4"), "uint16", (4, 1)),
]


def write(path, column_type, parts):
    ds = _morvenic.create(path, schema={"v": column_type})
    for part in parts:
        ds.append({"v": part})
        ds.commit("part")
    return ds


def reads(ds, path):
    """Every way of reading the whole column, by name."""
    return {
        "column[:]": lambda: ds["v"][:],
        "rows[:][v]": lambda: ds[:]["v"],
        "get_async": lambda: ds["v"].get_async(slice(None)).result(),
        "read-only": lambda: _morvenic.open_read_only(path)["v"][:],
    }


def assert_uniform(got, expected):
    assert isinstance(got, np.ndarray)
    assert got.dtype == expected.dtype and got.shape == expected.shape
    assert not got.flags.writeable
    assert np.array_equal(got, expected)


def assert_ragged(got, expected_rows):
    assert isinstance(got, list) and len(got) == len(expected_rows)
    for row, expected in zip(got, expected_rows):
        assert isinstance(row, np.ndarray)
        assert row.dtype == expected.dtype and row.shape == expected.shape
        assert np.array_equal(row, expected)


@pytest.mark.parametrize("kind", ["local", "mem"])
@pytest.mark.parametrize("make_type,dtype,tail", KINDS, ids=[f"{d}{list(t)}" for _, d, t in KINDS])
def test_rows_of_one_shape_read_as_one_array_of_the_values_written(tmp_path, kind, make_type, dtype, tail):
    values = uniform_values(dtype, 600, tail)
    path = location(kind, tmp_path)
    ds = write(path, make_type(), [values[:250], values[250:]])
    for name, read in reads(ds, path).items():
        assert_uniform(read(), values), name
    assert_uniform(ds["v"][100:], values[100:])
    assert_uniform(ds["v"][-590:-3], values[-590:-3])


@pytest.mark.parametrize("kind", ["local", "mem"])
@pytest.mark.parametrize("odd_row", [0, 1, 399, 599])
def test_rows_of_differing_lengths_keep_the_list_of_rows(tmp_path, kind, odd_row):
    """One row shorter than the rest (first, second, at a datafile's start
    and last) gives the per-row list, whichever row the shape is taken from."""
    values = uniform_values("float32", 600)
    rows = [values[i] for i in range(len(values))]
    rows[odd_row] = rows[odd_row][:-1]
    path = location(kind, tmp_path)
    ds = write(path, list[np.float32], [rows[:399], rows[399:]])
    for name, read in reads(ds, path).items():
        assert_ragged(read(), rows), name


@pytest.mark.parametrize("new_length", ["same", "shorter"])
def test_rows_updated_and_deleted_after_commit_read_their_newest_values(tmp_path, new_length):
    values = uniform_values("float32", 600)
    path = str(tmp_path / "ds")
    ds = write(path, list[np.float32], [values[:300], values[300:]])
    length = values.shape[1] if new_length == "same" else values.shape[1] - 2
    replacement = np.full(length, 7.5, dtype=np.float32)
    ds["v"][450] = replacement
    ds.commit("updated")
    ds.delete(10)
    ds.commit("deleted")
    rows = [values[i] for i in range(len(values))]
    rows[450] = replacement
    del rows[10]
    for name, read in reads(ds, path).items():
        if new_length == "same":
            assert_uniform(read(), np.stack(rows)), name
        else:
            assert_ragged(read(), rows), name


@pytest.mark.parametrize("kind", ["local", "mem"])
def test_datafiles_each_of_one_length_but_not_the_same_keep_the_list_of_rows(tmp_path, kind):
    values = uniform_values("float32", 600)
    rows = [values[i] for i in range(300)] + [values[i][:-1] for i in range(300, 600)]
    path = location(kind, tmp_path)
    ds = write(path, list[np.float32], [rows[:300], rows[300:]])
    for name, read in reads(ds, path).items():
        assert_ragged(read(), rows), name
    assert_uniform(ds["v"][300:], np.stack(rows[300:]))


def test_an_empty_first_row_keeps_the_list_of_rows(tmp_path):
    values = uniform_values("float32", 600)
    rows = [np.zeros(0, dtype=np.float32)] + [values[i] for i in range(1, len(values))]
    ds = write(str(tmp_path / "ds"), list[np.float32], [rows])
    assert_ragged(ds["v"][:], rows)
