"""ORDER BY ... LIMIT through the PostgreSQL dialect: the scan tests the
top-n pass's running bound on each block of the order column and reads the
other columns only for the blocks that keep a row. The rows returned are
the rows DuckDB returns over a table of the same values: ascending and
descending, NULLS FIRST and LAST, limits of 0, 1, 10 and past the row count,
offsets, ties, NULL, NaN (above every number), the infinities and -0.0,
over several datafiles and rows appended but not committed. A datafile
shortened under the scan fails that query and no later one, and top-n
queries on several threads while another appends and commits see the
newest rows of one state."""
import math
import os
import threading

import numpy as np
import pytest

import _morvenic
from duckdb_reference import DuckDB

DATAFILE_ROWS = 7000
DATAFILES = 3
PENDING_ROWS = 1500


def part(first, n, rng):
    ids = np.arange(first, first + n, dtype=np.int64)
    x = rng.random(n).astype(np.float32)
    # Ties: a few repeated values at the top and the bottom of the order.
    x[rng.integers(0, n, 4)] = np.float32(0.999)
    x[rng.integers(0, n, 4)] = np.float32(0.001)
    x[rng.integers(0, n, 3)] = np.nan
    x[rng.integers(0, n, 2)] = np.inf
    x[rng.integers(0, n, 2)] = -np.inf
    x[rng.integers(0, n, 2)] = np.float32(-0.0)
    # Few distinct values: every limit ends inside a tie.
    g = rng.integers(0, 7, n).astype(np.int32)
    nd = [None if k % 4 == 0 else float(v) for k, v in enumerate(rng.standard_normal(n))]
    # NaN in a third of the rows: the first (or last) rows of the order.
    y = rng.standard_normal(n)
    y[rng.random(n) < 0.3] = np.nan
    return {"id": ids, "x": x, "g": g, "nd": nd, "y": y}


SCHEMA = {"id": "int64", "x": "float32", "g": "int32", "y": "float64"}
TYPES = {"id": "BIGINT", "x": "FLOAT", "g": "INTEGER", "nd": "DOUBLE", "y": "DOUBLE"}


def literal(value, sql_type):
    if value is None:
        return "NULL"
    if sql_type in ("FLOAT", "DOUBLE"):
        return f"'{float(value)!r}'::{sql_type}"
    return str(int(value))


def load(db, table, parts):
    names = list(TYPES)
    db.run(f"CREATE TABLE {table} (" + ", ".join(f"{n} {TYPES[n]}" for n in names) + ")")
    for p in parts:
        for start in range(0, len(p["id"]), 1000):
            values = ", ".join("(" + ", ".join(literal(p[n][r], TYPES[n]) for n in names) + ")"
                               for r in range(start, min(len(p["id"]), start + 1000)))
            db.run(f"INSERT INTO {table} VALUES {values}")


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    location = str(tmp_path_factory.mktemp("top") / "ds")
    ds = _morvenic.create(location, schema=dict(SCHEMA, nd=_morvenic.types.Nullable("float64")))
    rng = np.random.default_rng(1054)
    parts = []
    for k in range(DATAFILES):
        parts.append(part(k * DATAFILE_ROWS, DATAFILE_ROWS, rng))
        ds.append(parts[-1])
        ds.commit(f"datafile {k}")
    db = DuckDB()
    load(db, "committed", parts)
    parts.append(part(DATAFILES * DATAFILE_ROWS, PENDING_ROWS, rng))
    load(db, "everything", parts)
    model = {n: np.concatenate([np.asarray(p[n], dtype=object if n == "nd" else None) for p in parts])
             for n in TYPES}
    yield location, parts, model, db
    db.close()


def same_value(a, b):
    if a is None or b is None:
        return a is None and b is None
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    # -0.0 and 0.0 tie in the engine's order, so either may come first.
    return a == b


def ours(ds, sql):
    result = ds.query(sql.format(t="morvenic"), dialect="postgres")
    ids = np.asarray(result["id"][0:len(result)]).reshape(len(result))
    return [int(i) for i in ids]


def orders():
    """(ORDER BY clause, sort column) for every shape."""
    out = []
    for column in ("x", "g", "nd", "y"):
        for direction in ("", " ASC", " DESC"):
            for nulls in ("", " NULLS FIRST", " NULLS LAST"):
                out.append((f"{column}{direction}{nulls}", column))
    out += [("x DESC, id", "x"), ("g DESC, x, id DESC", "g"), ("-x", "x"), ("nd DESC NULLS LAST, id", "nd"),
            ("y, id", "y"), ("y DESC, id", "y")]
    return out


LIMITS = (" LIMIT 0", " LIMIT 1", " LIMIT 10", " LIMIT 10 OFFSET 5", f" LIMIT {DATAFILES * DATAFILE_ROWS * 2}")


def check_against_duckdb(ds, db, table, model, wheres=("",)):
    """Our ids must be distinct, and the order keys of the rows they name (the
    values written) must be DuckDB's keys, in its order; with ties broken by
    id, the ids must be DuckDB's."""
    failures = []
    for where in wheres:
        for clause, column in orders():
            for limit in LIMITS:
                tail = f"{where} ORDER BY {clause}{limit}"
                got = ours(ds, "SELECT id FROM {t}" + tail)
                want = db.rows(f"SELECT id, {column} FROM {table}{tail}")
                if len(got) != len(want) or len(set(got)) != len(got):
                    failures.append(f"{tail}: {len(got)} rows ({len(set(got))} distinct), DuckDB {len(want)}")
                    continue
                keys = [model[column][i] for i in got]
                keys = [None if k is None else float(k) for k in keys]
                if not all(same_value(k, w[1]) for k, w in zip(keys, want)):
                    failures.append(f"{tail}: keys differ from DuckDB's")
                if "id" in clause.split(", ")[-1] and got != [w[0] for w in want]:
                    failures.append(f"{tail}: ids differ from DuckDB's")
    return failures


def test_top_rows_are_duckdbs_over_several_datafiles(stored):
    location, _, model, db = stored
    ds = _morvenic.open(location)
    failures = check_against_duckdb(ds, db, "committed", model, ("", " WHERE g > 2", " WHERE x < 0.5"))
    assert not failures, "\n".join(failures[:20])


def test_top_rows_include_rows_appended_and_not_committed(stored, tmp_path):
    _, parts, model, db = stored
    ds = _morvenic.create(str(tmp_path / "ds"), schema=dict(SCHEMA, nd=_morvenic.types.Nullable("float64")))
    for k, p in enumerate(parts[:-1]):
        ds.append(p)
        ds.commit(f"datafile {k}")
    ds.append(parts[-1])
    failures = check_against_duckdb(ds, db, "everything", model)
    assert not failures, "\n".join(failures[:20])


def datafiles_of(location, rows, width):
    files = [os.path.join(d, f) for d, _, names in os.walk(location) if "_morvenic_log" not in d for f in names]
    return sorted(f for f in files if rows * width <= os.path.getsize(f) < rows * width + 4096)


def test_a_datafile_shortened_under_the_scan_fails_that_query_only(tmp_path):
    location = str(tmp_path / "ds")
    rows = 60_000
    ds = _morvenic.create(location, schema={"id": "int64", "x": "float32"})
    rng = np.random.default_rng(3)
    ids = np.arange(2 * rows, dtype=np.int64)
    x = rng.random(2 * rows).astype(np.float32)
    for k in range(2):
        ds.append({"id": ids[k * rows:(k + 1) * rows], "x": x[k * rows:(k + 1) * rows]})
        ds.commit(f"datafile {k}")
    ds = _morvenic.open(location)
    # One of the two datafiles of x: the scan reads the other one's blocks too.
    (second, _) = datafiles_of(location, rows, 4)
    sql = "SELECT id FROM morvenic ORDER BY x DESC LIMIT 10"
    np.testing.assert_array_equal(x[ours(ds, sql)], -np.sort(-x)[:10])
    with open(second, "rb") as f:
        stored_bytes = f.read()
    with open(second, "r+b") as f:
        f.truncate(len(stored_bytes) // 3)
    with pytest.raises(Exception):
        ours(ds, sql)
    with open(second, "wb") as f:
        f.write(stored_bytes)
    # Ties broken by id; by the values alone, the keys of the rows returned.
    for clause, order in (("x DESC", np.lexsort((ids, -x))), ("x", np.lexsort((ids, x)))):
        for limit in (1, 10, 100):
            want = ids[order[:limit]]
            assert ours(ds, f"SELECT id FROM morvenic ORDER BY {clause}, id LIMIT {limit}") == [
                int(i) for i in want], (clause, limit)
            got = ours(ds, f"SELECT id FROM morvenic ORDER BY {clause} LIMIT {limit}")
            np.testing.assert_array_equal(x[got], x[want])


def test_top_rows_on_several_threads_while_another_commits_are_those_of_one_state(tmp_path):
    batch = 20_000
    batches = 8
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "x": "float32"})

    def rows(k):
        ids = np.arange(k * batch, (k + 1) * batch, dtype=np.int64)
        # Rising with id, so that the highest rows are the newest ones.
        return {"id": ids, "x": ids.astype(np.float32)}

    ds.append(rows(0))
    ds.commit("first")
    # Queries see the rows appended and not yet committed too.
    committed = [batch]
    appended = [batch]
    failures = []
    done = threading.Event()

    def commit_more():
        try:
            for k in range(1, batches):
                appended.append((k + 1) * batch)
                ds.append(rows(k))
                ds.commit(f"batch {k}")
                committed.append((k + 1) * batch)
        except Exception as e:  # pragma: no cover - reported below
            failures.append(e)
        finally:
            done.set()

    def query():
        try:
            while not done.is_set():
                before = committed[-1]
                top = ours(ds, "SELECT id FROM {t} ORDER BY x DESC LIMIT 10")
                after = appended[-1]
                # The ten newest rows of the state the query read.
                end = top[0] + 1 if top else 0
                if top != list(range(end - 1, end - 11, -1)) or not before <= end <= after:
                    failures.append(f"DESC: {top} between {before} and {after} rows")
                    return
                low = ours(ds, "SELECT id FROM {t} ORDER BY x LIMIT 3")
                if low != [0, 1, 2]:
                    failures.append(f"ASC: {low}")
                    return
        except Exception as e:  # pragma: no cover - reported below
            failures.append(e)

    readers = [threading.Thread(target=query) for _ in range(4)]
    writer = threading.Thread(target=commit_more)
    for t in readers:
        t.start()
    writer.start()
    writer.join()
    for t in readers:
        t.join()
    assert not failures, failures[:5]
    assert ours(ds, "SELECT id FROM {t} ORDER BY x DESC LIMIT 2") == [batch * batches - 1, batch * batches - 2]
