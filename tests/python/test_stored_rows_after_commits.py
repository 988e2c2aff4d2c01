"""A reader that follows another writer's commits reads listed rows as they
were written after every kind of commit.

The reader's table of where the stored rows lie is made once per state: after
a commit of new rows only it is the previous state's table with the new
datafiles added, after anything else it is planned again. Each case reads
lists of rows (which go through that table) before and after every refresh
and compares them with the numpy arrays the rows were written from.
"""
import threading

import numpy as np
import pytest

import _morvenic
from committed_rows import CommittedRows, v_rows


def lists_of(rows, seed):
    rng = np.random.default_rng(seed)
    return [
        rng.integers(0, rows, 97).tolist(),
        list(range(rows - 1, -1, -3)),
        [0, rows - 1, rows // 2, rows - 1],
    ]


def check(reader, model, when):
    rows = len(model.ids)
    assert len(reader) == rows, when
    for k, listed in enumerate(lists_of(rows, rows)):
        assert np.array_equal(reader["id"][listed], model.ids[listed]), (when, k)
        assert np.array_equal(reader["x"][listed], model.x[listed]), (when, k)
        assert np.array_equal(reader["v"][listed], v_rows(model.ids[listed])), (when, k)


APPENDS = [("append", 11), ("commit",), ("append", 1), ("commit",), ("append", 6), ("commit",)]

# Each case: steps of the writer; "refresh" refreshes the reader and reads.
CASES = {
    "appends": APPENDS * 4,
    "several commits in one refresh": [("append", 5), ("commit",), ("append", 7), ("commit",), ("append", 2),
                                       ("commit",), ("append", 9), ("commit",)],
    "an update of old rows": APPENDS + [("update", 3, -1.5), ("update", 20, -2.5), ("commit",)] + APPENDS,
    "a delete": APPENDS + [("delete", 4), ("delete", 0), ("commit",)] + APPENDS,
    "a compaction that replaces datafiles": APPENDS * 2 + [("compact",)] + APPENDS,
    "a delete and appends in one refresh": APPENDS + [("delete", 7), ("commit",), ("append", 3), ("commit",)],
    "an update, then appends in one refresh": APPENDS + [("update", 1, -4.0), ("commit",), ("append", 8),
                                                         ("commit",), ("append", 1), ("commit",)],
}

# The cases whose steps are refreshed only at their end, not after each
# commit: the reader then catches up with several commits at once.
AT_ONCE = {"several commits in one refresh", "a delete and appends in one refresh",
           "an update, then appends in one refresh"}


@pytest.mark.parametrize("name", sorted(CASES))
def test_listed_rows_after_each_kind_of_commit_are_the_rows_written(tmp_path, name):
    path = str(tmp_path / "ds")
    model = CommittedRows(path)
    model.append(40)
    model.step("commit")
    reader = _morvenic.open_read_only(path)
    check(reader, model, "opened")
    for k, step in enumerate(CASES[name]):
        model.step(*step)
        if step[0] in ("commit", "compact") and name not in AT_ONCE:
            reader.refresh()
            check(reader, model, (k, step))
    reader.refresh()
    check(reader, model, "end")
    # A fresh open reads the same rows.
    check(_morvenic.open_read_only(path), model, "reopened")


def test_readers_read_lists_while_another_thread_commits_and_a_third_refreshes(tmp_path):
    """Row ids only grow: the row of id i holds x = (i % 97) / 4 and v of i in
    every state, so whatever state a reader sees, each listed row's values
    follow from its id."""
    path = str(tmp_path / "ds")
    model = CommittedRows(path)
    model.append(50)
    model.step("commit")
    reader = _morvenic.open_read_only(path)
    stop = threading.Event()
    errors = []
    reads = [0]

    def gather(seed):
        rng = np.random.default_rng(seed)
        try:
            while not stop.is_set():
                rows = len(reader)
                listed = rng.integers(0, rows, 64).tolist()
                ids = reader["id"][listed]
                x = reader["x"][listed]
                v = reader["v"][listed]
                # A refresh between the reads may add rows, never change one.
                assert np.array_equal(x, (ids % 97).astype(np.float32) / 4), listed
                assert np.array_equal(v, v_rows(ids)), listed
                # Nothing is deleted: the row at position p has id p.
                assert np.array_equal(ids, np.asarray(listed, dtype=np.int64)), listed
                reads[0] += 1
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    def refresh():
        try:
            while not stop.is_set():
                reader.refresh()
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=gather, args=(i,)) for i in range(3)] + [threading.Thread(target=refresh)]
    for thread in threads:
        thread.start()
    try:
        for step in range(60):
            model.append(1 + step % 7)
            model.step("commit")
    finally:
        stop.set()
        for thread in threads:
            thread.join(timeout=60)
    assert errors == []
    assert not any(thread.is_alive() for thread in threads)
    assert reads[0] > 0
    reader.refresh()
    check(reader, model, "end")


# Steps after which the postgres dialect counts rows by id: rows past the
# highest id and below the lowest one held before, deletes of the extremes,
# and a compaction.
BOUNDS_STEPS = [
    ("append", 5), ("commit",),
    ("append", 3, 1000), ("commit",),
    ("append", 2, -50), ("commit",),
    ("append", 4, 2000), ("commit",), ("append", 1, -90), ("commit",),
    ("delete", "max"), ("commit",),
    ("append", 6, 3000), ("commit",),
    ("delete", "min"), ("commit",),
    ("compact",),
    ("append", 2, 5000), ("commit",),
]


def test_postgres_filters_by_id_see_the_rows_of_each_new_state(tmp_path):
    """The bounds of the id column that the dialect's planner is given must
    hold the rows of every state: bounds kept from the state before would
    let it skip the rows a commit added beyond them."""
    path = str(tmp_path / "ds")
    model = CommittedRows(path)
    model.append(40)
    model.step("commit")
    reader = _morvenic.open_read_only(path)

    def counts(when):
        ids = model.ids
        for value in sorted({int(ids.min()) - 1, int(ids.min()), int(ids.max()) - 1, int(ids.max()), 39, 0}):
            for op, want in ((">", int((ids > value).sum())), ("<", int((ids < value).sum())),
                             ("=", int((ids == value).sum()))):
                got = reader.query(f"SELECT count(*) AS n FROM morvenic WHERE id {op} {value}", dialect="postgres")
                assert int(np.asarray(got["n"][:])[0]) == want, (when, op, value)

    counts("opened")
    for k, step in enumerate(BOUNDS_STEPS):
        if step[0] == "delete":
            at = int(np.argmax(model.ids) if step[1] == "max" else np.argmin(model.ids))
            step = ("delete", at)
        model.step(*step)
        if step[0] in ("commit", "compact"):
            reader.refresh()
            counts((k, step))
