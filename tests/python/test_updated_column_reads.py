"""Reads of columns whose rows were updated and committed: whole, in ranges,
in batches and by lists of rows, over updates in the first and last rows of
blocks, several commits of updates of the same rows, new values still
pending over committed ones, an update followed by a delete or a light
compaction, and a reopened dataset. Every read is compared with a plain
Python model of the values written."""

import threading
import time

import numpy as np
import pytest

import _morvenic

# Rows per commit; each commit's rows are a block of their own, in one
# datafile.
DATAFILE_ROWS = 400
DATAFILES = 3
ROWS = DATAFILE_ROWS * DATAFILES


def text_rows(first, count):
    return [f"text {first + i} " + "x" * ((first + i) % 7) for i in range(count)]


def fixed_list_rows(first, count):
    return [np.arange(4, dtype=np.float32) + first + i for i in range(count)]


def varying_list_rows(first, count):
    return [np.full((first + i) % 5 + 1, first + i, np.float32) for i in range(count)]


def wide_rows(first, count):
    # 1 KiB a row: a whole column passes a mebibyte, and its whole reads
    # land in one numpy array made before the read.
    return [np.arange(256, dtype=np.float32) * 0.5 + first + i for i in range(count)]


def nullable_rows(first, count):
    return [None if (first + i) % 7 == 3 else np.int32(first + i) for i in range(count)]


def embedding_rows(first, count):
    return [np.linspace(0, 1, 8, dtype=np.float32) + first + i for i in range(count)]


# name: (column type maker, rows (first, count) -> values, new value of a
# row by (row, round of updates)).
KINDS = {
    "float32": (lambda: np.float32, lambda f, c: [np.float32((f + i) / 4) for i in range(c)],
                lambda r, k: np.float32(-r - k / 8)),
    "int64": (lambda: np.int64, lambda f, c: [np.int64(f + i) * 3 for i in range(c)],
              lambda r, k: np.int64(-r - 7 - 10_000 * k)),
    "array": (lambda: _morvenic.types.Array("float32", shape=[256]), wide_rows,
              lambda r, k: np.full(256, -r - k / 8, np.float32)),
    "text": (lambda: "text", text_rows, lambda r, k: f"new {r}" + "!" * k),
    # Nulls made values and values made nulls.
    "nullable": (lambda: _morvenic.types.Nullable("int32"), nullable_rows,
                 lambda r, k: None if (r + k) % 3 == 0 else np.int32(-r - 10_000 * k)),
    "embedding": (lambda: _morvenic.types.Embedding(8), embedding_rows,
                  lambda r, k: np.full(8, -r - k / 8, np.float32)),
    "fixed list": (lambda: list[np.float32], fixed_list_rows, lambda r, k: np.full(4, -r - k / 8, np.float32)),
    # Updated rows of a length no stored row has.
    "varying list": (lambda: list[np.float32], varying_list_rows,
                     lambda r, k: np.full(9 + k, -r, np.float32)),
}

# Kinds whose rows all share one shape: read as one array, as they are
# without updates.
ONE_ARRAY = ("float32", "int64", "array", "embedding", "fixed list")


def batch_of(kind, values):
    if kind not in ONE_ARRAY:
        return values
    return np.stack(values) if np.ndim(values[0]) else np.array(values)


def same_row(got, expected):
    if expected is None:
        assert got is None
        return
    if isinstance(expected, str):
        assert got == expected
        return
    got = np.asarray(got)
    expected = np.asarray(expected)
    assert got.dtype == expected.dtype
    assert got.shape == expected.shape
    assert np.array_equal(got, expected)


def same_rows(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        same_row(g, e)


def create(path, kind):
    schema, rows, _ = KINDS[kind]
    ds = _morvenic.create(path, schema={"x": schema(), "id": np.int64})
    model = []
    for f in range(DATAFILES):
        values = rows(f * DATAFILE_ROWS, DATAFILE_ROWS)
        ds.append({"x": batch_of(kind, values),
                   "id": np.arange(f * DATAFILE_ROWS, (f + 1) * DATAFILE_ROWS, dtype=np.int64)})
        ds.commit(f"datafile {f}")
        model.extend(values)
    return ds, model


def update(ds, model, kind, rows, round_=0):
    new = KINDS[kind][2]
    for r in rows:
        ds["x"][r] = new(r, round_)
        model[r] = new(r, round_)


def check_reads(ds, model, kind):
    n = len(model)
    whole = ds["x"][:]
    same_rows(whole, model)
    if kind in ONE_ARRAY:
        assert isinstance(whole, np.ndarray)
    read = []
    for batch in ds.batches(128):
        read.extend(batch["x"])
    same_rows(read, model)
    for a, b in [(0, n), (0, 1), (n - 1, n), (5, 40), (DATAFILE_ROWS - 3, DATAFILE_ROWS + 3),
                 (n // 2 - 10, n // 2 + 10), (1, n - 1), (2 * DATAFILE_ROWS - 1, n)]:
        same_rows(ds["x"][a:b], model[a:b])
        same_rows(ds[a:b]["x"], model[a:b])
    picks = [5, n - 1, DATAFILE_ROWS, 7, 0, n // 2, 5, DATAFILE_ROWS - 1, 2 * DATAFILE_ROWS + 1]
    same_rows(ds["x"][picks], [model[p] for p in picks])
    for p in (0, n // 2, n - 1):
        same_row(ds["x"][p], model[p])


FIRST = [0, 1, 2, 50, 399]
MIDDLE = [400, 401, 402, 403, 600, 799]
LAST = [800, 1000, 1198, 1199]


def scenario_datafiles(ds, model, kind, path):
    for rows in (FIRST, MIDDLE, LAST):
        update(ds, model, kind, rows)
        ds.commit("updates")
    check_reads(ds, model, kind)


def scenario_several_commits(ds, model, kind, path):
    # The same rows again, runs that overlap earlier ones, a row updated
    # twice before one commit, and new values still pending over committed
    # ones.
    rounds = [[10, 11, 12, 13], [12, 13, 14, 500, 13], [10, 1199, 500, 0], list(range(700, 720)) + [399, 400]]
    for round_, rows in enumerate(rounds):
        for k, r in enumerate(rows):
            update(ds, model, kind, [r], 10 * round_ + k)
        if round_ >= 2:
            check_reads(ds, model, kind)
        ds.commit(f"round {round_}")
    check_reads(ds, model, kind)


def scenario_update_then_delete(ds, model, kind, path):
    update(ds, model, kind, [3, 4, 450, 451, 1100])
    ds.commit("updates")
    for r in (451, 4, 2):
        ds.delete(r)
        del model[r]
    ds.commit("deletes")
    check_reads(ds, model, kind)


def scenario_update_then_compaction(ds, model, kind, path):
    update(ds, model, kind, FIRST + MIDDLE + LAST)
    ds.commit("updates")
    ds.compact()
    check_reads(ds, model, kind)
    update(ds, model, kind, [20, 420])
    ds.commit("after compaction")
    check_reads(ds, model, kind)


def scenario_reopen(ds, model, kind, path):
    update(ds, model, kind, FIRST + LAST)
    ds.commit("updates")
    update(ds, model, kind, MIDDLE)
    ds.commit("more updates")
    del ds
    check_reads(_morvenic.open(path), model, kind)
    check_reads(_morvenic.open_read_only(path), model, kind)


SCENARIOS = {
    "datafiles": scenario_datafiles,
    "several commits": scenario_several_commits,
    "update then delete": scenario_update_then_delete,
    "update then compaction": scenario_update_then_compaction,
    "reopen": scenario_reopen,
}


@pytest.mark.parametrize("scenario", list(SCENARIOS))
@pytest.mark.parametrize("kind", list(KINDS))
def test_updated_columns_read_the_values_written(tmp_path, kind, scenario):
    path = str(tmp_path / "ds")
    ds, model = create(path, kind)
    SCENARIOS[scenario](ds, model, kind, path)


@pytest.mark.parametrize("kind", ["float32", "array", "text", "nullable", "varying list"])
def test_filtered_views_and_queries_over_updated_columns(tmp_path, kind):
    path = str(tmp_path / "ds")
    ds, model = create(path, kind)
    update(ds, model, kind, FIRST + MIDDLE + LAST)
    ds.commit("updates")
    view = ds.query("SELECT * WHERE id >= 398 AND id < 805")
    same_rows(view["x"][:], model[398:805])
    same_rows(view["x"][[0, 5, 2]], [model[398], model[403], model[400]])
    if kind == "float32":
        threshold = np.float32(100)
        matched = ds.query(f"SELECT * WHERE x > {float(threshold)}")
        expected = [i for i, v in enumerate(model) if v > threshold]
        assert [int(i) for i in matched["id"][:]] == expected
        negative = ds.query("SELECT * WHERE x < 0")
        assert [int(i) for i in negative["id"][:]] == [i for i, v in enumerate(model) if v < 0]


def test_updated_rows_of_a_datafile_read_in_one_storage_read(tmp_path):
    # 4 MiB of rows in one block: its datafile is read by positioned reads,
    # not copied out of a mapping, and the new values are laid over it.
    path = str(tmp_path / "ds")
    rows = 4096
    ds = _morvenic.create(path, schema={"x": _morvenic.types.Array("float32", shape=[256])})
    model = np.arange(rows * 256, dtype=np.float32).reshape(rows, 256)
    ds.append({"x": model})
    ds.commit("rows")
    for round_, updated in enumerate([[0, 1, 2, 2047, 2048, rows - 1], [2, 3000, rows - 1]]):
        for r in updated:
            model[r] = -r - round_ * rows
            ds["x"][r] = model[r]
        ds.commit(f"round {round_}")
    committed = model.copy()
    # A new value still pending over the committed rows.
    model[5] = -5.5
    ds["x"][5] = model[5]
    for reader, expected in ((ds, model), (_morvenic.open_read_only(path), committed)):
        whole = reader["x"][:]
        assert isinstance(whole, np.ndarray) and whole.dtype == np.float32
        assert np.array_equal(whole, expected)
        assert np.array_equal(reader["x"][2040:rows], expected[2040:])
        assert np.array_equal(np.concatenate([b["x"] for b in reader.batches(1000)]), expected)


def test_reads_while_another_thread_updates_and_commits(tmp_path):
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"x": np.int64, "t": "text"})
    n = 3 * 4096
    ds.append({"x": np.arange(n, dtype=np.int64), "t": [f"t{i}" for i in range(n)]})
    ds.commit("rows")
    # Every value of row r is r plus a multiple of n: the round that wrote
    # it. A read sees each row's value of some committed or pending round.
    stop = threading.Event()
    errors = []
    written = np.arange(n, dtype=np.int64)

    def writer():
        try:
            rng = np.random.default_rng(5)
            for round_ in range(1, 60):
                rows = np.unique(rng.integers(0, n, 40))
                for r in rows:
                    ds["x"][int(r)] = np.int64(r + round_ * n)
                    ds["t"][int(r)] = f"t{r + round_ * n}"
                    written[r] = r + round_ * n
                ds.commit(f"round {round_}")
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(repr(error))
        finally:
            stop.set()

    def reader(seed):
        rng = np.random.default_rng(seed)
        try:
            while not stop.is_set():
                whole = np.asarray(ds["x"][:])
                assert whole.shape == (n,)
                assert np.array_equal(whole % n, np.arange(n))
                a = int(rng.integers(0, n - 100))
                texts = ds["t"][a:a + 100]
                assert [int(t[1:]) % n for t in texts] == list(range(a, a + 100))
                picks = [int(p) for p in rng.integers(0, n, 16)]
                assert [int(v) % n for v in ds["x"][picks]] == picks
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(repr(error))
            stop.set()

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader, args=(s,)) for s in range(3)]
    started = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
        assert not thread.is_alive(), "a thread did not finish"
    assert errors == []
    assert time.monotonic() - started < 300
    assert np.array_equal(np.asarray(ds["x"][:]), written)
    reopened = _morvenic.open(str(tmp_path / "ds"))
    assert np.array_equal(np.asarray(reopened["x"][:]), written)
    assert reopened["t"][:] == [f"t{v}" for v in written]
