"""Committed datafiles are read by copying out of a read-only mapping of each
file. The copies give the values written, in order, whatever way the rows are
asked for, and a datafile shortened under its mapping raises the error a
positioned read of a short file raises, without taking the process down.
"""
import os
import uuid

import numpy as np
import pytest

import _morvenic

t = _morvenic.types
ROWS = 1000

COLUMNS = {
    "f32x16": (t.Array("float32", [16]), np.arange(ROWS * 16, dtype=np.float32).reshape(ROWS, 16) / 7),
    "u8x2x3": (t.Array("uint8", [2, 3]), (np.arange(ROWS * 6) % 251).astype(np.uint8).reshape(ROWS, 2, 3)),
    "i64": ("int64", np.arange(ROWS, dtype=np.int64) * -3),
    "f64": ("float64", np.linspace(-5, 5, ROWS)),
    "mask": (t.SegmentMask(dtype="uint8", chunk_compression="lz4"),
             np.stack([np.full((2, 3), i % 200, dtype=np.uint8) for i in range(ROWS)])),
}


def make(location):
    ds = _morvenic.create(location, schema={name: kind for name, (kind, _) in COLUMNS.items()})
    for first in range(0, ROWS, 300):
        ds.append({name: values[first:first + 300] for name, (_, values) in COLUMNS.items()})
        ds.commit("part")
    return ds


@pytest.fixture(scope="module", params=["local", "mem"])
def location(request, tmp_path_factory):
    if request.param == "local":
        path = str(tmp_path_factory.mktemp("mapped") / "ds")
    else:
        path = f"mem://mapped-{uuid.uuid4().hex}"
    # The in-memory store lives as long as a dataset holds it.
    request.node.keep = make(path)
    return path


@pytest.mark.parametrize("name", COLUMNS)
def test_batches_in_order_give_the_rows_written(location, name):
    expected = COLUMNS[name][1]
    batches = [batch[name] for batch in _morvenic.open_read_only(location).batches(256)]
    assert [len(b) for b in batches] == [256, 256, 256, 232]
    got = np.concatenate(batches)
    assert got.dtype == expected.dtype and got.shape == expected.shape
    assert np.array_equal(got, expected)


RANDOM = np.random.default_rng(5).integers(0, ROWS, 64).tolist()


STRETCHES = [*range(290, 320), 0, 1, 2, *range(595, 605), *range(595, 605), *range(ROWS - 5, ROWS)]


@pytest.mark.parametrize("name", COLUMNS)
@pytest.mark.parametrize("index", [0, 299, 300, ROWS - 1, -1, RANDOM, [999, 0, 999], slice(290, 610),
                                   slice(0, ROWS), STRETCHES, [-3, -2, -1, 0]], ids=repr)
def test_rows_give_the_values_written(location, name, index):
    expected = COLUMNS[name][1][index]
    ds = _morvenic.open(location)
    got = ds[name][index]
    assert got.dtype == expected.dtype and got.shape == expected.shape
    assert np.array_equal(got, expected)
    if isinstance(index, int):
        assert np.array_equal(ds[index][name], expected)


def test_rows_updated_or_deleted_after_commit_read_as_changed(tmp_path):
    path = str(tmp_path / "ds")
    make(path)
    ds = _morvenic.open(path)
    expected = COLUMNS["f32x16"][1].copy()
    ds["f32x16"][:3]  # the files are mapped before the changes
    ds["f32x16"][10] = np.full(16, -1, dtype=np.float32)
    ds.commit("update")
    expected[10] = -1
    ds.delete(20)
    ds.commit("delete")
    expected = np.delete(expected, 20, axis=0)
    for reader in (ds, _morvenic.open(path)):
        assert np.array_equal(reader["f32x16"][[10, 20, 21, 998]], expected[[10, 20, 21, 998]])
        assert np.array_equal(reader["f32x16"][10], expected[10])
        assert np.array_equal(reader[20]["f32x16"], expected[20])
        got = np.concatenate([b["f32x16"] for b in _morvenic.open_read_only(path).batches(256)])
        assert np.array_equal(got, expected)


def largest_file(path):
    files = [os.path.join(d, f) for d, _, names in os.walk(path) if "_morvenic_log" not in d for f in names]
    return max(files, key=os.path.getsize)


def test_a_datafile_shortened_under_its_mapping_raises_the_short_read_error(tmp_path):
    path = str(tmp_path / "ds")
    ds = _morvenic.create(path, schema={"v": t.Array("float32", [128])})
    values = np.arange(4000 * 128, dtype=np.float32).reshape(4000, 128)
    ds.append({"v": values})
    ds.commit("one datafile")
    assert np.array_equal(ds["v"][[1, 3000]], values[[1, 3000]])  # mapped now
    datafile = largest_file(path)
    key = os.path.relpath(datafile, path)
    os.truncate(datafile, 8192)
    expected = f"Storage reader error: resource: {key} message: requested range exceeds the object's size "
    with pytest.raises(RuntimeError) as error:
        ds["v"][3000]
    assert str(error.value) == expected
    # Listed rows over the lost part, scattered or in a stretch, and the same
    # row again once the mapping is given up, report the short file as the
    # single row's read did.
    for index in ([5, 3000], list(range(10, 3010)), [3000], 3000):
        with pytest.raises(RuntimeError) as listed:
            ds["v"][index]
        assert str(listed.value) == expected, index
    # Rows still in the file read as written; another dataset reads on.
    assert np.array_equal(ds["v"][2], values[2])
    other = _morvenic.create(str(tmp_path / "other"), schema={"v": t.Array("float32", [128])})
    other.append({"v": values[:10]})
    other.commit("other")
    assert np.array_equal(other["v"][[9, 0]], values[[9, 0]])


def test_shuffled_batches_give_each_row_drawn_once_with_its_values(tmp_path):
    path = str(tmp_path / "ds")
    values = np.random.default_rng(9).random((ROWS, 16), dtype=np.float32)
    ds = _morvenic.create(path, schema={"id": "int64", "v": t.Array("float32", [16])})
    for first in range(0, ROWS, 300):
        ds.append({"id": np.arange(first, min(first + 300, ROWS)), "v": values[first:first + 300]})
        ds.commit("part")
    shuffled = _morvenic.open_read_only(path).query("SELECT * SAMPLE BY 1 REPLACE FALSE")
    ids, rows = [], []
    for batch in shuffled.batches(256):
        ids.append(batch["id"])
        rows.append(batch["v"])
    ids, rows = np.concatenate(ids), np.concatenate(rows)
    assert sorted(ids.tolist()) == list(range(ROWS))
    assert ids.tolist() != list(range(ROWS))
    assert rows.dtype == np.float32 and np.array_equal(rows, values[ids])
