"""Postgres-dialect queries whose results are a few rows (point lookups,
constants, aggregates), each compared with the same SQL run by a plain
DuckDB over a table of the values written: every fixed-size numeric dtype
and a text, so that every kind of small result column is made and read back.
Queries from several threads while another thread commits to the source
see whole appends: a point lookup finds a committed row with the values
written and never a row not yet appended, and a count and sum agree with a
whole number of appends."""
import threading

import numpy as np
import pytest

import _morvenic
from duckdb_reference import DuckDB
from random_columns import random_values
from thread_runs import run_to_end

ROWS = 5000
DTYPES = {"i8": ("int8", "TINYINT"), "i16": ("int16", "SMALLINT"), "i32": ("int32", "INTEGER"),
          "u8": ("uint8", "UTINYINT"), "u16": ("uint16", "USMALLINT"), "u32": ("uint32", "UINTEGER"),
          "u64": ("uint64", "UBIGINT"), "f32": ("float32", "FLOAT"), "f64": ("float64", "DOUBLE"),
          "b": ("bool", "BOOLEAN")}


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(54)
    values = {"id": np.arange(ROWS, dtype=np.int64)}
    for name, (dtype, _) in DTYPES.items():
        values[name] = random_values(rng, dtype, ROWS)
    values["t"] = [f"w{i % 7}" for i in range(ROWS)]
    return values


@pytest.fixture(scope="module")
def ds(data, tmp_path_factory):
    schema = {"id": "int64", **{name: dtype for name, (dtype, _) in DTYPES.items()}, "t": "text"}
    ds = _morvenic.create(str(tmp_path_factory.mktemp("small") / "ds"), schema=schema)
    for first in range(0, ROWS, 2000):
        ds.append({name: column[first:first + 2000] for name, column in data.items()})
        ds.commit(f"rows from {first}")
    return ds


@pytest.fixture(scope="module")
def reference(data):
    duck = DuckDB()
    columns = ["id BIGINT"] + [f"{name} {sql}" for name, (_, sql) in DTYPES.items()] + ["t VARCHAR"]
    duck.run(f"CREATE TABLE morvenic ({', '.join(columns)})")
    for first in range(0, ROWS, 500):
        rows = []
        for i in range(first, min(ROWS, first + 500)):
            cells = [str(int(data["id"][i]))]
            for name, (dtype, _) in DTYPES.items():
                v = data[name][i]
                cells.append(("true" if v else "false") if dtype == "bool" else repr(v.item()))
            cells.append(f"'{data['t'][i]}'")
            rows.append("(" + ", ".join(cells) + ")")
        duck.run("INSERT INTO morvenic VALUES " + ", ".join(rows))
    yield duck
    duck.close()


ALL = ", ".join(["id"] + list(DTYPES) + ["t"])
QUERIES = [
    f"SELECT {ALL} FROM morvenic WHERE id = 12",
    f"SELECT {ALL} FROM morvenic WHERE id = {ROWS - 1}",
    f"SELECT {ALL} FROM morvenic WHERE id = {ROWS}",
    f"SELECT {ALL} FROM morvenic WHERE id IN (0, 2000, 3999, 4000) ORDER BY id",
    "SELECT id, f32 FROM morvenic WHERE id = 1999",
    "SELECT 1",
    "SELECT 1 AS one, 2.5 AS half, 'x' AS letter, true AS yes",
    "SELECT count(*), sum(id), min(i8), max(u64) FROM morvenic",
    "SELECT min(f64), max(f32), avg(i32) FROM morvenic WHERE id < 100",
    "SELECT b, count(*) FROM morvenic GROUP BY b ORDER BY b",
    "SELECT t, count(*), min(id) FROM morvenic WHERE id < 50 GROUP BY t ORDER BY t",
]


@pytest.mark.parametrize("sql", QUERIES)
def test_small_results_are_duckdbs(ds, reference, sql):
    expected = reference.rows(sql)
    result = ds.query(sql, dialect="postgres")
    assert len(result) == len(expected)
    names = [c.name for c in result.schema.columns]
    got = [tuple(_cell(result[name][r]) for name in names) for r in range(len(result))]
    assert got == [tuple(_cell(v) for v in row) for row in expected]


def _cell(value):
    value = np.asarray(value).item() if not isinstance(value, (str, bytes)) else value
    if isinstance(value, bytes):
        value = value.decode()
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, float):
        return round(value, 6)
    if isinstance(value, str):
        try:
            return round(float(value), 6) if any(c in value for c in ".e") else int(value)
        except ValueError:
            return value
    return value


def test_point_lookups_from_threads_while_another_thread_commits(tmp_path):
    path = str(tmp_path / "growing")
    ds = _morvenic.create(path, schema={"id": "int64", "x": "float32"})
    step = 40
    x_of = (np.arange(20 * step, dtype=np.int64) * 0.25).astype(np.float32)
    ds.append({"id": np.arange(step, dtype=np.int64), "x": x_of[:step]})
    ds.commit("first")
    # Appended rows are queried before their commit: a key is found once it
    # is committed, and never before it is appended.
    committed = [step]
    appended = [step]
    failures = []
    stop = threading.Event()

    def writer():
        try:
            for k in range(1, 20):
                first = k * step
                appended.append(first + step)
                ds.append({"id": np.arange(first, first + step, dtype=np.int64), "x": x_of[first:first + step]})
                ds.commit(f"step {k}")
                committed.append(first + step)
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)
        finally:
            stop.set()

    def reader(seed):
        rng = np.random.default_rng(seed)
        try:
            while not stop.is_set():
                low = committed[-1]
                key = int(rng.integers(0, 20 * step))
                point = ds.query(f"SELECT id, x FROM morvenic WHERE id = {key}", dialect="postgres")
                high = appended[-1]
                if key < low:
                    assert len(point) == 1
                if key >= high:
                    assert len(point) == 0
                if len(point) == 1:
                    assert int(point["id"][0]) == key
                    assert float(point["x"][0]) == float(x_of[key])
                total = ds.query("SELECT count(*) AS n, sum(id) AS s FROM morvenic", dialect="postgres")
                n = int(total["n"][0])
                assert n % step == 0 and step <= n <= 20 * step
                assert int(total["s"][0]) == n * (n - 1) // 2
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=reader, args=(s,)) for s in range(4)] + [threading.Thread(target=writer)]
    run_to_end(threads, 120)
    assert failures == []
    final = ds.query(f"SELECT id, x FROM morvenic WHERE id = {20 * step - 1}", dialect="postgres")
    assert [(int(final["id"][0]), float(final["x"][0]))] == [(20 * step - 1, float(x_of[-1]))]


def test_a_result_dropped_while_other_threads_read_its_columns(ds, data):
    # Each round hands the columns of one result to reader threads and drops
    # the result itself at once: the columns read back the rows written for
    # as long as the readers hold them, wherever the result is torn down.
    ids = data["id"]
    failures = []
    for round_ in range(40):
        first = (round_ * 97) % (ROWS - 300)
        result = ds.query(f"SELECT id, f64 FROM morvenic WHERE id >= {first} AND id < {first + 300} ORDER BY id",
                          dialect="postgres")
        columns = (result["id"], result["f64"])
        expected = (ids[first:first + 300], data["f64"][first:first + 300])
        start = threading.Barrier(3)

        def reader(column, want):
            try:
                start.wait()
                for _ in range(20):
                    assert np.array_equal(np.asarray(column[0:300]), want)
                    assert np.array_equal(np.asarray(column[[0, 299, 150]]), want[[0, 299, 150]])
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append(e)

        threads = [threading.Thread(target=reader, args=(c, w)) for c, w in zip(columns, expected)]
        for t in threads:
            t.start()
        start.wait()
        del result
        del columns
        for t in threads:
            t.join(60)
        assert not any(t.is_alive() for t in threads)
    assert failures == []


# Rows counts whose datafiles hold just under, exactly and just over 4 KiB of
# numbers, one row, and a large piece: small pieces are encoded where they
# are written, larger ones on a pool thread, and every one reads back as
# written, through a fresh open and through the postgres dialect.
@pytest.mark.parametrize("dtype,count", [("int64", 1), ("int64", 511), ("int64", 512), ("int64", 513),
                                         ("float32", 1024), ("float32", 1025), ("uint8", 4096), ("uint8", 4097),
                                         ("bool", 4097), ("float64", 20000)])
def test_pieces_around_the_small_size_read_back_as_written(tmp_path, dtype, count):
    rng = np.random.default_rng(count)
    values = random_values(rng, dtype, count)
    pairs = rng.integers(-50, 50, (count, 2)).astype(np.int16)
    path = str(tmp_path / "pieces")
    ds = _morvenic.create(path, schema={"id": "int64", "v": dtype, "p": _morvenic.types.Array("int16", shape=[2])})
    ds.append({"id": np.arange(count, dtype=np.int64), "v": values, "p": pairs})
    ds.commit("pieces")
    reopened = _morvenic.open(path)
    assert np.array_equal(np.asarray(reopened["v"][0:count]), values)
    assert np.array_equal(np.asarray(reopened["p"][0:count]), pairs)
    last = reopened.query(f"SELECT id, v FROM morvenic WHERE id = {count - 1}", dialect="postgres")
    assert int(last["id"][0]) == count - 1
    assert np.asarray(last["v"][0]).item() == values[-1].item()
