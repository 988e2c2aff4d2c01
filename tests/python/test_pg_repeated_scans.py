"""Repeated PostgreSQL-dialect queries over one opened dataset copy the rows
they scan straight out of the datafiles' mappings, through a copy table kept
between queries: a commit in between, one made while the queries run, and a
datafile shortened under its mapping must all show in the next query's rows,
compared here with a plain numpy model of what was written."""
import os
import threading

import numpy as np
import pytest

import _morvenic

BATCH = 20_000


def batch(k):
    ids = np.arange(k * BATCH, (k + 1) * BATCH, dtype=np.int64)
    return {"id": ids, "x": (ids % 1000).astype(np.float32) / np.float32(1000)}


def column(result, name):
    return np.asarray(result[name][0:len(result)]).reshape(len(result))


@pytest.mark.parametrize("sql, keep", [
    ("SELECT id, x FROM morvenic WHERE id = {last}", lambda ids, last: ids == last),
    ("SELECT id, x FROM morvenic WHERE id % 997 = 3", lambda ids, last: ids % 997 == 3),
    ("SELECT id, x FROM morvenic WHERE x > 0.9", lambda ids, last: (ids % 1000) > 900),
])
def test_a_commit_between_queries_shows_its_rows(tmp_path, sql, keep):
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "x": "float32"})
    ids = np.empty(0, dtype=np.int64)
    for k in range(4):
        ds.append(batch(k))
        ds.commit(f"batch {k}")
        ids = np.concatenate([ids, batch(k)["id"]])
        last = int(ids[-1])
        # Twice per state: the second query runs over the kept table.
        for _ in range(2):
            result = ds.query(sql.format(last=last), dialect="postgres")
            order = np.argsort(column(result, "id"))
            wanted = ids[keep(ids, last)]
            np.testing.assert_array_equal(column(result, "id")[order], wanted)
            np.testing.assert_array_equal(column(result, "x")[order],
                                          (wanted % 1000).astype(np.float32) / np.float32(1000))


def test_queries_during_commits_see_whole_batches_as_written(tmp_path):
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "x": "float32"})
    ds.append(batch(0))
    ds.commit("first")
    batches = 12
    failures = []

    def commit_more():
        try:
            for k in range(1, batches):
                ds.append(batch(k))
                ds.commit(f"batch {k}")
        except Exception as e:  # pragma: no cover - reported below
            failures.append(e)

    writer = threading.Thread(target=commit_more)
    writer.start()
    seen = []
    while writer.is_alive() or len(seen) < 3:
        result = ds.query("SELECT id, x FROM morvenic WHERE id % 7 = 0", dialect="postgres")
        got = np.sort(column(result, "id"))
        # Every query shows a prefix of the rows appended, each as written.
        rows = int(got[-1]) + 1 if len(got) else 0
        np.testing.assert_array_equal(got, np.arange(0, rows, 7))
        x = column(result, "x")[np.argsort(column(result, "id"))]
        np.testing.assert_array_equal(x, (got % 1000).astype(np.float32) / np.float32(1000))
        seen.append(len(got))
    writer.join()
    assert not failures, failures
    assert seen == sorted(seen)
    final = ds.query("SELECT id FROM morvenic WHERE id % 7 = 0", dialect="postgres")
    np.testing.assert_array_equal(np.sort(column(final, "id")), np.arange(0, batches * BATCH, 7))


def test_a_datafile_shortened_under_the_scan_fails_the_query_and_the_next_one_reads_again(tmp_path):
    location = str(tmp_path / "ds")
    ds = _morvenic.create(location, schema={"id": "int64"})
    ds.append({"id": batch(0)["id"]})
    ds.commit("rows")
    ds = _morvenic.open(location)
    sql = "SELECT id FROM morvenic WHERE id % 3 = 1"
    np.testing.assert_array_equal(np.sort(column(ds.query(sql, dialect="postgres"), "id")),
                                  np.arange(1, BATCH, 3))
    # The id datafile: the only file that holds 8 bytes a row.
    files = [os.path.join(d, f) for d, _, names in os.walk(location) if "_morvenic_log" not in d for f in names]
    (datafile,) = [f for f in files if BATCH * 8 <= os.path.getsize(f) < BATCH * 8 + 4096]
    with open(datafile, "rb") as f:
        stored = f.read()
    with open(datafile, "r+b") as f:
        f.truncate(len(stored) // 2)
    with pytest.raises(Exception):
        column(ds.query(sql, dialect="postgres"), "id")
    with open(datafile, "wb") as f:
        f.write(stored)
    np.testing.assert_array_equal(np.sort(column(ds.query(sql, dialect="postgres"), "id")),
                                  np.arange(1, BATCH, 3))
