"""Windows and index lists of the fixed-width key column of a grouped result,
against numpy's own np.repeat of the written keys and the group sizes: group
g of a result holds its key as often as it has rows. The sizes are odd and
uneven, so that a run of one key starts and ends at any offset of the block
the keys are written into, aligned to a cache line or not; the large cases
are past a mebibyte, larger than a core's own caches."""
import threading

import numpy as np
import pytest

import _morvenic


def model(keys):
    """The distinct keys in first-row order and each one's row count."""
    _, first, counts = np.unique(keys, return_index=True, return_counts=True)
    order = np.argsort(first, kind="stable")
    return keys[first[order]], counts[order]


def expected(distinct, counts, groups):
    """What a selection of groups reads as: one array per group, the key
    repeated over its rows; groups all of one size as one array of one more
    dimension; no groups as an empty array of two dimensions."""
    parts = [np.repeat(distinct[g:g + 1], counts[g]) for g in groups]
    if not parts:
        return np.empty((0, 0), dtype=distinct.dtype)
    if parts and len({len(p) for p in parts}) == 1:
        return np.stack(parts)
    return parts


def check(got, want, dtype):
    if isinstance(want, np.ndarray):
        assert isinstance(got, np.ndarray)
        assert got.dtype == np.dtype(dtype) and got.shape == want.shape
        assert got.tobytes() == want.tobytes()
        return
    assert isinstance(got, list) and len(got) == len(want)
    for g, (values, values_want) in enumerate(zip(got, want)):
        assert isinstance(values, np.ndarray), g
        assert values.dtype == np.dtype(dtype) and values.shape == values_want.shape, g
        assert values.tobytes() == values_want.tobytes(), g
        assert not values.flags.writeable and values.flags.c_contiguous, g


def keys_for(dtype, groups, rng, rows):
    if dtype == "bool":
        pool = np.array([True, False])
    elif dtype.startswith("float"):
        pool = (np.arange(groups) - groups // 2).astype(dtype) * np.asarray(1.375, dtype=dtype)
    else:
        info = np.iinfo(dtype)
        step = (int(info.max) - int(info.min)) // max(groups - 1, 1)
        pool = np.array([int(info.min) + g * step for g in range(groups)], dtype=dtype)
    # Uneven, odd sizes: group g gets about (2g + 1) shares of the rows.
    weights = 2.0 * np.arange(len(pool)) + 1
    return pool[rng.choice(len(pool), size=rows, p=weights / weights.sum())]


def grouped(path, dtype, keys):
    ds = _morvenic.create(path, schema={"id": "int64", "k": dtype})
    step = len(keys) // 3 + 1
    for start in range(0, len(keys), step):
        ds.append({"id": np.arange(start, min(len(keys), start + step), dtype=np.int64),
                   "k": keys[start:start + step]})
        ds.commit(f"rows from {start}")
    return _morvenic.open(path).query("SELECT * GROUP BY k")


CASES = [
    # (dtype, distinct keys, rows)
    ("int64", 100, 20_011),
    ("int32", 37, 9_999),
    ("float32", 23, 7_001),
    ("float64", 61, 12_345),
    ("bool", 2, 5_003),
    ("int64", 100, 200_003),
    ("float64", 9, 180_001),
]


@pytest.mark.parametrize("dtype,groups,rows", CASES, ids=[f"{d}-{g}-{r}" for d, g, r in CASES])
def test_windows_and_lists_of_groups_read_the_repeated_keys(tmp_path, dtype, groups, rows):
    rng = np.random.default_rng(6_100 + rows)
    keys = keys_for(dtype, groups, rng, rows)
    distinct, counts = model(keys)
    result = grouped(str(tmp_path / "ds"), dtype, keys)
    column = result["k"]
    n = len(distinct)
    assert len(result) == n
    check(column[:], expected(distinct, counts, range(n)), dtype)
    windows = [(0, n), (1, n - 1), (n // 3, n // 3 + 5), (n - 1, n), (n // 2, n // 2 + 1), (-3, n), (0, 1)]
    for a, b in windows:
        picked = list(range(n))[a:b]
        check(column[a:b], expected(distinct, counts, picked), dtype)
    lists = [
        [n - 1, 0],
        [1, 1, 1],
        [n // 2, 0, n // 2, n - 1, 1],
        [-1, -n, 0],
        list(rng.permutation(n)[: max(1, n // 2)]),
        list(rng.integers(0, n, 3 * n)),
    ]
    for groups_picked in lists:
        picked = [g % n for g in groups_picked]
        check(column[[int(g) for g in groups_picked]], expected(distinct, counts, picked), dtype)
    # One group alone.
    for g in (0, n - 1, -1):
        one = column[g]
        assert isinstance(one, np.ndarray) and one.dtype == np.dtype(dtype)
        assert one.tobytes() == np.repeat(distinct[g:g + 1 if g != -1 else None], counts[g]).tobytes()


@pytest.mark.parametrize("dtype", ["int64", "int32", "float32", "float64", "bool"])
def test_groups_of_one_row_read_one_key_each(tmp_path, dtype):
    """Every key written once: every group is one row, read as one array of
    one column; windows and lists of them too."""
    rows = 2 if dtype == "bool" else 4_097
    if dtype == "bool":
        keys = np.array([True, False])
    elif dtype.startswith("float"):
        keys = (np.random.default_rng(62).permutation(rows) - 2_000).astype(dtype) / 4
    else:
        keys = (np.random.default_rng(62).permutation(rows) * 3 - 5_000).astype(dtype)
    result = grouped(str(tmp_path / "ds"), dtype, keys)
    column = result["k"]
    check(column[:], keys[:, None], dtype)
    ones = np.ones(rows, dtype=np.int64)
    check(column[1:rows - 1], expected(keys, ones, range(1, rows - 1)), dtype)
    check(column[rows - 1:rows], keys[rows - 1:, None], dtype)
    picked = [rows - 1, 0, rows - 1]
    check(column[picked], keys[picked][:, None], dtype)


@pytest.mark.parametrize("dtype", ["int64", "float32", "bool"])
def test_no_groups_read_no_keys(tmp_path, dtype):
    """A grouping of no rows has no groups: its key column reads nothing."""
    keys = np.zeros(10, dtype=dtype)
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "k": dtype})
    ds.append({"id": np.arange(10, dtype=np.int64), "k": keys})
    ds.commit("rows")
    result = ds.query("SELECT * WHERE id > 100 GROUP BY k")
    assert len(result) == 0
    for got in (result["k"][:], result["k"][0:0], result["k"][[]]):
        assert len(got) == 0 and np.asarray(got).size == 0


def test_reads_while_other_threads_make_and_drop_grouped_results(tmp_path):
    """Four threads read the key column of one kept result (1.6 MB) while two
    others make grouped results of their own, read them and drop them; every
    read holds np.repeat of the keys."""
    rows = 200_000
    rng = np.random.default_rng(63)
    keys = (rng.integers(0, 100, rows) * 1_000_003 - 50_000_000).astype(np.int64)
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "k": "int64"})
    ds.append({"id": np.arange(rows, dtype=np.int64), "k": keys})
    ds.commit("rows")
    view = ds.query(f"SELECT * WHERE id < {rows}")
    kept = view.query("SELECT * GROUP BY k")
    distinct, counts = model(keys)
    want = expected(distinct, counts, range(len(distinct)))
    bound = 150_001
    part_distinct, part_counts = model(keys[:bound])
    part_want = expected(part_distinct, part_counts, range(len(part_distinct)))
    failures = []
    start = threading.Barrier(6)

    def reader():
        try:
            start.wait()
            for i in range(15):
                check(kept["k"][:], want, "int64")
                check(kept["k"][i:i + 7], want[i:i + 7], "int64")
                picked = [i + 9, i, i + 9, 99 - i]
                check(kept["k"][picked], expected(distinct, counts, picked), "int64")
        except Exception as error:  # noqa: BLE001 - reported by the main thread
            failures.append(error)

    def maker():
        try:
            start.wait()
            for i in range(8):
                result = view.query(f"SELECT * WHERE id < {bound} GROUP BY k")
                check(result["k"][:], part_want, "int64")
                picked = [i % len(part_distinct), 0, i % len(part_distinct)]
                check(result["k"][picked], expected(part_distinct, part_counts, picked), "int64")
                del result
        except Exception as error:  # noqa: BLE001 - reported by the main thread
            failures.append(error)

    threads = [threading.Thread(target=reader) for _ in range(4)] + [threading.Thread(target=maker) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures, failures[:3]


TEXT_POOLS = [
    # (texts written, nullable): every text reads as written, an empty one
    # of a column that is not nullable included; the None rows of a nullable
    # column make a group of their own, apart from "".
    (["caf\u00e9", "\u65e5\u672c\u8a9e", "a" * 40, "", "x"], False),
    (["caf\u00e9", "", "x", None], True),
    (["k" + str(i) for i in range(300)], False),
]


@pytest.mark.parametrize("pool,nullable", TEXT_POOLS, ids=[f"texts-{i}" for i in range(len(TEXT_POOLS))])
def test_lists_of_text_groups_read_the_rows_as_written(tmp_path, pool, nullable):
    rows = 9_001
    rng = np.random.default_rng(64 + len(pool))
    texts = [pool[p] for p in rng.integers(0, len(pool), rows)]
    ds = _morvenic.create(str(tmp_path / "ds"),
                          schema={"id": "int64", "k": _morvenic.types.Nullable("str") if nullable else "str"})
    ds.append({"id": np.arange(rows, dtype=np.int64), "k": texts})
    ds.commit("rows")
    read = texts
    groups = {}
    for i in range(rows):
        groups.setdefault(read[i], []).append(read[i])
    want = list(groups.values())
    column = ds.query("SELECT * GROUP BY k")["k"]
    n = len(want)
    for picked in ([n - 1, 0, n - 1], [-1, 1 % n, 0], list(rng.integers(0, n, 2 * n))):
        got = column[[int(g) for g in picked]]
        assert isinstance(got, list) and len(got) == len(picked)
        assert got == [want[g] for g in picked]


@pytest.mark.parametrize("picked", [[0, 7], [-8], [2, -9, 1]])
def test_a_list_naming_a_group_past_the_end_raises(tmp_path, picked):
    """Seven groups: the first listed group outside -7 .. 6 is named."""
    keys = np.array([5, 1, 5, 2, 3, 4, 9, 8, 1], dtype=np.int64)
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"k": "int64"})
    ds.append({"k": keys})
    ds.commit("rows")
    column = ds.query("SELECT * GROUP BY k")["k"]
    bad = next(g for g in picked if not -7 <= g < 7)
    with pytest.raises(IndexError, match=rf"^Index {bad} is out of range\. Allowed range is from -7 to 6\.$"):
        column[picked]
    # The column reads on after the error.
    check(column[[6, 0]], expected(np.array([5, 1, 2, 3, 4, 9, 8]), np.array([2, 2, 1, 1, 1, 1, 1]), [6, 0]), "int64")
