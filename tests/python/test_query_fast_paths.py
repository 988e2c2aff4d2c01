"""The query paths with their own, faster way to the result: ORDER BY with a
LIMIT (only the rows the window shows are kept per chunk), the ORDER BY keys
that score float32 vectors against a constant (L2_NORM(v - ARRAY[...]) and
COSINE_SIMILARITY) and GROUP BY with the aggregates over its groups. Each is
compared with the values written (through numpy) and with the same query
written so that it takes the general path: the same rows in the same order,
the same values and dtypes. The datasets are appended in several parts, so
the rows lie in several stored pieces, and have rows updated and deleted
after their first commit."""
import uuid

import numpy as np
import pytest

import _morvenic

ROWS = 3000
DIM = 16


def location(tmp_path, stem):
    return str(tmp_path / f"{stem}_{uuid.uuid4().hex[:8]}")


def literal(values):
    return "ARRAY[" + ", ".join(repr(float(v)) for v in values) + "]"


@pytest.fixture(scope="module")
def vectors(tmp_path_factory):
    """(dataset, ids, vectors, query vector) with ties, a zero vector, a NaN
    row, a row changed and rows deleted after the first commit."""
    rng = np.random.default_rng(11)
    v = rng.standard_normal((ROWS, DIM)).astype(np.float32)
    v[7] = v[1500]                 # equal scores in two pieces
    v[20] = 0                      # cosine 0 for a zero vector
    v[33, 3] = np.nan              # a NaN score
    v[40] = v[41] = v[42]          # three rows that tie
    ids = np.arange(ROWS, dtype=np.int64)
    path = str(tmp_path_factory.mktemp("vectors") / "ds")
    ds = _morvenic.create(path, schema={"id": "int64", "v": _morvenic.types.Array("float32", shape=[DIM])})
    for start in range(0, ROWS, 700):
        ds.append({"id": ids[start:start + 700], "v": v[start:start + 700]})
    ds.commit("vectors")
    changed = np.full(DIM, 0.25, dtype=np.float32)
    ds["v"][100] = changed
    v[100] = changed
    ds.delete(2999)
    ds.delete(5)
    ds.commit("one row changed, two deleted")
    keep = np.ones(ROWS, dtype=bool)
    keep[[5, 2999]] = False
    q = rng.standard_normal(DIM).astype(np.float32)
    return _morvenic.open(path), ids[keep], v[keep], q


def read_ids(result):
    return result["id"][0:len(result)]


# (the ORDER BY of the scored key, the same key written so that it takes the
# general path, numpy's score of the rows, larger first)
def vector_orders(q):
    a = literal(q)

    def l2(v):
        return np.sqrt(((v - q) ** 2).sum(axis=1))

    def cosine(v):
        # A zero vector scores 0.
        norms = np.linalg.norm(v, axis=1) * np.linalg.norm(q)
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.where(norms == 0, 0.0, (v @ q) / norms)

    return [
        (f"L2_NORM(v - {a})", f"L2_NORM(v - {a}) + 0.0", l2, False),
        (f"L2_NORM({a} - v) DESC", f"L2_NORM({a} - v) + 0.0 DESC", l2, True),
        (f"COSINE_SIMILARITY(v, {a}) DESC", f"COSINE_SIMILARITY(v, {a}) + 0.0 DESC", cosine, True),
        (f"COSINE_SIMILARITY({a}, v)", f"COSINE_SIMILARITY({a}, v) * 1.0", cosine, False),
    ]


@pytest.mark.parametrize("window", ["LIMIT 10", "LIMIT 25 OFFSET 3", "LIMIT 1", "LIMIT 0", "LIMIT 5 OFFSET 5000", ""])
@pytest.mark.parametrize("case", range(4))
def test_scored_vector_keys_order_as_the_general_key(vectors, case, window):
    ds, ids, v, q = vectors
    fast, general, score, descending = vector_orders(q)[case]
    got = read_ids(ds.query(f"SELECT id ORDER BY {fast} {window}"))
    expected = read_ids(ds.query(f"SELECT id ORDER BY {general} {window}"))
    assert type(got) is type(expected)
    if len(got):
        assert got.dtype == expected.dtype == np.int64
    np.testing.assert_array_equal(got, expected)
    got = np.asarray(got, dtype=np.int64)
    # Against numpy: the rows come in the order of their scores (NaN last
    # either way), and every number-scored row that is left out scores no
    # better than the last one shown.
    scores = dict(zip(ids.tolist(), score(v).tolist()))
    shown = [scores[i] for i in got.tolist()]
    numbers = [s for s in shown if not np.isnan(s)]
    assert numbers == sorted(numbers, reverse=descending)
    assert all(np.isnan(s) for s in shown[len(numbers):])
    if window == "LIMIT 10":
        assert len(got) == 10
        rest = np.array([s for i, s in scores.items() if i not in set(got.tolist()) and not np.isnan(s)])
        worst = numbers[-1]
        tolerance = 1e-5 * max(1.0, abs(worst))
        assert (rest <= worst + tolerance).all() if descending else (rest >= worst - tolerance).all()


def test_scored_vector_keys_show_their_score_column(vectors):
    ds, ids, v, q = vectors
    fast, general, _, _ = vector_orders(q)[0]
    got = ds.query(f"SELECT * ORDER BY {fast} LIMIT 7")
    expected = ds.query(f"SELECT * ORDER BY {general} LIMIT 7")
    assert [c.name for c in got.schema.columns] == [c.name for c in expected.schema.columns]
    for name in ("id", "v"):
        a, b = got[name][0:7], expected[name][0:7]
        assert a.dtype == b.dtype
        np.testing.assert_array_equal(a, b)


def test_threads_running_every_kind_of_query_get_their_own_results(vectors, tmp_path):
    """Queries of every execution context (no compute, a filter, a filter
    with an ORDER BY after it, an ordering, a grouping, a scored top 10)
    from several threads at once, while another thread commits to a dataset
    of its own: every result is the one numpy gives for the rows."""
    import threading

    ds, ids, v, q = vectors
    cosine = vector_orders(q)[2][2]
    scores = cosine(v)
    best = ids[np.argsort(-np.where(np.isnan(scores), -np.inf, scores), kind="stable")[:10]]
    order = np.argsort(v[:, 0], kind="stable")
    cases = [
        ("SELECT id LIMIT 6 OFFSET 2", lambda got: np.array_equal(got, ids[2:8])),
        ("SELECT id WHERE id % 97 = 3", lambda got: np.array_equal(np.sort(got), ids[ids % 97 == 3])),
        ("SELECT id WHERE id < 400 ORDER BY id DESC LIMIT 4",
         lambda got: np.array_equal(got, np.sort(ids[ids < 400])[::-1][:4])),
        ("SELECT id ORDER BY v[0] LIMIT 5", lambda got: np.array_equal(got, ids[order[:5]])),
        ("SELECT AMIN(id) AS id GROUP BY id % 5", lambda got: sorted(got.tolist()) == [0, 1, 2, 3, 4]),
        (f"SELECT id ORDER BY COSINE_SIMILARITY(v, {literal(q)}) DESC LIMIT 10",
         lambda got: set(got.tolist()) == set(best.tolist())),
    ]
    failures = []
    stop = threading.Event()

    def reader(k):
        try:
            for n in range(30):
                text, check = cases[(k + n) % len(cases)]
                got = np.asarray(read_ids(ds.query(text)), dtype=np.int64)
                if not check(got):
                    failures.append((text, got.tolist()))
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(("raised", repr(error)))

    other = _morvenic.create(location(tmp_path, "committed"), schema={"x": "int64"})

    def committer():
        n = 0
        while not stop.is_set():
            other.append({"x": np.arange(n, n + 10, dtype=np.int64)})
            other.commit(f"part {n}")
            n += 10

    writer = threading.Thread(target=committer)
    writer.start()
    threads = [threading.Thread(target=reader, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    writer.join()
    assert failures == []
    assert len(other) > 0


@pytest.fixture(scope="module")
def rows(tmp_path_factory):
    """(dataset, x, g) with tied and NaN keys, a signed zero, a row updated
    and one deleted after the first commit."""
    rng = np.random.default_rng(5)
    x = (rng.integers(0, 40, ROWS) / 8).astype(np.float32)   # many ties
    x[[3, 900, 2500]] = np.nan
    x[17] = -0.0
    g = rng.integers(0, 7, ROWS).astype(np.int64)
    ids = np.arange(ROWS, dtype=np.int64)
    path = str(tmp_path_factory.mktemp("rows") / "ds")
    ds = _morvenic.create(path, schema={"id": "int64", "g": "int64", "x": "float32"})
    for start in range(0, ROWS, 1000):
        ds.append({"id": ids[start:start + 1000], "g": g[start:start + 1000], "x": x[start:start + 1000]})
    ds.commit("rows")
    ds["x"][10] = np.float32(99.5)
    x[10] = 99.5
    ds.delete(0)
    ds.commit("one row changed, one deleted")
    return _morvenic.open(path), ids[1:], g[1:], x[1:]


def expected_order(ids, x, descending):
    """Our ordering written out: stable ascending with NaN last; descending
    reverses it and moves the NaNs behind the numbers."""
    nan = np.isnan(x)
    numbers = ids[~nan][np.argsort(x[~nan], kind="stable")]
    nans = ids[nan]
    if descending:
        return np.concatenate([numbers[::-1], nans[::-1]])
    return np.concatenate([numbers, nans])


@pytest.mark.parametrize("descending", [False, True])
@pytest.mark.parametrize("window", [(0, 10), (0, 1), (3, 7), (2990, 20), (0, 0), (100, 2000)])
def test_order_by_limit_gives_the_full_orderings_window(rows, descending, window):
    ds, ids, _, x = rows
    offset, limit = window
    direction = " DESC" if descending else ""
    got = np.asarray(read_ids(ds.query(f"SELECT * ORDER BY x{direction} LIMIT {limit} OFFSET {offset}")),
                     dtype=np.int64)
    np.testing.assert_array_equal(got, expected_order(ids, x, descending)[offset:offset + limit])
    # The same window of the query without LIMIT, which orders every row.
    whole = read_ids(ds.query(f"SELECT * ORDER BY x{direction}"))
    np.testing.assert_array_equal(got, whole[offset:offset + limit])
    filtered = np.asarray(read_ids(ds.query(f"SELECT * WHERE g < 4 ORDER BY x{direction} LIMIT {limit} OFFSET {offset}")),
                          dtype=np.int64)
    keep = rows[2] < 4
    np.testing.assert_array_equal(filtered, expected_order(ids[keep], x[keep], descending)[offset:offset + limit])


def sequential_sum(values):
    """The float64 sum of the values taken one after another, as AVG adds."""
    total = 0.0
    for value in values.tolist():
        total += value
    return np.float64(total)


def test_group_aggregates_are_those_of_the_values_written(rows):
    ds, ids, g, x = rows
    result = ds.query("SELECT AMIN(g) AS k, AVG(x) AS a, SUM(x) AS s, AMIN(x) AS lo, AMAX(x) AS hi, "
                      "SHAPE(x)[0] AS n GROUP BY g")
    keys = result["k"][0:len(result)]
    # Groups in the order of their first row.
    _, first = np.unique(g, return_index=True)
    np.testing.assert_array_equal(keys, g[np.sort(first)])
    for i, key in enumerate(keys.tolist()):
        values = x[g == key]
        assert result["n"][i] == len(values)
        # The sums and means accumulate one element after another, as the
        # reductions do; a NaN makes them NaN.
        total = np.float32(0)
        for value in values:
            total = np.float32(total + value)
        np.testing.assert_array_equal(result["s"][i], total)
        np.testing.assert_array_equal(result["a"][i], sequential_sum(values) / len(values))
        # The first element starts AMIN and AMAX; a NaN never replaces it.
        lo = hi = values[0]
        for value in values[1:]:
            lo = value if value < lo else lo
            hi = value if value > hi else hi
        np.testing.assert_array_equal(result["lo"][i], lo)
        np.testing.assert_array_equal(result["hi"][i], hi)


def test_group_rows_and_aggregates_read_as_their_values(rows):
    ds, ids, g, x = rows
    result = ds.query("SELECT g, x, AVG(x) AS a GROUP BY g")
    groups = result["x"][0:len(result)]
    keys = result["g"][0:len(result)]
    means = result["a"][0:len(result)]
    assert means.dtype == np.float64
    for key_rows, group, mean in zip(keys, groups, means):
        key = key_rows[0]
        np.testing.assert_array_equal(key_rows, np.full(len(key_rows), key))
        np.testing.assert_array_equal(group, x[g == key])
        assert group.dtype == np.float32
        expected = sequential_sum(x[g == key]) / len(group)
        np.testing.assert_array_equal(mean, expected)


def test_grouping_over_no_rows_gives_no_groups(rows):
    ds = rows[0]
    result = ds.query("SELECT g, AVG(x) AS a GROUP BY g LIMIT 0")
    assert len(result) == 0
    empty = ds.query("SELECT g, AVG(x) AS a WHERE g > 100 GROUP BY g")
    assert len(empty) == 0


@pytest.mark.parametrize("kind", ["local", "mem"])
def test_grouping_an_empty_table_and_a_table_of_one_row(tmp_path, kind):
    path = location(tmp_path, "small") if kind == "local" else f"mem://small-{uuid.uuid4().hex}"
    ds = _morvenic.create(path, schema={"g": "int64", "x": "float32"})
    query = "SELECT AMIN(g) AS k, AVG(x) AS a, SUM(x) AS s, AMIN(x) AS lo, AMAX(x) AS hi, SHAPE(x)[0] AS n GROUP BY g"
    assert len(ds.query(query)) == 0
    ds.append({"g": np.array([-4], dtype=np.int64), "x": np.array([np.nan], dtype=np.float32)})
    ds.commit("one row")
    result = ds.query(query)
    assert len(result) == 1
    want = {"k": np.array([-4], dtype=np.int64), "a": np.array([np.nan]), "s": np.array([np.nan], dtype=np.float32),
            "lo": np.array([np.nan], dtype=np.float32), "hi": np.array([np.nan], dtype=np.float32),
            "n": np.array([1], dtype=np.int64)}
    for name, values in want.items():
        got = np.asarray(result[name][0:1])
        assert got.dtype == values.dtype, name
        np.testing.assert_array_equal(got, values, err_msg=name)


FOLD_DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float32", "float64"]


def written_values(dtype, rng, n):
    """Values whose integer sums pass the dtype (which the sum refuses), and
    for floats NaNs (one of them first in its group) and a signed zero."""
    if dtype.startswith("float"):
        x = (rng.standard_normal(n) * 1e3).astype(dtype)
        x[[4, 50, 777]] = np.nan
        x[9] = -0.0
        return x
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, n, dtype=dtype, endpoint=True)


@pytest.fixture(scope="module", params=FOLD_DTYPES)
def typed_rows(request, tmp_path_factory):
    """(dataset, g, x) for one dtype of x, in several stored pieces, with a
    row updated and one deleted after the first commit; even dtypes in a
    local dataset, odd ones in memory."""
    dtype = request.param
    rng = np.random.default_rng(FOLD_DTYPES.index(dtype))
    n = 2000
    x = written_values(dtype, rng, n)
    g = rng.integers(0, 9, n).astype(np.int64)
    g[4] = 100                      # a group that starts with a NaN float
    path = (str(tmp_path_factory.mktemp("typed") / "ds") if FOLD_DTYPES.index(dtype) % 2 == 0
            else f"mem://folds-{uuid.uuid4().hex}")
    ids = np.arange(n, dtype=np.int64)
    ds = _morvenic.create(path, schema={"id": "int64", "g": "int64", "x": dtype})
    for start in range(0, n, 600):
        ds.append({"id": ids[start:start + 600], "g": g[start:start + 600], "x": x[start:start + 600]})
    ds.commit("typed rows")
    ds["x"][30] = x[31]
    x[30] = x[31]
    ds.delete(1)
    ds.commit("one row changed, one deleted")
    keep = np.ones(n, dtype=bool)
    keep[1] = False
    return ds, g[keep], x[keep]


SUM_REFUSED = "Integer overflow in SUM of"


def folds_of(values):
    """(AMIN, AMAX, SUM, AVG) of one group as the reductions fold it: one
    element after another, the sum in the values' dtype (an integer sum past
    it is refused: SUM_REFUSED), the mean over a float64 sum, a NaN never
    replacing the first element."""
    if values.dtype.kind in "iu":
        exact = sum(int(v) for v in values)
        info = np.iinfo(values.dtype)
        total = values.dtype.type(exact) if info.min <= exact <= info.max else SUM_REFUSED
    else:
        total = np.cumsum(values, dtype=values.dtype)[-1]
    mean = np.cumsum(values.astype(np.float64))[-1] / len(values)
    if values.dtype.kind == "f" and not np.isnan(values[0]):
        low, high = np.nanmin(values), np.nanmax(values)
    elif values.dtype.kind == "f":
        low = high = values[0]
    else:
        low, high = values.min(), values.max()
    return low, high, total, mean


def first_occurrence_keys(keys):
    _, first = np.unique(keys, return_index=True)
    return keys[np.sort(first)]


# (query tail, which rows of (g, x) the grouping sees, in the order it sees them)
def group_windows(g, x):
    order = np.argsort(np.where(np.isnan(x.astype(np.float64)), np.inf, x.astype(np.float64)), kind="stable")
    return [
        ("GROUP BY g", np.arange(len(g))),
        ("WHERE g < 5 GROUP BY g", np.flatnonzero(g < 5)),
        ("WHERE g = 3 OR g = 100 GROUP BY g", np.flatnonzero((g == 3) | (g == 100))),
        ("ORDER BY x LIMIT 1500 GROUP BY g", order[:1500]),
        ("GROUP BY g ACROSS SPACE", np.arange(len(g))),
    ]


@pytest.mark.parametrize("window", range(5))
def test_group_folds_of_every_dtype_are_those_of_the_values_written(typed_rows, window):
    ds, g, x = typed_rows
    tail, seen = group_windows(g, x)[window]
    if tail.startswith("ORDER"):
        # The grammar takes GROUP BY before ORDER BY; the window is the same.
        tail = "GROUP BY g ORDER BY x LIMIT 1500"
    result = ds.query(f"SELECT g, AMIN(x) AS lo, AMAX(x) AS hi, SUM(x) AS s, AVG(x) AS a, SHAPE(x)[0] AS n {tail}")
    keys = first_occurrence_keys(g[seen])
    assert len(result) == len(keys)
    refused = any(isinstance(folds_of(x[seen][g[seen] == key])[2], str) for key in keys.tolist())
    names = ("lo", "hi", "a", "n") if refused else ("lo", "hi", "s", "a", "n")
    if refused:
        # A group's sum past the dtype fails the read of the column.
        with pytest.raises(Exception, match=SUM_REFUSED):
            np.asarray(result["s"][0:len(result)])
    columns = {name: np.asarray(result[name][0:len(result)]) for name in names}
    assert columns["lo"].dtype == x.dtype and columns["hi"].dtype == x.dtype
    assert columns["a"].dtype == np.float64 and columns["n"].dtype == np.int64
    for i, key in enumerate(keys.tolist()):
        values = x[seen][g[seen] == key]
        case = f"{tail}: group {key}"
        assert columns["n"][i] == len(values), case
        for name, want in zip(("lo", "hi", "s", "a"), folds_of(values)):
            if isinstance(want, str):
                with pytest.raises(Exception, match=want):
                    result[name][i]
                continue
            if name not in columns:
                # Another group's sum was refused: this one reads alone.
                np.testing.assert_array_equal(result[name][i], want, err_msg=f"{case} {name} row")
                continue
            np.testing.assert_array_equal(columns[name][i], want, err_msg=f"{case} {name}")
            # A single row and a window of rows read the same value.
            np.testing.assert_array_equal(result[name][i], want, err_msg=f"{case} {name} row")
    if len(keys) > 2 and "s" in columns:
        np.testing.assert_array_equal(np.asarray(result["s"][1:3]), columns["s"][1:3])
        np.testing.assert_array_equal(np.asarray(result["a"][-1]), columns["a"][-1])


def test_group_folds_over_one_group_many_groups_and_no_rows(typed_rows):
    ds, g, x = typed_rows
    one = ds.query("SELECT AVG(x) AS a, SUM(x) AS s, AMIN(x) AS lo GROUP BY g * 0")
    assert len(one) == 1
    low, _, total, mean = folds_of(x)
    np.testing.assert_array_equal(one["a"][0:1], [mean])
    if isinstance(total, str):
        with pytest.raises(Exception, match=total):
            one["s"][0:1]
    else:
        np.testing.assert_array_equal(one["s"][0:1], np.array([total], dtype=x.dtype))
    np.testing.assert_array_equal(one["lo"][0:1], np.array([low], dtype=x.dtype))
    # Every row its own group: the folds are the rows' values.
    ids = ds.query("SELECT SUM(x) AS s, AMAX(x) AS hi, AVG(x) AS a GROUP BY id")
    assert len(ids) == len(x)
    np.testing.assert_array_equal(np.asarray(ids["s"][0:len(ids)]), x)
    np.testing.assert_array_equal(np.asarray(ids["hi"][0:len(ids)]), x)
    np.testing.assert_array_equal(np.asarray(ids["a"][0:len(ids)]), x.astype(np.float64))
    empty = ds.query("SELECT SUM(x) AS s, AVG(x) AS a WHERE g > 1000 GROUP BY g")
    assert len(empty) == 0
    assert len(empty["s"][0:0]) == 0
    with pytest.raises(IndexError):
        empty["a"][0]


KEY_DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]


def written_keys(dtype, rng, n):
    """Keys of the dtype with few distinct values; the 64-bit ones differ
    only past 2^32 (and past 2^63 unsigned), where a narrowed key would
    merge groups."""
    if dtype == "int64":
        return (rng.integers(-3, 3, n) * (1 << 32)).astype(np.int64)
    if dtype == "uint64":
        return (np.uint64(1) << np.uint64(63)) + rng.integers(0, 5, n).astype(np.uint64) * np.uint64(1 << 40)
    info = np.iinfo(dtype)
    return rng.choice(np.array([info.min, info.max, 0, 1, info.max // 2], dtype=dtype), n)


@pytest.mark.parametrize("dtype", KEY_DTYPES)
@pytest.mark.parametrize("kind", ["local", "mem"])
def test_groups_of_an_integer_key_column_are_those_of_the_values_written(tmp_path, dtype, kind):
    rng = np.random.default_rng(KEY_DTYPES.index(dtype))
    n = 1500
    g = written_keys(dtype, rng, n)
    x = rng.standard_normal(n).astype(np.float32)
    path = location(tmp_path, "keys") if kind == "local" else f"mem://keys-{uuid.uuid4().hex}"
    ds = _morvenic.create(path, schema={"g": dtype, "x": "float32"})
    for start in range(0, n, 400):
        ds.append({"g": g[start:start + 400], "x": x[start:start + 400]})
    ds.commit("keys")
    ds["g"][7] = g[8]
    g[7] = g[8]
    ds.delete(3)
    ds.commit("one key changed, one row deleted")
    g = np.delete(g, 3)
    x = np.delete(x, 3)
    keys = first_occurrence_keys(g)
    for across in ("", " ACROSS SPACE"):
        # The folds of the key column itself come from the values the
        # grouping read: the same as those of any other column.
        result = ds.query(f"SELECT g, x, SUM(x) AS s, SHAPE(x)[0] AS n, AMIN(g) AS klo, AMAX(g) AS khi, "
                          f"SUM(g) AS ks, AVG(g) AS ka GROUP BY g{across}")
        assert len(result) == len(keys)
        sums = np.asarray(result["s"][0:len(result)])
        refused = any(isinstance(folds_of(g[g == key])[2], str) for key in keys.tolist())
        names = ("klo", "khi", "ka") if refused else ("klo", "khi", "ks", "ka")
        if refused:
            with pytest.raises(Exception, match=SUM_REFUSED):
                np.asarray(result["ks"][0:len(result)])
        key_folds = {name: np.asarray(result[name][0:len(result)]) for name in names}
        for name in names[:-1]:
            assert key_folds[name].dtype == g.dtype, name
        assert key_folds["ka"].dtype == np.float64
        for i, key in enumerate(keys.tolist()):
            case = f"{across or 'ACROSS TIME'}: group {key}"
            rows = g == key
            for name, want in zip(("klo", "khi", "ks", "ka"), folds_of(g[rows])):
                if isinstance(want, str):
                    with pytest.raises(Exception, match=want):
                        result[name][i]
                elif name in key_folds:
                    np.testing.assert_array_equal(key_folds[name][i], want, err_msg=f"{case} {name}")
                else:
                    np.testing.assert_array_equal(result[name][i], want, err_msg=f"{case} {name}")
            group_keys = np.asarray(result["g"][i])
            assert group_keys.dtype == g.dtype, case
            np.testing.assert_array_equal(group_keys, g[rows], err_msg=case)
            np.testing.assert_array_equal(np.asarray(result["x"][i]), x[rows], err_msg=case)
            np.testing.assert_array_equal(sums[i], np.cumsum(x[rows], dtype=np.float32)[-1], err_msg=case)
            assert result["n"][i] == rows.sum(), case


def test_grouping_by_a_key_column_keeps_the_refusals_and_parameter_sets(rows):
    ds, ids, g, x = rows
    with pytest.raises(Exception, match="GROUP and UNGROUP can't be used on the same statement."):
        ds.query("SELECT g, x GROUP BY g UNGROUP BY SPLIT")
    # One result per parameter set, each grouping every row.
    groups = len(first_occurrence_keys(g))
    executor = ds.prepare_query("SELECT AMIN(g) AS k, SHAPE(x)[0] + ? AS n GROUP BY g")
    results = executor.run_batch([[0], [10]])
    assert [len(r) for r in results] == [groups, groups]
    keys = first_occurrence_keys(g)
    np.testing.assert_array_equal(results[0]["k"][0:groups], keys)
    np.testing.assert_array_equal(results[0]["n"][0:groups], [np.sum(g == k) for k in keys])
    np.testing.assert_array_equal(results[1]["n"][0:groups], [np.sum(g == k) + 10 for k in keys])


def test_a_key_column_of_arrays_groups_or_fails_as_the_general_path_does():
    ds = _morvenic.create(f"mem://array-keys-{uuid.uuid4().hex}",
                          schema={"g": _morvenic.types.Array("int64", dimensions=1), "x": "float32"})
    ds.append({"g": [np.array([5]), np.array([1]), np.array([5])], "x": [1.0, 2.0, 4.0]})
    ds.commit("one key per row, as arrays")
    result = ds.query("SELECT SUM(x) AS s, SHAPE(x)[0] AS n GROUP BY g")
    np.testing.assert_array_equal(result["s"][0:len(result)], np.array([5.0, 2.0], dtype=np.float32))
    np.testing.assert_array_equal(result["n"][0:len(result)], [2, 1])
    ds.append({"g": [np.array([1, 2])], "x": [8.0]})
    ds.commit("a row of two keys")
    with pytest.raises(RuntimeError, match=r"Can't convert array to scalar in ORDER/SAMPLE/GROUP expressions\."):
        ds.query("SELECT SUM(x) AS s GROUP BY g")


def many_row_keys(case, rng, n):
    """GROUP BY keys over enough rows that the grouping is split between
    the workers: a few groups and one first met in the last rows, a
    thousand groups, and keys narrow in the first half and wide after."""
    if case == "a few":
        g = rng.integers(0, 7, n)
        g[n - 5] = 99
    elif case == "a thousand":
        g = rng.integers(-500, 500, n)
    else:
        g = rng.integers(0, 3, n) * (1 << 40)
        g[:n // 2] = rng.integers(0, 4, n // 2)
    return g.astype(np.int64)


@pytest.mark.parametrize("case", ["a few", "a thousand", "narrow then wide"])
@pytest.mark.parametrize("kind", ["local", "mem"])
def test_groups_of_many_rows_are_those_of_the_values_written(tmp_path, case, kind):
    rng = np.random.default_rng(33)
    n = 300_000
    g = many_row_keys(case, rng, n)
    x = rng.standard_normal(n).astype(np.float32)
    x[[11, n // 2]] = np.nan
    path = location(tmp_path, "many") if kind == "local" else f"mem://many-{uuid.uuid4().hex}"
    ds = _morvenic.create(path, schema={"g": "int64", "x": "float32"})
    for start in range(0, n, 70_000):
        ds.append({"g": g[start:start + 70_000], "x": x[start:start + 70_000]})
    ds.commit("many rows")
    ds = _morvenic.open(path) if kind == "local" else ds
    result = ds.query("SELECT AMIN(g) AS k, x, AVG(x) AS a, SUM(x) AS s, AMIN(x) AS lo, AMAX(x) AS hi, "
                      "SHAPE(x)[0] AS n GROUP BY g")
    keys = first_occurrence_keys(g)
    assert len(result) == len(keys)
    got = {name: np.asarray(result[name][0:len(result)]) for name in ("k", "a", "s", "lo", "hi", "n")}
    np.testing.assert_array_equal(got["k"], keys)
    # Every group's rows in row order, taken by a stable sort of the keys.
    order = np.argsort(g, kind="stable")
    distinct, starts, counts = np.unique(g[order], return_index=True, return_counts=True)
    members = {key: order[start:start + count] for key, start, count in zip(distinct.tolist(), starts, counts)}
    for i, key in enumerate(keys.tolist()):
        values = x[members[key]]
        assert got["n"][i] == len(values), key
        for name, want in zip(("lo", "hi", "s", "a"), folds_of(values)):
            np.testing.assert_array_equal(got[name][i], want, err_msg=f"group {key} {name}")
    for i in (0, len(keys) - 1):
        np.testing.assert_array_equal(np.asarray(result["x"][i]), x[members[keys[i]]])
