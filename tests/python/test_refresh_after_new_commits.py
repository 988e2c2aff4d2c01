"""Handles that catch up with commits made elsewhere: after every step of a
sequence of commits (appends, updates, deletes, schema changes, compactions,
reverts, branch switches, other writers), a writable and a read-only handle
refresh and every column they show equals a plain model of what was
written, as does a filter over it. A reader that refreshes and queries while
other threads commit sees, at every refresh, a prefix of the commits."""

import threading

import numpy as np
import pytest

import _morvenic


def x_of(ids):
    return [float(np.float32((i % 1000) / 8.0)) for i in ids]


class Branch:
    def __init__(self, writer, committed, columns):
        self.writer = writer
        self.committed = committed  # [{column: value}] in row order
        self.view = [dict(r) for r in committed]  # what the writer shows
        self.columns = dict(columns)  # name -> default for rows appended
        self.committed_columns = list(self.columns)
        self.observers = []
        self.versions = {}


class Driver:
    def __init__(self, url):
        self.url = url
        ds = _morvenic.create(url, schema={"id": "int64", "x": "float32"})
        ds.commit("created")
        self.next_id = 0
        self.branches = {"main": Branch(ds, [], {"id": None, "x": None})}
        self.current = "main"
        self.watch("main")

    def watch(self, name):
        suffix = "" if name == "main" else f"@{name}"
        b = self.branches[name]
        b.observers = [_morvenic.open(self.url + suffix), _morvenic.open_read_only(self.url + suffix)]

    @property
    def b(self):
        return self.branches[self.current]

    def rows(self, n):
        ids = list(range(self.next_id, self.next_id + n))
        self.next_id += n
        return ids

    def step(self, op, *args):
        b = self.b
        w = b.writer
        if op == "append":
            ids = self.rows(args[0])
            w.append({"id": np.array(ids, dtype=np.int64), "x": np.array(x_of(ids), dtype=np.float32)})
            for i, x in zip(ids, x_of(ids)):
                row = {c: d for c, d in b.columns.items() if d is not None}
                row.update(id=i, x=x)
                b.view.append(row)
        elif op == "update":
            r, value = args
            w[r]["x"] = value
            b.view[r]["x"] = float(np.float32(value))
        elif op == "delete":
            w.delete(args[0])
            del b.view[args[0]]
        elif op == "commit":
            w.commit(args[0] if args else "step")
            b.committed = [dict(r) for r in b.view]
            b.committed_columns = list(b.columns)
            b.versions[len(b.versions)] = (w.version, [dict(r) for r in b.committed])
        elif op == "add_column":
            name, default = args
            w.add_column(name, "int64", default)
            b.columns[name] = default
            # Rows stored before the column read the type's empty value; the
            # default goes to rows appended later.
            for row in b.view:
                row[name] = 0
        elif op == "compact":
            w.compact()
        elif op == "heavy":
            w._heavy_compact()
        elif op == "revert":
            version, rows = b.versions[args[0]]
            try:
                w.revert_to(version)
            except RuntimeError as error:
                # A small-commit compaction may have covered the target.
                assert " is not a live commit " in str(error)
                return
            b.committed = [dict(r) for r in rows]
            b.view = [dict(r) for r in rows]
        elif op == "other":
            # Another handle of the branch commits rows; the writer catches up.
            suffix = "" if self.current == "main" else f"@{self.current}"
            other = _morvenic.open(self.url + suffix)
            ids = self.rows(args[0])
            other.append({"id": np.array(ids, dtype=np.int64), "x": np.array(x_of(ids), dtype=np.float32)})
            other.commit("other")
            for i, x in zip(ids, x_of(ids)):
                row = {c: d for c, d in b.columns.items() if d is not None}
                row.update(id=i, x=x)
                b.committed.append(row)
            w.refresh()
            b.view = [dict(r) for r in b.committed]
        elif op == "branch":
            name = args[0]
            w.branch(name)
            self.branches[name] = Branch(w.branches[name].open(), [dict(r) for r in b.committed], b.columns)
            self.current = name
            self.watch(name)
        elif op == "checkout":
            self.current = args[0]
        else:
            raise AssertionError(op)

    def check(self, where):
        for name, b in self.branches.items():
            for ds in b.observers:
                ds.refresh()
                assert len(ds) == len(b.committed), (where, name, len(ds), len(b.committed))
                for col in b.committed_columns:
                    got = np.asarray(ds[col][:]).tolist() if len(ds) else []
                    want = [r[col] for r in b.committed]
                    assert got == want, (where, name, col)
                if len(ds):
                    found = sorted(int(v) for v in ds.query("SELECT id WHERE x >= 60")["id"][:])
                    assert found == sorted(r["id"] for r in b.committed if r["x"] >= 60), (where, name)


APPENDS = [("append", 30), ("commit",), ("append", 20), ("commit",), ("append", 1), ("commit",)]

SEQUENCES = {
    "appends": APPENDS * 3,
    "updates_and_deletes": APPENDS + [("update", 3, -1.5), ("commit",), ("delete", 0), ("delete", 10), ("commit",),
                                      ("append", 5), ("update", 40, -2.5), ("delete", 2), ("commit",)] + APPENDS,
    "schema_changes": APPENDS + [("add_column", "c", 7), ("commit",), ("append", 4), ("commit",),
                                 ("add_column", "d", -3), ("append", 2), ("commit",)] + APPENDS,
    "compaction": APPENDS * 2 + [("compact",), ("append", 3), ("commit",), ("heavy",), ("append", 6), ("commit",),
                                 ("delete", 1), ("commit",)] + APPENDS,
    "reverts": APPENDS + [("update", 0, -4.0), ("commit",), ("revert", 1), ("append", 3), ("commit",),
                          ("delete", 0), ("commit",), ("revert", 4)] + APPENDS,
    "branches": APPENDS + [("branch", "b1"), ("append", 7), ("commit",), ("delete", 0), ("commit",),
                           ("checkout", "main"), ("append", 2), ("commit",), ("checkout", "b1"),
                           ("update", 1, -6.0), ("commit",)] + APPENDS,
    "other_writers": APPENDS + [("other", 9), ("append", 4), ("commit",), ("other", 1), ("other", 2),
                                ("update", 0, -8.0), ("commit",), ("other", 3)] + APPENDS,
}


@pytest.mark.parametrize("name", sorted(SEQUENCES))
def test_refreshed_handles_show_the_rows_written(tmp_path, name):
    driver = Driver(str(tmp_path / "ds"))
    for k, step in enumerate(SEQUENCES[name]):
        driver.step(*step)
        driver.check((name, k, step))
    # A fresh handle reads the same rows.
    reopened = _morvenic.open(str(tmp_path / "ds"))
    want = driver.branches["main"].committed
    np.testing.assert_array_equal(np.asarray(reopened["id"][:]), np.array([r["id"] for r in want], dtype=np.int64))


def test_a_reader_refreshing_while_threads_commit_sees_whole_commits(tmp_path):
    url = str(tmp_path / "ds")
    _morvenic.create(url, schema={"id": "int64", "x": "float32"}).commit("created")
    writers, commits, rows = 3, 25, 20
    failures = []
    stop = threading.Event()
    checks = [0]

    def write(w):
        try:
            ds = _morvenic.open(url)
            for k in range(commits):
                first = (w * 1000 + k) * rows
                ids = np.arange(first, first + rows, dtype=np.int64)
                ds.append({"id": ids, "x": np.array(x_of(ids), dtype=np.float32)})
                ds.commit()
        except Exception as e:  # reported below
            failures.append(repr(e))

    def read():
        try:
            ds = _morvenic.open(url)
            while not stop.is_set():
                ds.refresh()
                ids = np.asarray(ds["id"][:])
                x = np.asarray(ds["x"][:])
                # Whole commits only, each of a writer's commits in order,
                # and every value the one written with its id.
                assert len(ids) % rows == 0
                np.testing.assert_array_equal(x, np.array(x_of(ids.tolist()), dtype=np.float32))
                blocks = ids.reshape(-1, rows) if len(ids) else ids.reshape(0, rows)
                for block in blocks:
                    np.testing.assert_array_equal(block, np.arange(block[0], block[0] + rows))
                per_writer = {}
                for block in blocks:
                    w, k = divmod(int(block[0]) // rows, 1000)
                    assert per_writer.get(w, -1) == k - 1
                    per_writer[w] = k
                found = ds.query("SELECT id WHERE x >= 60")["id"][:]
                assert sorted(int(v) for v in found) == sorted(int(i) for i, v in zip(ids, x) if v >= 60)
                checks[0] += 1
        except Exception as e:  # reported below
            failures.append(repr(e))

    reader = threading.Thread(target=read)
    threads = [threading.Thread(target=write, args=(w,)) for w in range(writers)]
    reader.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    reader.join()
    assert failures == []
    assert checks[0] > 0
    final = _morvenic.open(url)
    want = np.sort(np.concatenate([np.arange((w * 1000 + k) * rows, (w * 1000 + k) * rows + rows)
                                   for w in range(writers) for k in range(commits)]))
    np.testing.assert_array_equal(np.sort(np.asarray(final["id"][:])), want)
