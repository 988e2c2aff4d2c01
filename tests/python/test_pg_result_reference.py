"""Results of postgres-dialect queries with no row, one row, one engine
vector's worth and several vectors, over a column of every kind a result
writes (fixed-width numbers, booleans, a column with NULLs, texts): the
rows, the column types and the statistics a result column reports are
those DuckDB itself computes over a table of the same values."""
import numpy as np
import pytest

import _morvenic
from duckdb_reference import DuckDB

ROWS = 5000
VECTOR = 2048

# (name, SQL expression over id and x, the column type the result takes; a
# column that holds a NULL takes its nullable kind).
COLUMNS = [
    ("i8", "(id % 100 - 50)::TINYINT", "int8"),
    ("i32", "(id * 7 - 20000)::INTEGER", "int32"),
    ("i64", "id * 1000003", "int64"),
    ("u16", "(id % 60000)::USMALLINT", "uint16"),
    ("f32", "x::FLOAT", "float32"),
    ("f64", "x / 3", "float64"),
    ("b", "id % 3 = 0", "bool"),
    ("n", "CASE WHEN id % 5 = 0 THEN NULL ELSE id END", "int64"),
    ("t", "'w' || (id % 7)::VARCHAR", "text"),
]
# Booleans have a numeric range too, false and true as 0 and 1.
NUMERIC = {"i8", "i32", "i64", "u16", "f32", "f64", "b", "n"}


@pytest.fixture(scope="module")
def ds(tmp_path_factory):
    ds = _morvenic.create(str(tmp_path_factory.mktemp("reference") / "ds"), schema={"id": "int64", "x": "float64"})
    ids = np.arange(ROWS, dtype=np.int64)
    ds.append({"id": ids, "x": ids * 0.25 - 100.0})
    ds.commit("rows")
    return ds


@pytest.fixture(scope="module")
def duck():
    duck = DuckDB()
    duck.run(f"CREATE TABLE morvenic AS SELECT range::BIGINT AS id, range * 0.25 - 100.0 AS x FROM range({ROWS})")
    yield duck
    duck.close()


def _select(count):
    return (f"SELECT {', '.join(f'{sql} AS {name}' for name, sql, _ in COLUMNS)} FROM morvenic "
            f"WHERE id < {count} ORDER BY id")


# Our values as the reference gives DuckDB's: booleans as 0 and 1.
def _ours(column, name, count):
    values = column[0:count] if count else []
    out = []
    for v in values:
        if v is None:
            out.append(None)
        elif isinstance(v, str):
            out.append(v)
        else:
            item = np.asarray(v).item()
            out.append(int(item) if name == "b" else item)
    return out


@pytest.mark.parametrize("count", [0, 1, VECTOR, ROWS])
def test_result_rows_types_and_statistics_are_duckdbs(ds, duck, count):
    result = ds.query(_select(count), dialect="postgres")
    expected = duck.rows(_select(count))
    assert len(result) == len(expected) == count
    assert [(c.name, str(c.dtype).split(" ")[0]) for c in result.schema.columns] == [
        (name, f"nullable[{dtype}]" if any(row[p] is None for row in expected) else dtype)
        for p, (name, _, dtype) in enumerate(COLUMNS)]
    for position, (name, sql, _) in enumerate(COLUMNS):
        got = _ours(result[name], name, count)
        want = [row[position] for row in expected]
        if name in ("f32", "f64"):
            assert np.array_equal(np.array(got, dtype=np.float64), np.array(want, dtype=np.float64)), name
        else:
            assert got == want, name

        s = result[name].statistics
        assert s.total_rows == count, name
        if count == 0:
            assert not s.has_statistics, name
            continue
        assert s.has_statistics, name
        (nulls, low, high, distinct), = duck.rows(
            f"SELECT avg(CASE WHEN ({sql}) IS NULL THEN 1 ELSE 0 END), min(({sql})::DOUBLE), max(({sql})::DOUBLE), "
            f"count(DISTINCT {sql}) FROM morvenic WHERE id < {count}") if name in NUMERIC else duck.rows(
            f"SELECT avg(CASE WHEN ({sql}) IS NULL THEN 1 ELSE 0 END), NULL, NULL, count(DISTINCT {sql}) FROM morvenic "
            f"WHERE id < {count}")
        assert s.null_frac == pytest.approx(nulls), name
        if name in NUMERIC and low is not None:
            assert (s.min_value, s.max_value) == (pytest.approx(low), pytest.approx(high)), name
        else:
            assert s.min_value is None and s.max_value is None, name
        if distinct:
            # The most common value is one of the values DuckDB counts most often.
            (top,), = duck.rows(f"SELECT max(c) FROM (SELECT count(*) AS c FROM morvenic WHERE id < {count} "
                                f"AND ({sql}) IS NOT NULL GROUP BY {sql})")
            assert s.most_common_freqs[0] == pytest.approx(top / count), name
