"""Numeric comparisons, ranges and IN lists pushed to a PostgreSQL-dialect
scan skip the blocks of rows whose values' bounds (computed by the first
scan that asks, kept with the datafiles) rule every row out. The rows a
query returns are those DuckDB keeps over a table of the values written,
and those a numpy model keeps: int64 ids, int32, int64, float32 and float64
columns over several datafiles of several blocks each (the ids ascending
from block to block, the others not), with NaN (equal to itself and above
every number), the infinities, -0.0, nullable columns, constants at the
edges of blocks and in no block at all. A datafile shortened while
its bounds are computed fails that query and no later one, and queries on
several threads while another commits see every committed row."""
import math
import os
import threading

import numpy as np
import pytest

import _morvenic
from duckdb_reference import DuckDB

DATAFILE_ROWS = 5000
DATAFILES = 4
# Values rise by cluster: a cluster's rows lie far from the next cluster's,
# and clusters end neither at blocks nor at datafiles.
CLUSTER = 1500


def columns(first, n, rng):
    position = np.arange(first, first + n)
    cluster = position // CLUSTER
    i32 = (cluster * 1000 + rng.integers(0, 500, n)).astype(np.int32)
    i64 = (cluster * 10**12 - 5 * 10**12 + rng.integers(0, 10**6, n)).astype(np.int64)
    f32 = (cluster + rng.random(n) * 0.5).astype(np.float32)
    f64 = -(cluster * 10.0) - rng.random(n)
    # Cluster 2 holds a few NaN among numbers, cluster 5 only NaN, cluster 0
    # both zeros and the last cluster both infinities.
    f32[cluster == 2] = np.where(rng.random(int((cluster == 2).sum())) < 0.05, np.float32(np.nan),
                                 f32[cluster == 2])
    f64[cluster == 2] = np.where(rng.random(int((cluster == 2).sum())) < 0.05, np.nan, f64[cluster == 2])
    f32[cluster == 5] = np.nan
    f64[cluster == 5] = np.nan
    zeros = np.flatnonzero(cluster == 0)[:6]
    f32[zeros[:3]] = np.float32(-0.0)
    f32[zeros[3:]] = np.float32(0.0)
    f64[zeros[:3]] = -0.0
    f64[zeros[3:]] = 0.0
    last = np.flatnonzero(cluster == (DATAFILE_ROWS * DATAFILES - 1) // CLUSTER)
    if len(last):
        f32[last[:2]] = [np.inf, -np.inf]
        f64[last[:2]] = [np.inf, -np.inf]
    ni = [None if k % 7 == 0 else int(v) for k, v in enumerate(i32)]
    nf = [None if k % 5 == 0 else float(v) for k, v in enumerate(f64)]
    return {"id": position.astype(np.int64), "i32": i32, "i64": i64, "f32": f32, "f64": f64, "ni": ni, "nf": nf}


SCHEMA = {"id": "int64", "i32": "int32", "i64": "int64", "f32": "float32", "f64": "float64"}
TYPES = {"id": "BIGINT", "i32": "INTEGER", "i64": "BIGINT", "f32": "FLOAT", "f64": "DOUBLE", "ni": "INTEGER",
         "nf": "DOUBLE"}


def literal(value, sql_type):
    if value is None:
        return "NULL"
    if sql_type in ("FLOAT", "DOUBLE"):
        return f"'{float(value)!r}'::{sql_type}"
    return str(int(value))


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    location = str(tmp_path_factory.mktemp("bounds") / "ds")
    schema = dict(SCHEMA, ni=_morvenic.types.Nullable("int32"), nf=_morvenic.types.Nullable("float64"))
    ds = _morvenic.create(location, schema=schema)
    rng = np.random.default_rng(72)
    parts = []
    for k in range(DATAFILES):
        part = columns(k * DATAFILE_ROWS, DATAFILE_ROWS, rng)
        ds.append(part)
        ds.commit(f"datafile {k}")
        parts.append(part)
    model = {name: np.concatenate([np.asarray(p[name], dtype=object if name in ("ni", "nf") else None)
                                   for p in parts]) for name in parts[0]}
    db = DuckDB()
    names = list(TYPES)
    db.run("CREATE TABLE morvenic (" + ", ".join(f"{n} {TYPES[n]}" for n in names) + ")")
    rows = len(model["id"])
    for start in range(0, rows, 1000):
        values = ", ".join("(" + ", ".join(literal(model[n][r], TYPES[n]) for n in names) + ")"
                           for r in range(start, min(rows, start + 1000)))
        db.run(f"INSERT INTO morvenic VALUES {values}")
    yield location, model, db
    db.close()


def edges(values):
    """Constants at the edges of every cluster, just past them, in the gap
    between two clusters, and past every value."""
    finite = values[np.isfinite(values)] if values.dtype.kind == "f" else values
    out = set()
    for c in range(0, len(values), CLUSTER):
        part = values[c:c + CLUSTER]
        part = part[np.isfinite(part)] if values.dtype.kind == "f" else part
        if len(part) == 0:
            continue
        low, high = part.min(), part.max()
        out.update([low, high])
        if values.dtype.kind == "f":
            inf = values.dtype.type(np.inf)
            out.update([np.nextafter(low, -inf), np.nextafter(high, inf)])
        else:
            out.update([int(low) - 1, int(high) + 1, (int(high) + int(low) + 2000) // 2 + 250])
    out.update([finite.min() - 1, finite.max() + 1])
    return sorted(out, key=float)


def predicates(model):
    """(SQL, numpy test) pairs over every column."""
    ops = {"=": np.equal, "<": np.less, "<=": np.less_equal, ">": np.greater, ">=": np.greater_equal}
    out = []
    # The ids ascend from block to block, end to end: their blocks are found
    # by binary search rather than judged one by one.
    for name, sql_type in (("id", "BIGINT"), ("i32", "INTEGER"), ("i64", "BIGINT"), ("f32", "FLOAT"),
                           ("f64", "DOUBLE")):
        values = model[name]
        constants = edges(values)
        if sql_type in ("FLOAT", "DOUBLE"):
            constants += [np.nan, np.inf, -np.inf, -0.0, 0.0]
        for op, test in ops.items():
            for c in constants:
                out.append((f"{name} {op} {literal(c, sql_type)}", name, test, c))
        picks = constants[::3]
        for a, b in zip(picks, picks[1:]):
            out.append((f"{name} BETWEEN {literal(a, sql_type)} AND {literal(b, sql_type)}", name, "between", (a, b)))
        out.append((f"{name} IN ({', '.join(literal(c, sql_type) for c in picks[:5])})", name, "in", picks[:5]))
    for sql, name in (("ni = 1001", "ni"), ("ni < 500", "ni"), ("ni BETWEEN 3000 AND 9000", "ni"),
                      ("nf > -15.5", "nf"), ("nf = 'nan'::DOUBLE", "nf"), ("nf <= -100.0", "nf"),
                      ("i32 > 5000 AND f32 < 7.25", None), ("i64 >= 0 AND f64 > -200.0", None)):
        out.append((sql, name, "duckdb only", None))
    return out


def engine_compare(test, values, c):
    """numpy's comparison with the engine's NaN: equal to itself and above
    every number."""
    values = np.asarray(values, dtype=np.float64)
    c = float(c)
    key = np.where(np.isnan(values), np.inf, values)
    nan = np.isnan(values)
    if math.isnan(c):
        return {np.equal: nan, np.less: ~nan, np.less_equal: np.ones_like(nan), np.greater: np.zeros_like(nan),
                np.greater_equal: nan}[test]
    # A number c: NaN is above it, an infinity is not NaN.
    above = {np.equal: False, np.less: False, np.less_equal: False, np.greater: True, np.greater_equal: True}[test]
    return np.where(nan, above, test(key, c))


def model_ids(model, name, test, c):
    values = model[name]
    if test == "between":
        keep = engine_compare(np.greater_equal, values, c[0]) & engine_compare(np.less_equal, values, c[1])
    elif test == "in":
        keep = np.zeros(len(values), dtype=bool)
        for v in c:
            keep |= engine_compare(np.equal, values, v)
    elif values.dtype.kind == "f":
        keep = engine_compare(test, values, c)
    else:
        keep = test(values.astype(object), int(c))
    return [int(i) for i in model["id"][np.asarray(keep, dtype=bool)]]


def query_ids(ds, where):
    result = ds.query(f"SELECT id FROM morvenic WHERE {where}", dialect="postgres")
    return sorted(int(x) for x in np.asarray(result["id"][0:len(result)]).reshape(len(result)))


def test_pushed_numeric_filters_keep_the_rows_duckdb_and_numpy_keep(stored):
    location, model, db = stored
    ds = _morvenic.open(location)
    failures = []
    # Twice each: the first query computes the bounds, the second uses them.
    for sql, name, test, c in predicates(model):
        want = sorted(r[0] for r in db.rows(f"SELECT id FROM morvenic WHERE {sql}"))
        if test != "duckdb only" and model_ids(model, name, test, c) != want:
            failures.append(f"{sql}: the numpy model and DuckDB differ")
        for _ in range(2):
            got = query_ids(ds, sql)
            if got != want:
                failures.append(f"{sql}: {len(got)} rows, DuckDB keeps {len(want)}")
    assert not failures, "\n".join(failures[:20])


def test_bounds_kept_from_an_earlier_state_hold_after_new_commits(stored, tmp_path):
    location, model, _ = stored
    copy = str(tmp_path / "copy")
    ds = _morvenic.create(copy, schema=SCHEMA)
    ds.append({n: model[n] for n in SCHEMA})
    ds.commit("all")
    assert query_ids(ds, "i32 = 1001") == [int(i) for i in model["id"][model["i32"] == 1001]]
    # New rows whose values lie in the old blocks' ranges and beyond them.
    extra = {"id": np.arange(len(model["id"]), len(model["id"]) + 3, dtype=np.int64),
             "i32": np.array([1001, 1, 10**9], dtype=np.int32), "i64": np.array([0, 1, 2], dtype=np.int64),
             "f32": np.array([np.nan, 0.25, -0.0], dtype=np.float32), "f64": np.array([0.0, 1.0, 2.0])}
    ds.append(extra)
    ds.commit("more")
    ids = np.concatenate([model["id"], extra["id"]])
    i32 = np.concatenate([model["i32"], extra["i32"]])
    f32 = np.concatenate([model["f32"], extra["f32"]])
    for where, keep in (("i32 = 1001", i32 == 1001), ("i32 > 100000", i32 > 100000), ("i32 <= 1", i32 <= 1),
                        ("f32 = 'nan'::FLOAT", np.isnan(f32)), ("f32 = 0.25", f32 == np.float32(0.25))):
        assert query_ids(ds, where) == [int(i) for i in ids[keep]], where


def datafile_of(location, rows, width):
    files = [os.path.join(d, f) for d, _, names in os.walk(location) if "_morvenic_log" not in d for f in names]
    (found,) = [f for f in files if rows * width <= os.path.getsize(f) < rows * width + 4096]
    return found


def test_a_datafile_shortened_while_its_bounds_are_computed_fails_that_query_only(tmp_path):
    location = str(tmp_path / "ds")
    rows = 50_000
    ds = _morvenic.create(location, schema={"v": "int64"})
    values = np.arange(rows, dtype=np.int64) * 3
    ds.append({"v": values})
    ds.commit("rows")
    datafile = datafile_of(location, rows, 8)
    ds = _morvenic.open(location)
    sql = "SELECT v FROM morvenic WHERE v = 149997"
    # A query whose filter no bounds serve first, so that the rows are read
    # out of the file's mapping before the file is shortened.
    assert len(ds.query("SELECT v FROM morvenic WHERE v % 2 = 5", dialect="postgres")) == 0
    with open(datafile, "rb") as f:
        stored_bytes = f.read()
    with open(datafile, "r+b") as f:
        f.truncate(len(stored_bytes) // 2)
    with pytest.raises(Exception):
        ds.query(sql, dialect="postgres")
    with open(datafile, "wb") as f:
        f.write(stored_bytes)
    for where, keep in (("v = 149997", values == 149997), ("v > 149000", values > 149000), ("v < 4", values < 4)):
        result = ds.query(f"SELECT v FROM morvenic WHERE {where}", dialect="postgres")
        got = np.sort(np.asarray(result["v"][0:len(result)]).reshape(len(result)))
        np.testing.assert_array_equal(got, values[keep])


def test_point_queries_on_several_threads_while_another_commits_see_every_committed_row(tmp_path):
    batch = 20_000
    batches = 10
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "x": "float32"})

    def rows(k):
        ids = np.arange(k * batch, (k + 1) * batch, dtype=np.int64)
        return {"id": ids, "x": (ids % 1000).astype(np.float32)}

    ds.append(rows(0))
    ds.commit("first")
    committed = [batch]
    failures = []
    done = threading.Event()

    def commit_more():
        try:
            for k in range(1, batches):
                ds.append(rows(k))
                ds.commit(f"batch {k}")
                committed.append((k + 1) * batch)
        except Exception as e:  # pragma: no cover - reported below
            failures.append(e)
        finally:
            done.set()

    def query(seed):
        rng = np.random.default_rng(seed)
        try:
            while not done.is_set():
                # Rows committed before the query began are all found.
                known = committed[-1]
                target = int(rng.integers(0, known))
                for where, want in ((f"id = {target}", [target]),
                                    (f"id BETWEEN {target} AND {target + 2}",
                                     [t for t in (target, target + 1, target + 2) if t < known]),
                                    (f"x = {target % 1000}.0 AND id < {min(known, 3000)}",
                                     [t for t in range(target % 1000, min(known, 3000), 1000)])):
                    result = ds.query(f"SELECT id, x FROM morvenic WHERE {where}", dialect="postgres")
                    got = np.asarray(result["id"][0:len(result)]).reshape(len(result))
                    got = sorted(int(i) for i in got if i < known)
                    if got != want:
                        failures.append(f"{where}: {got}, want {want}")
                        return
                    x = np.asarray(result["x"][0:len(result)]).reshape(len(result))
                    ids = np.asarray(result["id"][0:len(result)]).reshape(len(result))
                    if not np.array_equal(x, (ids % 1000).astype(np.float32)):
                        failures.append(f"{where}: values not as written")
                        return
        except Exception as e:  # pragma: no cover - reported below
            failures.append(e)

    readers = [threading.Thread(target=query, args=(seed,)) for seed in range(4)]
    writer = threading.Thread(target=commit_more)
    for t in readers:
        t.start()
    writer.start()
    writer.join()
    for t in readers:
        t.join()
    assert not failures, failures[:5]
    final = ds.query(f"SELECT id FROM morvenic WHERE id >= {batch * batches - 5}", dialect="postgres")
    assert sorted(int(i) for i in np.asarray(final["id"][0:len(final)]).reshape(len(final))) == list(
        range(batch * batches - 5, batch * batches))
