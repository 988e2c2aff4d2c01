"""The first read of a fresh postgres-dialect result, as a range of every
row, compared with the same SQL run by a plain DuckDB over a table of the
values written: results of no rows, one row, a few rows, a stretch of rows
and a stretch large enough that its chunk is decoded on a pool thread, for
every fixed-size numeric dtype the bridge maps, with the dtype and shape of
the source and NULL rows as None. Several threads each reading their own
fresh results and one shared fresh result at once, while another thread
runs queries and drops their results, all read DuckDB's values."""
import threading

import numpy as np
import pytest

import _morvenic
from duckdb_reference import DuckDB
from random_columns import random_values
from thread_runs import run_to_end

ROWS = 12000
DTYPES = {"i8": ("int8", "TINYINT"), "i16": ("int16", "SMALLINT"), "i32": ("int32", "INTEGER"),
          "i64": ("int64", "BIGINT"), "u8": ("uint8", "UTINYINT"), "u16": ("uint16", "USMALLINT"),
          "u32": ("uint32", "UINTEGER"), "u64": ("uint64", "UBIGINT"), "f32": ("float32", "FLOAT"),
          "f64": ("float64", "DOUBLE"), "b": ("bool", "BOOLEAN")}


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(88)
    values = {"id": np.arange(ROWS, dtype=np.int64)}
    for name, (dtype, _) in DTYPES.items():
        values[name] = random_values(rng, dtype, ROWS)
    return values


@pytest.fixture(scope="module")
def ds(data, tmp_path_factory):
    schema = {"id": "int64", **{name: dtype for name, (dtype, _) in DTYPES.items()}}
    ds = _morvenic.create(str(tmp_path_factory.mktemp("fresh") / "ds"), schema=schema)
    for first in range(0, ROWS, 5000):
        ds.append({name: column[first:first + 5000] for name, column in data.items()})
        ds.commit(f"rows from {first}")
    return ds


@pytest.fixture(scope="module")
def reference(data):
    duck = DuckDB()
    columns = ["id BIGINT"] + [f"{name} {sql}" for name, (_, sql) in DTYPES.items()]
    duck.run(f"CREATE TABLE morvenic ({', '.join(columns)})")
    for first in range(0, ROWS, 1000):
        rows = []
        for i in range(first, min(ROWS, first + 1000)):
            cells = [str(int(data["id"][i]))]
            for name, (dtype, _) in DTYPES.items():
                v = data[name][i]
                cells.append(("true" if v else "false") if dtype == "bool" else repr(v.item()))
            rows.append("(" + ", ".join(cells) + ")")
        duck.run("INSERT INTO morvenic VALUES " + ", ".join(rows))
    yield duck
    duck.close()


# WHERE clauses: no row, one row (first, inner, last), a few rows across the
# source's commits, a stretch, and 9000 rows (72 KB of int64, past the size
# decoded where the read is asked).
SELECTIONS = ["id = -1", "id = 0", "id = 5001", f"id = {ROWS - 1}", "id IN (3, 4999, 5000, 11998)",
              "id BETWEEN 4990 AND 5010", "id < 9000"]


def expected_column(reference, name, where, dtype):
    rows = reference.rows(f"SELECT {name} FROM morvenic WHERE {where} ORDER BY id")
    return np.array([row[0] for row in rows], dtype=dtype)


@pytest.mark.parametrize("where", SELECTIONS)
@pytest.mark.parametrize("name", list(DTYPES))
def test_the_first_read_of_a_fresh_result_is_duckdbs(ds, reference, name, where):
    dtype = DTYPES[name][0]
    expected = expected_column(reference, name, where, dtype)
    result = ds.query(f"SELECT id, {name} FROM morvenic WHERE {where} ORDER BY id", dialect="postgres")
    assert len(result) == len(expected)
    got = np.asarray(result[name][0:len(result)])
    assert got.dtype == np.dtype(dtype)
    assert got.shape == (len(expected),)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("name", ["i32", "f64", "b", "u64"])
def test_null_rows_of_a_fresh_result_read_as_none_on_the_first_read(ds, reference, name):
    sql = (f"SELECT id, CASE WHEN id % 3 = 1 THEN NULL ELSE {name} END AS v FROM morvenic "
           "WHERE id BETWEEN 4998 AND 5004 ORDER BY id")
    expected = [row[1] for row in reference.rows(sql)]
    assert expected.count(None) == 2
    result = ds.query(sql, dialect="postgres")
    got = [None if v is None else np.asarray(v).item() for v in result["v"][0:len(result)]]
    assert got == expected


def test_fresh_results_read_from_threads_while_another_thread_queries_and_drops(ds, data):
    failures = []
    stop = threading.Event()
    rounds = 40
    start = threading.Barrier(5)
    shared = []

    def reader(seed):
        rng = np.random.default_rng(seed)
        try:
            for k in range(rounds):
                key = int(rng.integers(0, ROWS - 8))
                own = ds.query(f"SELECT id, f32, u16 FROM morvenic WHERE id BETWEEN {key} AND {key + 7} "
                               "ORDER BY id", dialect="postgres")
                np.testing.assert_array_equal(np.asarray(own["f32"][0:len(own)]), data["f32"][key:key + 8])
                np.testing.assert_array_equal(np.asarray(own["u16"][0:len(own)]), data["u16"][key:key + 8])
                # The four readers read one fresh result at once: its first
                # read is made on four threads together.
                start.wait(60)
                first = (k * 131) % (ROWS - 4)
                np.testing.assert_array_equal(np.asarray(shared[k]["i64"][0:4]), data["i64"][first:first + 4])
                start.wait(60)
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)
            start.abort()

    def querier():
        try:
            for k in range(rounds):
                first = (k * 131) % (ROWS - 4)
                shared.append(ds.query(f"SELECT id, i64 FROM morvenic WHERE id BETWEEN {first} AND {first + 3} "
                                       "ORDER BY id", dialect="postgres"))
                start.wait(60)
                start.wait(60)
                # Dropped while the other threads run their own queries.
                shared[k] = None
                for j in range(3):
                    key = (k * 37 + j * 1009) % ROWS
                    point = ds.query(f"SELECT id, i8 FROM morvenic WHERE id = {key}", dialect="postgres")
                    assert np.asarray(point["i8"][0:1]).tolist() == [int(data["i8"][key])]
                    del point
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)
            start.abort()
        finally:
            stop.set()

    threads = [threading.Thread(target=reader, args=(s,)) for s in range(4)] + [threading.Thread(target=querier)]
    run_to_end(threads, 240)
    assert failures == []
