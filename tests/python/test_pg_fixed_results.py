"""Postgres-dialect results of tens of thousands of fixed-size values, whose
column memory serves later queries once a result is stored, compared with
the same SQL run by a plain DuckDB over the same numpy values: every kind of
fixed-size column, filters keeping part of the rows, NULLs and no rows;
results kept alive while later queries run, a query failing midway through
its rows, and threads querying while another commits."""
import threading

import numpy as np
import pytest

import _morvenic
from duckdb_reference import DuckDB
from thread_runs import run_to_end

ROWS = 70_000  # an int64 column of a result is over half a megabyte


def make_values(first, count):
    ids = np.arange(first, first + count, dtype=np.int64)
    x = (((ids * 7919) % 10007) / 10007).astype(np.float32)
    g = ((ids % 1000) - 500).astype(np.int32)
    return {"id": ids, "x": x, "g": g}


@pytest.fixture(scope="module")
def data():
    return make_values(0, ROWS)


@pytest.fixture(scope="module")
def ds(data, tmp_path_factory):
    ds = _morvenic.create(str(tmp_path_factory.mktemp("fixed") / "ds"),
                          schema={"id": "int64", "x": "float32", "g": "int32"})
    ds.append(data)
    ds.commit("rows")
    return ds


@pytest.fixture(scope="module")
def reference(data):
    duck = DuckDB()
    duck.run("CREATE TABLE morvenic (id BIGINT, x FLOAT, g INTEGER)")
    # Literals with an exponent are read as DOUBLE, which holds each float32
    # exactly; a plain decimal literal would be rounded through a DECIMAL.
    for first in range(0, ROWS, 10_000):
        rows = ", ".join(f"({int(i)}, {float(x):.17e}, {int(g)})" for i, x, g in
                         zip(data["id"][first:first + 10_000], data["x"][first:first + 10_000],
                             data["g"][first:first + 10_000]))
        duck.run(f"INSERT INTO morvenic VALUES {rows}")
    yield duck
    duck.close()


# (SQL, whether its rows come in no defined order).
QUERIES = [
    ("SELECT id FROM morvenic WHERE x > 0.5", True),
    ("SELECT id, x FROM morvenic WHERE x > 0.25 ORDER BY id", False),
    ("SELECT g FROM morvenic ORDER BY id", False),
    ("SELECT (id % 200)::SMALLINT AS s, x::DOUBLE * 2 AS d FROM morvenic WHERE g < 0 ORDER BY id", False),
    ("SELECT (id % 100)::TINYINT AS t, (id * 3)::UBIGINT AS u FROM morvenic WHERE x <= 0.5 ORDER BY id", False),
    ("SELECT CASE WHEN id % 5 = 0 THEN NULL ELSE id END AS v FROM morvenic ORDER BY id", False),
    ("SELECT id % 2 = 0 AS b, (id % 7)::UINTEGER AS w FROM morvenic ORDER BY id", False),
    ("SELECT id FROM morvenic WHERE x > 2", False),
]


def plain(value):
    if value is None:
        return None
    return np.asarray(value).item()


def our_rows(result):
    names = [column.name for column in result.schema.columns]
    columns = [[plain(v) for v in result[name][0:len(result)]] for name in names]
    return list(zip(*columns)) if columns else []


def duck_rows(reference, sql):
    return [tuple(None if v is None else (int(v) if isinstance(v, bool) else v) for v in row)
            for row in reference.rows(sql)]


def same(ours, theirs, unordered):
    if unordered:
        ours, theirs = sorted(ours), sorted(theirs)
    assert len(ours) == len(theirs)
    assert [tuple(None if v is None else float(v) for v in row) for row in ours] == \
        [tuple(None if v is None else float(v) for v in row) for row in theirs]


def test_each_query_gives_duckdbs_rows_also_when_kept_while_later_queries_run(ds, reference):
    expected = [duck_rows(reference, sql) for sql, _ in QUERIES]
    kept = []
    for _ in range(2):
        for (sql, unordered), theirs in zip(QUERIES, expected):
            result = ds.query(sql, dialect="postgres")
            same(our_rows(result), theirs, unordered)
            kept.append((result, theirs, unordered))
    # Every result still holds its own rows after all the later ones.
    for result, theirs, unordered in kept:
        same(our_rows(result), theirs, unordered)


def test_a_query_failing_midway_leaves_the_next_one_its_rows(ds, data):
    for _ in range(3):
        with pytest.raises(RuntimeError, match="boom"):
            ds.query("SELECT CASE WHEN id = 50000 THEN error('boom') ELSE id END AS v FROM morvenic ORDER BY id",
                     dialect="postgres")
        result = ds.query("SELECT id * 3 AS v, x FROM morvenic ORDER BY id", dialect="postgres")
        np.testing.assert_array_equal(np.asarray(result["v"][0:len(result)]), data["id"] * 3)
        np.testing.assert_array_equal(np.asarray(result["x"][0:len(result)]), data["x"])


def test_threads_querying_while_another_commits_get_whole_appends(tmp_path, data):
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "x": "float32", "g": "int32"})
    ds.append(data)
    ds.commit("first rows")
    step = 10_000
    appends = 6
    total = ROWS + step * appends
    every = make_values(0, total)
    errors = []
    done = threading.Event()

    def commit():
        try:
            for k in range(appends):
                ds.append(make_values(ROWS + k * step, step))
                ds.commit(f"append {k}")
        except Exception as e:  # noqa: BLE001 - reported by the test
            errors.append(f"commit: {e!r}")
        finally:
            done.set()

    def query():
        try:
            rounds = 0
            while not done.is_set() or rounds < 3:
                rounds += 1
                result = ds.query("SELECT id, x FROM morvenic WHERE x > 0.5 ORDER BY id", dialect="postgres")
                ids = np.asarray(result["id"][0:len(result)])
                xs = np.asarray(result["x"][0:len(result)])
                seen = int(ids[-1]) + 1 if len(ids) else 0
                # The rows of some whole number of appends, no more, no fewer.
                rows = next(n for n in range(ROWS, total + 1, step) if n >= seen)
                keep = every["x"][:rows] > 0.5
                if not (np.array_equal(ids, every["id"][:rows][keep]) and np.array_equal(xs, every["x"][:rows][keep])):
                    errors.append(f"query: {len(ids)} rows that are not those of {rows} rows")
        except Exception as e:  # noqa: BLE001 - reported by the test
            errors.append(f"query: {e!r}")

    threads = [threading.Thread(target=commit)] + [threading.Thread(target=query) for _ in range(4)]
    run_to_end(threads, 120)
    assert errors == []
    result = ds.query("SELECT id FROM morvenic WHERE x > 0.5", dialect="postgres")
    np.testing.assert_array_equal(np.sort(np.asarray(result["id"][0:len(result)])),
                                  every["id"][every["x"] > 0.5])


# Point queries and their near relatives: one row, several, none, and the
# whole result of a constant.
POINT_QUERIES = [
    "SELECT id, x FROM morvenic WHERE id = 12345",
    "SELECT id, x, g FROM morvenic WHERE id = 0",
    "SELECT id, x FROM morvenic WHERE id = 69999",
    "SELECT id, x FROM morvenic WHERE id = 70000",
    "SELECT id, g FROM morvenic WHERE id IN (5, 500, 50000) ORDER BY id",
    "SELECT x FROM morvenic WHERE id = -1",
    "SELECT 1 AS one",
]


@pytest.mark.parametrize("sql", POINT_QUERIES)
def test_point_queries_give_duckdbs_rows_query_after_query(ds, reference, sql):
    theirs = duck_rows(reference, sql)
    for _ in range(3):
        same(our_rows(ds.query(sql, dialect="postgres")), theirs, False)


def test_threads_running_point_queries_while_another_commits_get_their_rows(tmp_path, data):
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "x": "float32", "g": "int32"})
    ds.append(data)
    ds.commit("first rows")
    step = 5_000
    appends = 8
    every = make_values(0, ROWS + step * appends)
    errors = []
    done = threading.Event()

    def commit():
        try:
            for k in range(appends):
                ds.append(make_values(ROWS + k * step, step))
                ds.commit(f"append {k}")
        except Exception as e:  # noqa: BLE001 - reported by the test
            errors.append(f"commit: {e!r}")
        finally:
            done.set()

    def query(seed):
        rng = np.random.default_rng(seed)
        try:
            rounds = 0
            while not done.is_set() or rounds < 20:
                rounds += 1
                # A row of the first commit is in every state; one of the
                # appends is there in whole or not at all.
                wanted = int(rng.integers(0, ROWS)) if rounds % 2 else int(rng.integers(ROWS, len(every["id"])))
                result = ds.query(f"SELECT id, x FROM morvenic WHERE id = {wanted}", dialect="postgres")
                ids = np.asarray(result["id"][0:len(result)])
                xs = np.asarray(result["x"][0:len(result)])
                if len(ids) == 0 and wanted >= ROWS:
                    continue
                if not (ids.tolist() == [wanted] and xs.tolist() == [every["x"][wanted]]):
                    errors.append(f"query: id {wanted} gave {ids.tolist()} {xs.tolist()}")
        except Exception as e:  # noqa: BLE001 - reported by the test
            errors.append(f"query: {e!r}")

    threads = [threading.Thread(target=commit)] + [threading.Thread(target=query, args=(s,)) for s in range(4)]
    run_to_end(threads, 120)
    assert errors == []
    last = len(every["id"]) - 1
    result = ds.query(f"SELECT id, x FROM morvenic WHERE id = {last}", dialect="postgres")
    assert np.asarray(result["id"][0:len(result)]).tolist() == [last]
