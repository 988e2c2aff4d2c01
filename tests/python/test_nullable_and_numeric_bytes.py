"""Stored bytes (`get_bytes`) of nullable columns and of a numeric column,
compared with the values written: rows still pending, committed, stored rows
followed by pending ones and rows of a reopened dataset, read by a row, a
slice, a list of rows, a dataset row, a dataset range and a query result.

A null row has no bytes and reads as None; any other row of a nullable
column reads as the bytes of its value. Numbers have stored bytes (their
little-endian form) once a datafile holds them; a row still in memory, and
a number inside a nullable row, is no bytes array."""

import re

import numpy as np
import pytest

import _morvenic
from media_samples import png_file

t = _morvenic.types

NOT_BYTES = "The array is not a bytes array"
PNGS = [png_file(np.full((3, 4, 3), k * 40, np.uint8)) for k in range(4)]

# (column type, rows as written, the bytes each row must read as: bytes,
# None, or NOT_BYTES where the read must fail with that error)
COLUMNS = {
    "nullable text": (
        lambda: t.Nullable(t.Text()),
        [None, "ab", "ü ß", None, "", "x" * 300],
        [None, b"ab", "ü ß".encode(), None, b"", b"x" * 300]),
    "nullable bytes": (
        lambda: t.Nullable(t.Bytes()),
        [b"\x00\x01", None, b"z" * 1000, b"\xff", None, b"q"],
        [b"\x00\x01", None, b"z" * 1000, b"\xff", None, b"q"]),
    "nullable png image": (
        lambda: t.Nullable(t.Image(sample_compression="png")),
        [PNGS[0], None, PNGS[1], PNGS[2], None, PNGS[3]],
        [PNGS[0], None, PNGS[1], PNGS[2], None, PNGS[3]]),
    "nullable int64": (
        lambda: t.Nullable("int64"),
        [None, 5, -1, None, 2**40, 0],
        [None, NOT_BYTES, NOT_BYTES, None, NOT_BYTES, NOT_BYTES]),
}

STAGES = ["pending", "committed", "partly committed", "reopened"]


def outcome(read):
    try:
        return read()
    except RuntimeError as error:
        assert re.fullmatch(NOT_BYTES, str(error)), str(error)
        return NOT_BYTES


def many(expected):
    # A selection of rows fails as a whole when one of its rows has no bytes.
    return NOT_BYTES if NOT_BYTES in expected else expected


def make_dataset(url, column_type, rows, stage, split=3):
    ds = _morvenic.create(url, schema={"k": "int32", "c": column_type})
    keys = list(range(len(rows)))
    if stage == "partly committed":
        ds.append({"k": keys[:split], "c": rows[:split]})
        ds.commit("first rows")
        ds.append({"k": keys[split:], "c": rows[split:]})
    else:
        ds.append({"k": keys, "c": rows})
    if stage in ("committed", "reopened"):
        ds.commit("rows")
    if stage == "reopened":
        del ds
        ds = _morvenic.open(url)
    return ds


def check_bytes(ds, want, stage):
    column = ds["c"]
    n = len(want)
    for i in range(n):
        assert outcome(lambda: column.get_bytes(i)) == want[i], (stage, i)
        assert outcome(lambda: ds[i].get_bytes("c")) == want[i], (stage, i)
    assert outcome(lambda: column.get_bytes(-1)) == want[-1], stage
    for a, b in ((0, n), (1, 4)):
        assert outcome(lambda: column.get_bytes(slice(a, b))) == many(want[a:b]), (stage, a, b)
        assert outcome(lambda: ds[a:b].get_bytes("c")) == many(want[a:b]), (stage, a, b)
    for picked in ([4, 0], [3, 5, 1]):
        expected = many([want[r] for r in picked])
        assert outcome(lambda: column.get_bytes(picked)) == expected, (stage, picked)
        assert outcome(lambda: ds[picked].get_bytes("c")) == expected, (stage, picked)
    result = ds.query("SELECT * WHERE k >= 1 ORDER BY k")
    assert outcome(lambda: result["c"].get_bytes(slice(0, n - 1))) == many(want[1:]), stage


@pytest.mark.parametrize("stage", STAGES)
@pytest.mark.parametrize("column", list(COLUMNS))
def test_bytes_of_nullable_rows_are_those_of_the_values_written(tmp_path, column, stage):
    make_type, rows, want = COLUMNS[column]
    ds = make_dataset(str(tmp_path / "ds"), make_type(), rows, stage)
    check_bytes(ds, want, stage)
    assert outcome(lambda: ds["c"].get_bytes_async(slice(0, len(want))).result()) == many(want), stage


INTS = [7, -2, 2**40, 0]
STORED_INTS = [v.to_bytes(8, "little", signed=True) for v in INTS]


@pytest.mark.parametrize("stage, want", [
    ("pending", [NOT_BYTES] * len(INTS)),
    ("committed", STORED_INTS),
    ("reopened", STORED_INTS),
])
def test_bytes_of_numbers_are_stored_ones_once_committed(tmp_path, stage, want):
    # A number still in memory is held as the number itself: it has no
    # stored bytes until a datafile holds it, and then the datafile's.
    ds = make_dataset(str(tmp_path / "ds"), "int64", INTS, stage)
    column = ds["c"]
    for i in range(len(INTS)):
        assert outcome(lambda: column.get_bytes(i)) == want[i], (stage, i)
        assert outcome(lambda: ds[i].get_bytes("c")) == want[i], (stage, i)
    assert outcome(lambda: column.get_bytes(slice(0, 4))) == many(want), stage
    assert outcome(lambda: column.get_bytes([3, 0])) == many([want[3], want[0]]), stage


def test_bytes_of_a_null_row_updated_to_a_value(tmp_path):
    url = str(tmp_path / "ds")
    ds = make_dataset(url, t.Nullable(t.Text()), [None, "a", None], "committed")
    ds["c"][0] = "new"
    ds["c"][1] = None
    assert ds["c"].get_bytes(slice(0, 3)) == [b"new", None, None]
    ds.commit("updates")
    del ds
    assert _morvenic.open(url)["c"].get_bytes(slice(0, 3)) == [b"new", None, None]
