"""PostgreSQL-dialect queries whose engine runs on several threads: groups,
filters and joins over enough rows to be scanned in parallel, held against
sqlite3 over the values written; queries from several Python threads while
another thread appends and commits, each answering from the rows of one
moment; and a query failing on a late row or cancelled while its threads
run, after which the next queries answer."""
import sqlite3
import threading
import time

import numpy as np
import pytest

import _morvenic
from thread_runs import run_to_end

# Enough rows for several engine threads (one per 65,536 rows).
ROWS = 400_000
CANCELLED = "The async operation was cancelled."


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(8080)
    return {
        "id": np.arange(ROWS, dtype=np.int64),
        "g": rng.integers(0, 97, ROWS).astype(np.int64),
        # Multiples of 1/1024, exact in float32 and in sqlite's doubles.
        "x": (rng.integers(0, 1024, ROWS) / 1024).astype(np.float32),
    }


@pytest.fixture(scope="module")
def ds(data, tmp_path_factory):
    ds = _morvenic.create(str(tmp_path_factory.mktemp("pg_threads") / "ds"),
                          schema={"id": "int64", "g": "int64", "x": "float32"})
    for start in range(0, ROWS, 100_000):
        ds.append({k: v[start:start + 100_000] for k, v in data.items()})
    ds.commit("rows")
    return ds


@pytest.fixture(scope="module")
def oracle(data):
    db = sqlite3.connect(":memory:", check_same_thread=False)
    db.execute("CREATE TABLE morvenic (id INTEGER, g INTEGER, x REAL)")
    db.executemany("INSERT INTO morvenic VALUES (?, ?, ?)",
                   zip(data["id"].tolist(), data["g"].tolist(), data["x"].astype(np.float64).tolist()))
    return db


def rows_of(result, names):
    columns = [list(result[name][0:len(result)]) for name in names]
    return [tuple(float(v) for v in row) for row in zip(*columns)]


# (query, its result columns); every query orders its rows, or keeps the
# scan's own order, which sqlite's rowid order matches.
CASES = [
    ("SELECT g, count(*) AS n, sum(id) AS s, min(x) AS lo, max(x) AS hi, sum(x) AS sx FROM morvenic "
     "GROUP BY g ORDER BY g", ["g", "n", "s", "lo", "hi", "sx"]),
    ("SELECT id FROM morvenic WHERE x > 0.5", ["id"]),
    ("SELECT id, g FROM morvenic WHERE x < 0.01 AND g % 3 = 1", ["id", "g"]),
    ("SELECT count(*) AS n, sum(g) AS s FROM morvenic WHERE x >= 0.25 AND x < 0.75", ["n", "s"]),
    ("SELECT a.g, count(*) AS n FROM morvenic a JOIN morvenic b ON a.id = b.id + 1 "
     "WHERE b.x > 0.9 GROUP BY a.g ORDER BY a.g", ["g", "n"]),
    ("SELECT id, x FROM morvenic WHERE id = 312345", ["id", "x"]),
    ("SELECT id FROM morvenic ORDER BY x DESC, id LIMIT 5", ["id"]),
]


@pytest.mark.parametrize("sql,names", CASES, ids=range(len(CASES)))
def test_queries_over_many_rows_give_what_sqlite_gives(ds, oracle, sql, names):
    expected = [tuple(float(v) for v in row) for row in oracle.execute(sql).fetchall()]
    for _ in range(2):
        assert rows_of(ds.query(sql, dialect="postgres"), names) == expected


def test_queries_from_several_threads_while_another_appends_read_the_rows_of_their_start(tmp_path):
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "x": "float32"})
    step = 50_000
    ds.append({"id": np.arange(step * 4, dtype=np.int64), "x": np.ones(step * 4, dtype=np.float32)})
    ds.commit("first rows")
    failures = []
    stop = threading.Event()
    answered = [0] * 4

    def query(k):
        try:
            while not stop.is_set():
                result = ds.query("SELECT count(*) AS n, sum(id) AS s, max(id) AS m, sum(x) AS sx FROM morvenic "
                                  "WHERE x > 0", dialect="postgres")
                n, s, m, sx = (int(result[c][0]) for c in ("n", "s", "m", "sx"))
                # The rows of one moment: ids 0 to n - 1, each once.
                if n < step * 4 or m != n - 1 or s != n * (n - 1) // 2 or sx != n:
                    failures.append((n, s, m, sx))
                answered[k] += 1
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(repr(error))
            stop.set()

    def append():
        try:
            for round in range(6):
                first = step * (4 + round)
                ds.append({"id": np.arange(first, first + step, dtype=np.int64),
                           "x": np.ones(step, dtype=np.float32)})
                ds.commit(f"round {round}")
                time.sleep(0.05)
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(repr(error))
        finally:
            stop.set()

    threads = [threading.Thread(target=query, args=(k,)) for k in range(4)]
    threads.append(threading.Thread(target=append))
    run_to_end(threads, 120)
    assert failures == []
    assert all(count > 0 for count in answered)
    final = ds.query("SELECT count(*) AS n, sum(id) AS s FROM morvenic", dialect="postgres")
    n = step * 10
    assert (int(final["n"][0]), int(final["s"][0])) == (n, n * (n - 1) // 2)


LATE = ROWS - 1000


@pytest.mark.parametrize("sql,message", [
    (f"SELECT sum(CAST(CASE WHEN id = {LATE} THEN 'late' ELSE '1' END AS INTEGER)) AS v FROM morvenic GROUP BY g",
     "morvenic pg dialect query failed: Conversion Error: Could not convert string 'late' to INT32"),
    (f"SELECT g, sum(CASE WHEN id = {LATE} THEN error('late boom') ELSE id END) AS v FROM morvenic GROUP BY g",
     "morvenic pg dialect query failed: Invalid Input Error: late boom"),
])
def test_a_query_failing_on_one_thread_fails_with_its_error_and_the_next_ones_answer(ds, oracle, sql, message):
    expected = oracle.execute(CASES[0][0]).fetchall()
    for _ in range(3):
        with pytest.raises(RuntimeError) as failed:
            ds.query(sql, dialect="postgres")
        assert str(failed.value).split("\n")[0] == message
        assert rows_of(ds.query(CASES[0][0], dialect="postgres"), CASES[0][1]) == \
            [tuple(float(v) for v in row) for row in expected]


def test_a_query_cancelled_while_its_threads_run_leaves_the_next_ones_answering(ds, oracle):
    # Over a second of grouping a join on an idle machine, on every thread
    # the query may use, so that both cancels come while it runs.
    long = "SELECT a.g, count(*) FROM morvenic a JOIN morvenic b ON a.g = b.g GROUP BY a.g"
    sql, names = CASES[1]
    expected = [tuple(float(v) for v in row) for row in oracle.execute(sql).fetchall()]
    for delay in (0.0, 0.1):
        future = ds.query_async(long, dialect="postgres")
        time.sleep(delay)
        future.cancel()
        with pytest.raises(Exception, match=CANCELLED):
            future.result()
        assert rows_of(ds.query(sql, dialect="postgres"), names) == expected
