"""A writer's state after its own commits: after every commit the writer
shows the rows written, in the order the log stores their commits, at the
version a handle opened afresh shows, and the fresh handle shows the same
rows. Other writers commit in between (their rows come before the writer's
own when their commit is stored first), the own commits carry updates,
deletes and new columns, a commit is refused and the next one goes on, and
threads commit through one handle at once."""

import threading

import numpy as np
import pytest

import _morvenic
from _morvenic import types as t


def x_of(ids):
    return (np.asarray(ids, dtype=np.int64) % 997).astype(np.float32) / np.float32(4)


class Model:
    """The committed rows, column by column, in log order."""

    def __init__(self):
        self.columns = {"id": [], "x": []}
        self.messages = ["Created initial schema"]  # of the commits stored, in order
        self.next_id = 0

    def take_ids(self, n):
        ids = list(range(self.next_id, self.next_id + n))
        self.next_id += n
        return ids


class Writer:
    """A handle and the rows it holds pending, in the model's form."""

    def __init__(self, url, model):
        self.ds = _morvenic.open(url)
        self.model = model
        self.pending = []  # ("rows", {column: values}) | ("update", row, x) | ("delete", row)
        self.defaults = {}

    def append(self, n):
        ids = self.model.take_ids(n)
        self.ds.append({"id": np.array(ids, dtype=np.int64), "x": x_of(ids)})
        rows = {"id": ids, "x": x_of(ids).tolist()}
        for name, default in self.defaults.items():
            rows[name] = [default] * n
        self.pending.append(("rows", rows))

    def commit(self):
        message = f"step {len(self.model.messages)}"
        self.ds.commit(message)
        self.model.messages.append(message)
        cols = self.model.columns
        for kind, *args in self.pending:
            if kind == "rows":
                for name, values in args[0].items():
                    cols[name].extend(values)
            elif kind == "update":
                cols["x"][args[0]] = float(np.float32(args[1]))
            elif kind == "delete":
                for values in cols.values():
                    del values[args[0]]
        self.pending = []


def check(url, model, writers, where):
    fresh = _morvenic.open(url)
    for handle in [w.ds for w in writers] + [fresh]:
        assert len(handle) == len(model.columns["id"]), where
        for name, want in model.columns.items():
            got = np.asarray(handle[name][:]) if len(handle) else np.array([])
            np.testing.assert_array_equal(got, np.array(want, dtype=got.dtype), err_msg=f"{where} {name}")
    history = [(entry.id, entry.message) for entry in fresh.history]
    assert [m for _, m in history[-len(model.messages):]] == model.messages, where
    for w in writers:
        assert w.ds.version == fresh.version, where
        assert [(entry.id, entry.message) for entry in w.ds.history] == history, where


# Each step: (writer index, operation, arguments). Writer 0 is the one
# whose own commits are followed; writers 1 and 2 commit in between without
# it refreshing.
APPENDS = [(0, "append", 7), (0, "commit")] * 12
SEQUENCES = {
    "own appends": APPENDS,
    "another writer between": [(1, "append", 5), (1, "commit"), (0, "append", 3), (0, "commit")] * 6,
    "another writer before the rows": [(0, "append", 4), (1, "append", 6), (1, "commit"), (0, "commit")] * 6,
    "two writers between": [(0, "append", 2), (1, "append", 3), (1, "commit"), (2, "append", 1), (2, "commit"),
                            (0, "commit"), (0, "append", 9), (0, "commit")] * 4,
    "own updates and deletes": APPENDS[:6] + [(0, "update", 2, -1.5), (0, "commit"), (0, "delete", 0), (0, "commit"),
                                              (1, "append", 4), (1, "commit"), (0, "update", 1, -2.5),
                                              (0, "delete", 5), (0, "append", 2), (0, "commit"), (0, "append", 3),
                                              (1, "append", 2), (1, "commit"), (0, "commit")] + APPENDS[:4],
    "own new column": APPENDS[:4] + [(0, "add_column", "c", 7), (0, "commit"), (0, "append", 3), (0, "commit"),
                                     (0, "add_column", "d", -3), (0, "append", 2), (0, "commit")] + APPENDS[:4],
}


@pytest.mark.parametrize("name", sorted(SEQUENCES))
def test_a_writer_after_its_own_commits_shows_what_a_fresh_open_shows(tmp_path, name):
    url = str(tmp_path / "ds")
    _morvenic.create(url, schema={"id": "int64", "x": "float32"}).commit("created")
    model = Model()
    writers = [Writer(url, model) for _ in range(3)]
    for k, (index, op, *args) in enumerate(SEQUENCES[name]):
        w = writers[index]
        if op == "append":
            w.append(*args)
        elif op == "commit":
            w.commit()
        elif op == "update":
            row, value = args
            w.ds[row]["x"] = value
            w.pending.append(("update", row, value))
        elif op == "delete":
            w.ds.delete(args[0])
            w.pending.append(("delete", args[0]))
        elif op == "add_column":
            column, default = args
            w.ds.add_column(column, "int64", default)
            w.defaults[column] = default
            # Rows stored before the column read the type's empty value.
            model.columns[column] = [0] * len(model.columns["id"])
        else:
            raise AssertionError(op)
        if op == "commit":
            # Only the handle that committed is caught up; the others stay
            # where they are until their own commit.
            check(url, model, [w], (name, k))
    for w in writers:
        w.ds.refresh()
    check(url, model, writers, (name, "end"))


def test_a_refused_commit_then_a_good_one_leave_the_writer_as_a_fresh_open(tmp_path):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "x": "float32"})
    ds["id"].create_index(t.UniqueIndex())
    ds.commit("created")
    model = Model()
    model.messages = ["created"]
    writer, other = Writer(url, model), Writer(url, model)
    for _ in range(3):
        writer.append(5)
        writer.commit()
    other.append(4)
    other.commit()
    writer.append(3)
    check(url, model, [other], "before the refused commit")
    # A row whose id another row holds: the commit is refused, and the rows
    # stay pending on the writer.
    duplicate = model.columns["id"][1]
    writer.ds.append({"id": np.array([duplicate], dtype=np.int64), "x": x_of([duplicate])})
    held = len(writer.ds)
    with pytest.raises(RuntimeError, match="Uniqueness constraint violated for column 'id'"):
        writer.ds.commit("duplicate")
    assert len(writer.ds) == held
    # Without the duplicate the next commit stores the rows held.
    writer.ds.delete(len(writer.ds) - 1)
    writer.commit()
    check(url, model, [writer], "after the good commit")
    other.append(2)
    other.commit()
    writer.append(6)
    writer.commit()
    other.ds.refresh()
    check(url, model, [writer, other], "after more commits")


def test_threads_committing_through_one_handle_leave_it_as_a_fresh_open(tmp_path):
    url = str(tmp_path / "ds")
    _morvenic.create(url, schema={"id": "int64", "x": "float32"}).commit("created")
    shared = _morvenic.open(url)
    threads, commits, rows = 4, 15, 8
    failures = []
    start = threading.Barrier(threads + 1)

    def write(t_index, ds):
        try:
            start.wait()
            for k in range(commits):
                first = (t_index * 1000 + k) * rows
                ids = np.arange(first, first + rows, dtype=np.int64)
                ds.append({"id": ids, "x": x_of(ids)})
                ds.commit()
        except Exception as e:  # reported below
            failures.append(repr(e))

    # Three threads share one handle; one more writes through its own, so
    # that the shared handle's commits follow others' too.
    workers = [threading.Thread(target=write, args=(i, shared)) for i in range(threads - 1)]
    workers.append(threading.Thread(target=write, args=(threads - 1, _morvenic.open(url))))
    for w in workers:
        w.start()
    start.wait()
    for w in workers:
        w.join()
    assert failures == []
    shared.refresh()
    fresh = _morvenic.open(url)
    written = np.sort(np.concatenate([np.arange((i * 1000 + k) * rows, (i * 1000 + k + 1) * rows)
                                      for i in range(threads) for k in range(commits)]))
    for handle in (shared, fresh):
        ids = np.asarray(handle["id"][:])
        np.testing.assert_array_equal(np.sort(ids), written)
        np.testing.assert_array_equal(np.asarray(handle["x"][:]), x_of(ids))
    # The same rows in the same order, at the same version.
    np.testing.assert_array_equal(np.asarray(shared["id"][:]), np.asarray(fresh["id"][:]))
    assert shared.version == fresh.version
