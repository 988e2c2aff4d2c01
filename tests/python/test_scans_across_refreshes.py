"""Filters and range reads of a handle that keeps refreshing over a column of
many small datafiles. What the handle makes for one state of its rows (the
table of where each datafile's rows lie, taken over datafile by datafile by
the table of the next state) must follow every change another handle
commits: after each step the rows found and read equal numpy's over a model
of what was committed, and a refresh that finds nothing new changes
nothing."""

import threading

import numpy as np
import pytest

import _morvenic

ROWS = 40  # per commit


class Model:
    """The committed rows, in order, and a writer of more."""

    def __init__(self, location, commits):
        self.rng = np.random.default_rng(11)
        self.next_id = 10**6
        self.ids = np.array([], dtype=np.int64)
        self.x = np.array([], dtype=np.float32)
        self.writer = _morvenic.create(location, schema={"id": np.int64, "x": np.float32})
        self.append(commits)

    def append(self, commits):
        for _ in range(commits):
            ids = np.arange(self.next_id, self.next_id + ROWS, dtype=np.int64)
            self.next_id += ROWS
            x = self.rng.random(ROWS, dtype=np.float32)
            self.writer.append({"id": ids, "x": x})
            self.writer.commit("rows")
            self.ids = np.concatenate([self.ids, ids])
            self.x = np.concatenate([self.x, x])

    def delete(self, rows):
        for r in sorted(rows, reverse=True):
            self.writer.delete(r)
        self.writer.commit("delete")
        keep = np.ones(len(self.ids), dtype=bool)
        keep[list(rows)] = False
        self.ids, self.x = self.ids[keep], self.x[keep]

    def update(self, row, value):
        self.writer[row]["x"] = value
        self.writer.commit("update")
        self.x[row] = np.float32(value)


def check(ds, model, where):
    n = len(model.ids)
    assert len(ds) == n, where
    found = ds.query("SELECT id WHERE x > 0.7")
    ids = np.asarray(found["id"][:]) if len(found) else np.array([], dtype=np.int64)
    np.testing.assert_array_equal(np.sort(ids), np.sort(model.ids[model.x > np.float32(0.7)]), err_msg=where)
    for rows in (slice(0, n), slice(ROWS - 3, 5 * ROWS + 2), slice(n - ROWS - 1, n), slice(7, 8)):
        np.testing.assert_array_equal(np.asarray(ds["x"][rows]), model.x[rows], err_msg=f"{where} {rows}")
    np.testing.assert_array_equal(np.asarray(ds["id"][:]), model.ids, err_msg=where)


STEPS = [
    ("nothing new", lambda m: None),
    ("one commit", lambda m: m.append(1)),
    ("nothing new again", lambda m: None),
    ("three commits", lambda m: m.append(3)),
    ("rows deleted across datafiles", lambda m: m.delete([0, ROWS + 1, 2 * ROWS + 5, 30 * ROWS])),
    ("every row of a datafile deleted", lambda m: m.delete(range(10 * ROWS, 11 * ROWS))),
    ("a row updated", lambda m: m.update(3 * ROWS + 2, 0.95)),
    ("compacted", lambda m: m.writer.compact()),
    ("a commit after the compaction", lambda m: m.append(2)),
    ("datafiles rewritten into one", lambda m: m.writer._heavy_compact()),
    ("a commit after the rewrite", lambda m: m.append(1)),
]


def test_a_refreshing_handle_follows_each_commit_of_another(tmp_path):
    location = str(tmp_path / "ds")
    model = Model(location, 60)
    reader = _morvenic.open(location)
    check(reader, model, "opened")
    for where, step in STEPS:
        step(model)
        reader.refresh()
        check(reader, model, where)
        # The same state read again, from what the first reads made for it.
        check(reader, model, where + ", read again")


def test_readers_refreshing_while_another_thread_commits_see_committed_prefixes(tmp_path):
    location = str(tmp_path / "ds")
    model = Model(location, 30)
    writer_handle = model.writer
    rng = np.random.default_rng(5)
    later_x = rng.random(40 * ROWS, dtype=np.float32)
    failures = []
    done = threading.Event()

    def commit_more():
        try:
            for k in range(40):
                ids = np.arange(k * ROWS, (k + 1) * ROWS, dtype=np.int64)
                writer_handle.append({"id": ids, "x": later_x[k * ROWS:(k + 1) * ROWS]})
                writer_handle.commit("more")
        except Exception as error:  # surfaced below
            failures.append(error)
        finally:
            done.set()

    first_x = model.x.copy()
    all_x = np.concatenate([first_x, later_x])

    def read_while_committing():
        try:
            ds = _morvenic.open(location)
            checks = 0
            while not done.is_set() or checks < 3:
                ds.refresh()
                n = len(ds)
                assert n % ROWS == 0 and n >= len(first_x)
                got = ds.query("SELECT x WHERE x > 0.6")
                xs = np.asarray(got["x"][:]) if len(got) else np.array([], dtype=np.float32)
                np.testing.assert_array_equal(np.sort(xs), np.sort(all_x[:n][all_x[:n] > np.float32(0.6)]))
                np.testing.assert_array_equal(np.asarray(ds["x"][ROWS // 2:n]), all_x[ROWS // 2:n])
                checks += 1
        except Exception as error:  # surfaced below
            failures.append(error)

    readers = [threading.Thread(target=read_while_committing) for _ in range(2)]
    writer = threading.Thread(target=commit_more)
    for t in readers + [writer]:
        t.start()
    for t in readers + [writer]:
        t.join()
    assert not failures, failures
    ds = _morvenic.open(location)
    np.testing.assert_array_equal(np.asarray(ds["x"][:]), all_x)
