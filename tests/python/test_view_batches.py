"""Training loops reading a dataset view in batches through _Prefetcher."""

import asyncio
import re
import shutil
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
    # A second complete loop starts again from the first row.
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


def test_async_for_reads_the_same_batches_twice(view):
    prefetcher = _morvenic._Prefetcher(view, batch_size=4)

    async def collect():
        return [list(batch["id"]) async for batch in prefetcher]

    expected = [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9]]
    assert asyncio.run(collect()) == expected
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
    with pytest.raises(KeyError, match="Key not found"):
        next(iter(prefetcher))


def test_a_failed_fetch_in_async_for_raises_runtime_error(tmp_path):
    prefetcher = view_losing_its_rows(tmp_path / "ds").batches(4)

    async def collect():
        return [batch async for batch in prefetcher]

    with pytest.raises(RuntimeError, match="Key not found"):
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
        for number, batch in enumerate(list(prefetcher) + list(prefetcher)):
            if number != 7:  # one batch let go at once, its buffer free for the next
                held.append(batch)
        assert sum(len(batch["id"]) for batch in held) == 2 * len(view) - 32
        for batch in held:
            assert batch["v"].dtype == np.dtype(dtype) and batch["v"].shape[1:] == row_shape
            assert np.array_equal(batch["v"], values[np.asarray(batch["id"])])
