"""Rows read at once on the calling thread give what the queued reads give.

`ds[col][index]` and `ds[row][col]` serve committed rows of local
uncompressed fixed-shape datafiles by positioned reads; `get_async` always
takes the queued path. Every case reads both ways from the same dataset and
compares values, dtypes, shapes and errors.
"""
import os
import uuid

import numpy as np
import pytest

import _morvenic

t = _morvenic.types
ROWS = 40

INDICES = [0, 7, ROWS - 1, -1, -ROWS, [3, 1, 3, 0, 39, 3], [5], (2, 2), slice(0, 64), slice(5, 17),
           slice(-10, None), slice(30, 10), slice(3, 30, 4), slice(None, None, -7)]


def queued(column, index):
    return column.get_async(index).result()


def assert_direct_error_is_queued_error(ds, index, name="f32x8"):
    """The direct read of `index` fails as the queued read does: same type, same text."""
    with pytest.raises(Exception) as queued_error:
        queued(ds[name], index)
    with pytest.raises(Exception) as direct_error:
        ds[name][index]
    assert type(direct_error.value) is type(queued_error.value)
    assert str(direct_error.value) == str(queued_error.value)
    return queued_error.value


def assert_same(ours, expected):
    if isinstance(expected, np.ndarray):
        assert isinstance(ours, np.ndarray)
        assert ours.dtype == expected.dtype and ours.shape == expected.shape
        assert np.array_equal(ours, expected, equal_nan=True)
    elif isinstance(expected, list):
        assert isinstance(ours, list) and len(ours) == len(expected)
        for a, b in zip(ours, expected):
            assert_same(a, b)
    else:
        assert type(ours) is type(expected) and ours == expected


# (schema type, values of ROWS rows)
COLUMNS = {
    "f32x8": (t.Array("float32", [8]), np.arange(ROWS * 8, dtype=np.float32).reshape(ROWS, 8) / 3),
    "u8x2x3": (t.Array("uint8", [2, 3]), np.arange(ROWS * 6, dtype=np.uint8).reshape(ROWS, 2, 3)),
    "i64": ("int64", np.arange(ROWS, dtype=np.int64) * -7),
    "i16": ("int16", np.arange(ROWS, dtype=np.int16)),
    "f64": ("float64", np.linspace(-1, 1, ROWS)),
    "flag": ("bool", np.arange(ROWS) % 3 == 0),
    "text": (t.Text(), [f"t{i}" for i in range(ROWS)]),
    "raw_text": (t.Text(chunk_compression=None), [f"r{i}" for i in range(ROWS)]),
    "mask": (t.SegmentMask(dtype="uint8", chunk_compression="lz4"),
             [np.full((2, 3), i, dtype=np.uint8) for i in range(ROWS)]),
    "ragged": (list[np.float32], [np.arange(i % 4 + 1, dtype=np.float32) for i in range(ROWS)]),
}


def make(location):
    ds = _morvenic.create(location, schema={name: kind for name, (kind, _) in COLUMNS.items()})
    half = ROWS // 2
    for part in (slice(0, half), slice(half, ROWS)):
        ds.append({name: values[part] for name, (_, values) in COLUMNS.items()})
        ds.commit("part")
    return ds


@pytest.fixture(scope="module", params=["local", "mem"])
def ds(request, tmp_path_factory):
    if request.param == "local":
        return make(str(tmp_path_factory.mktemp("direct") / "ds"))
    return make(f"mem://direct-{uuid.uuid4().hex}")


@pytest.mark.parametrize("name", COLUMNS)
@pytest.mark.parametrize("index", INDICES, ids=repr)
def test_column_reads_match_the_queued_reads(ds, name, index):
    column = ds[name]
    expected = queued(column, index)
    assert_same(column[index], expected)
    if isinstance(index, int):
        assert_same(ds[index][name], expected)


# Unsorted, repeated, negative, spread over both datafiles, runs of nearby
# rows and rows far apart.
LISTS = [[3, 1, 3, 0, 39, 3], [39, 20, 19, 0], [-1, -ROWS, 5, 5, 5], list(range(ROWS - 1, -1, -3)),
         [21], [0, 9, 18, 27, 36]]


@pytest.mark.parametrize("name", COLUMNS)
@pytest.mark.parametrize("rows", LISTS, ids=repr)
def test_list_reads_match_single_row_reads(ds, name, rows):
    """A list of rows gives what single-row reads give, in the listed order,
    whether read at once, queued, or as stored bytes; read twice, the second
    read is served from the readers the first left in the cache."""
    column = ds[name]
    singles = [queued(column, row) for row in rows]
    for attempt in range(2):
        for ours in (column[rows], queued(column, rows)):
            if isinstance(ours, np.ndarray):
                assert_same(ours, np.stack(singles))
            else:
                assert_same(ours, singles)
        assert outcome(column.get_bytes, rows) == outcome(lambda r: [column.get_bytes(i) for i in r], rows), attempt


def outcome(read, index):
    """What read(index) gives: its value, or the type and text of its error."""
    try:
        return read(index)
    except Exception as error:  # noqa: BLE001 - compared by the caller
        return type(error), str(error)


def test_values_are_the_appended_values(ds):
    values = COLUMNS["f32x8"][1]
    assert np.array_equal(ds["f32x8"][[39, 0, 39, 21, 20]], values[[39, 0, 39, 21, 20]])
    assert np.array_equal(ds["f32x8"][18:23], values[18:23])
    assert ds["i64"][[4, 2]].tolist() == [-28, -14]


@pytest.mark.parametrize("index", [ROWS, -ROWS - 1, [0, ROWS], [2**40]], ids=repr)
def test_rows_out_of_range_raise_the_queued_error(ds, index):
    error = assert_direct_error_is_queued_error(ds, index)
    if isinstance(index, int):
        with pytest.raises(type(error), match="^" + str(error) + "$"):
            ds[index]["f32x8"]


@pytest.mark.parametrize("name", ["f32x8", "mask"])
def test_updated_rows_are_never_read_stale(tmp_path, name):
    ds = make(str(tmp_path / "ds"))
    column = ds[name]
    appended = COLUMNS[name][1]
    before = column[[4, 25]]
    ds[name][4] = np.full_like(appended[0], 100)
    ds[25][name] = np.full_like(appended[0], 200)
    expected = before.copy()
    expected[0], expected[1] = 100, 200
    # Pending in memory, then written out and committed.
    for stage in ("pending", "committed"):
        assert np.array_equal(column[[4, 25, 4]], expected[[0, 1, 0]]), stage
        assert np.array_equal(column[4], expected[0]) and np.array_equal(ds[25][name], expected[1]), stage
        assert np.array_equal(column[0:30][[4, 25]], expected), stage
        ds.commit("updated")
    reopened = _morvenic.open(str(tmp_path / "ds"))
    assert np.array_equal(reopened[name][[25, 4, 5]], [expected[1], expected[0], appended[5]])
    # Appended rows not yet committed come from memory.
    ds.append({column_name: values[:2] for column_name, (_, values) in COLUMNS.items()})
    assert np.array_equal(ds[name][[ROWS, 4, ROWS + 1]], [appended[0], expected[0], appended[1]])


@pytest.mark.parametrize("name", ["f32x8", "mask", "text"])
@pytest.mark.parametrize("damage", ["removed", "truncated"])
def test_a_missing_or_short_datafile_raises_the_queued_error(tmp_path, damage, name):
    path = str(tmp_path / "ds")
    make(path)
    ds = _morvenic.open(path)
    for directory, _, files in os.walk(path):
        if "_morvenic_log" in directory:
            continue
        for name in files:
            if damage == "removed":
                os.remove(os.path.join(directory, name))
            else:
                os.truncate(os.path.join(directory, name), 1)
    # One failing row per read: queued reads of several rows report
    # whichever fails first.
    for index in (3, [3, 3], [4, 0, 4, 1], slice(0, 5), slice(22, 30)):
        assert_direct_error_is_queued_error(ds, index, name)


def test_threads_read_rows_while_rows_are_appended_updated_and_committed(tmp_path):
    # Row r always holds r in every element: updates write the same value
    # again, so any value read must match its row.
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"v": t.Array("float32", [4])})
    ds.append({"v": np.repeat(np.arange(64, dtype=np.float32)[:, None], 4, axis=1)})
    ds.commit("first")
    import threading
    stop = threading.Event()
    errors = []

    def read(seed):
        rng = np.random.default_rng(seed)
        column = ds["v"]
        while not stop.is_set():
            try:
                n = 64
                rows = rng.integers(0, n, 8).tolist()
                got = column[rows]
                assert np.array_equal(got[:, 0], rows), (rows, got[:, 0])
                one = rows[0]
                assert np.array_equal(ds[one]["v"], np.full(4, one, dtype=np.float32))
                start = int(rng.integers(0, n - 8))
                assert np.array_equal(column[start:start + 8][:, 0], np.arange(start, start + 8))
            except Exception as error:  # noqa: BLE001 - reported below
                errors.append(error)
                return

    readers = [threading.Thread(target=read, args=(i,)) for i in range(4)]
    for reader in readers:
        reader.start()
    try:
        for round in range(10):
            first = 64 + round * 16
            ds.append({"v": np.repeat(np.arange(first, first + 16, dtype=np.float32)[:, None], 4, axis=1)})
            row = (round * 13) % 64
            ds["v"][row] = np.full(4, row, dtype=np.float32)
            ds.commit(f"round {round}")
    finally:
        stop.set()
        for reader in readers:
            reader.join()
    assert errors == []
    assert np.array_equal(ds["v"][[200, 3, 200]][:, 0], [200, 3, 200])
