"""SHAPE of sequence and list rows against the numpy shapes of the values
written, for rows still in memory, committed rows, rows of a reopened
dataset, stored rows followed by rows in memory and rows staged in the
write-ahead log (read by the handle that staged them or by another one):
a sequence whose items share one shape (written as one array or as a list
of arrays) reports (items, item extents...) wherever the row lives."""

import numpy as np
import pytest

import _morvenic

t = _morvenic.types


def f32(*shape, start=0):
    return (np.arange(int(np.prod(shape)), dtype=np.float32) + start).reshape(shape)


# (column type, rows as written, shape each row must report)
COLUMNS = {
    "sequence of (3,) arrays": (
        lambda: t.Sequence(t.Array("float32", [3])),
        [f32(4, 3), f32(1, 3, start=5), [f32(3), f32(3, start=1)], f32(6, 3, start=9)],
        [(4, 3), (1, 3), (2, 3), (6, 3)]),
    "sequence of ragged arrays": (
        lambda: t.Sequence(t.Array("float32")),
        [[f32(3), f32(5)], [f32(2), f32(2, start=1), f32(7)], f32(2, 4), [f32(5), f32(5, start=3)]],
        [(2,), (3,), (2, 4), (2, 5)]),
    # Items are dictionaries: a row has (items,), also of one item or none.
    "sequence of structs": (
        lambda: t.Sequence(t.Struct({"a": "int32", "b": t.Text()})),
        [[{"a": 1, "b": "x"}, {"a": 2, "b": "y"}], [{"a": 3, "b": "z"}], [], [{"a": 4, "b": ""}] * 3],
        [(2,), (1,), (0,), (3,)]),
    "list[np.float32]": (
        lambda: list[np.float32],
        [f32(4), f32(7, start=2), f32(1)],
        [(4,), (7,), (1,)]),
}


def shapes_of(ds):
    result = ds.query("SELECT SHAPE(v) AS s")
    return [tuple(np.asarray(result["s"][i]).tolist()) for i in range(len(result))]


@pytest.mark.parametrize("stage", ["pending", "partly committed", "committed", "reopened", "staged in the log",
                                   "staged, read by another handle"])
@pytest.mark.parametrize("column", list(COLUMNS))
def test_shape_of_rows_is_that_of_the_values_written(tmp_path, column, stage):
    make_type, rows, want = COLUMNS[column]
    for row, shape in zip(rows, want):
        # The expected shapes are those numpy gives the values, where it
        # gives one (ragged rows only have an item count).
        if isinstance(row, np.ndarray) or len({getattr(item, "shape", None) for item in row} - {None}) == 1:
            assert np.asarray(row).shape == shape
        else:
            assert (len(row),) == shape
    path = str(tmp_path / "ds")
    ds = _morvenic.create(path, schema={"v": make_type()})
    if stage.startswith("staged"):
        # Rows in the write-ahead log, not yet folded into a datafile:
        # the first one after a stored row, the others alone.
        ds.append({"v": [rows[0]]})
        ds.commit("first row")
        ds.wal_read_enabled = True
        for row in rows[1:]:
            ds.publish_wal_insert({"v": [row]})
        if stage == "staged, read by another handle":
            ds = _morvenic.open(path)
            ds.wal_read_enabled = True
            ds.refresh()
    else:
        for i, row in enumerate(rows):
            ds.append({"v": [row]})
            if stage == "partly committed" and i == 1:
                # Stored rows followed by rows still in memory, read as one
                # range.
                ds.commit("first rows")
        if stage not in ("pending", "partly committed"):
            ds.commit("rows")
        if stage == "reopened":
            ds = _morvenic.open(path)
    assert shapes_of(ds) == want
    # A row read back has the shape its SHAPE reports.
    for i, shape in enumerate(want):
        value = ds["v"][i]
        if isinstance(value, np.ndarray):
            assert value.shape == shape, i
        else:
            assert len(value) == shape[0], i
