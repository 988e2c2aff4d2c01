"""Appending every row of another dataset, or of a read-only view of one, for
columns of every layout, with the source's rows stored, pending, or both."""

import numpy as np
import pytest

import _morvenic
from plain_values import plain

SCHEMA = {"t": "text", "n": "int64", "f": "float32", "v": list[np.float32], "m": list[list[np.int16]],
          "d": "dict", "b": "bytes"}


def batch(first, count):
    rows = range(first, first + count)
    return {
        "t": [f"text {i} " + "é" * i for i in rows],
        "n": [i * 10 for i in rows],
        "f": np.array([i / 4 for i in rows], dtype=np.float32),
        "v": np.array([[i, -i, 0.5] for i in rows], dtype=np.float32),
        # Ragged: row i has i % 3 + 1 inner rows.
        "m": [np.arange(2 * (i % 3 + 1), dtype=np.int16).reshape(i % 3 + 1, 2) + i for i in rows],
        "d": [{"i": i, "tags": ["x"] * (i % 2)} for i in rows],
        "b": [bytes([i]) * (i + 1) for i in rows],
    }


def columns_of(ds):
    """Every column read back cell by cell, as plain Python values."""
    return {name: [plain(ds[i][name]) for i in range(len(ds))] for name in SCHEMA}


def expected(*batches):
    out = {name: [] for name in SCHEMA}
    for b in batches:
        for name in SCHEMA:
            out[name] += [plain(v, written=True) for v in b[name]]
    return out


def source_with(tmp_path, stage):
    """A source of 5 rows: all pending, all stored in two commits, or 3
    stored and 2 pending."""
    src = _morvenic.create(str(tmp_path / "source"), schema=SCHEMA)
    src.append(batch(0, 3))
    if stage != "pending":
        src.commit("first")
    src.append(batch(3, 2))
    if stage == "stored":
        src.commit("second")
    return src


# A read-only view sees committed rows only.
@pytest.mark.parametrize("stage, form", [("pending", "dataset"), ("stored", "dataset"),
                                         ("stored-and-pending", "dataset"), ("stored", "read-only view")])
def test_appending_a_view_appends_its_rows_in_order(tmp_path, stage, form):
    src = source_with(tmp_path, stage)
    if form == "read-only view":
        src = _morvenic.open_read_only(str(tmp_path / "source"))
    dst = _morvenic.create(str(tmp_path / "target"), schema=SCHEMA)
    dst.append(batch(100, 1))
    dst.append(src)
    want = expected(batch(100, 1), batch(0, 5))
    assert len(dst) == 6
    assert columns_of(dst) == want
    assert dst["t"][:] == want["t"]
    dst.commit("appended")
    assert columns_of(_morvenic.open(str(tmp_path / "target"))) == want


def test_appending_a_view_twice_and_the_result_again(tmp_path):
    src = source_with(tmp_path, "stored")
    dst = _morvenic.create(str(tmp_path / "target"), schema=SCHEMA)
    dst.append(src)
    dst.append(_morvenic.open_read_only(str(tmp_path / "source")))
    dst.commit("twice")
    again = _morvenic.create(str(tmp_path / "again"), schema=SCHEMA)
    again.append(dst)
    assert columns_of(again) == expected(batch(0, 5), batch(0, 5))
