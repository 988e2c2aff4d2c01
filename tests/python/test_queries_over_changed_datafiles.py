"""Queries over a dataset of many small datafiles whose rows were updated and
deleted across datafiles find the rows numpy finds in a model of the same
changes; a datafile that cannot be read to its end fails the query that
needs it, and the queries after it answer."""

import os

import numpy as np
import pytest

import _morvenic

ROWS = 300  # per commit
COMMITS = 40


def grow(ds, ids, values):
    for k in range(0, len(ids), ROWS):
        ds.append({"id": ids[k:k + ROWS], "x": values[k:k + ROWS]})
        ds.commit(f"rows {k}")


def matching_ids(ds, where):
    result = ds.query(f"SELECT id WHERE {where}")
    return np.sort(result["id"][:]) if len(result) else np.array([], dtype=np.int64)


WHERES = [
    ("x > 0.9", lambda x: x > np.float32(0.9)),
    ("x <= 0.05", lambda x: x <= np.float32(0.05)),
    ("x >= 5", lambda x: x >= 5),
    ("x > 0.5 AND x < 0.5001", lambda x: (x > np.float32(0.5)) & (x < np.float32(0.5001))),
]


def check(ds, ids, values, when):
    for where, expected in WHERES:
        want = np.sort(ids[expected(values)])
        np.testing.assert_array_equal(matching_ids(ds, where), want, err_msg=f"{when}: {where}")


def test_updates_and_deletes_across_datafiles_find_the_rows_of_the_model(tmp_path):
    rng = np.random.default_rng(11)
    ids = np.arange(COMMITS * ROWS, dtype=np.int64)
    values = rng.random(COMMITS * ROWS, dtype=np.float32)
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": np.int64, "x": np.float32})
    grow(ds, ids, values)
    check(ds, ids, values, "as written")

    # Values raised past every bound of the filters and lowered under them,
    # in the first, a middle and the last datafile and on datafile edges.
    updates = {0: 7.0, ROWS - 1: 9.5, ROWS: 0.0, 17 * ROWS + 3: 6.0, len(ids) - 1: 0.01, 5 * ROWS + 150: 0.95}
    for row, value in updates.items():
        ds[row]["x"] = value
        values[row] = np.float32(value)
    check(ds, ids, values, "updated, not committed")
    ds.commit("updates")
    check(ds, ids, values, "updates committed")

    # Deletes from the back so that the positions named still hold the rows
    # meant: a whole datafile's first and last rows, rows of updated
    # positions, and a stretch across a datafile edge.
    deleted = sorted({ROWS, 2 * ROWS - 1, 17 * ROWS + 3, len(ids) - 1, *range(9 * ROWS - 5, 9 * ROWS + 5)},
                     reverse=True)
    for row in deleted:
        ds.delete(row)
    ids = np.delete(ids, deleted)
    values = np.delete(values, deleted)
    check(ds, ids, values, "deleted, not committed")
    ds.commit("deletes")
    check(ds, ids, values, "deletes committed")
    check(_morvenic.open(str(tmp_path / "ds")), ids, values, "reopened")

    # Rows appended after the changes are found beside them.
    more = np.arange(10**6, 10**6 + ROWS, dtype=np.int64)
    more_values = rng.random(ROWS, dtype=np.float32)
    ds.append({"id": more, "x": more_values})
    ds.commit("more")
    check(ds, np.concatenate([ids, more]), np.concatenate([values, more_values]), "appended after the changes")


def datafile_holding(path, stored):
    """The one datafile whose bytes contain `stored`."""
    found = []
    for folder, _, names in os.walk(path):
        if "_morvenic_log" in folder:
            continue
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                if stored in f.read():
                    found.append(os.path.join(folder, name))
    (file,) = found
    return file


def test_a_datafile_cut_short_fails_the_query_that_reads_it_and_the_next_queries_answer(tmp_path):
    path = str(tmp_path / "ds")
    rng = np.random.default_rng(12)
    ids = np.arange(COMMITS * ROWS, dtype=np.int64)
    values = rng.random(COMMITS * ROWS, dtype=np.float32)
    ds = _morvenic.create(path, schema={"id": np.int64, "x": np.float32})
    grow(ds, ids, values)
    check(ds, ids, values, "before the damage")

    # The datafile of "x" of a middle commit loses its second half, under a
    # handle opened afterwards that has read none of its rows.
    middle = 23 * ROWS
    datafile = datafile_holding(path, values[middle:middle + ROWS].tobytes())
    os.truncate(datafile, os.path.getsize(datafile) - ROWS * 2)
    expected = f"chunk samples run past the payload of {ROWS * 2} bytes"
    ds = _morvenic.open(path)
    for attempt in range(2):
        with pytest.raises(RuntimeError) as error:
            ds.query("SELECT id WHERE x > 0.9")
        assert str(error.value) == expected, attempt

    # A query that reads only the other column answers, as does a query over
    # another dataset; nothing of the failed queries is left behind.
    np.testing.assert_array_equal(matching_ids(ds, "id >= 6890 AND id < 6910"), np.arange(6890, 6910))
    other = _morvenic.create(str(tmp_path / "other"), schema={"id": np.int64, "x": np.float32})
    grow(other, ids[:10 * ROWS], values[:10 * ROWS])
    check(other, ids[:10 * ROWS], values[:10 * ROWS], "another dataset after the failure")
