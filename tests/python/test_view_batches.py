"""Training loops reading a dataset view in batches through _Prefetcher."""

import asyncio
import os
import re
import shutil
import subprocess
import sys
import threading
import uuid

import numpy as np
import pytest

import _morvenic

ROWS = 10


def new_url():
    return f"mem://batches-{uuid.uuid4().hex}"


@pytest.fixture(scope="module")
def view():
    ds = _morvenic.create(new_url(), schema={"id": "int64", "name": "text"})
    ds.append({"id": list(range(ROWS)), "name": [f"n{i}" for i in range(ROWS)]})
    ds.commit("ten rows")
    return ds


def ids_of(batches):
    return [list(batch["id"]) for batch in batches]


@pytest.mark.parametrize("make, length, expected", [
    (lambda v: _morvenic._Prefetcher(v, batch_size=4), 3, [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9]]),
    (lambda v: _morvenic._Prefetcher(v, batch_size=4, drop_last=True), 2, [[0, 1, 2, 3], [4, 5, 6, 7]]),
    (lambda v: v.batches(4), 3, [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9]]),
    (lambda v: v.batches(4, drop_last=True), 2, [[0, 1, 2, 3], [4, 5, 6, 7]]),
    (lambda v: v.batches(ROWS + 5), 1, [list(range(ROWS))]),
    (lambda v: v.batches(ROWS + 5, drop_last=True), 0, []),
])
def test_a_pass_yields_consecutive_batches(view, make, length, expected):
    prefetcher = make(view)
    assert len(prefetcher) == length
    assert ids_of(prefetcher) == expected
    # A finished pass stays finished: a second loop yields nothing until
    # reset, which starts again from the first row.
    assert ids_of(prefetcher) == []
    prefetcher.reset()
    assert ids_of(prefetcher) == expected


def test_each_batch_holds_every_column_in_order(view):
    first = next(iter(view.batches(4)))
    assert list(first) == ["id", "name"]
    assert isinstance(first["id"], np.ndarray)
    assert first["name"] == ["n0", "n1", "n2", "n3"]


def test_break_resumes_and_reset_restarts(view):
    prefetcher = _morvenic._Prefetcher(view, batch_size=4)
    for batch in prefetcher:
        assert list(batch["id"]) == [0, 1, 2, 3]
        break
    assert ids_of(prefetcher) == [[4, 5, 6, 7], [8, 9]]
    for batch in prefetcher:
        break
    prefetcher.reset()
    assert ids_of(prefetcher) == [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9]]


def test_an_empty_view_has_no_batches():
    empty = _morvenic.create(new_url(), schema={"id": "int64"})
    prefetcher = _morvenic._Prefetcher(empty, batch_size=4)
    assert len(prefetcher) == 0
    assert list(prefetcher) == []

    async def first():
        return await prefetcher.__anext__()

    with pytest.raises(StopAsyncIteration):
        asyncio.run(first())


def test_next_batch_futures_taken_by_result_end_with_stop(view):
    # Without an event loop the end of the rows is the native end signal,
    # raised as RuntimeError "stop"; the batches before it are real ones.
    prefetcher = view.batches(8)
    assert list(prefetcher.__anext__().result()["id"]) == list(range(8))
    assert list(prefetcher.__anext__().result()["id"]) == [8, 9]
    with pytest.raises(RuntimeError, match="^stop$"):
        prefetcher.__anext__().result()


def test_async_for_reads_the_batches_again_after_reset(view):
    prefetcher = _morvenic._Prefetcher(view, batch_size=4)

    async def collect():
        return [list(batch["id"]) async for batch in prefetcher]

    expected = [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9]]
    assert asyncio.run(collect()) == expected
    assert asyncio.run(collect()) == []
    prefetcher.reset()
    assert asyncio.run(collect()) == expected


@pytest.mark.parametrize("make, error, message", [
    (lambda v: _morvenic._Prefetcher(v, batch_size=0), ValueError, "The batch size must be at least 1, got 0."),
    (lambda v: _morvenic._Prefetcher(v, batch_size=-3), ValueError, "The batch size must be at least 1, got -3."),
    (lambda v: v.batches(0), ValueError, "The batch size must be at least 1, got 0."),
    (lambda v: _morvenic._Prefetcher(None, batch_size=4), TypeError, "The prefetcher needs a dataset view, got None."),
    (lambda v: _morvenic._Prefetcher(v, batch_size=4, raw_columns=["id"]), TypeError, "incompatible"),
])
def test_arguments_that_cannot_make_a_pass_are_refused(view, make, error, message):
    with pytest.raises(error, match=re.escape(message)):
        make(view)


def test_raw_columns_that_are_not_columns_are_ignored(view):
    prefetcher = _morvenic._Prefetcher(view, batch_size=5, raw_columns={"nope"})
    assert ids_of(prefetcher) == [[0, 1, 2, 3, 4], [5, 6, 7, 8, 9]]


def view_losing_its_rows(path):
    ds = _morvenic.create(str(path), schema={"id": "int64"})
    ds.append({"id": list(range(ROWS))})
    ds.commit("ten rows")
    reopened = _morvenic.open_read_only(str(path))
    # The stored rows disappear under the open view: every fetch fails.
    for entry in path.iterdir():
        if entry.is_dir():
            shutil.rmtree(entry)
    return reopened


def test_a_failed_fetch_raises_instead_of_ending_the_pass(tmp_path):
    prefetcher = view_losing_its_rows(tmp_path / "ds").batches(4)
    with pytest.raises(_morvenic.StorageInternalError, match="^The datafile '.*' is gone: "):
        next(iter(prefetcher))


@pytest.mark.parametrize("step", [next, lambda loop: loop.__next__()], ids=["next", "__next__"])
def test_next_and_the_bound_method_give_the_same_batches_errors_and_end(tmp_path, view, step):
    loop = view.batches(4)
    assert [list(step(loop)["id"]) for _ in range(3)] == [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9]]
    for _ in range(2):
        with pytest.raises(StopIteration):
            step(loop)
    failing = view_losing_its_rows(tmp_path / "ds").batches(4)
    with pytest.raises(_morvenic.StorageInternalError, match="^The datafile '.*' is gone: "):
        step(failing)


def test_loops_whose_init_never_ran_or_whose_next_is_overridden(view):
    class Counted(_morvenic._Prefetcher):
        def __next__(self):
            batch = super().__next__()
            batch["seen"] = True
            return batch

    assert [(list(b["id"]), b["seen"]) for b in Counted(view, batch_size=6)] == [
        ([0, 1, 2, 3, 4, 5], True), ([6, 7, 8, 9], True)]
    unset = _morvenic._Prefetcher.__new__(_morvenic._Prefetcher)
    with pytest.raises(RuntimeError, match="Unable to cast"):
        next(unset)


def test_a_failed_fetch_in_async_for_raises_runtime_error(tmp_path):
    prefetcher = view_losing_its_rows(tmp_path / "ds").batches(4)

    async def collect():
        return [batch async for batch in prefetcher]

    with pytest.raises(RuntimeError, match="^The datafile '.*' is gone: "):
        asyncio.run(collect())


@pytest.mark.parametrize("kind", ["local", "mem"])
@pytest.mark.parametrize("dtype,row_shape", [("float32", (16,)), ("uint8", (3, 5)), ("int64", ()),
                                             ("float16", (8,))])
def test_held_batches_keep_their_values_while_later_batches_reuse_buffers(tmp_path, kind, dtype, row_shape):
    """Buffers of batches let go are reused for later ones: batches still held
    (here every batch of two passes, and one batch dropped half way) keep the
    values written, over several datafiles and a shuffled order."""
    rows = 1000
    values = (np.arange(rows * int(np.prod(row_shape, dtype=np.int64))) % 251).astype(dtype).reshape(rows, *row_shape)
    location = str(tmp_path / "ds") if kind == "local" else new_url()
    kind_of = dtype if row_shape == () else _morvenic.types.Array(dtype, shape=list(row_shape))
    ds = _morvenic.create(location, schema={"v": kind_of, "id": "int64"})
    for first in range(0, rows, 300):
        ds.append({"v": values[first:first + 300], "id": list(range(first, min(first + 300, rows)))})
        ds.commit("part")
    shuffled = ds.query("SELECT * SAMPLE BY 1 REPLACE FALSE")
    for view in (ds, shuffled):
        prefetcher = _morvenic._Prefetcher(view, batch_size=32)
        held = []
        first_pass = list(prefetcher)
        # A finished pass yields nothing until reset.
        assert list(prefetcher) == []
        prefetcher.reset()
        for number, batch in enumerate(first_pass + list(prefetcher)):
            if number != 7:  # one batch let go at once, its buffer free for the next
                held.append(batch)
        assert sum(len(batch["id"]) for batch in held) == 2 * len(view) - 32
        for batch in held:
            assert batch["v"].dtype == np.dtype(dtype) and batch["v"].shape[1:] == row_shape
            assert np.array_equal(batch["v"], values[np.asarray(batch["id"])])


def written_columns(rows):
    """Row r of every column kind a loop reads, each a function of r."""
    r = np.arange(rows)
    return {
        "v": (r[:, None] * 16 + np.arange(16)).astype(np.float32),
        "n": r.astype(np.int64) * 3 - 7,
        "u": ((r[:, None, None] + np.arange(15).reshape(3, 5)) % 251).astype(np.uint8),
        "mask": np.stack([(np.arange(16).reshape(4, 4) + k) % 3 == 0 for k in r]),
        "l": [np.arange(k % 5 + 1, dtype=np.float32) + k for k in r],
        "t": [f"row {k}" for k in r],
    }


BATCH_SCHEMA = {
    "v": lambda: _morvenic.types.Array("float32", shape=[16]),
    "n": lambda: "int64",
    "u": lambda: _morvenic.types.Array("uint8", shape=[3, 5]),
    "mask": lambda: _morvenic.types.BinaryMask(chunk_compression="lz4"),
    "l": lambda: list[np.float32],
    "t": lambda: "text",
}


def take_rows(columns, kept):
    return {name: (values[kept] if isinstance(values, np.ndarray) else [values[k] for k in kept])
            for name, values in columns.items()}


def assert_batches_equal(batches, expected, batch_size):
    total = len(expected["n"])
    assert [len(b["n"]) for b in batches] == [min(batch_size, total - f) for f in range(0, total, batch_size)]
    for number, batch in enumerate(batches):
        first = number * batch_size
        assert sorted(batch) == sorted(BATCH_SCHEMA)
        for name, values in expected.items():
            want = values[first:first + batch_size]
            got = batch[name]
            if isinstance(want, np.ndarray):
                assert isinstance(got, np.ndarray) and got.dtype == want.dtype, name
                assert np.array_equal(got, want), (name, first)
            else:
                assert len(got) == len(want), name
                for g, w in zip(got, want):
                    if isinstance(w, str):
                        assert g == w, (name, first)
                    else:
                        assert g.dtype == w.dtype and np.array_equal(g, w), (name, first)


@pytest.mark.parametrize("kind", ["local", "mem"])
def test_batches_of_every_column_kind_equal_the_rows_written(tmp_path, kind):
    """Fixed-shape numbers (read into buffers of their own), scalars, a
    compressed mask column, ragged list rows and text, over several
    datafiles, with rows deleted after commit, uncommitted rows and a short
    last batch."""
    rows, uncommitted, batch_size = 900, 37, 64
    columns = written_columns(rows + uncommitted)
    path = str(tmp_path / "ds") if kind == "local" else new_url()
    ds = _morvenic.create(path, schema={name: make() for name, make in BATCH_SCHEMA.items()})
    for first in range(0, rows, 300):
        ds.append(take_rows(columns, list(range(first, first + 300))))
        ds.commit("part")
    for row in (700, 299, 10):
        ds.delete(row)
    ds.commit("deleted")
    ds.append(take_rows(columns, list(range(rows, rows + uncommitted))))
    kept = [k for k in range(rows + uncommitted) if k not in (10, 299, 700)]
    expected = take_rows(columns, kept)
    loop = ds.batches(batch_size)
    # Twice: the second pass, after reset, reuses the buffers of the first.
    assert_batches_equal(list(loop), expected, batch_size)
    loop.reset()
    assert_batches_equal(list(loop), expected, batch_size)
    if kind == "local":
        committed = take_rows(columns, [k for k in kept if k < rows])
        assert_batches_equal(list(_morvenic.open_read_only(path).batches(batch_size)), committed, batch_size)
    ds.commit("the rest")


@pytest.mark.parametrize("drop_last", [False, True])
def test_batches_of_a_list_column_with_rows_of_one_length_equal_the_rows_written(tmp_path, drop_last):
    rows, width, batch_size = 1000, 24, 128
    values = np.arange(rows * width, dtype=np.float32).reshape(rows, width)
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"l": list[np.float32]})
    for first in range(0, rows, 250):
        ds.append({"l": values[first:first + 250]})
        ds.commit("part")
    batches = list(_morvenic.open_read_only(str(tmp_path / "ds")).batches(batch_size, drop_last=drop_last))
    expected_rows = rows - rows % batch_size if drop_last else rows
    got = [np.asarray(row) for batch in batches for row in batch["l"]]
    assert len(got) == expected_rows
    assert np.array_equal(np.stack(got), values[:expected_rows])


@pytest.mark.parametrize("order, deleted", [
    ("in order", ()),
    ("SAMPLE BY", ()),
    ("in order", (401, 5)),
    ("SAMPLE BY", (401, 5)),
    ("in order", tuple(range(400, 800))),
    ("SAMPLE BY", tuple(range(400, 800))),
])
@pytest.mark.parametrize("batch_size", [1, 7, 256, 2000])
def test_batches_of_rows_rewritten_after_commit_equal_the_values_written(tmp_path, batch_size, order, deleted):
    """Fixed-shape rows copied out of the datafiles' mappings, after rows were
    rewritten (and some deleted, a whole part among them) in later commits: every batch holds the values
    last written, batches kept while the loop goes on keep theirs, and a pass
    left early or dropped half way does not change later passes."""
    rows, width = 1200, 8
    values = np.arange(rows * width, dtype=np.float32).reshape(rows, width)
    path = str(tmp_path / "ds")
    ds = _morvenic.create(path, schema={"v": _morvenic.types.Array("float32", shape=[width]), "id": "int64"})
    for first in range(0, rows, 400):
        ds.append({"v": values[first:first + 400], "id": list(range(first, first + 400))})
        ds.commit("part")
    for row in (0, 399, 400, 1199):
        values[row] = -row - 1
        ds["v"][row] = values[row]
    ds.commit("rewritten")
    # Deleted from the last row down, so that each number names a row as written.
    for row in sorted(deleted, reverse=True):
        ds.delete(row)
    ds.commit("deleted")
    del ds
    kept = np.array([r for r in range(rows) if r not in deleted])

    view = _morvenic.open_read_only(path)
    if order.startswith("SAMPLE BY"):
        view = view.query("SELECT * SAMPLE BY 1 REPLACE FALSE")
    for batch in view.batches(batch_size):
        break
    dropped = view.batches(batch_size)
    next(iter(dropped))
    del dropped
    held = list(view.batches(batch_size)) + list(view.batches(batch_size))
    ids = np.concatenate([np.asarray(batch["id"]) for batch in held])
    one_pass = [min(batch_size, len(kept) - f) for f in range(0, len(kept), batch_size)]
    assert [len(batch["id"]) for batch in held] == one_pass + one_pass
    if order.startswith("in order"):
        assert np.array_equal(ids, np.concatenate([kept, kept]))
    else:
        assert sorted(ids.tolist()) == sorted(np.concatenate([kept, kept]).tolist())
    for batch in held:
        assert batch["v"].dtype == np.float32 and batch["v"].shape == (len(batch["id"]), width)
        assert np.array_equal(batch["v"], values[np.asarray(batch["id"])])


@pytest.mark.parametrize("size", [7, 64, 256])
def test_four_columns_over_several_datafiles_and_uncommitted_rows(tmp_path, size):
    # Vectors, labels, floats and texts of differing lengths written in
    # three commits and a tail left uncommitted: every batch, the last one
    # partial, holds exactly the rows written.
    rng = np.random.default_rng(5)
    ds = _morvenic.create(str(tmp_path / "four"), schema={
        "v": _morvenic.types.Array("float32", shape=[8]), "label": np.int64, "x": np.float32, "t": str})
    vs, labels, xs, texts = [], [], [], []
    for part, n in enumerate([300, 5, 411, 123]):
        v = rng.random((n, 8), dtype=np.float32)
        x = rng.random(n, dtype=np.float32)
        label = np.arange(len(labels), len(labels) + n, dtype=np.int64)
        t = [f"w{part}-{i}" * (1 + i % 3) for i in range(n)]
        ds.append({"v": v, "label": label, "x": x, "t": t})
        vs.append(v)
        xs.append(x)
        labels.extend(label.tolist())
        texts.extend(t)
        if part < 3:
            ds.commit(f"part {part}")
    v_all, x_all = np.concatenate(vs), np.concatenate(xs)
    rows = len(labels)
    batches = list(_morvenic._Prefetcher(ds, batch_size=size))
    assert [len(b["label"]) for b in batches] == [min(size, rows - k) for k in range(0, rows, size)]
    for k, batch in zip(range(0, rows, size), batches):
        np.testing.assert_array_equal(np.asarray(batch["v"]), v_all[k:k + size])
        np.testing.assert_array_equal(np.asarray(batch["label"]), labels[k:k + size])
        np.testing.assert_array_equal(np.asarray(batch["x"]), x_all[k:k + size])
        assert list(batch["t"]) == texts[k:k + size]


@pytest.mark.parametrize("order", ["in order", "SAMPLE BY"])
@pytest.mark.parametrize("size", [7, 256])
def test_four_columns_of_different_datafile_layouts_equal_the_rows_written(tmp_path, order, size):
    # The columns of one batch lie in datafiles cut at different rows: "late"
    # was added after the first part (its first rows are updates of their
    # own), "x" has rows rewritten in a later commit, and rows were deleted
    # after. Every batch, read from a reopened view, holds the rows written.
    rng = np.random.default_rng(11)
    path = str(tmp_path / "layouts")
    ds = _morvenic.create(path, schema={
        "v": _morvenic.types.Array("float32", shape=[16]), "label": np.int64, "x": np.float32, "t": str})
    parts = [260, 3, 517]
    v = rng.random((sum(parts), 16), dtype=np.float32)
    x = rng.random(sum(parts), dtype=np.float32)
    late = rng.integers(-10**12, 10**12, sum(parts))
    texts = [f"{'ü' * (i % 4)}t{i}" for i in range(sum(parts))]
    first = 0
    for part, n in enumerate(parts):
        rows = {"v": v[first:first + n], "label": np.arange(first, first + n, dtype=np.int64),
                "x": x[first:first + n], "t": texts[first:first + n]}
        if part > 0:
            rows["late"] = late[first:first + n]
        ds.append(rows)
        ds.commit(f"part {part}")
        if part == 0:
            ds.add_column("late", "int64")
            for row in range(n):
                ds["late"][row] = int(late[row])
            ds.commit("late column")
        first += n
    for row in (0, 259, 260, 500, 779):
        x[row] = -row - 0.5
        ds["x"][row] = x[row]
    ds.commit("x rewritten")
    deleted = (777, 262, 5)
    for row in deleted:
        ds.delete(row)
    ds.commit("deleted")
    del ds
    kept = np.array([r for r in range(sum(parts)) if r not in deleted])

    view = _morvenic.open_read_only(path)
    if order == "SAMPLE BY":
        view = view.query("SELECT * SAMPLE BY 1 REPLACE FALSE")
    batches = list(view.batches(size))
    assert [len(b["label"]) for b in batches] == [min(size, len(kept) - k) for k in range(0, len(kept), size)]
    ids = np.concatenate([np.asarray(b["label"]) for b in batches])
    if order == "in order":
        assert np.array_equal(ids, kept)
    else:
        assert sorted(ids.tolist()) == kept.tolist()
    for batch in batches:
        assert sorted(batch) == ["label", "late", "t", "v", "x"]
        rows = np.asarray(batch["label"])
        np.testing.assert_array_equal(batch["v"], v[rows])
        np.testing.assert_array_equal(batch["x"], x[rows])
        np.testing.assert_array_equal(np.asarray(batch["late"]), late[rows])
        assert list(batch["t"]) == [texts[r] for r in rows]


# Texts whose bytes beyond ASCII sit before, on and after each 8-byte word a
# text's bytes are looked at in, next to ASCII texts of every length around
# those words, and a NUL inside a text.
TEXTS_AROUND_WORDS = (
    ["\x00", "a\x00b"] + ["abcdefghijklmnopq"[:n] for n in range(1, 18)]
    + ["é", "é" + "a" * 7, "a" * 7 + "é", "a" * 8 + "é", "a" * 15 + "é", "a" * 16 + "€", "a" * 23 + "😀",
       "\x7f" * 9, "\u0080", "日本語のテキスト", "a" * 40 + "ü" + "b" * 40]
)


@pytest.mark.parametrize("nullable", [False, True])
@pytest.mark.parametrize("size", [5, 256])
def test_batches_of_text_equal_the_texts_written(tmp_path, nullable, size):
    # Four columns over two commits and an uncommitted tail; the text column
    # cycles through the table above (every third row missing when the
    # column is nullable). Each batch, the last one short, holds exactly the
    # values written, read from the dataset and from a reopened view, and
    # from a filtered view whose rows are not consecutive.
    rows = 700
    texts = [TEXTS_AROUND_WORDS[k % len(TEXTS_AROUND_WORDS)] for k in range(rows)]
    if nullable:
        texts = [None if k % 3 == 1 else "" if k % 5 == 0 else t for k, t in enumerate(texts)]
    rng = np.random.default_rng(3)
    v = rng.random((rows, 4), dtype=np.float32)
    x = rng.random(rows, dtype=np.float32)
    label = np.arange(rows, dtype=np.int64) * 7 - 3
    text_type = _morvenic.types.Nullable(_morvenic.types.Text()) if nullable else str
    path = str(tmp_path / "texts")
    ds = _morvenic.create(path, schema={
        "v": _morvenic.types.Array("float32", shape=[4]), "label": np.int64, "x": np.float32, "t": text_type})
    for first, end in ((0, 300), (300, 650), (650, rows)):
        ds.append({"v": v[first:end], "label": label[first:end], "x": x[first:end], "t": texts[first:end]})
        if end < rows:
            ds.commit("part")

    def check(batches, kept):
        assert [len(b["label"]) for b in batches] == [min(size, len(kept) - k) for k in range(0, len(kept), size)]
        for k, batch in zip(range(0, len(kept), size), batches):
            want = kept[k:k + size]
            assert batch["v"].dtype == np.float32 and np.array_equal(batch["v"], v[want])
            assert batch["label"].dtype == np.int64 and np.array_equal(batch["label"], label[want])
            assert batch["x"].dtype == np.float32 and np.array_equal(batch["x"], x[want])
            got = list(batch["t"])
            assert got == [texts[r] for r in want]
            assert all(type(g) is str for g in got if g is not None)

    check(list(ds.batches(size)), np.arange(rows))
    ds.commit("rest")
    del ds
    view = _morvenic.open_read_only(path)
    check(list(view.batches(size)), np.arange(rows))
    odd = view.query("SELECT * WHERE label % 2 = 0")
    check(list(odd.batches(size)), np.arange(rows)[(label % 2) == 0])


def test_an_empty_text_of_a_plain_text_column_reads_as_written(tmp_path):
    path = str(tmp_path / "empty")
    ds = _morvenic.create(path, schema={"t": str})
    ds.append({"t": ["", "a", ""]})
    ds.commit("empty texts")
    assert [t for b in _morvenic.open_read_only(path).batches(2) for t in b["t"]] == ["", "a", ""]


@pytest.mark.parametrize("empty_rows", [
    [],  # every text present: each batch's texts are one stored stretch
    [0], [255], [256], [299], [300], [599],  # the ends of a batch, of a commit's rows, of the column
    [1, 2, 3], list(range(0, 600, 97)),
])
@pytest.mark.parametrize("size", [7, 256, 600])
def test_empty_texts_of_a_plain_text_column_read_as_empty_texts_in_every_batch(tmp_path, empty_rows, size):
    # A column of plain texts (never missing) over two commits, of ASCII
    # words, texts beyond ASCII and long texts, with empty texts at the rows
    # given: every batch holds the texts written, an empty text as "" and
    # never as None, whether its batch lies in one commit's rows or across
    # both.
    rows = 600
    texts = [("é" * (k % 3) + "w" * (k % 11) + str(k)) if k % 50 else "x" * (1000 + k) for k in range(rows)]
    for r in empty_rows:
        texts[r] = ""
    path = str(tmp_path / "plain")
    ds = _morvenic.create(path, schema={"id": np.int64, "t": str})
    for first, end in ((0, 300), (300, rows)):
        ds.append({"id": np.arange(first, end, dtype=np.int64), "t": texts[first:end]})
        ds.commit("part")
    del ds
    batches = list(_morvenic.open_read_only(path).batches(size))
    assert [len(b["t"]) for b in batches] == [min(size, rows - k) for k in range(0, rows, size)]
    for k, batch in zip(range(0, rows, size), batches):
        assert list(batch["id"]) == list(range(k, min(rows, k + size)))
        assert batch["t"] == texts[k:k + size], k
        assert all(type(t) is str for t in batch["t"])


def test_a_datafile_failing_mid_loop_raises_and_a_reopened_view_reads_every_row(tmp_path):
    # The loop has read its first batches (their datafiles' readers held)
    # when the datafiles of the last commit turn unreadable: the loop raises
    # at a batch of those rows instead of yielding wrong rows or ending the
    # pass, every batch before it holds the rows written, and once the files
    # are whole again a reopened view reads every batch as written.
    parts, part_rows, size = 3, 20000, 100
    rows = parts * part_rows
    rng = np.random.default_rng(9)
    v = rng.random((rows, 4), dtype=np.float32)
    label = np.arange(rows, dtype=np.int64) * 3 + 1
    x = rng.random(rows, dtype=np.float32)
    texts = [f"t{k}" + "é" * (k % 3) for k in range(rows)]
    path = tmp_path / "ds"
    ds = _morvenic.create(str(path), schema={
        "v": _morvenic.types.Array("float32", shape=[4]), "label": np.int64, "x": np.float32, "t": str})
    before = set()
    for first in range(0, rows, part_rows):
        before = {p for p in path.rglob("*") if p.is_file() and "_morvenic_log" not in p.parts}
        end = first + part_rows
        ds.append({"v": v[first:end], "label": label[first:end], "x": x[first:end], "t": texts[first:end]})
        ds.commit("part")
    del ds
    last = sorted(p for p in path.rglob("*") if p.is_file() and "_morvenic_log" not in p.parts and p not in before)
    assert len(last) == 4

    def check(batch, first):
        want = slice(first, first + size)
        assert np.array_equal(batch["v"], v[want]) and np.array_equal(batch["label"], label[want])
        assert np.array_equal(batch["x"], x[want]) and list(batch["t"]) == texts[want]

    loop = iter(_morvenic.open_read_only(str(path)).batches(size))
    check(next(loop), 0)
    kept = {p: p.read_bytes() for p in last}
    for p, data in kept.items():
        p.write_bytes(b"\xff" * len(data))
    seen = size
    with pytest.raises(RuntimeError, match=r"^chunk of \d+ bytes ends before"):
        for batch in loop:
            check(batch, seen)
            seen += size
    assert part_rows <= seen < rows
    for p, data in kept.items():
        p.write_bytes(data)
    batches = list(_morvenic.open_read_only(str(path)).batches(size))
    assert len(batches) == rows // size
    for k, batch in enumerate(batches):
        check(batch, k * size)


@pytest.mark.parametrize("odd_row", [None, 0, 3, 8, 129, 255])
def test_a_batch_of_words_with_one_other_text_equals_the_texts_written(tmp_path, odd_row):
    # A full batch of ASCII words of every length from 0 to 20 bytes lying
    # back to back in one chunk, one of them (where given) holding a byte
    # outside ASCII at its start, middle or end: every str equals the text
    # written.
    words = ["w" * (k % 21) + str(k) for k in range(256)]
    if odd_row is not None:
        odd = ["é", "aé", "abcdefgé", "ü" + "x" * 20][odd_row % 4]
        words[odd_row] = odd
    path = str(tmp_path / "words")
    ds = _morvenic.create(path, schema={"t": str})
    ds.append({"t": words})
    ds.commit("words")
    batches = list(_morvenic.open_read_only(path).batches(256))
    assert len(batches) == 1
    assert batches[0]["t"] == words
    assert all(type(t) is str for t in batches[0]["t"])


def test_texts_with_one_other_character_at_every_place_equal_the_texts_written(tmp_path):
    # Texts of 1 to 20 characters, each ASCII but for one character at one
    # place (two, three or four bytes in UTF-8), and the same texts all
    # ASCII: a character beyond ASCII is found wherever it stands, between
    # the ends of the whole words read and in the bytes they overlap.
    others = ["é", "€", "😀", "\x7f"]
    texts = []
    for n in range(1, 21):
        texts.append("".join(chr(ord("a") + (k % 26)) for k in range(n)))
        for place in range(n):
            for other in others:
                texts.append("b" * place + other + "c" * (n - place - 1))
    path = str(tmp_path / "places")
    ds = _morvenic.create(path, schema={"t": str, "label": np.int64})
    ds.append({"t": texts, "label": np.arange(len(texts), dtype=np.int64)})
    ds.commit("texts")
    del ds
    got = [t for batch in _morvenic.open_read_only(path).batches(256) for t in batch["t"]]
    assert got == texts
    assert all(type(t) is str for t in got)


@pytest.mark.parametrize("where", ["last text", "first text", "after a missing row"])
def test_a_text_beyond_ascii_at_every_distance_from_the_ends_of_a_batch_equals_the_text_written(tmp_path, where):
    # Batch b of 256 ASCII words holds one text with a character beyond
    # ASCII b bytes from the end of its batch's stored texts (its last text),
    # from their start (its first text), or right after a missing row, which
    # parts the texts around it: whatever the place of that character among
    # the words the batch's bytes are looked at in, every text equals the
    # text written and stays a str of its own characters.
    size, count = 256, 48
    texts = []
    for b in range(count):
        words = [f"w{b}.{i}" for i in range(size)]
        if where == "last text":
            words[-1] = "é" + "z" * b
        elif where == "first text":
            words[0] = "z" * b + "€"
        else:
            words[100] = None
            words[101] = "ü" + "z" * b
        texts.extend(words)
    path = str(tmp_path / "distances")
    ds = _morvenic.create(path, schema={"t": _morvenic.types.Nullable(_morvenic.types.Text())})
    ds.append({"t": texts})
    ds.commit("texts")
    del ds
    batches = list(_morvenic.open_read_only(path).batches(size))
    assert len(batches) == count
    for b, batch in enumerate(batches):
        assert batch["t"] == texts[b * size:(b + 1) * size], b
        assert all(type(t) is str for t in batch["t"] if t is not None)


@pytest.mark.parametrize("other", [None, "é", "😀"])
def test_batches_whose_stored_texts_span_every_length_equal_the_texts_written(tmp_path, other):
    # Each batch of three texts holds one stretch of stored bytes, of every
    # length from that of three characters to 140 bytes, all ASCII or with one character of two or
    # four bytes starting at every byte of it: whether the stretch is looked
    # at whole, in its 16-byte steps, their tail overlapping the steps before
    # it, or in words, every text equals the text written.
    size = 3
    texts = []
    width = 0 if other is None else len(other.encode())
    for length in range(width + 3 if other is None else width + 2, 141):
        for place in [None] if other is None else range(length - width + 1):
            chars = ["abcdefghijklmnopqrstuvwxyz"[k % 26] for k in range(length - width)]
            if other is not None:
                chars.insert(place, other)
            cuts = (len(chars) // 3, 2 * len(chars) // 3)
            texts += ["".join(chars[:cuts[0]]), "".join(chars[cuts[0]:cuts[1]]), "".join(chars[cuts[1]:])]
    assert all(texts)
    path = str(tmp_path / "stretches")
    ds = _morvenic.create(path, schema={"t": str})
    ds.append({"t": texts})
    ds.commit("texts")
    del ds
    batches = list(_morvenic.open_read_only(path).batches(size))
    assert len(batches) == len(texts) // size
    for b, batch in enumerate(batches):
        assert batch["t"] == texts[b * size:(b + 1) * size], b
        assert all(type(t) is str for t in batch["t"])


@pytest.mark.parametrize("text", ["abcdefgh", "é€😀x", "z"])
@pytest.mark.parametrize("size", [7, 256])
def test_batches_of_texts_all_of_one_length_equal_the_texts_written(tmp_path, text, size):
    # Texts of one stored length, whose offsets a chunk keeps as a first
    # offset and a step, over two commits: every batch, the last one short,
    # holds the texts written, each a str of its own.
    rows = 1000
    texts = [text] * rows
    path = str(tmp_path / "one-length")
    ds = _morvenic.create(path, schema={"t": str, "label": np.int64})
    for first, end in ((0, 600), (600, rows)):
        ds.append({"t": texts[first:end], "label": np.arange(first, end, dtype=np.int64)})
        ds.commit("part")
    del ds
    batches = list(_morvenic.open_read_only(path).batches(size))
    assert [len(b["t"]) for b in batches] == [min(size, rows - k) for k in range(0, rows, size)]
    for k, batch in zip(range(0, rows, size), batches):
        assert batch["t"] == texts[k:k + size]
        assert np.array_equal(batch["label"], np.arange(k, min(rows, k + size)))
        assert all(type(t) is str for t in batch["t"])


# Stored bytes that are not UTF-8, each as long as the marker text they
# replace in a datafile, so that every other text keeps its offsets.
NOT_UTF8 = [
    b"Q\xffQQQQQQ",          # a byte that never starts a character
    b"QQQQQQQ\xc3",          # a character cut off by the end of its text
    b"\xc0\xafQQQQQQ",       # an overlong form of "/"
    b"QQ\xed\xa0\x80QQQ",    # a surrogate
    b"\xe2\x82QQQQQQ",       # three bytes begun, one missing
    b"\xf0\x9f\x98Q\x80QQQ",  # four bytes begun, one missing, a stray continuation after
]
MARKER = b"QQQQQQQQ"


@pytest.mark.parametrize("bad", NOT_UTF8)
@pytest.mark.parametrize("size, row", [(7, 0), (7, 6), (7, 301), (256, 255), (256, 256), (256, 301)])
@pytest.mark.parametrize("nullable", [False, True])
def test_a_text_that_is_not_utf8_raises_the_decoders_error_at_its_batch(tmp_path, bad, size, row, nullable):
    # One stored text (among ASCII words and texts of two and four bytes a
    # character; in a nullable column also empty texts and missing rows) is
    # overwritten in its datafile with bytes that are not UTF-8, at the
    # first or last row of a batch or amid its rows (right after a missing
    # row when the column is nullable): the loop yields every batch before
    # it as written, then raises the error Python's own decoder gives for
    # those bytes; a second loop does the same, and once the datafile is
    # whole again a reopened view reads every batch as written.
    rows = 700
    if nullable:
        texts = [[f"w{k}", "é" * (k % 4), "a😀" * (k % 3), None, ""][k % 5] for k in range(rows)]
        texts[300] = None
        text_type = _morvenic.types.Nullable(_morvenic.types.Text())
    else:
        texts = [[f"w{k}", "é" * (k % 4 + 1), "a😀" * (k % 3 + 1), f"word{k}"][k % 4] for k in range(rows)]
        text_type = str
    texts[row] = MARKER.decode()
    with pytest.raises(UnicodeDecodeError) as decoded:
        bad.decode("utf-8")
    expected = str(decoded.value)
    path = tmp_path / "bad"
    ds = _morvenic.create(str(path), schema={"t": text_type, "label": np.int64})
    ds.append({"t": texts, "label": np.arange(rows, dtype=np.int64)})
    ds.commit("texts")
    del ds
    holding = [p for p in path.rglob("*") if p.is_file() and MARKER in p.read_bytes()]
    assert len(holding) == 1 and holding[0].read_bytes().count(MARKER) == 1
    whole = holding[0].read_bytes()
    holding[0].write_bytes(whole.replace(MARKER, bad))
    failing = row // size

    def read_until_failure(view):
        seen = 0
        with pytest.raises(UnicodeDecodeError) as raised:
            for batch in view.batches(size):
                first = seen * size
                assert batch["t"] == texts[first:first + size], seen
                assert np.array_equal(batch["label"], np.arange(first, min(rows, first + size)))
                seen += 1
        assert str(raised.value) == expected
        assert seen == failing

    view = _morvenic.open_read_only(str(path))
    read_until_failure(view)
    read_until_failure(view)
    holding[0].write_bytes(whole)
    batches = list(_morvenic.open_read_only(str(path)).batches(size))
    assert [t for batch in batches for t in batch["t"]] == texts
    assert all(type(t) is str for batch in batches for t in batch["t"] if t is not None)


NULLABLE_TEXT = _morvenic.types.Nullable(_morvenic.types.Text())
TEXTS_BESIDE_NULLS = ["", "a", "word", "é", "日本語", "😀", "x😀y", "a" * 30, "ü" * 20, "", "tail€"]


def texts_beside_nulls(rows, size):
    # Per batch of `size` rows: a missing first row (every third batch) or
    # last row (the next ones), every fifth batch missing whole, and in the
    # others runs of three missing rows among ASCII, multi-byte, 4-byte and
    # empty texts.
    texts = []
    for k in range(rows):
        b, j = divmod(k, size)
        missing = ((b % 3 == 0 and j == 0) or (b % 3 == 1 and j == size - 1) or b % 5 == 4
                   or j % 11 in (3, 4, 5))
        texts.append(None if missing else TEXTS_BESIDE_NULLS[k % len(TEXTS_BESIDE_NULLS)])
    return texts


@pytest.mark.parametrize("size", [1, 7, 256, 300])
def test_batches_and_reads_of_a_nullable_text_column_with_nulls_equal_the_texts_written(tmp_path, size):
    # Three commits, the middle one of missing rows only, then rows not yet
    # committed: every batch (the last one short), every slice and the rows
    # read by index hold exactly the values written, None for a missing row
    # and "" for an empty text.
    rows = 1000
    texts = texts_beside_nulls(rows, size)
    texts[600:700] = [None] * 100
    path = str(tmp_path / "nulls")
    ds = _morvenic.create(path, schema={"t": NULLABLE_TEXT, "k": np.int64})
    for first, end in ((0, 600), (600, 700), (700, 900), (900, rows)):
        ds.append({"t": texts[first:end], "k": np.arange(first, end, dtype=np.int64)})
        if end < rows:
            ds.commit("part")

    def check(view, kept):
        batches = list(view.batches(size))
        assert [len(b["t"]) for b in batches] == [min(size, len(kept) - k) for k in range(0, len(kept), size)]
        for k, batch in zip(range(0, len(kept), size), batches):
            assert np.array_equal(batch["k"], kept[k:k + size])
            assert batch["t"] == [texts[r] for r in kept[k:k + size]], k
            assert all(type(t) is str for t in batch["t"] if t is not None)
        # Rows listed out of order, repeated and far apart, across commits
        # and into the rows not yet committed.
        picked = [0, size - 1, size, 650, 3, 4, 5, 3, 999, 1, 640, 41, 930, 22, 601, -1]
        picked = [p for p in picked if p < len(kept)]
        got = view["t"][picked]
        assert got == [texts[kept[p]] for p in picked]
        assert all(type(t) is str for t in got if t is not None)
        assert view["t"][list(range(0, len(kept), 2))] == [texts[r] for r in kept[::2]]

    check(ds, np.arange(rows))
    ds.commit("rest")
    del ds
    view = _morvenic.open_read_only(path)
    check(view, np.arange(rows))
    check(view.query("SELECT * WHERE k % 3 <> 1"), np.array([k for k in range(rows) if k % 3 != 1]))
    for a, b in ((0, rows), (size - 1, size + 1), (599, 701), (255, 513), (999, 1000), (600, 700)):
        assert view["t"][a:b] == texts[a:b], (a, b)


@pytest.mark.parametrize("size", [100, 301])
def test_invalid_bytes_next_to_a_null_raise_the_decoders_error_and_the_loop_goes_on(tmp_path, size):
    # A stored text right after a missing row is patched into bytes that are
    # not UTF-8: the batch holding it raises the decoder's own error, every
    # other batch still holds the texts written, and slices around it raise
    # the same error.
    texts = [None if k % 3 == 0 else f"QZXJ{k:04d}" + "é" * (k % 2) for k in range(600)]
    path = tmp_path / "invalid"
    ds = _morvenic.create(str(path), schema={"t": NULLABLE_TEXT})
    ds.append({"t": texts})
    ds.commit("texts")
    del ds
    patched = 0
    for f in path.rglob("*"):
        if f.is_file() and "_morvenic_log" not in f.parts and b"QZXJ0301" in f.read_bytes():
            f.write_bytes(f.read_bytes().replace(b"QZXJ0301", b"Q\xffXJ0301"))
            patched += 1
    assert patched == 1
    with pytest.raises(UnicodeDecodeError) as expected:
        (b"Q\xffXJ0301" + "é".encode()).decode("utf-8")
    view = _morvenic.open_read_only(str(path))
    loop = iter(view.batches(size))
    bad = 301 // size
    for b in range((len(texts) + size - 1) // size):
        if b == bad:
            with pytest.raises(UnicodeDecodeError) as raised:
                next(loop)
            assert str(raised.value) == str(expected.value)
        else:
            assert next(loop)["t"] == texts[b * size:(b + 1) * size], b
    with pytest.raises(StopIteration):
        next(loop)
    for read in (lambda: view["t"][300:302], lambda: view["t"][0:600], lambda: view["t"][[300, 301]],
                 lambda: view["t"][[5, 590, 301, 2]], lambda: view["t"][list(range(600))]):
        with pytest.raises(UnicodeDecodeError) as raised:
            read()
        assert str(raised.value) == str(expected.value)
    assert view["t"][[300, 302, 590, 0]] == [texts[r] for r in (300, 302, 590, 0)]
    assert view["t"][302:600] == texts[302:600]
    assert view["t"][0:301] == texts[0:301]


def test_loops_over_a_nullable_text_column_on_several_threads_while_another_commits(tmp_path):
    # Readers loop over one shared view and over views opened while a writer
    # appends and commits: every batch holds the texts written for its rows,
    # whatever the rows committed when the view was opened.
    size, part, parts = 64, 500, 8
    texts = texts_beside_nulls(part * parts, size)
    path = str(tmp_path / "threads")
    ds = _morvenic.create(path, schema={"t": NULLABLE_TEXT})
    ds.append({"t": texts[:part]})
    ds.commit("first")
    shared = _morvenic.open_read_only(path)
    errors = []
    done = threading.Event()

    def check(view):
        rows = 0
        for batch in view.batches(size):
            assert batch["t"] == texts[rows:rows + len(batch["t"])], rows
            rows += len(batch["t"])
        assert rows % part == 0 and rows > 0
        assert view["t"][list(range(rows - 1, -1, -3))] == texts[rows - 1::-3]

    def read(fresh):
        try:
            while not done.is_set():
                check(_morvenic.open_read_only(path) if fresh else shared)
            check(_morvenic.open_read_only(path) if fresh else shared)
        except BaseException as e:  # noqa: BLE001 - handed to the main thread
            errors.append(e)

    readers = [threading.Thread(target=read, args=(k % 2 == 0,)) for k in range(4)]
    for t in readers:
        t.start()
    try:
        for p in range(1, parts):
            ds.append({"t": texts[p * part:(p + 1) * part]})
            ds.commit(f"part {p}")
    finally:
        done.set()
        for t in readers:
            t.join()
    assert errors == []
    assert [t for b in _morvenic.open_read_only(path).batches(size) for t in b["t"]] == texts


def add_column(ds):
    ds.add_column("c", "int64", 7)


def update_last_rows(ds):
    ds["name"][190:200] = [f"u{i}" for i in range(190, 200)]


@pytest.mark.parametrize("change, last_names", [
    # A column added while the loop runs is not among its batches' columns.
    (add_column, ["n198", "n199"]),
    # Rows updated while it runs are read as they are when their batch is.
    (update_last_rows, ["u198", "u199"]),
])
def test_a_loop_over_a_writable_dataset_keeps_its_columns_and_reads_rows_as_they_are(change, last_names):
    ds = _morvenic.create(new_url(), schema={"id": "int64", "name": "text"})
    ds.append({"id": list(range(200)), "name": [f"n{i}" for i in range(200)]})
    ds.commit("rows")
    loop = iter(ds.batches(2))
    batches = [next(loop)]
    change(ds)
    batches.extend(loop)
    assert [sorted(batch) for batch in batches] == [["id", "name"]] * 100
    assert [int(i) for batch in batches for i in batch["id"]] == list(range(200))
    assert list(batches[-1]["name"]) == last_names


@pytest.mark.parametrize("storage", ["mem", "local"])
def test_a_column_dropped_and_added_again_under_its_name_mid_loop_is_not_taken_for_the_one_the_loop_began_with(
        tmp_path, storage):
    # The loop started over a text column "name"; it is dropped and a number
    # column added under the same name while the loop runs. Every batch
    # still holds the texts written, as the loop's own columns give them,
    # never the new column's numbers.
    rows = 20_000
    path = new_url() if storage == "mem" else str(tmp_path / "ds")
    ds = _morvenic.create(path, schema={"id": "int64", "name": "text"})
    names = [f"n{i}" for i in range(rows)]
    ds.append({"id": np.arange(rows, dtype=np.int64), "name": names})
    ds.commit("rows")
    loop = iter(ds.batches(2))
    batches = [next(loop)]
    ds.remove_column("name")
    ds.add_column("name", "int64", 7)
    batches.extend(loop)
    assert np.array_equal(np.concatenate([b["id"] for b in batches]), np.arange(rows))
    assert [n for b in batches for n in b["name"]] == names
    # The dataset itself now holds the number column under the name.
    assert ds["name"][0:2].dtype == np.int64


def four_columns(path, rows):
    rng = np.random.default_rng(17)
    written = {"v": rng.random((rows, 128), dtype=np.float32), "id": np.arange(rows, dtype=np.int64) * 3 - 7,
               "x": rng.random(rows, dtype=np.float32), "t": [f"w{i % 97}-{i}" for i in range(rows)]}
    ds = _morvenic.create(path, schema={"v": _morvenic.types.Array("float32", shape=[128]), "id": np.int64,
                                        "x": np.float32, "t": str})
    ds.append(written)
    ds.commit("four columns")
    return ds, written


def test_loops_over_four_columns_on_several_threads_holding_batches_give_the_rows_written(tmp_path):
    # Loops on several threads over one read-only view and one writable
    # dataset, each keeping some of its batches for a while and letting them
    # go out of order, so that the threads preparing the next batches free
    # batches other loops still read beside them: every batch holds its own
    # rows as written, in order, and none is left out or repeated.
    rows = 256 * 11 + 37
    path = str(tmp_path / "four")
    ds, written = four_columns(path, rows)
    shared = _morvenic.open_read_only(path)
    errors = []

    def check(view, keep):
        held = []
        first = 0
        for batch in view.batches(256):
            end = min(rows, first + 256)
            assert sorted(batch) == ["id", "t", "v", "x"]
            np.testing.assert_array_equal(batch["v"], written["v"][first:end])
            np.testing.assert_array_equal(batch["id"], written["id"][first:end])
            np.testing.assert_array_equal(batch["x"], written["x"][first:end])
            assert batch["t"] == written["t"][first:end], first
            if (first // 256) % keep == 0:
                held.append((first, batch))
            if len(held) > 3:
                kept_first, kept = held.pop(len(held) // 2)
                np.testing.assert_array_equal(kept["v"], written["v"][kept_first:kept_first + 256])
                assert kept["t"] == written["t"][kept_first:kept_first + 256]
            first = end
        assert first == rows

    def loop(view, keep):
        try:
            for _ in range(12):
                check(view, keep)
        except BaseException as e:  # noqa: BLE001 - handed to the main thread
            errors.append(e)

    loops = [threading.Thread(target=loop, args=(shared if k % 2 else ds, 1 + k % 3)) for k in range(4)]
    for t in loops:
        t.start()
    for t in loops:
        t.join()
    assert errors == []


def pin_threads(cpus):
    """Pins every thread of this process to `cpus`; gives back how each was pinned."""
    before = {}
    for task in os.listdir("/proc/self/task"):
        tid = int(task)
        try:
            before[tid] = os.sched_getaffinity(tid)
            os.sched_setaffinity(tid, cpus)
        except ProcessLookupError:
            continue
    return before


def test_loops_on_one_processor_shared_with_busy_processes_give_every_batch_once_in_order(tmp_path):
    # The loop, the threads preparing its batches and two processes that
    # never sleep share one processor, so that preparers and holders of the
    # dataset's lock are taken off it mid-batch again and again: every pass
    # over a read-only view and over the writable dataset still gives each
    # batch once, in order, with the rows written.
    rows = 256 * 40 + 5
    path = str(tmp_path / "four")
    ds, written = four_columns(path, rows)
    views = [_morvenic.open_read_only(path), ds]
    cpu = {max(os.sched_getaffinity(0))}
    spin = f"import os\nos.sched_setaffinity(0, {cpu!r})\nwhile True:\n    pass\n"
    busy = [subprocess.Popen([sys.executable, "-c", spin]) for _ in range(2)]
    before = pin_threads(cpu)
    try:
        for p in range(6):
            view = views[p % 2]
            first = 0
            for batch in view.batches(256):
                end = min(rows, first + 256)
                np.testing.assert_array_equal(batch["v"], written["v"][first:end])
                np.testing.assert_array_equal(batch["id"], written["id"][first:end])
                np.testing.assert_array_equal(batch["x"], written["x"][first:end])
                assert batch["t"] == written["t"][first:end], (p, first)
                first = end
            assert first == rows, p
    finally:
        for tid, cpus in before.items():
            try:
                os.sched_setaffinity(tid, cpus)
            except ProcessLookupError:
                continue
        for b in busy:
            b.kill()
            b.wait()


def test_loops_over_datasets_of_many_column_names_key_each_batch_by_its_own_columns():
    # Loops over datasets of 20 or 21 columns, some names shared and some
    # not, one after another and two side by side, more names than loops
    # keep str keys made for: every batch is keyed by its own column names,
    # each holding that column's rows, and a key gives back the name as it
    # was written.
    def make(names):
        ds = _morvenic.create(new_url(), schema={name: "int64" for name in names})
        ds.append({name: np.arange(50, dtype=np.int64) * (k + 1) for k, name in enumerate(names)})
        ds.commit("rows")
        return ds, {name: k + 1 for k, name in enumerate(names)}

    shared = [f"c{k}" for k in range(10)]
    first = make(shared + [f"a{k}" for k in range(10)])
    second = make([f"b{k}" for k in range(10)] + shared[::-1] + ["é" * 3])
    for ds, factors in (first, second, first):
        for batch_number, batch in enumerate(ds.batches(16)):
            assert sorted(batch) == sorted(factors)
            start = batch_number * 16
            for name, factor in factors.items():
                assert np.array_equal(batch[name], np.arange(start, min(start + 16, 50)) * factor), name
    loops = [iter(first[0].batches(7)), iter(second[0].batches(7))]
    for batch_number in range(8):
        for (_, factors), loop in zip((first, second), loops):
            batch = next(loop)
            assert sorted(batch) == sorted(factors)
            assert all(type(key) is str for key in batch)
            start = batch_number * 7
            for name, factor in factors.items():
                assert np.array_equal(batch[name], np.arange(start, min(start + 7, 50)) * factor), name
