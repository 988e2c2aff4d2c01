"""Batches of a training loop outliving their loop, the other columns of
their batch and the batches after them: the numeric columns of a batch are
numpy arrays over the batch's own memory with one base object for the
batch, which keeps that memory until the last of them is gone."""

import gc
import threading

import numpy as np
import pytest

import _morvenic
from thread_runs import read_while_writing

ROWS = 1000


def written(rows):
    r = np.arange(rows)
    return {
        "v": (r[:, None] * 8 + np.arange(8)).astype(np.float32),
        "label": r.astype(np.int64) * 5 - 3,
        "x": (r * 0.25).astype(np.float32),
        "t": [None if k % 7 == 3 else f"ligne {k} " + "é" * (k % 4) + "漢" * int(k % 3 == 0) for k in r],
    }


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    values = written(ROWS)
    path = str(tmp_path_factory.mktemp("lifetimes") / "ds")
    ds = _morvenic.create(path, schema={"v": _morvenic.types.Array("float32", shape=[8]), "label": np.int64,
                                        "x": np.float32, "t": _morvenic.types.Nullable(_morvenic.types.Text())})
    for first in range(0, ROWS, 300):
        end = min(ROWS, first + 300)
        ds.append({name: column[first:end] for name, column in values.items()})
        ds.commit("part")
    return path, values


def assert_column(got, values, name, first):
    want = values[name][first:first + len(got)]
    if name == "t":
        assert isinstance(got, list) and got == want, first
        return
    assert isinstance(got, np.ndarray) and got.dtype == want.dtype and got.shape == want.shape, (name, first)
    assert not got.flags.writeable
    assert np.array_equal(got, want), (name, first)


@pytest.mark.parametrize("later", ["reset", "new loops"])
@pytest.mark.parametrize("size", [37, 256])
def test_one_column_kept_of_each_batch_keeps_the_values_written_while_later_passes_reuse_the_buffers(stored, size,
                                                                                                     later):
    # 37 does not divide the rows: the last batch holds one row. Each batch
    # of the first pass leaves one numeric column behind; two more passes
    # then let every batch go, their buffers going round the loop's pool:
    # the same loop reset, or new loops over the view, which take the pool
    # the first loop left when it ended.
    path, values = stored
    view = _morvenic.open_read_only(path)
    loop = view.batches(size)
    kept = []
    for number, batch in enumerate(loop):
        assert sorted(batch) == ["label", "t", "v", "x"]
        first = number * size
        assert len(batch["label"]) == min(size, ROWS - first)
        if first // 300 == (first + size - 1) // 300:
            # Rows of one commit land in one buffer per column, all kept by
            # one base object for the batch.
            assert batch["v"].base is batch["label"].base is batch["x"].base
        assert_column(batch["t"], values, "t", first)
        name = ("v", "label", "x")[number % 3]
        kept.append((name, first, batch[name]))
    assert kept[-1][1] + len(kept[-1][2]) == ROWS
    if later == "new loops":
        del loop, batch
        gc.collect()
    for _ in range(2):
        if later == "reset":
            loop.reset()
        else:
            loop = view.batches(size)
        rows = 0
        for number, batch in enumerate(loop):
            for name in ("v", "label", "x", "t"):
                assert_column(batch[name], values, name, number * size)
            rows += len(batch["x"])
        assert rows == ROWS
        if later == "new loops":
            del loop, batch
            gc.collect()
    gc.collect()
    for name, first, column in kept:
        assert_column(column, values, name, first)


def test_batches_kept_after_their_loop_is_released_mid_pass_on_another_thread_keep_their_values(stored):
    # Another thread takes a few batches and lets its loop go with the rest
    # of the pass in flight, while this thread reads whole passes of loops
    # of its own; the batches taken stay as written and the next loop reads
    # every row.
    path, values = stored
    view = _morvenic.open_read_only(path)
    taken, errors = [], []

    def take_and_release(count):
        try:
            loop = iter(view.batches(16))
            for _ in range(count):
                taken.append(next(loop))
            del loop
            gc.collect()
        except BaseException as e:  # noqa: BLE001 - handed to the main thread
            errors.append(e)

    for count in (1, 3, 9):
        other = threading.Thread(target=take_and_release, args=(count,))
        other.start()
        rows = 0
        for batch in view.batches(64):
            assert_column(batch["label"], values, "label", rows)
            rows += len(batch["label"])
        other.join()
        assert rows == ROWS
    assert errors == []
    assert len(taken) == 1 + 3 + 9
    gc.collect()
    for batch in taken:
        first = int((batch["label"][0] + 3) // 5)
        for name in ("v", "label", "x", "t"):
            assert_column(batch[name], values, name, first)
    batches = list(_morvenic.open_read_only(path).batches(100))
    assert [len(b["t"]) for b in batches] == [100] * 10
    for number, batch in enumerate(batches):
        for name in ("v", "label", "x", "t"):
            assert_column(batch[name], values, name, number * 100)


def test_every_batch_of_two_passes_held_at_once_keeps_its_values(stored):
    # Far more batches than the loop keeps buffers for (a queue of up to 40
    # batches of three buffers each): held ones are simply not reused, and
    # the passes end instead of waiting for buffers to come back.
    path, values = stored
    loop = _morvenic.open_read_only(path).batches(7)
    held = list(loop)
    loop.reset()
    held += list(loop)
    assert len(held) == 2 * -(-ROWS // 7)
    for number, batch in enumerate(held):
        first = (number % len(held[:len(held) // 2])) * 7
        for name in ("v", "label", "x", "t"):
            assert_column(batch[name], values, name, first)


def test_two_loops_read_the_rows_written_while_a_writer_commits(tmp_path):
    # Two threads loop over views opened while a writer appends and commits
    # (one over a view opened once, one over a fresh view each pass), each
    # keeping every other batch of its pass to the end of the pass: every
    # batch holds the rows written, whatever was committed when its view
    # was opened.
    part, parts, size = 400, 6, 48
    values = written(part * parts)
    path = str(tmp_path / "ds")
    ds = _morvenic.create(path, schema={"v": _morvenic.types.Array("float32", shape=[8]), "label": np.int64,
                                        "x": np.float32, "t": _morvenic.types.Nullable(_morvenic.types.Text())})
    ds.append({name: column[:part] for name, column in values.items()})
    ds.commit("first")
    shared = _morvenic.open_read_only(path)

    def check(view):
        rows, kept = 0, []
        for number, batch in enumerate(view.batches(size)):
            for name in ("v", "label", "x", "t"):
                assert_column(batch[name], values, name, rows)
            if number % 2 == 0:
                kept.append((rows, batch))
            rows += len(batch["label"])
        assert rows % part == 0 and rows > 0
        for first, batch in kept:
            for name in ("v", "label", "x", "t"):
                assert_column(batch[name], values, name, first)

    def reader(fresh):
        def read(done):
            while not done.is_set():
                check(_morvenic.open_read_only(path) if fresh else shared)
            check(_morvenic.open_read_only(path) if fresh else shared)
        return read

    def write():
        for p in range(1, parts):
            ds.append({name: column[p * part:(p + 1) * part] for name, column in values.items()})
            ds.commit(f"part {p}")

    assert read_while_writing([reader(False), reader(True)], write) == []
    check(_morvenic.open_read_only(path))


def test_a_batch_whose_text_fails_after_its_numbers_were_viewed_raises_and_later_loops_read_as_written(tmp_path):
    # The numeric columns come before the text column, so a batch's numbers
    # are already numpy arrays over its memory when one of its stored texts
    # (overwritten with bytes that are not UTF-8) fails to decode: the loop
    # yields the batches before it as written and raises the decoder's
    # error, a second loop over the same view does the same, and once the
    # datafile is whole again every batch reads as written.
    rows, size, bad_row = 600, 64, 200
    marker, bad = b"QQQQQQQQ", b"Q\xffQQQQQQ"
    values = written(rows)
    values["t"][bad_row] = marker.decode()
    path = tmp_path / "ds"
    ds = _morvenic.create(str(path), schema={"label": np.int64, "v": _morvenic.types.Array("float32", shape=[8]),
                                             "x": np.float32,
                                             "t": _morvenic.types.Nullable(_morvenic.types.Text())})
    ds.append({name: values[name] for name in ("label", "v", "x", "t")})
    ds.commit("all")
    del ds
    holding = [p for p in path.rglob("*") if p.is_file() and marker in p.read_bytes()]
    assert len(holding) == 1
    whole = holding[0].read_bytes()
    holding[0].write_bytes(whole.replace(marker, bad))
    with pytest.raises(UnicodeDecodeError) as decoded:
        bad.decode("utf-8")
    view = _morvenic.open_read_only(str(path))
    for _ in range(2):
        seen = 0
        with pytest.raises(UnicodeDecodeError) as raised:
            for batch in view.batches(size):
                for name in ("v", "label", "x", "t"):
                    assert_column(batch[name], values, name, seen * size)
                seen += 1
        assert str(raised.value) == str(decoded.value)
        assert seen == bad_row // size
    gc.collect()
    holding[0].write_bytes(whole)
    batches = list(_morvenic.open_read_only(str(path)).batches(size))
    assert len(batches) == -(-rows // size)
    for number, batch in enumerate(batches):
        for name in ("v", "label", "x", "t"):
            assert_column(batch[name], values, name, number * size)
