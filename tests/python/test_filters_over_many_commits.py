"""Filters and row reads over a column stored as many small datafiles (one
commit each), as a dataset written by frequent small commits is: the rows
found and read equal numpy's on the values written, also while another
thread keeps committing."""

import threading

import numpy as np
import pytest

import _morvenic

ROWS = 300  # per commit


def grow(ds, values, first_commit, commits):
    for k in range(first_commit, first_commit + commits):
        rows = slice(k * ROWS, (k + 1) * ROWS)
        ds.append({"id": np.arange(rows.start, rows.stop, dtype=np.int64), "x": values[rows]})
        ds.commit(f"c{k}")


@pytest.fixture(scope="module")
def many(tmp_path_factory):
    values = np.random.default_rng(3).random(60 * ROWS, dtype=np.float32)
    ds = _morvenic.create(str(tmp_path_factory.mktemp("many") / "ds"), schema={"id": np.int64, "x": np.float32})
    grow(ds, values, 0, 60)
    return ds, values


@pytest.mark.parametrize("where, expected", [
    ("x > 0.5", lambda x: x > 0.5),
    ("x <= 0.25", lambda x: x <= np.float32(0.25)),
    ("x > 2", lambda x: x > 2),
    ("x >= 0 AND x < 0.001", lambda x: (x >= 0) & (x < np.float32(0.001))),
])
def test_filters_find_the_rows_numpy_finds(many, where, expected):
    ds, values = many
    result = ds.query(f"SELECT id, x WHERE {where}")
    want = np.flatnonzero(expected(values))
    ids = result["id"][:] if len(result) else np.array([], dtype=np.int64)
    np.testing.assert_array_equal(np.sort(ids), want)
    if len(result):
        np.testing.assert_array_equal(result["x"][:], values[ids])


@pytest.mark.parametrize("rows", [slice(0, 1), slice(299, 301), slice(100, 5000), slice(17 * ROWS, 18 * ROWS),
                                  slice(0, 60 * ROWS), slice(59 * ROWS + 5, 60 * ROWS)])
def test_ranges_across_datafiles_read_the_values_written(many, rows):
    ds, values = many
    np.testing.assert_array_equal(ds["x"][rows], values[rows])


def test_filters_while_another_thread_commits_find_the_rows_of_a_committed_state(tmp_path):
    values = np.random.default_rng(4).random(80 * ROWS, dtype=np.float32)
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": np.int64, "x": np.float32})
    grow(ds, values, 0, 20)
    failures = []

    def commit_more():
        try:
            grow(ds, values, 20, 60)
        except Exception as error:  # surfaced below
            failures.append(error)

    writer = threading.Thread(target=commit_more)
    writer.start()
    checks = 0
    while writer.is_alive() or checks < 3:
        view = _morvenic.open_read_only(str(tmp_path / "ds"))
        n = len(view)
        assert n % ROWS == 0
        ids = view.query("SELECT id WHERE x > 0.75")["id"][:]
        np.testing.assert_array_equal(np.sort(ids), np.flatnonzero(values[:n] > 0.75))
        np.testing.assert_array_equal(view["x"][n // 3:n], values[n // 3:n])
        checks += 1
    writer.join()
    assert not failures
    ids = ds.query("SELECT id WHERE x > 0.75")["id"][:]
    np.testing.assert_array_equal(np.sort(ids), np.flatnonzero(values > 0.75))
