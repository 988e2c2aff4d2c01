"""A loop over small batches of fixed-width rows reads several consecutive
batches at once and hands each batch views of its own rows of that read.
Whatever the grouping, every batch holds the rows written: batches whose
rows span two commits, the last shorter batch, empty and non-ASCII texts;
arrays kept outlive their view, later commits and the loop's next passes;
and a read that fails past some rows still delivers the batches before
them."""

import gc
import os

import numpy as np
import pytest

import _morvenic
from thread_runs import read_while_writing

t = _morvenic.types
DIM = 8


def written(rows):
    r = np.arange(rows)
    texts = []
    for k in r:
        if k % 11 == 4:
            texts.append("")
        elif k % 5 == 2:
            texts.append(f"ligne {k} " + "é" * (k % 3) + "漢")
        else:
            texts.append(f"row {k}")
    return {
        "v": (r[:, None] * DIM + np.arange(DIM)).astype(np.float32),
        "label": r.astype(np.int64) * 7 - 2,
        "x": (r * 0.5).astype(np.float32),
        "t": texts,
    }


SCHEMA = {"v": t.Array("float32", shape=[DIM]), "label": np.int64, "x": np.float32, "t": str}


def make(path, values, part):
    ds = _morvenic.create(path, schema=SCHEMA)
    rows = len(values["label"])
    for first in range(0, rows, part):
        ds.append({name: column[first:first + part] for name, column in values.items()})
        ds.commit("part")
    return ds


def assert_batch(batch, values, first):
    assert sorted(batch) == ["label", "t", "v", "x"]
    count = len(batch["label"])
    assert batch["t"] == values["t"][first:first + count], first
    for name in ("v", "label", "x"):
        got, want = batch[name], values[name][first:first + count]
        assert got.dtype == want.dtype and got.shape == want.shape, (name, first)
        assert got.flags.c_contiguous and not got.flags.writeable, (name, first)
        assert np.array_equal(got, want), (name, first)


# (rows, rows per commit, batch size, drop_last): commits that do not fall on
# a batch's edge put batches across two datafiles, within one read or at the
# edge between two reads; the last batch is shorter, dropped or whole.
CASES = [
    (1000, 300, 37, False),
    (1000, 300, 37, True),
    (1000, 1000, 64, False),
    (1024, 100, 64, False),
    (999, 333, 1, False),
    (5, 5, 2, False),
    (500, 7, 16, True),
]


@pytest.mark.parametrize("rows,part,size,drop_last", CASES)
@pytest.mark.parametrize("handle", ["read_only", "writable"])
def test_every_batch_holds_the_rows_written(tmp_path, rows, part, size, drop_last, handle):
    values = written(rows)
    path = str(tmp_path / "ds")
    ds = make(path, values, part)
    view = ds if handle == "writable" else _morvenic.open_read_only(path)
    loop = view.batches(size, drop_last)
    expected = rows // size if drop_last else -(-rows // size)
    assert len(loop) == expected
    for _ in range(2):
        first = 0
        for batch in loop:
            assert_batch(batch, values, first)
            assert len(batch["label"]) == min(size, rows - first)
            first += len(batch["label"])
        assert first == (expected * size if drop_last else rows)
        loop.reset()


# (rows per commit, batch size): rows of 512 bytes in batches of 256 are
# read eight batches, exactly a MiB, at a time, copied out of the datafiles'
# mappings; a batch of 255 or 257 rows puts a read just under or just over
# that. Commits of 700 rows put reads and batches across datafiles, and the
# last batch is shorter.
WIDE_CASES = [(4000, 256), (700, 256), (700, 255), (700, 257), (4000, 1000)]


@pytest.mark.parametrize("part,size", WIDE_CASES)
def test_batches_of_wide_rows_read_a_mib_at_a_time_hold_the_rows_written(tmp_path, part, size):
    rows = 4000
    values = np.arange(rows * 128, dtype=np.float32).reshape(rows, 128) / 3
    path = str(tmp_path / "ds")
    ds = _morvenic.create(path, schema={"v": t.Array("float32", [128])})
    for first in range(0, rows, part):
        ds.append({"v": values[first:first + part]})
        ds.commit("part")
    view = _morvenic.open_read_only(path)
    for _ in range(2):
        batches = [batch["v"] for batch in view.batches(size)]
        assert [len(b) for b in batches] == [min(size, rows - first) for first in range(0, rows, size)]
        assert all(b.dtype == np.float32 and b.shape[1:] == (128,) for b in batches)
        assert np.array_equal(np.concatenate(batches), values)


def test_batches_kept_outlive_their_view_later_commits_and_later_passes(tmp_path):
    # Every third batch of a pass is kept whole; two more passes reuse the
    # loop's buffers, the view is let go, and the dataset gets more rows and
    # rows rewritten by later commits: what was kept still holds the rows
    # written at first.
    rows, size = 1200, 48
    values = written(rows)
    path = str(tmp_path / "ds")
    ds = make(path, values, 400)
    kept = []
    view = _morvenic.open_read_only(path)
    loop = view.batches(size)
    for number, batch in enumerate(loop):
        if number % 3 == 0:
            kept.append((number * size, batch))
    for _ in range(2):
        loop.reset()
        assert sum(len(batch["x"]) for batch in loop) == rows
    del loop, view
    gc.collect()
    more = written(rows * 2)
    ds.append({name: column[rows:] for name, column in more.items()})
    ds.commit("more")
    for row in (0, 50, 401, 1199):
        ds["v"][row] = np.full(DIM, -1, np.float32)
        ds["label"][row] = -1
    ds.commit("rows rewritten")
    assert ds["label"][401] == -1
    gc.collect()
    assert len(kept) == -(-(rows // size) // 3)
    for first, batch in kept:
        assert_batch(batch, values, first)


def largest_file(path):
    files = [os.path.join(d, f) for d, _, names in os.walk(path) if "_morvenic_log" not in d for f in names]
    return max(files, key=os.path.getsize)


@pytest.mark.parametrize("handle", ["writable", "read_only"])
def test_a_loop_over_a_datafile_cut_short_delivers_the_batches_before_the_cut_then_raises(tmp_path, handle):
    # One datafile of 4000 rows of 512 bytes cut to keep about its first
    # hundred rows: the loop's reads of several batches at once that reach
    # past the cut fail, and the batches whose rows are still in the file are
    # delivered as written before the short read error, as when each batch
    # is read alone.
    rows, size = 4000, 16
    path = str(tmp_path / "ds")
    values = np.arange(rows * 128, dtype=np.float32).reshape(rows, 128)
    ds = _morvenic.create(path, schema={"v": t.Array("float32", [128])})
    ds.append({"v": values})
    ds.commit("one datafile")
    view = ds if handle == "writable" else _morvenic.open_read_only(path)
    assert np.array_equal(np.concatenate([batch["v"] for batch in view.batches(1000)]), values)  # mapped now
    datafile = largest_file(path)
    key = os.path.relpath(datafile, path)
    os.truncate(datafile, os.path.getsize(datafile) - (rows - 100) * 512)
    expected = f"Storage reader error: resource: {key} message: requested range exceeds the object's size "
    delivered = []
    with pytest.raises(RuntimeError) as error:
        for batch in view.batches(size):
            delivered.append(batch["v"])
    assert str(error.value) == expected
    assert len(delivered) >= 5
    assert np.array_equal(np.concatenate(delivered), values[:len(delivered) * size])
    # The next loop fails the same way, and rows still in the file read as
    # written.
    with pytest.raises(RuntimeError):
        for _ in view.batches(size):
            pass
    assert np.array_equal(view["v"][0:8], values[0:8])


def test_two_loops_and_a_loop_let_go_mid_pass_read_the_rows_written_while_a_writer_commits(tmp_path):
    # One thread loops over a view opened once, another over a fresh view
    # each pass and lets every other loop go part way (its reads of several
    # batches in flight), keeping every other batch to the end of its pass,
    # while the writer appends and commits: every batch holds the rows
    # written.
    part, parts, size = 400, 6, 24
    values = written(part * parts)
    path = str(tmp_path / "ds")
    ds = make(path, {name: column[:part] for name, column in values.items()}, part)
    shared = _morvenic.open_read_only(path)

    def check(view, cut):
        rows, kept = 0, []
        for number, batch in enumerate(view.batches(size)):
            assert_batch(batch, values, rows)
            if number % 2 == 0:
                kept.append((rows, batch))
            rows += len(batch["label"])
            if cut and number == 5:
                break
        assert cut or (rows % part == 0 and rows > 0)
        for first, batch in kept:
            assert_batch(batch, values, first)

    def reader(fresh):
        def read(done):
            passes = 0
            while not done.is_set():
                check(_morvenic.open_read_only(path) if fresh else shared, fresh and passes % 2 == 1)
                passes += 1
            check(_morvenic.open_read_only(path) if fresh else shared, False)
        return read

    def write():
        for p in range(1, parts):
            ds.append({name: column[p * part:(p + 1) * part] for name, column in values.items()})
            ds.commit(f"part {p}")

    assert read_while_writing([reader(False), reader(True)], write) == []
