"""A column declared with fixed extents takes only rows of those extents: a
row of another extent is refused at append and at update with the type's
and the row's shapes in the message, and the refused write leaves the
committed and the pending rows as they were. Extents declared None take any
length, and None rows stay accepted."""

import uuid

import numpy as np
import pytest

import _morvenic

mt = _morvenic.types


def open_dataset():
    url = f"mem://fixed-extents-{uuid.uuid4().hex}"
    ds = _morvenic.create(url, schema={"id": np.int64, "v": mt.Array("float32", shape=[3]),
                                       "m": mt.Array("int32", shape=[2, 2]),
                                       "p": mt.Array("float32", shape=[-1, 2]),
                                       "nv": mt.Nullable(mt.Array("float32", shape=[3]))})
    return ds


def good_rows(first, n):
    ids = np.arange(first, first + n, dtype=np.int64)
    return {"id": ids,
            "v": np.stack([np.full(3, i, np.float32) for i in ids]),
            "m": np.stack([np.full((2, 2), i, np.int32) for i in ids]),
            "p": [np.full((1 + int(i) % 3, 2), i, np.float32) for i in ids],
            "nv": [None if i % 2 else np.full(3, i, np.float32) for i in ids]}


def snapshot(ds):
    """Every row of every column as plain Python values."""
    def plain(x):
        return None if x is None else np.asarray(x).tolist()
    return {name: [plain(ds[name][i]) for i in range(len(ds))] for name in ("id", "v", "m", "p", "nv")}


def expected_snapshot(rows):
    return {name: [None if x is None else np.asarray(x).tolist() for x in rows[name]]
            for name in ("id", "v", "m", "p", "nv")}


def with_column(rows, name, value):
    changed = dict(rows)
    changed[name] = value
    return changed


# (column, rows given for it in a batch of two, message)
BAD_BATCHES = [
    ("v", np.ones((2, 4), np.float32), "Data must have shape (3) provided (4)"),
    ("v", [np.ones(3, np.float32), np.ones(2, np.float32)], "Data must have shape (3) provided (2)"),
    ("m", np.ones((2, 2, 3), np.int32), "Data must have shape (2, 2) provided (2, 3)"),
    ("m", [np.ones((2, 2), np.int32), np.ones((3, 2), np.int32)], "Data must have shape (2, 2) provided (3, 2)"),
    ("m", [np.ones((2, 2), np.int32), [[1, 2], [3, 4, 5]]], "Data must have shape (2, 2) provided (2, None)"),
    ("p", [np.ones((2, 2), np.float32), np.ones((2, 3), np.float32)],
     "Data must have shape (None, 2) provided (2, 3)"),
    ("nv", [None, np.ones(5, np.float32)], "Data must have shape (3) provided (5)"),
]


@pytest.mark.parametrize("column,bad,message", BAD_BATCHES, ids=[f"{c}-{i}" for i, (c, _, _) in
                                                                  enumerate(BAD_BATCHES)])
def test_append_of_another_extent_is_refused_and_changes_nothing(column, bad, message):
    ds = open_dataset()
    committed = good_rows(0, 3)
    ds.append(committed)
    ds.commit("rows")
    pending = good_rows(3, 2)
    ds.append(pending)
    before = {name: list(committed[name]) + list(pending[name]) for name in committed}
    with pytest.raises(Exception) as raised:
        ds.append(with_column(good_rows(5, 2), column, bad))
    assert message in str(raised.value)
    assert len(ds) == 5
    assert snapshot(ds) == expected_snapshot(before)
    # The refused rows never reach a commit either.
    ds.commit("after the refusal")
    assert snapshot(ds) == expected_snapshot(before)


@pytest.mark.parametrize("column,bad,message", [
    ("v", np.ones(4, np.float32), "Data must have shape (3) provided (4)"),
    ("m", np.ones((1, 2), np.int32), "Data must have shape (2, 2) provided (1, 2)"),
    ("p", np.ones((2, 1), np.float32), "Data must have shape (None, 2) provided (2, 1)"),
    ("nv", np.ones(2, np.float32), "Data must have shape (3) provided (2)"),
])
def test_update_of_another_extent_is_refused_and_changes_nothing(column, bad, message):
    ds = open_dataset()
    rows = good_rows(0, 4)
    ds.append(rows)
    ds.commit("rows")
    with pytest.raises(Exception) as raised:
        ds[column][1] = bad
    assert message in str(raised.value)
    assert snapshot(ds) == expected_snapshot(rows)
    ds.commit("after the refusal")
    assert snapshot(ds) == expected_snapshot(rows)


def test_rows_of_the_declared_extents_are_taken():
    """Rows of the declared extents, any length where the extent is None,
    and None rows of the nullable column append and update as written."""
    ds = open_dataset()
    rows = good_rows(0, 5)
    ds.append(rows)
    ds.commit("rows")
    ds["v"][2] = np.array([9, 8, 7], np.float32)
    ds["p"][2] = np.ones((4, 2), np.float32)
    ds["nv"][1] = np.array([1, 2, 3], np.float32)
    ds.commit("updates")
    expected = expected_snapshot(rows)
    expected["v"][2] = [9.0, 8.0, 7.0]
    expected["p"][2] = np.ones((4, 2)).tolist()
    expected["nv"][1] = [1.0, 2.0, 3.0]
    assert snapshot(ds) == expected
