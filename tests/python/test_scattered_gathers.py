"""Lists of scattered rows over many datafiles read the values written.

A list of rows touching many datafiles is copied out of many mappings in one
read, the rows of the files ahead asked for while a file is copied, and the
files found through a per-thread memory of the datafiles read last. Each case
compares with the numpy array the rows were appended from.
"""
import shutil
import uuid

import numpy as np
import pytest

import _morvenic

t = _morvenic.types
COMMITS = 40
ROWS_PER_COMMIT = 9
ROWS = COMMITS * ROWS_PER_COMMIT

# (schema type, numpy dtype, row shape)
KINDS = {
    "f32x16": (lambda: t.Array("float32", [16]), np.float32, (16,)),
    "u8x2x3": (lambda: t.Array("uint8", [2, 3]), np.uint8, (2, 3)),
    "i64": (lambda: "int64", np.int64, ()),
    "f16x4": (lambda: t.Array("float16", [4]), np.float16, (4,)),
    "flag": (lambda: "bool", np.bool_, ()),
}


def values_of(name, seed):
    _, dtype, shape = KINDS[name]
    rng = np.random.default_rng(seed)
    if dtype is np.bool_:
        return rng.integers(0, 2, (ROWS, *shape)).astype(bool)
    if np.issubdtype(dtype, np.integer):
        return rng.integers(0, 200, (ROWS, *shape)).astype(dtype)
    return rng.standard_normal((ROWS, *shape)).astype(dtype)


def write(location, seed):
    """A dataset of one datafile per commit for every column, and its values."""
    ds = _morvenic.create(location, schema={name: kind() for name, (kind, _, _) in KINDS.items()})
    values = {name: values_of(name, seed + k) for k, name in enumerate(KINDS)}
    for first in range(0, ROWS, ROWS_PER_COMMIT):
        ds.append({name: v[first:first + ROWS_PER_COMMIT] for name, v in values.items()})
        ds.commit("part")
    return ds, values


@pytest.fixture(scope="module", params=["local", "mem"])
def written(request, tmp_path_factory):
    if request.param == "local":
        return write(str(tmp_path_factory.mktemp("scattered") / "ds"), 1)
    return write(f"mem://scattered-{uuid.uuid4().hex}", 1)


def index_lists():
    rng = np.random.default_rng(5)
    return {
        "one per file": list(range(ROWS - 1, -1, -ROWS_PER_COMMIT)),
        "random with repeats": rng.integers(0, ROWS, 300).tolist(),
        "negative": [-1, -ROWS, -ROWS_PER_COMMIT, 4, -1],
        "all rows reversed": list(range(ROWS - 1, -1, -1)),
        "one file repeated": [10, 10, 11, 10],
        "file edges": [ROWS_PER_COMMIT - 1, ROWS_PER_COMMIT, 2 * ROWS_PER_COMMIT - 1, 0],
        "stretches across files": [*range(5, 5 + 3 * ROWS_PER_COMMIT), *range(ROWS - 20, ROWS), *range(0, 4)],
        "stretch repeated": [*range(7, 12), *range(7, 12), *range(8, 10)],
        "stretch then its rows reversed": [*range(30, 40), *range(39, 29, -1)],
        # Short lists are sorted apart from long ones: sizes at the edges,
        # keys crowded into one part of the range, one row over and over.
        "two rows": [ROWS - 1, 0],
        "64 random": rng.integers(0, ROWS, 64).tolist(),
        "127 random": rng.integers(0, ROWS, 127).tolist(),
        "128 random": rng.integers(0, ROWS, 128).tolist(),
        "129 random": rng.integers(0, ROWS, 129).tolist(),
        "128 last rows reversed": list(range(ROWS - 1, ROWS - 129, -1)),
        "one row 100 times": [17] * 100,
        "crowded high, one low": [*range(ROWS - 1, ROWS - 40, -2), 0, ROWS - 2],
        # Rows of files far apart, then of the next files: the walk over a
        # block's datafiles steps ahead or searches.
        "files far apart then near": [0, 20 * ROWS_PER_COMMIT, 21 * ROWS_PER_COMMIT + 1, 22 * ROWS_PER_COMMIT + 2,
                                      39 * ROWS_PER_COMMIT, 5, 26 * ROWS_PER_COMMIT + 8],
    }


@pytest.mark.parametrize("name", KINDS)
@pytest.mark.parametrize("case", index_lists())
def test_scattered_lists_read_the_values_written(written, name, case):
    ds, values = written
    rows = index_lists()[case]
    expected = values[name][rows]
    for attempt in range(2):  # the second read finds the files remembered
        got = ds[name][rows]
        assert isinstance(got, np.ndarray), attempt
        assert got.dtype == expected.dtype and got.shape == expected.shape, attempt
        assert np.array_equal(got, expected), attempt


def test_reads_of_falling_and_rising_sizes_in_turn_read_only_their_own_rows(written):
    # Each read on a thread builds its lists where the read before left
    # them: a shorter read, or one after a failed read, must see none of
    # the earlier rows.
    ds, values = written
    lists = index_lists()
    column, expected = ds["f16x4"], values["f16x4"]
    for case in ["all rows reversed", "64 random", "two rows", "one per file", "negative", "129 random"]:
        for rows in [lists[case], lists[case][0], [ROWS, 0], lists[case][-1:]]:
            if rows == [ROWS, 0]:
                with pytest.raises(Exception):
                    column[rows]
                continue
            got = column[rows]
            assert got.dtype == expected.dtype and got.shape == expected[rows].shape, (case, rows)
            assert np.array_equal(got, expected[rows]), (case, rows)


@pytest.mark.parametrize("name", KINDS)
def test_an_empty_list_reads_no_rows_alike_on_every_store(written, name):
    ds, _ = written
    got = ds[name][[]]
    assert isinstance(got, np.ndarray) and len(got) == 0
    assert len(ds[name].get_async([]).result()) == 0


def test_rows_updated_and_deleted_after_commit_read_their_newest_values(tmp_path):
    ds, values = write(str(tmp_path / "ds"), 2)
    expected = values["f32x16"].copy()
    for row in (3, 100, ROWS - 1):
        expected[row] = row
        ds["f32x16"][row] = np.full(16, row, dtype=np.float32)
    ds.commit("updated")
    stretch = list(range(0, 2 * ROWS_PER_COMMIT + 5))
    for rows in ([ROWS - 1, 3, 50, 100, 3], stretch, [*range(95, 105), *range(ROWS - 3, ROWS)]):
        assert np.array_equal(ds["f32x16"][rows], expected[rows]), rows
    ds.delete(20)
    ds.delete(7)
    ds.commit("deleted")
    kept = np.delete(expected, [7, 20], axis=0)
    # Stretches of rows pass over the deleted rows' places, within a file
    # and where a file ends.
    for rows in ([0, 6, 7, 99, ROWS - 3], stretch, list(range(ROWS - 2)), [*range(15, 25), 7, 6]):
        assert np.array_equal(ds["f32x16"][rows], kept[rows]), rows
        assert np.array_equal(_morvenic.open(str(tmp_path / "ds"))["f32x16"][rows], kept[rows]), rows


def test_a_dataset_written_again_at_the_same_path_reads_its_own_values(tmp_path):
    """The memory of recently read files never hands out a file of a dataset
    that is gone, nor one of another dataset read in between."""
    path, other = str(tmp_path / "ds"), str(tmp_path / "other")
    rows = np.random.default_rng(9).integers(0, ROWS, 200).tolist()
    ds, values = write(path, 3)
    assert np.array_equal(ds["f32x16"][rows], values["f32x16"][rows])
    second, second_values = write(other, 4)
    assert np.array_equal(second["f32x16"][rows], second_values["f32x16"][rows])
    assert np.array_equal(ds["f32x16"][rows], values["f32x16"][rows])
    del ds
    shutil.rmtree(path)
    again, again_values = write(path, 5)
    assert np.array_equal(again["f32x16"][rows], again_values["f32x16"][rows])
    assert np.array_equal(_morvenic.open(path)["f32x16"][rows], again_values["f32x16"][rows])


class Row:
    def __init__(self, row):
        self.row = row

    def __index__(self):
        return self.row


# Index lists whose items are not all plain ints, and the rows they name.
ITEM_LISTS = {
    "numpy integers": ([np.int64(5), np.int32(-1), np.uint8(3), 5], [5, ROWS - 1, 3, 5]),
    "bools": ([True, False, True], [1, 0, 1]),
    "objects with __index__": ([Row(7), 2, Row(-2)], [7, 2, ROWS - 2]),
    "ints at the edges of the range": ([ROWS - 1, -ROWS, 0], [ROWS - 1, 0, 0]),
}


@pytest.mark.parametrize("container", [list, tuple])
@pytest.mark.parametrize("case", ITEM_LISTS)
def test_items_of_every_integer_kind_name_their_rows(written, case, container):
    ds, values = written
    items, rows = ITEM_LISTS[case]
    got = ds["f32x16"][container(items)]
    assert np.array_equal(got, values["f32x16"][rows])


@pytest.mark.parametrize("item", [2**63, -2**63 - 1, 2**64 + 5, 1.5, None], ids=repr)
def test_items_that_are_no_64_bit_integer_raise_the_cast_error(written, item):
    ds, _ = written
    with pytest.raises(Exception) as text_item:
        ds["f32x16"][["a"]]
    # The binding layer names the item's type in its text.
    expected = str(text_item.value).replace(str(str), str(type(item)))
    for index in ([item], [0, item], (3, item)):
        with pytest.raises(Exception) as raised:
            ds["f32x16"][index]
        assert type(raised.value) is type(text_item.value)
        assert str(raised.value) == expected


@pytest.mark.parametrize("index", [[0, ROWS], [ROWS * 2, 1], [-ROWS - 1], [2**40, 0]], ids=repr)
def test_rows_out_of_range_raise_the_error_of_a_single_row(written, index):
    ds, _ = written
    bad = next(i for i in index if not -ROWS <= i < ROWS)
    with pytest.raises(Exception) as single:
        ds["f32x16"].get_async(bad).result()
    with pytest.raises(Exception) as listed:
        ds["f32x16"][index]
    assert type(listed.value) is type(single.value)
    assert str(listed.value) == str(single.value)


def test_unsorted_lists_over_updated_deleted_and_uncommitted_rows_read_the_newest_values(tmp_path):
    """The rows of a list are found in position order and put back in list
    order: updated rows come from their update datafiles between rows of the
    block datafiles, deleted rows' places are skipped, and rows not yet
    committed are read too."""
    ds, values = write(str(tmp_path / "ds"), 6)
    expected = values["f32x16"].copy()
    for row in (0, 4, 5, 6, 50, 51, 200, ROWS - 1):
        expected[row] = -row
        ds["f32x16"][row] = np.full(16, -row, dtype=np.float32)
    ds.commit("updated")
    for row in (100, 9, 8):  # highest first: each keeps the places below it
        ds.delete(row)
    ds.commit("deleted")
    expected = np.delete(expected, [100, 9, 8], axis=0)
    rng = np.random.default_rng(13)
    lists = {
        "random with repeats": rng.integers(0, len(expected), 200).tolist(),
        "updated and plain rows interleaved, descending": [200, 199, 51, 50, 49, 7, 6, 5, 4, 3, 0],
        "stretches over updates and deletes, shuffled": [*range(40, 60), *range(0, 12), *range(3, 9), 0, 0],
        "negative": [-1, -len(expected), -3, 5, -1],
    }
    for name, rows in lists.items():
        assert np.array_equal(ds["f32x16"][rows], expected[rows]), name
        assert np.array_equal(_morvenic.open(str(tmp_path / "ds"))["f32x16"][rows], expected[rows]), name
    appended = np.arange(5 * 16, dtype=np.float32).reshape(5, 16) + 1000
    ds.append({name: (appended if name == "f32x16" else values[name][:5]) for name in KINDS})
    expected = np.concatenate([expected, appended])
    n = len(expected)
    for rows in ([n - 1, 3, n - 5, 200, n - 1], [*range(n - 8, n), *range(0, 4)], [n - 2]):
        assert np.array_equal(ds["f32x16"][rows], expected[rows]), rows


def test_threads_gather_scattered_rows_while_rows_are_updated_appended_and_committed(tmp_path):
    """Row r holds r in every element, and updates write the same value
    again: every gathered value must match its row, whether it comes from a
    block datafile, an update datafile or a file remembered from a read
    before the commit that replaced it."""
    import threading

    ds = _morvenic.create(str(tmp_path / "ds"), schema={"v": t.Array("float32", [8])})
    for first in range(0, 240, 16):
        ds.append({"v": np.repeat(np.arange(first, first + 16, dtype=np.float32)[:, None], 8, axis=1)})
        ds.commit("part")
    stop = threading.Event()
    errors = []

    def gather(seed):
        rng = np.random.default_rng(seed)
        column = ds["v"]
        while not stop.is_set():
            try:
                rows = rng.integers(0, 240, 64).tolist()
                got = column[rows]
                assert np.array_equal(got, np.repeat(np.array(rows, dtype=np.float32)[:, None], 8, axis=1)), rows
            except Exception as error:  # noqa: BLE001 - reported below
                errors.append(error)
                return

    readers = [threading.Thread(target=gather, args=(i,)) for i in range(4)]
    for reader in readers:
        reader.start()
    try:
        for round in range(12):
            for row in range(round * 7 % 240, 240, 37):
                ds["v"][row] = np.full(8, row, dtype=np.float32)
            first = 240 + round * 4
            ds.append({"v": np.repeat(np.arange(first, first + 4, dtype=np.float32)[:, None], 8, axis=1)})
            ds.commit(f"round {round}")
    finally:
        stop.set()
        for reader in readers:
            reader.join(timeout=60)
    assert errors == []
    assert not any(reader.is_alive() for reader in readers)
