"""Reading the key column of a grouped (and of an ordered) result against a
numpy model: the groups are the distinct keys in the order of their first
row, each holding the stored values of its rows in row order, so a group's
values are the written ones exactly (+0.0 and -0.0 make one group but keep
their signs). The rows lie in several commits, so that a read spans several
stored pieces, and the results come from the dataset and from a filtered
view of it, as a query over a query's result reads them."""
import numpy as np
import pytest

import _morvenic

ROWS = 30_000


def keys_of(dtype, rng, groups):
    if dtype == "bool":
        return rng.integers(0, 2, ROWS).astype(bool)
    if dtype == "float32":
        values = (rng.integers(0, groups, ROWS) - groups // 2).astype(np.float32) / 4
        # Zeros of both signs, one group.
        zeros = np.flatnonzero(values == 0)
        values[zeros[::2]] = np.float32(-0.0)
        return values
    if dtype == "str":
        words = np.array([f"k{i:05d}" for i in range(groups)], dtype=object)
        return words[rng.integers(0, groups, ROWS)]
    info = np.iinfo(dtype)
    # Keys far apart across the dtype's range.
    step = (int(info.max) - int(info.min)) // max(groups - 1, 1)
    pool = np.array([int(info.min) + g * step for g in range(groups)], dtype=dtype)
    return pool[rng.integers(0, groups, ROWS)]


def vectors_of(ids):
    """Three float32 values per row, from its id."""
    return np.stack([ids * 0.5, -ids, ids + 0.25], axis=1).astype(np.float32)


def build(path, dtype, keys):
    ds = _morvenic.create(path, schema={"id": "int64", "k": dtype, "v": _morvenic.types.Array("float32", shape=[3])})
    ids = np.arange(ROWS, dtype=np.int64)
    for start in range(0, ROWS, 7_000):
        column = keys[start:start + 7_000]
        piece = ids[start:start + 7_000]
        ds.append({"id": piece, "k": column.tolist() if dtype == "str" else column, "v": vectors_of(piece)})
        ds.commit(f"rows from {start}")
    return _morvenic.open(path)


def groups_rows(keys, rows):
    """The rows of each group, in row order, groups in first-occurrence
    order."""
    picked = keys[rows]
    if len(picked) == 0:
        return []
    if picked.dtype == object:
        _, first, inverse = np.unique(picked.astype(str), return_index=True, return_inverse=True)
    else:
        _, first, inverse = np.unique(picked + 0 if picked.dtype.kind == "f" else picked, return_index=True,
                                      return_inverse=True)
    return [rows[inverse == g] for g in np.argsort(first, kind="stable")]


def groups_model(keys, rows):
    """The keys of the rows, one array per group in first-occurrence order."""
    picked = keys[rows]
    if len(picked) == 0:
        return []
    if picked.dtype == object:
        _, first, inverse = np.unique(picked.astype(str), return_index=True, return_inverse=True)
    else:
        # +0.0 and -0.0 compare equal: one group.
        _, first, inverse = np.unique(picked + 0 if picked.dtype.kind == "f" else picked, return_index=True,
                                      return_inverse=True)
    order = np.argsort(first, kind="stable")
    return [picked[inverse == g] for g in order]


def same_values(got, want):
    if want.dtype == object:
        return list(got) == list(want)
    got = np.asarray(got)
    return got.dtype == want.dtype and got.shape == want.shape and got.tobytes() == want.tobytes()


CASES = [
    # (dtype, distinct keys, rows the filter keeps (a bound on id; None: no filter))
    ("int64", 100, None),
    ("int64", 100, 20_000),
    ("int64", 5_000, 25_000),
    ("int32", 7, 29_000),
    ("int32", 1, None),
    ("float32", 40, 18_000),
    ("bool", 2, 21_000),
    ("str", 100, 20_000),
    ("str", 3_000, None),
    ("int64", 100, 0),
    ("int8", 60, 27_000),
    ("int16", 30, 24_000),
    ("uint64", 9, None),
]


@pytest.mark.parametrize("dtype,groups,bound", CASES, ids=[f"{d}-{g}-{b}" for d, g, b in CASES])
def test_grouped_key_column_holds_each_groups_stored_keys(tmp_path, dtype, groups, bound):
    rng = np.random.default_rng(541 + groups)
    keys = keys_of(dtype, rng, groups)
    ds = build(str(tmp_path / "ds"), dtype, keys)
    source = ds if bound is None else ds.query(f"SELECT * WHERE id < {bound}")
    rows = np.arange(ROWS if bound is None else bound)
    want = groups_model(keys, rows)
    result = source.query("SELECT * GROUP BY k")
    assert len(result) == len(want)
    got = result["k"][:]
    assert len(got) == len(want)
    for g, (values, expected) in enumerate(zip(got, want)):
        assert same_values(values, expected), g
        if dtype != "str":
            assert not values.flags.writeable, g
            # Row-major like any array the module gives: its bytes are the values.
            assert values.flags.c_contiguous and bytes(values) == np.asarray(expected, dtype=values.dtype).tobytes(), g
    # The other columns of each group hold its rows in row order.
    rows_of = groups_rows(keys, rows)
    ids = result["id"][:]
    vectors = result["v"][:]
    assert len(ids) == len(vectors) == len(rows_of)
    for g, expected in enumerate(rows_of):
        assert same_values(ids[g], expected.astype(np.int64)), g
        assert same_values(vectors[g], vectors_of(expected)), g
    # A window of groups reads the same groups.
    if len(want) > 3:
        window = result["k"][1:3]
        assert all(same_values(v, w) for v, w in zip(window, want[1:3]))


@pytest.mark.parametrize("dtype", ["int64", "float32"])
def test_groups_of_one_size_read_as_one_array(tmp_path, dtype):
    """Groups that all have the same number of rows read as one array of one
    more dimension, row g holding group g."""
    keys = (np.arange(ROWS) % 6).astype(dtype)
    ds = build(str(tmp_path / "ds"), dtype, keys)
    result = ds.query("SELECT * GROUP BY k")
    got = result["k"][:]
    assert isinstance(got, np.ndarray) and got.dtype == keys.dtype
    assert got.tobytes() == np.repeat(np.arange(6, dtype=dtype), ROWS // 6).reshape(6, ROWS // 6).tobytes()
    assert got.shape == (6, ROWS // 6)
    assert not got.flags.writeable and got.flags.c_contiguous
    with pytest.raises(ValueError):
        got[0, 0] = 1
    ids = result["id"][:]
    assert isinstance(ids, np.ndarray)
    assert np.array_equal(ids, np.arange(ROWS).reshape(ROWS // 6, 6).T)


@pytest.mark.parametrize("dtype", ["int64", "uint16", "float32"])
def test_groups_across_space_hold_the_same_values(tmp_path, dtype):
    """ACROSS SPACE gives each group as one array: the same values."""
    rng = np.random.default_rng(55)
    keys = keys_of(dtype, rng, 50)
    ds = build(str(tmp_path / "ds"), dtype, keys)
    rows = np.arange(ROWS)
    want = groups_model(keys, rows)
    result = ds.query("SELECT * GROUP BY k ACROSS SPACE")
    got = result["k"][:]
    assert len(got) == len(want)
    for g, expected in enumerate(want):
        assert same_values(got[g], expected), g
    rows_of = groups_rows(keys, rows)
    vectors = result["v"][:]
    for g, expected in enumerate(rows_of):
        assert same_values(vectors[g], vectors_of(expected)), g


@pytest.mark.parametrize("dtype", ["int64", "int32", "float32"])
def test_ordered_result_reads_the_keys_in_order(tmp_path, dtype):
    """Rows in key order (ties in row order) are read out of the stored pieces
    in that order: the same rows as numpy's stable sort of the written keys."""
    rng = np.random.default_rng(54)
    keys = keys_of(dtype, rng, 300)
    ds = build(str(tmp_path / "ds"), dtype, keys)
    view = ds.query("SELECT * WHERE id < 26000")
    ordered = view.query("SELECT * ORDER BY k")
    order = np.argsort(keys[:26000], kind="stable")
    got_ids = np.asarray(ordered["id"][:])
    assert np.array_equal(got_ids, order)
    got = np.asarray(ordered["k"][:])
    assert got.dtype == keys.dtype
    assert got.tobytes() == keys[:26000][order].tobytes()


TEXT_CASES = [
    # (pool of written texts, nullable): the rows of each group read as
    # written (a committed empty text in a column that is not nullable is
    # the empty text too), and the None rows in a group apart from "".
    (["caf\u00e9", "\u65e5\u672c\u8a9e", "a" * 40, "", "x"], False),
    (["caf\u00e9", "\u65e5\u672c\u8a9e", "a" * 40, "x", None], True),
    (["caf\u00e9", "", "x", None], True),
    (["", "\U0001f600", " "], True),
]


@pytest.mark.parametrize("pool,nullable", TEXT_CASES, ids=[f"text-{i}" for i in range(len(TEXT_CASES))])
def test_grouped_text_keys_read_as_written(tmp_path, pool, nullable):
    rng = np.random.default_rng(5_4 + len(pool))
    texts = [pool[p] for p in rng.integers(0, len(pool), ROWS)]
    ds = _morvenic.create(str(tmp_path / "ds"),
                          schema={"id": "int64", "k": _morvenic.types.Nullable("str") if nullable else "str"})
    for start in range(0, ROWS, 7_000):
        ds.append({"id": np.arange(start, min(ROWS, start + 7_000), dtype=np.int64),
                   "k": texts[start:start + 7_000]})
        ds.commit(f"rows from {start}")
    read = list(texts)
    for bound in (None, 21_000):
        rows = ROWS if bound is None else bound
        source = ds if bound is None else ds.query(f"SELECT * WHERE id < {bound}")
        # Groups in first-occurrence order, the missing rows one of them.
        model = {}
        for i in range(rows):
            model.setdefault(read[i], []).append(i)
        result = source.query("SELECT * GROUP BY k")
        got = result["k"][:]
        assert len(got) == len(model)
        for values, ids in zip(got, model.values()):
            assert isinstance(values, list)
            assert values == [read[i] for i in ids]
        window = result["k"][1:3]
        assert window == [[read[i] for i in ids] for ids in list(model.values())[1:3]]


def test_grouped_nullable_integer_keys_read_as_written(tmp_path):
    """Missing integer keys make a group of their own, read as None, apart
    from the zeros."""
    rng = np.random.default_rng(545)
    pool = [5, None, 0, -(2**63), 2**63 - 1]
    written = [pool[p] for p in rng.integers(0, len(pool), ROWS)]
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "k": _morvenic.types.Nullable("int64")})
    ds.append({"id": np.arange(ROWS, dtype=np.int64), "k": written})
    ds.commit("rows")
    model = {}
    for i, value in enumerate(written):
        model.setdefault(value, []).append(i)
    got = ds.query("SELECT * GROUP BY k")["k"][:]
    assert len(got) == len(model)
    for values, (key, ids) in zip(got, model.items()):
        if key is None:
            assert list(values) == [None] * len(ids)
        else:
            assert same_values(values, np.full(len(ids), key, dtype=np.int64))


def text_keys(ds_path, texts, nullable):
    ds = _morvenic.create(ds_path, schema={"id": "int64", "k": _morvenic.types.Nullable("str") if nullable else "str"})
    for start in range(0, len(texts), 7_000):
        ds.append({"id": np.arange(start, min(len(texts), start + 7_000), dtype=np.int64),
                   "k": texts[start:start + 7_000]})
        ds.commit(f"rows from {start}")
    return _morvenic.open(ds_path)


def text_model(texts):
    """The texts of each group, groups in first-occurrence order, missing
    rows keyed by ""."""
    model = {}
    for t in texts:
        model.setdefault("" if t is None else t, []).append(t)
    return list(model.values())


GROUP_COUNT_CASES = [
    # (texts of the rows, nullable)
    ("one group", lambda rng: ["\u00e9t\u00e9 \u65e5\u672c"] * ROWS, False),
    ("one missing group", lambda rng: [None] * ROWS, True),
    ("many groups", lambda rng: [None if p % 97 == 0 else f"\u0433\u0440{p}" for p in rng.integers(0, 4_000, ROWS)],
     True),
]


@pytest.mark.parametrize("make,nullable", [c[1:] for c in GROUP_COUNT_CASES], ids=[c[0] for c in GROUP_COUNT_CASES])
def test_grouped_text_keys_of_one_and_of_many_groups(tmp_path, make, nullable):
    """The lists read back are ordinary lists of their own: changing one (which
    regrows its storage) or dropping the result leaves the others, and the
    texts they share, as written."""
    texts = make(np.random.default_rng(546))
    want = text_model(texts)
    result = text_keys(str(tmp_path / "ds"), texts, nullable).query("SELECT * GROUP BY k")
    got = result["k"][:]
    assert len(got) == len(want)
    assert all(isinstance(values, list) and values == expected for values, expected in zip(got, want))
    first = got[0]
    first.extend(["tail"] * 5_000)
    first.append(None)
    del first[:3]
    assert first == want[0][3:] + ["tail"] * 5_000 + [None]
    del result
    again = [list(values) for values in got[1:]]
    del got
    assert again == want[1:]


def test_threads_read_the_key_columns_of_one_result_at_once(tmp_path):
    """Eight threads read the number and text key columns of one grouped
    result over and over, each read compared with the model."""
    import threading

    rng = np.random.default_rng(547)
    numbers = (rng.integers(0, 60, ROWS) * 7 - 100).astype(np.int64)
    texts = [f"\u00fc{n}" for n in numbers]
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "n": "int64", "k": "str"})
    ds.append({"id": np.arange(ROWS, dtype=np.int64), "n": numbers, "k": texts})
    ds.commit("rows")
    result = ds.query("SELECT * GROUP BY n, k")
    want_numbers = groups_model(numbers, np.arange(ROWS))
    want_texts = [[f"\u00fc{v}" for v in group] for group in want_numbers]
    failures = []
    start = threading.Barrier(8)

    def reader(t):
        try:
            start.wait()
            for i in range(30):
                if (i + t) % 2 == 0:
                    got = result["n"][:]
                    assert len(got) == len(want_numbers)
                    assert all(same_values(v, w) for v, w in zip(got, want_numbers))
                else:
                    assert result["k"][:] == want_texts
        except Exception as error:  # noqa: BLE001 - reported by the main thread
            failures.append(error)

    threads = [threading.Thread(target=reader, args=(t,)) for t in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures, failures[:3]


def signed_zero_floats(rng, rows):
    values = (rng.integers(-20, 20, rows) / 8.0).astype(np.float64)
    zeros = np.flatnonzero(values == 0)
    values[zeros[::2]] = -0.0
    return values


def ones_among_many(rng, rows):
    """Half the rows in 40 large groups, the other half each a group of one
    row, shuffled: runs of one value between long runs."""
    keys = np.concatenate([rng.integers(0, 40, rows // 2), np.arange(1_000, 1_000 + rows - rows // 2)])
    return rng.permutation(keys).astype(np.int64)


LARGE_CASES = [
    # (case, key dtype, rows, the keys): key columns of a megabyte and more,
    # whose groups' runs start and end at any offset of the block.
    ("int64, 100 groups", "int64", 200_000, lambda rng, n: (rng.integers(-50, 50, n) * 10**15).astype(np.int64)),
    ("float64, signed zeros", "float64", 160_000, signed_zero_floats),
    ("int32, 37 groups", "int32", 300_000, lambda rng, n: (rng.integers(0, 37, n) * 50_000_000 - 2**30).astype(np.int32)),
    ("uint8, 5 groups", "uint8", 1_100_000, lambda rng, n: (rng.integers(0, 5, n) * 60 + 7).astype(np.uint8)),
    ("int16, 999 groups", "int16", 600_000, lambda rng, n: (rng.integers(0, 999, n) * 61 - 30_000).astype(np.int16)),
    ("int32, 50,000 groups", "int32", 400_000, lambda rng, n: rng.integers(0, 50_000, n).astype(np.int32)),
    ("int64, one group", "int64", 150_000, lambda rng, n: np.full(n, -(2**62) - 3, dtype=np.int64)),
    ("int64, groups of one row", "int64", 140_000, lambda rng, n: rng.permutation(n).astype(np.int64) * 3 - 7),
    ("int64, groups of one row among large ones", "int64", 200_000, ones_among_many),
]


@pytest.mark.parametrize("dtype,rows,make", [c[1:] for c in LARGE_CASES], ids=[c[0] for c in LARGE_CASES])
def test_large_grouped_key_columns_hold_the_written_keys(tmp_path, dtype, rows, make):
    """Each group holds its key as often as it has rows, with the written
    bytes; the groups are read-only views of one block that cannot be made
    writeable."""
    keys = make(np.random.default_rng(548 + rows), rows)
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"k": dtype})
    for start in range(0, rows, rows // 3 + 1):
        ds.append({"k": keys[start:start + rows // 3 + 1]})
        ds.commit(f"rows from {start}")
    want = groups_model(keys, np.arange(rows))
    got = _morvenic.open(str(tmp_path / "ds")).query("SELECT * GROUP BY k")["k"][:]
    assert len(got) == len(want)
    if len({len(w) for w in want}) == 1:
        # Groups of one size: one array of one more dimension.
        assert isinstance(got, np.ndarray) and got.dtype == keys.dtype
        assert got.shape == (len(want), len(want[0]))
        assert got.tobytes() == np.stack(want).tobytes()
        parts = [got]
    else:
        assert isinstance(got, list)
        for g, (values, expected) in enumerate(zip(got, want)):
            assert same_values(values, expected), g
        parts = [got[0], got[len(got) // 2], got[-1]]
    for values in parts:
        assert values.flags.c_contiguous and not values.flags.writeable and not values.flags.owndata
        with pytest.raises(ValueError):
            values.flags.writeable = True


def test_threads_read_a_large_key_column_of_one_result_at_once(tmp_path):
    """Eight threads read a key column of 1.6 MB of one grouped result over
    and over; every read holds the written keys."""
    import threading

    rows = 200_000
    keys = (np.random.default_rng(549).integers(0, 100, rows) * 9_999_991 - 3).astype(np.int64)
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"k": "int64"})
    ds.append({"k": keys})
    ds.commit("rows")
    result = ds.query("SELECT * GROUP BY k")
    want = groups_model(keys, np.arange(rows))
    failures = []
    start = threading.Barrier(8)

    def reader():
        try:
            start.wait()
            for _ in range(12):
                got = result["k"][:]
                assert len(got) == len(want)
                assert all(same_values(v, w) for v, w in zip(got, want))
        except Exception as error:  # noqa: BLE001 - reported by the main thread
            failures.append(error)

    threads = [threading.Thread(target=reader) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures, failures[:3]
