"""Lists of rows of a column of many datafiles read the values written.

A list of rows of a committed column is found in a table of where every
datafile's rows lie, made once per state of the dataset and reused until the
next append, update, delete or commit: each case reads, changes the dataset
and reads again, and compares with the numpy arrays the rows were written
from.
"""
import threading
import uuid

import numpy as np
import pytest

import _morvenic

t = _morvenic.types
COMMITS = 60
ROWS_PER_COMMIT = 7
ROWS = COMMITS * ROWS_PER_COMMIT


def vector_rows(first, count):
    """Rows [first, first + count) of "v": row r holds r, r + 0.5, ..."""
    return (np.arange(first, first + count, dtype=np.float32)[:, None] + np.arange(8, dtype=np.float32) / 2)


def mask_rows(first, count):
    rows = np.arange(first, first + count)
    return (rows[:, None, None] + np.arange(9).reshape(3, 3)) % 3 == 0


def write(location):
    """A dataset of one datafile per commit for each column, and its values:
    "v" stores its rows plainly, "m" in compressed chunks."""
    ds = _morvenic.create(location, schema={"v": t.Array("float32", [8]),
                                            "m": t.BinaryMask(chunk_compression="lz4")})
    for first in range(0, ROWS, ROWS_PER_COMMIT):
        ds.append({"v": vector_rows(first, ROWS_PER_COMMIT), "m": mask_rows(first, ROWS_PER_COMMIT)})
        ds.commit("part")
    return ds, {"v": vector_rows(0, ROWS), "m": mask_rows(0, ROWS)}


@pytest.fixture(params=["local", "mem"])
def location(request, tmp_path):
    if request.param == "local":
        return str(tmp_path / "ds")
    return f"mem://listed-{uuid.uuid4().hex}"


def lists_of(rows):
    rng = np.random.default_rng(rows)
    return {
        "64 random": rng.integers(0, rows, 64).tolist(),
        "random with repeats, unsorted": rng.integers(0, rows, 500).tolist(),
        "first and last rows": [0, rows - 1, 0, rows - 1, 1, rows - 2],
        "one row of every datafile, descending": list(range(rows - 1, -1, -ROWS_PER_COMMIT)),
        "a stretch over datafile edges, then reversed": [*range(3, 40), *range(39, 2, -1)],
        "one row": [rows // 2],
        "negative": [-1, -rows, 5, -1],
    }


def check_lists(column, expected, when):
    for name, rows in lists_of(len(expected)).items():
        for attempt in range(2):  # the second read reuses what the first found
            got = column[rows]
            assert isinstance(got, np.ndarray), (when, name)
            assert got.dtype == expected.dtype and got.shape == expected[rows].shape, (when, name)
            assert np.array_equal(got, expected[rows]), (when, name, attempt)


def test_lists_read_the_newest_values_through_every_change(location):
    ds, values = write(location)
    expected = {name: v.copy() for name, v in values.items()}

    def check(when, handle=None):
        for name, v in expected.items():
            check_lists((handle or ds)[name], v, when)

    check("committed")
    # Rows updated after the commit, and committed.
    for row in (0, 5, 6, 7, 200, ROWS - 1):
        expected["v"][row] = -1 - row
        ds["v"][row] = np.full(8, -1 - row, dtype=np.float32)
    check("updated, uncommitted")
    ds.commit("updated")
    check("updated")
    # Deleted rows, highest first so that each keeps the places below it.
    for row in (300, 14, 13):
        ds.delete(row)
    for name in expected:
        expected[name] = np.delete(expected[name], [300, 14, 13], axis=0)
    check("deleted, uncommitted")
    ds.commit("deleted")
    check("deleted")
    if not location.startswith("mem://"):
        check("reopened", _morvenic.open(location))
    # Rows appended and not committed yet, then committed.
    ds.append({"v": vector_rows(5000, 9), "m": mask_rows(5000, 9)})
    expected["v"] = np.concatenate([expected["v"], vector_rows(5000, 9)])
    expected["m"] = np.concatenate([expected["m"], mask_rows(5000, 9)])
    check("appended, uncommitted")
    ds.commit("appended")
    check("appended")


def test_a_read_only_view_reads_its_version_and_the_new_one_after_a_refresh(tmp_path):
    path = str(tmp_path / "ds")
    ds, values = write(path)
    view = _morvenic.open_read_only(path)
    check_lists(view["v"], values["v"], "opened")
    ds.append({"v": vector_rows(ROWS, 20), "m": mask_rows(ROWS, 20)})
    ds["v"][3] = np.zeros(8, dtype=np.float32)
    ds.commit("more")
    check_lists(view["v"], values["v"], "before the refresh")
    view.refresh()
    expected = np.concatenate([values["v"], vector_rows(ROWS, 20)])
    expected[3] = 0
    check_lists(view["v"], expected, "refreshed")


def test_rows_out_of_range_raise_the_error_of_a_single_row(location):
    ds, _ = write(location)
    column = ds["v"]
    column[[1, 2]]
    for index in ([0, ROWS], [ROWS - 1, ROWS + 5, 0], [-ROWS - 1], [2**40]):
        bad = next(i for i in index if not -ROWS <= i < ROWS)
        with pytest.raises(Exception) as single:
            column.get_async(bad).result()
        with pytest.raises(Exception) as listed:
            column[index]
        assert type(listed.value) is type(single.value), index
        assert str(listed.value) == str(single.value), index
    assert str(single.value) == f"Index {2**40} is out of range. Allowed range is from {-ROWS} to {ROWS - 1}."


def test_threads_read_lists_while_another_commits_in_small_steps(tmp_path):
    """Row r of "v" holds r, r + 0.5, ... in every state: each commit, update
    and delete makes a new table, while readers may still copy through the
    one they found before it."""
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"v": t.Array("float32", [8])})
    for first in range(0, 200, 10):
        ds.append({"v": vector_rows(first, 10)})
        ds.commit("part")
    stop = threading.Event()
    errors = []
    reads = [0]

    def gather(seed):
        rng = np.random.default_rng(seed)
        column = ds["v"]
        try:
            while not stop.is_set():
                rows = rng.integers(0, 200, 64).tolist()
                got = column[rows]
                # Rows below 200 are never deleted nor changed in value.
                assert np.array_equal(got, vector_rows(0, 200)[rows]), rows
                reads[0] += 1
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    readers = [threading.Thread(target=gather, args=(i,)) for i in range(4)]
    for reader in readers:
        reader.start()
    try:
        for step in range(40):
            first = 200 + 3 * step
            ds.append({"v": vector_rows(first, 3)})
            ds.commit(f"step {step}")
            # The same values written again, and a later row deleted.
            ds["v"][step * 5 % 200] = vector_rows(step * 5 % 200, 1)[0]
            ds.delete(len(ds) - 1)
            ds.commit(f"rewrite {step}")
    finally:
        stop.set()
        for reader in readers:
            reader.join(timeout=60)
    assert errors == []
    assert not any(reader.is_alive() for reader in readers)
    assert reads[0] > 0
    expected = vector_rows(0, 200 + 3 * 40)
    expected = np.delete(expected, [200 + 3 * step + 2 for step in range(40)], axis=0)
    assert np.array_equal(ds["v"][list(range(len(ds)))], expected)
